// The process's settings: every environment variable of our own, read and
// checked once at start, in one table. A value that cannot mean what the
// operator wanted ends the start with one line naming the variable, the
// value and what is accepted, before anything listens; silently falling back
// would hide the mistake until a visitor meets it.
//
// PORT is the exception: it is taken verbatim and the listener judges it,
// so that its messages stay the listener's own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_limits.hpp"

namespace cellar {

struct settings {
    std::string port = "8099";
    // The one local address to listen on (an IP literal); empty: every address.
    std::string bind_address;
    // Bytes of unfinished request heads, all connections together; unset:
    // the default for the host's memory.
    std::optional<std::size_t> head_budget;
    std::string geo_api_base = "https://ipapi.co";
    // The lookup's limits; tests shorten the idle close and the name cache.
    http_client_limits geo_limits;
    // Fallbacks taken, one log line each (nothing is refused for them).
    std::vector<std::string> notes;
};

// A variable's value, or nullopt when it is unset. The process environment
// in main; a table in tests.
using environment = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_environment(std::string_view name);

// One row of the table: how a variable is described in --help and refused
// in the fatal line, and how a set, non-empty value is taken.
struct setting {
    std::string_view name;
    std::string_view meaning;
    std::string_view fallback;  // what unset or empty means
    std::string_view accepted;  // named when a value is refused
    // False when the value is not accepted; may add a note.
    bool (*take)(std::string_view value, settings& into);
};

std::span<const setting> setting_table();

// The smallest head budget that still lets one visitor's head reach the
// head limit and be refused with 431, rather than wait for room for ever.
std::size_t min_head_budget() noexcept;

// Reads every row; unset and empty values keep the defaults. Returns the
// fatal line's text for the first value refused.
std::optional<std::string> read_settings(const environment& env, settings& out);

// The refusal line: `NAME="value" is not accepted: NAME takes <accepted>`,
// the value's control bytes escaped so that the line stays one line.
std::string refusal_text(const setting& row, std::string_view value);

// What the command line asks for. No arguments: serve. The answer to
// anything else is on standard output, or a fatal line for an argument
// that means nothing here.
enum class command { serve, help, version, refused };
command parse_arguments(std::span<const char* const> args);
std::string argument_refusal(std::string_view arg);

std::string version_text();
std::string help_text();

}  // namespace cellar
