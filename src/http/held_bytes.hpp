// The bytes a connection has read and not answered yet (an unfinished head,
// or requests behind one whose answer waits), in a buffer of its own for
// which it holds the head budget. Past one small read the buffer grows only
// within the budget; a block grown for one huge head, or an empty one, is
// given back once the step is through with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include "http/connection.hpp"
#include "http/head_budget.hpp"
#include "http/read_buffer.hpp"
#include "http/request_head.hpp"

namespace cellar {

using loop_timer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      loop_socket::executor_type>;

class held_bytes {
public:
    // Room for the longest head and a read past it.
    static constexpr std::size_t cap = max_head_size + 8192;

    std::string_view data() const noexcept { return buffer_.data(); }
    bool empty() const noexcept { return buffer_.empty(); }

    // Room for the next read (empty when the buffer is full at its cap), or
    // nothing when growing would pass the budget.
    std::optional<std::span<char>> room();
    void commit(std::size_t n) noexcept { buffer_.commit(n); }
    // Waits, not reading the socket `fd`, until room() has room (true); the
    // sender's window fills meanwhile. False when the visitor reset, or is
    // done sending and what it sent cannot make a head that is ever read
    // (`look`: where its unread bytes are looked at).
    boost::asio::awaitable<bool> wait_for_room(loop_timer& timer, int fd, std::span<char> look);

    void append(std::string_view bytes) { buffer_.append(bytes); }
    void consume(std::size_t n) noexcept { buffer_.consume(n); }
    // Once the step is through: gives back what is no longer needed, unless
    // the request at the front waits (its views point into the buffer), and
    // holds the budget for what stays.
    void settle(bool front_waits);

    // How far the head at the front was searched for its end.
    std::size_t scanned = 0;

private:
    std::size_t next_capacity() const noexcept;

    read_buffer buffer_{head_budget::small_head, cap};
    head_budget::holding budget_;
};

}  // namespace cellar
