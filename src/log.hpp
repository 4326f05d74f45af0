// The process log: standard error only, whole lines, each prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace cellar {

// "YYYY/MM/DD HH:MM:SS " for a broken-down local time.
std::string log_prefix(const std::tm& local);

// The full line for `message` at `when`, ending in exactly one line feed
// (added only when the message lacks one).
std::string log_line_text(std::string_view message, std::time_t when);

// Writes one line atomically; lines from concurrent threads never interleave.
void log_line(std::string_view message);

// Writes the line and ends the process with status 1.
[[noreturn]] void log_fatal(std::string_view message);

// For what should never happen (an exception from our own code that ends a
// connection or an answer): writes the line and counts it, so that tests
// and sanitizer runs see it even where the process carries on.
void log_unexpected(std::string_view message) noexcept;
std::uint64_t unexpected_errors() noexcept;

}  // namespace cellar
