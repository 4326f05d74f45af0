// Reading request heads and skipping request bodies, as pure functions over
// bytes, so the connection only moves bytes and every rule is testable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/request_body.hpp"
#include "http/wire_errors.hpp"

namespace cellar {

// Request line and header fields together, the terminating blank line
// included: 1 MiB plus 4 KiB.
inline constexpr std::size_t max_head_size = 1'052'672;

// Length of the empty lines ("\r\n" or "\n") a request may be preceded by.
std::size_t leading_empty_lines(std::string_view data) noexcept;

// Length of the head at the start of `data` through its blank line, or 0
// while incomplete. `scanned` carries progress between calls on growing data.
std::size_t find_head_end(std::string_view data, std::size_t& scanned) noexcept;

enum class body_kind { none, length, chunked };

struct parsed_head {
    request req;
    body_kind body = body_kind::none;
    std::uint64_t content_length = 0;
    bool close_requested = false;       // "Connection: close"
    bool keep_alive_requested = false;  // "Connection: keep-alive"
    bool expect_continue = false;       // "Expect: 100-continue"
    // The framing is doubtful (RFC 9112 section 6.1): answer, then close.
    bool close_after = false;
    // A CRLF copy of a head that arrived otherwise, kept (with its capacity)
    // for as long as `req` points into it.
    std::string crlf_copy;
};

// Parses a complete head (as delimited by find_head_end). `fields` receives
// the header fields, and out.req.field_list points at them. The views point
// into `head`, or into out.crlf_copy for a head with bare line feeds or a
// version other than 1.0 and 1.1. On failure, the reply to send.
std::optional<wire_error> parse_head(std::string_view head, parsed_head& out, std::vector<header_field>& fields);

}  // namespace cellar
