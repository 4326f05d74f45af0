// The route table and the decisions taken before a handler runs: the
// asterisk form, path cleaning with its 301, and the choice of route.
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/file_set.hpp"

namespace cellar {

// The two routes: "/geo" exactly, and everything else to the file route.
// Immutable once serving starts.
struct routes {
    const file_set* files = nullptr;
    handler_fn geo;  // empty: "/geo" answers 501 "not implemented"
};

// Whether `path` (percent-encoded, as it arrived) is already in the form
// clean_path gives. Cheap, so the common case allocates nothing.
bool path_is_clean(std::string_view path) noexcept;

// Adds a missing leading slash, merges runs of slashes, drops "." segments,
// lets ".." remove the segment before it (never above the root), and keeps
// a trailing slash the path had unless the result is the root. Escapes are
// left alone, so "%2e" is no dot segment here.
std::string clean_path(std::string_view path);

enum class route_kind {
    options_asterisk,  // OPTIONS *: 200, Content-Length 0
    asterisk_refused,  // any other method for *: 400
    redirect,          // path not clean: 301 to the cleaned path
    geo,
    files,
};

// The route for a request; for redirect, `location` receives the target.
route_kind decide_route(const request& r, std::string& location);

// Answers a request the router handles itself (every kind but geo and files).
void answer_from_router(route_kind kind, const request& r, std::string_view location, response_writer& w);

}  // namespace cellar
