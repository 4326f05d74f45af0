// The file route: maps a request path to a member of a file set and sends
// it, with the index and slash redirects, the preconditions and ranges.
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/file_set.hpp"

namespace cellar {

// The body of the 404 error answer.
inline constexpr std::string_view not_found_message = "404 page not found";

enum class precondition {
    proceed,
    failed,        // 412
    not_modified,  // 304
};

// If-Match, then If-None-Match, for a member that has no entity tag.
precondition check_preconditions(const request& r) noexcept;

// The Range value to honour: empty when there is none or If-Range drops it.
std::string_view effective_range(const request& r) noexcept;

// Answers `r` from `files` through `w` (the writer only queues; nothing is
// copied from the member bytes).
void serve_file(const file_set& files, const request& r, response_writer& w);

}  // namespace cellar
