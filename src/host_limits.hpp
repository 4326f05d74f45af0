// What the host lets this process use: CPUs, memory and descriptors, from
// the affinity mask, the control group's limits and the resource limits.
// Read with plain system calls, so they work with very few descriptors to
// spare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cellar::host {

// CPUs in the affinity mask.
unsigned usable_cpus() noexcept;

// The control group's CPU quota in whole CPUs (rounded up), if it sets one.
std::optional<unsigned> cpu_quota() noexcept;

// Whole CPUs, rounded up, from a control group's "cpu.max" text
// ("200000 100000"; v1's quota and period joined by a blank read alike);
// nullopt for "max", a quota of -1, or anything unreadable.
std::optional<unsigned> cpu_quota_from(std::string_view cpu_max) noexcept;

// Physical memory, or the control group's memory limit when lower.
std::uint64_t memory() noexcept;

// The soft limit on open descriptors (UINT64_MAX for none).
std::uint64_t descriptor_limit() noexcept;

// Descriptors the process needs to start and serve at all: the standard
// streams, the listener, one event loop and the outgoing client's, and a
// few for connections and one lookup.
inline constexpr std::uint64_t min_descriptors = 16;

// The fatal line's text for a limit below that, in words that say what to
// raise (the event loops' own errors name neither).
std::string too_few_descriptors(std::uint64_t limit);

}  // namespace cellar::host
