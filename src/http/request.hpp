// The request a handler sees.
//
// Contract:
// - Every view (method, target, path, query, peer, field names and values)
//   points into the connection's read buffer (the head as it arrived,
//   whatever its line ends or version) and stays valid until the handler's coroutine has returned, across any
//   co_await in between. Copy what must outlive the handler.
// - `path` is the path of the target exactly as it arrived, still
//   percent-encoded; `query` is what followed the first "?", without it.
//   For an absolute-form target ("http://host/p?q") they are the path and
//   query parts of it.
// - `version` is major * 10 + minor: 10 for HTTP/1.0, 11 for HTTP/1.1.
// - `peer` is "host:port", an IPv6 host in square brackets ("[::1]:5000").
// - The request body is never handed to handlers; the connection discards it.
// - Field names are matched case-insensitively; `header()` gives the FIRST
//   field of that name. `fields()` lists all fields in arrival order.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/text.hpp"

namespace cellar {

struct header_field {
    std::string_view name;
    std::string_view value;  // leading and trailing blanks removed
};

struct request {
    std::string_view method;
    std::string_view target;
    std::string_view path;
    std::string_view query;
    int version = 11;
    std::string_view peer;
    std::span<const header_field> field_list;

    std::span<const header_field> fields() const noexcept { return field_list; }

    // First field called `name`, or nullopt when the request has none.
    std::optional<std::string_view> header(std::string_view name) const noexcept {
        for (const header_field& f : field_list)
            if (iequals(f.name, name)) return f.value;
        return std::nullopt;
    }

    bool is_head() const noexcept { return method == "HEAD"; }
};

}  // namespace cellar
