// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") for the Date header.
#pragma once

#include <ctime>
#include <string_view>

namespace cellar {

inline constexpr std::size_t http_date_size = 29;

// Writes exactly http_date_size bytes for `when` (UTC) into out.
void format_http_date(std::time_t when, char* out) noexcept;

// The current date, formatted at most once per second per thread.
std::string_view current_http_date() noexcept;

}  // namespace cellar
