#include "http/head_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/memory.hpp"

namespace cellar::head_budget {

namespace {

constexpr std::size_t at_most = std::size_t{1} << 30;

std::atomic<std::size_t> budget{at_most};
std::atomic<std::size_t> used{0};
// The most held since memory was last given back to the system: once a
// burst of heads has shrunk far enough, what the allocator keeps free from
// it (and from the connections that held them) goes back.
std::atomic<std::size_t> peak{0};

}  // namespace

std::size_t default_for(std::uint64_t memory) noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(memory / 4, at_most));
}

void set_limit(std::size_t bytes) noexcept { budget.store(bytes); }
std::size_t limit() noexcept { return budget.load(); }

bool try_take(std::size_t bytes) noexcept {
    std::size_t now = used.load(std::memory_order_relaxed);
    do {
        if (bytes > budget.load(std::memory_order_relaxed) || now > budget.load(std::memory_order_relaxed) - bytes)
            return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    if (now + bytes > peak.load(std::memory_order_relaxed)) peak.store(now + bytes, std::memory_order_relaxed);
    return true;
}

void take(std::size_t bytes) noexcept {
    const std::size_t now = used.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    // Only an estimate: a racing store may lower it a little.
    if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
}

void give_back(std::size_t bytes) noexcept {
    const std::size_t now = used.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    std::size_t high = peak.load(std::memory_order_relaxed);
    if (memory::heap_trim_due(now, high) && peak.compare_exchange_strong(high, now, std::memory_order_relaxed))
        memory::trim_heap();
}
bool has_room(std::size_t bytes) noexcept {
    const std::size_t now = used.load(std::memory_order_relaxed);
    const std::size_t cap = budget.load(std::memory_order_relaxed);
    return now <= cap && bytes <= cap - now;
}
std::size_t in_use() noexcept { return used.load(std::memory_order_relaxed); }
std::size_t read_size(std::size_t wanted) noexcept { return has_room(wanted) ? wanted : small_head; }

void holding::hold(std::size_t bytes) noexcept {
    if (bytes > held_)
        take(bytes - held_);
    else if (bytes < held_)
        give_back(held_ - bytes);
    held_ = bytes;
}

bool holding::grow_to(std::size_t bytes) noexcept {
    if (bytes <= held_) return true;
    if (bytes > small_head && !try_take(bytes - held_)) return false;
    if (bytes <= small_head) take(bytes - held_);
    held_ = bytes;
    return true;
}

bool could_hold(std::size_t bytes) noexcept { return bytes <= budget.load(std::memory_order_relaxed); }

}  // namespace cellar::head_budget
