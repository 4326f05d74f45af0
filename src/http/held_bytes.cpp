#include "http/held_bytes.hpp"

#include <algorithm>

namespace cellar {

namespace {

constexpr std::size_t shrink_above = std::size_t{64} * 1024;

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

bool held_bytes::could_grow() const noexcept { return head_budget::could_hold(next_capacity()); }

void held_bytes::settle(bool front_waits) {
    if (!front_waits) {
        // A buffer grown for one huge head does not stay that big.
        buffer_.shrink(shrink_above);
        buffer_.release();
    }
    budget_.hold(buffer_.capacity());
}

}  // namespace cellar
