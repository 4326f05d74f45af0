// Request heads, read by one resumable pass over the bytes as they arrive.
//
//   head          = request-line *( field-line ) empty-line
//   request-line  = method SP request-target SP HTTP-version line-end
//   method        = 1*tchar
//   request-target = 1*( %x21-7E / %x80-FF )   origin-form, absolute-form or "*"
//   HTTP-version  = "HTTP/" DIGIT "." DIGIT
//   field-line    = field-name ":" OWS field-value OWS line-end
//   line-end      = CRLF / LF                  a bare LF is a line end too
//   empty-line    = line-end
//
// The machine finds where the head ends exactly where a scan for the first
// empty line would, whatever the bytes before it hold, and gives the reply
// to a refused head only once the whole head is in: a visitor still sending
// its head hears nothing yet, and an unfinished head past the limit gets the
// 431 whatever it held. The refusals, in the order they are
// decided (the first that applies is the reply):
//
//   the request line not of the form above                         400
//   a version other than 1.x; the HTTP/2 preface ("PRI * HTTP/2.0")
//     is let through, for the router to refuse                     505
//   a target that is no path (a broken %-escape, an authority)     400
//   a field line opening with a blank (obs-fold) or with no colon  400
//   by meaning, the first in field order:
//     two Host fields, or Content-Lengths that differ              400
//     a Host value with a byte no host holds        400 "malformed Host header"
//   no Host from HTTP/1.1 on                        400 "missing required Host header"
//   the first field line whose name or value holds a byte it may not
//                                                   400 "invalid header name" / "value"
//   two transfer-coding fields / a coding other than chunked       400 / 501
//   a Content-Length that is no decimal count                      400
//
// No byte is copied: every view in the parsed head points into the bytes fed.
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
};

// The request-head machine. Feed it the head's bytes from its first byte
// (empty lines before it dropped) as they arrive: each call with the same
// bytes and more, which may have moved in memory since the last call (the
// views handed out follow them). It resumes where the last call stopped.
// Once a head is complete or refused, reset() before the next one.
class head_parser {
public:
    enum class status { need_more, complete, refused };
    struct result {
        status state = status::need_more;
        std::size_t length = 0;  // of the head through its empty line (complete, refused but 431)
        wire_error error{};      // refused: the reply
    };

    // `fields` receives the header fields (cleared by the first call after
    // construction or reset()); `out` is set once the head is complete.
    result feed(std::string_view data, parsed_head& out, std::vector<header_field>& fields);
    void reset() noexcept;

private:
    enum class state : std::uint8_t {
        method,
        target_start,
        target,          // origin-form path, "?" not yet seen
        target_escape1,  // after "%": two hex digits must follow
        target_escape2,
        target_rest,  // the query, or any other form of target
        version_h,
        version_t1,
        version_t2,
        version_p,
        version_slash,
        version_major,
        version_dot,
        version_minor,
        request_line_end,  // CR or LF
        request_line_lf,   // LF after CR
        line_start,        // a field name, or the empty line
        line_start_cr,     // CR opening a line: the empty line, or a name
        name,
        value,
        value_cr,         // a CR in a value: the line end if LF follows
        skip,             // refused: on to the end of the head
        skip_line_start,  // refused, at the start of a line
        skip_cr,          // refused, after a CR opening a line
    };

    // One byte; false once the head is through its empty line.
    bool step(char c, std::size_t at, std::vector<header_field>& fields);
    bool name_byte(char c, std::size_t at) noexcept;
    std::size_t run(std::string_view data, std::size_t from, std::size_t end, std::vector<header_field>& fields);
    void refuse(wire_error e, char c) noexcept;
    void end_request_line();
    void end_field(std::vector<header_field>& fields);
    void judge_field(const header_field& f, const std::vector<header_field>& fields);
    std::optional<wire_error> finish(parsed_head& out, std::vector<header_field>& fields);
    std::optional<wire_error> decide_body(parsed_head& out, const std::vector<header_field>& fields) const;
    void follow(const char* base, std::vector<header_field>& fields) noexcept;

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // reset() sets each of these again: a member added here goes there too.
    state state_ = state::method;
    std::size_t at_ = 0;                 // bytes walked
    const char* base_ = nullptr;         // where the bytes are
    std::optional<wire_error> refused_;  // decided: on to the head's end
    // The request line, as offsets until the head is through.
    std::size_t method_end_ = 0, target_begin_ = 0, target_end_ = 0, query_at_ = npos;
    int version_ = 0;
    bool origin_form_ = false;
    bool preface_ = false;
    bool bad_escape_ = false;
    // The field line being read.
    std::size_t line_begin_ = 0, colon_ = 0, value_begin_ = 0, value_end_ = 0;
    bool name_bad_ = false, value_bad_ = false;
    // What the fields said so far.
    std::optional<wire_error> field_error_;  // the first name or value refused
    std::optional<wire_error> judged_;       // the first refusal by meaning
    bool have_host_ = false;
    bool seen_expect_ = false;
    std::size_t length_field_ = npos, coding_field_ = npos;
    int codings_ = 0;
    bool close_requested_ = false, keep_alive_requested_ = false, expect_continue_ = false;
};

// Parses a complete head (as delimited by find_head_end) in one call of the
// machine. `fields` receives the header fields, and out.req.field_list
// points at them; every view points into `head`. On failure, the reply.
std::optional<wire_error> parse_head(std::string_view head, parsed_head& out, std::vector<header_field>& fields);

// Length of the empty lines ("\r\n" or "\n") a request may be preceded by.
std::size_t leading_empty_lines(std::string_view data) noexcept;

// Length of the head at the start of `data` through its empty line, or 0
// while incomplete. `scanned` carries progress between calls on growing data.
std::size_t find_head_end(std::string_view data, std::size_t& scanned) noexcept;

}  // namespace cellar
