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

// Walks a chunked body without keeping it, by the strict grammar of RFC 9112
// section 7.1, so that where it ends is where any strict reader would say:
//
//   chunk        = 1*HEXDIG [ chunk-ext ] CRLF data CRLF
//   chunk-ext    = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
//   last-chunk   = 1*"0" [ chunk-ext ] CRLF
//   trailers     = *( field-name ":" field-value CRLF ) CRLF
//
// Every line ends in CRLF; a bare LF, a CR alone, blanks that lead nowhere,
// or a control character anywhere but a tab in blanks or quoted text fails.
// Feed bytes as they arrive. Every byte of the body counts against
// `max_bytes`: sizes, extensions, payload, trailers and line ends alike.
class chunked_skipper {
public:
    struct result {
        std::size_t consumed;  // bytes of the input that belong to the body
        bool done;             // the last chunk and trailers are through
        bool failed;           // malformed, or over the limits
        bool over_limit;       // (failed) well formed so far, but longer than allowed
    };
    explicit chunked_skipper(std::uint64_t max_bytes) noexcept : max_bytes_(max_bytes) {}
    result feed(std::string_view data) noexcept;

private:
    enum class state {
        size,            // hex digits
        size_blank,      // blanks after the size: a ";" must follow
        ext_name_start,  // after ";": blanks, then a name
        ext_name,
        ext_after_name,   // blanks, then "=", ";" or the line end
        ext_value_start,  // after "=": blanks, then a token or a quoted string
        ext_token,
        ext_quoted,
        ext_quoted_pair,  // after a backslash in a quoted string
        ext_after_value,  // blanks, then ";" or the line end
        size_lf,          // the LF of the size line
        data,
        data_cr,
        data_lf,
        trailer_start,  // a field name, or the CR of the final line
        trailer_name,
        trailer_value,
        trailer_lf,
        final_lf,
        done,
    };
    // One byte in a framing line: the next state, or failed.
    bool step(char c) noexcept;

    state state_ = state::size;
    std::uint64_t chunk_left_ = 0;
    std::uint64_t walked_ = 0;  // bytes consumed by earlier feeds
    std::uint64_t max_bytes_;
    std::size_t line_bytes_ = 0;  // framing bytes on the current line
    bool blank_before_ = false;   // the last framing byte was a blank
};

}  // namespace cellar
