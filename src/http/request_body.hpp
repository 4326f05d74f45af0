// Request bodies: the chunked walk, a pure function over bytes that keeps
// nothing of the body, so the connection only moves bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cellar {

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
