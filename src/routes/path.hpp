// Path cleaning, as the router does it before routing and the file route
// again after percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace cellar {

// Whether `path` (percent-encoded, as it arrived) is already in the form
// clean_path gives. Cheap, so the common case allocates nothing.
bool path_is_clean(std::string_view path) noexcept;

// Adds a missing leading slash, merges runs of slashes, drops "." segments,
// lets ".." remove the segment before it (never above the root), and keeps
// a trailing slash the path had unless the result is the root. Escapes are
// left alone, so "%2e" is no dot segment here.
std::string clean_path(std::string_view path);
// The same into `out`, which keeps its storage from one call to the next.
void clean_path(std::string_view path, std::string& out);

// A redirect keeps the request's query: appends "?" and `query` to the
// Location being made, unless the request had none.
inline void append_query(std::string& location, std::string_view query) {
    if (query.empty()) return;
    location.push_back('?');
    location.append(query);
}

}  // namespace cellar
