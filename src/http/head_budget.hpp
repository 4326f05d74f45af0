// The process-wide budget for bytes of unfinished request heads. Each
// connection may hold a head of up to the head limit and no time limit
// applies, so together they could take all memory; past the budget a
// connection whose unfinished head is already long is simply not read until
// others give bytes back (its sender's TCP window fills, nothing is dropped).
// Every byte a connection holds is counted, but the first small_head bytes
// are read whatever the budget says, so ordinary visitors are still answered:
// all connections together hold at most the budget plus small_head each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cellar::head_budget {

// What a connection may hold whatever the budget says: one small read.
inline constexpr std::size_t small_head = 4096;

// The budget for a process that may use `memory` bytes: a quarter, at most 1 GiB.
std::size_t default_for(std::uint64_t memory) noexcept;

// Sets the budget (before serving starts).
void set_limit(std::size_t bytes) noexcept;
std::size_t limit() noexcept;

// Takes `bytes` more for a connection whose head is long: false, taking
// nothing, when that would pass the budget.
bool try_take(std::size_t bytes) noexcept;
// Takes bytes whatever the budget says (for short heads).
void take(std::size_t bytes) noexcept;
void give_back(std::size_t bytes) noexcept;
// Whether `bytes` more would fit right now (nothing is taken: a read sized by
// this may pass the budget by what other loops read at the same moment).
bool has_room(std::size_t bytes) noexcept;
std::size_t in_use() noexcept;
// How much one read may take: `wanted` while the budget could hold all of
// it, else the one small read every connection may hold. Loops reading at
// the same moment may pass the budget by a read each, no more.
std::size_t read_size(std::size_t wanted) noexcept;
// Whether one connection could ever hold `bytes`, were the others to give
// everything back.
bool could_hold(std::size_t bytes) noexcept;

// What one connection holds of the budget: the block of its buffer. The
// count is shared by every loop, so it is touched only on a change.
class holding {
public:
    holding() = default;
    ~holding() { hold(0); }
    holding(const holding&) = delete;
    holding& operator=(const holding&) = delete;

    // Holds `bytes` from now on, whatever the budget says.
    void hold(std::size_t bytes) noexcept;
    // Holds `bytes`, more than now, when that fits the budget or stays
    // within small_head; false, holding what it held, when it does not.
    bool grow_to(std::size_t bytes) noexcept;

private:
    std::size_t held_ = 0;
};

}  // namespace cellar::head_budget
