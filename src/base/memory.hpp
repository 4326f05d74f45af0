// When memory goes back, decided once for everything that holds some.
//
// Two rules. Storage that grew for one large head, answer or lookup is
// given back once it is empty again and holds more than kept_bytes; below
// that it stays for the next use, since growing again is what costs. And the
// heap: once a burst that held at least heap_burst has shrunk to an eighth
// of its peak, the allocator's free pools go back to the system, which they
// would otherwise keep at the burst's size for good.
#pragma once

#include <malloc.h>

#include <cstddef>

namespace cellar::memory {

// About a few pipelined answers' heads, or a long head: what a connection,
// or a queue in a loop's pool, may keep between uses.
inline constexpr std::size_t kept_bytes = std::size_t{16} * 1024;
inline constexpr std::size_t heap_burst = std::size_t{8} << 20;

// Should empty storage of `capacity` bytes go back?
constexpr bool give_back(std::size_t capacity) noexcept { return capacity > kept_bytes; }

// Empties a string or vector and gives its storage back if it grew past kept_bytes.
template <class Container>
void clear_and_trim(Container& c) noexcept {
    c.clear();
    if (give_back(c.capacity() * sizeof(typename Container::value_type))) Container().swap(c);
}

// Has a burst that held `peak` bytes at most shrunk far enough, at `now`,
// for the heap to go back (trim_heap)? The caller then starts a new peak.
constexpr bool heap_trim_due(std::size_t now, std::size_t peak) noexcept {
    return peak >= heap_burst && now <= peak / 8;
}

// Hands the allocator's free pools back to the system.
inline void trim_heap() noexcept { ::malloc_trim(0); }

}  // namespace cellar::memory
