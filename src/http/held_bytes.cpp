#include "http/held_bytes.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/socket_calls.hpp"

namespace cellar {

namespace {

// A connection waiting for the budget looks again after 10 ms, then less
// and less often, so that many waiting cost nothing much; and each time
// whether its visitor is still there.
constexpr auto retry_first = std::chrono::milliseconds(10);
constexpr auto retry_last = std::chrono::milliseconds(500);

}  // namespace

// The sizes as read_buffer::prepare grows them.
std::size_t held_bytes::next_capacity() const noexcept {
    return std::min(std::max(buffer_.capacity() * 2, head_budget::small_head), cap);
}

std::optional<std::span<char>> held_bytes::room() {
    // Growing is what takes memory.
    if (buffer_.size() == buffer_.capacity() && buffer_.capacity() < cap && !budget_.grow_to(next_capacity()))
        return std::nullopt;
    const std::span<char> r = buffer_.prepare();
    budget_.hold(buffer_.capacity());
    return r;
}

boost::asio::awaitable<bool> held_bytes::wait_for_room(loop_timer& timer, int fd, std::span<char> look) {
    auto pause = retry_first;
    bool done_sending = false;
    for (;;) {
        timer.expires_after(pause);
        const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return false;
        const peer_stands peer = look_at_peer(fd);
        if (peer == peer_stands::gone) co_return false;
        if (peer == peer_stands::done_sending && !done_sending) {
            done_sending = true;
            // All it will send is in: a head that does not end there, or
            // that could never be held, is done with now.
            if (!head_may_end_unread(fd, data(), look) || !head_budget::could_hold(next_capacity())) co_return false;
            keep_probing(fd);
        }
        const std::optional<std::span<char>> r = room();
        if (r) co_return true;
        pause = std::min(pause * 2, retry_last);
    }
}

void held_bytes::settle(bool front_waits) {
    if (!front_waits) {
        // A buffer grown for one huge head does not stay that big.
        buffer_.shrink();
        buffer_.release();
    }
    budget_.hold(buffer_.capacity());
}

}  // namespace cellar
