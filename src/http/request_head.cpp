#include "http/request_head.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "base/text.hpp"
#include "http/wire_chars.hpp"

namespace cellar {

namespace {

// A request target's bytes: visible ASCII and obs-text. A value's bytes
// that end no run are the same: not blank, not CR or LF, no control.
constexpr bool is_target_char(unsigned char c) noexcept { return c > 0x20 && c != 0x7f; }
// Bytes of a path that the machine need not look at one by one.
constexpr bool is_path_run(unsigned char c) noexcept { return is_target_char(c) && c != '?' && c != '%'; }

// What a Host value may hold: reg-name, IP literal or IPv4, and a port (RFC 3986).
constexpr byte_set host_char("-._~!$&'()*+,;=:[]%");

bool valid_host(std::string_view h) noexcept {
    return std::all_of(h.begin(), h.end(), [](char c) { return host_char(static_cast<unsigned char>(c)); });
}

bool valid_escapes(std::string_view path) noexcept {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        if (i + 2 >= path.size()) return false;
        if (!is_hex_digit(path[i + 1]) || !is_hex_digit(path[i + 2])) return false;
        i += 2;
    }
    return true;
}

// Splits an absolute-form target (scheme "://" authority [path] ["?" query])
// into path and query. The origin form is split by the machine as it reads.
bool split_absolute(std::string_view target, std::string_view& path, std::string_view& query) noexcept {
    std::size_t i = 0;
    if (!((target[0] | 32) >= 'a' && (target[0] | 32) <= 'z')) return false;
    while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
        ++i;
    if (target.substr(i, 3) != "://") return false;
    std::string_view rest = target.substr(i + 3);
    const std::size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const std::size_t q = rest.find('?');
    path = rest.substr(0, q);
    query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    return valid_escapes(path);
}

}  // namespace

void head_parser::refuse(wire_error e, char c) noexcept {
    refused_ = e;
    state_ = c == '\n' ? state::skip_line_start : state::skip;
}

[[gnu::always_inline]] inline bool head_parser::step(char ch, std::size_t at, std::vector<header_field>& fields) {
    const auto c = static_cast<unsigned char>(ch);
    switch (state_) {
    case state::method:
        if (is_tchar(c)) return true;
        if (ch != ' ' || at == 0) break;
        method_end_ = at;
        state_ = state::target_start;
        return true;
    case state::target_start:
        if (!is_target_char(c)) break;
        target_begin_ = at;
        origin_form_ = ch == '/';
        state_ = origin_form_ ? state::target : state::target_rest;
        return true;
    case state::target:
        if (ch == '?') {
            query_at_ = at;
            state_ = state::target_rest;
        } else if (ch == '%') {
            state_ = state::target_escape1;
        } else if (ch == ' ') {
            target_end_ = at;
            state_ = state::version_h;
        } else if (!is_target_char(c)) {
            break;
        }
        return true;
    case state::target_escape1:
    case state::target_escape2:
        if (is_hex_digit(ch)) {
            state_ = state_ == state::target_escape1 ? state::target_escape2 : state::target;
            return true;
        }
        // Refused once the version is known (a 505 comes first); the rest
        // of the line is read for its form only.
        bad_escape_ = true;
        state_ = state::target_rest;
        [[fallthrough]];
    case state::target_rest:
        if (ch == ' ') {
            target_end_ = at;
            state_ = state::version_h;
        } else if (!is_target_char(c)) {
            break;
        }
        return true;
    case state::version_h:
        if (ch != 'H') break;
        state_ = state::version_t1;
        return true;
    case state::version_t1:
        if (ch != 'T') break;
        state_ = state::version_t2;
        return true;
    case state::version_t2:
        if (ch != 'T') break;
        state_ = state::version_p;
        return true;
    case state::version_p:
        if (ch != 'P') break;
        state_ = state::version_slash;
        return true;
    case state::version_slash:
        if (ch != '/') break;
        state_ = state::version_major;
        return true;
    case state::version_major:
        if (!is_digit(ch)) break;
        version_ = (ch - '0') * 10;
        state_ = state::version_dot;
        return true;
    case state::version_dot:
        if (ch != '.') break;
        state_ = state::version_minor;
        return true;
    case state::version_minor:
        if (!is_digit(ch)) break;
        version_ += ch - '0';
        state_ = state::request_line_end;
        return true;
    case state::request_line_end:
        if (ch == '\r') {
            state_ = state::request_line_lf;
            return true;
        }
        [[fallthrough]];
    case state::request_line_lf:
        if (ch != '\n') break;
        end_request_line();
        return true;
    case state::line_start:
        line_begin_ = at;
        name_bad_ = value_bad_ = false;
        if (ch == '\n') return false;  // the empty line
        if (ch == '\r') {
            state_ = state::line_start_cr;
            return true;
        }
        // Folded lines are obsolete and ambiguous.
        if (is_blank(ch)) break;
        state_ = state::name;
        return name_byte(ch, at);
    case state::line_start_cr:
        if (ch == '\n') return false;  // the empty line
        name_bad_ = true;              // the CR opens the name
        state_ = state::name;
        return name_byte(ch, at);
    case state::name:
        return name_byte(ch, at);
    case state::value_cr:
        if (ch == '\n') {
            end_field(fields);
            return true;
        }
        // A CR that ends no line belongs to the value, and no value holds one.
        value_bad_ = true;
        if (value_begin_ == npos) value_begin_ = at - 1;
        value_end_ = at;
        state_ = state::value;
        [[fallthrough]];
    case state::value:
        if (ch == '\r') {
            state_ = state::value_cr;
        } else if (ch == '\n') {
            end_field(fields);
        } else if (!is_blank(ch)) {
            if (value_begin_ == npos) value_begin_ = at;
            value_end_ = at + 1;
            if (is_ctl(c)) value_bad_ = true;
        }
        return true;
    case state::skip:
        if (ch == '\n') state_ = state::skip_line_start;
        return true;
    case state::skip_line_start:
        if (ch == '\n') return false;
        state_ = ch == '\r' ? state::skip_cr : state::skip;
        return true;
    case state::skip_cr:
        if (ch == '\n') return false;
        state_ = state::skip;
        return true;
    }
    // Any other byte breaks the line's form.
    refuse(wire_error::bad_request, ch);
    return true;
}

bool head_parser::name_byte(char ch, std::size_t at) noexcept {
    if (ch == ':') {
        colon_ = at;
        value_begin_ = npos;
        value_end_ = at + 1;
        state_ = state::value;
    } else if (ch == '\n') {
        // A line without a colon is no field at all.
        refuse(wire_error::bad_request, ch);
    } else if (!is_tchar(static_cast<unsigned char>(ch))) {
        name_bad_ = true;
    }
    return true;
}

void head_parser::end_request_line() {
    const std::string_view method(base_, method_end_);
    const std::string_view target(base_ + target_begin_, target_end_ - target_begin_);
    // The HTTP/2 preface is let through as a request, for the router to refuse.
    preface_ = version_ == 20 && method == "PRI" && target == "*";
    // The request line decides before any field does.
    if (version_ / 10 != 1 && !preface_) return refuse(wire_error::unsupported_version, '\n');
    std::string_view path, query;
    if (bad_escape_ || (!origin_form_ && target != "*" && !split_absolute(target, path, query)))
        return refuse(wire_error::bad_request, '\n');
    state_ = state::line_start;
}

void head_parser::end_field(std::vector<header_field>& fields) {
    const std::size_t name_size = colon_ - line_begin_;
    // An empty value still points into the line, so it follows the bytes.
    const bool empty = value_begin_ == npos;
    const header_field f{{base_ + line_begin_, name_size},
                         {base_ + (empty ? colon_ + 1 : value_begin_), empty ? 0 : value_end_ - value_begin_}};
    // A malformed name or value decides the reply only once Host and the
    // framing fields have been judged; the first one counts.
    if (!field_error_) {
        if (name_bad_ || name_size == 0)
            field_error_ = wire_error::invalid_header_name;
        else if (value_bad_)
            field_error_ = wire_error::invalid_header_value;
    }
    fields.push_back(f);
    if (!judged_) judge_field(f, fields);
    state_ = state::line_start;
}

// What a field says about the authority, the body and the connection.
void head_parser::judge_field(const header_field& f, const std::vector<header_field>& fields) {
    const std::size_t index = fields.size() - 1;
    switch (f.name.size()) {
    case 4:
        if (!iequals(f.name, "Host")) return;
        // Two are ambiguous about the authority (RFC 9112 section 3.2).
        if (have_host_)
            judged_ = wire_error::bad_request;
        else if (!valid_host(f.value))
            judged_ = wire_error::malformed_host;
        have_host_ = true;
        return;
    case 14:
        if (!iequals(f.name, "Content-Length")) return;
        if (length_field_ != npos && f.value != fields[length_field_].value) judged_ = wire_error::bad_request;
        length_field_ = index;
        return;
    case 17:
        if (!iequals(f.name, "Transfer-Encoding")) return;
        ++codings_;
        coding_field_ = index;
        return;
    case 10:
        if (!iequals(f.name, "Connection")) return;
        if (has_token(f.value, "close")) close_requested_ = true;
        if (has_token(f.value, "keep-alive")) keep_alive_requested_ = true;
        return;
    case 6:
        if (seen_expect_ || !iequals(f.name, "Expect")) return;
        seen_expect_ = true;
        expect_continue_ = iequals(f.value, "100-continue");
        return;
    default:
        return;
    }
}

// The head is through and no line refused it: the request, and whether the
// fields allow it.
std::optional<wire_error> head_parser::finish(parsed_head& out, std::vector<header_field>& fields) {
    // Every member is set here rather than by assigning a fresh head, which
    // costs a large share of a small head's time.
    request& r = out.req;
    r.method = std::string_view(base_, method_end_);
    r.target = std::string_view(base_ + target_begin_, target_end_ - target_begin_);
    r.version = version_;
    r.path = r.query = r.peer = {};
    if (origin_form_) {
        const std::size_t path_end = query_at_ == npos ? target_end_ : query_at_;
        r.path = std::string_view(base_ + target_begin_, path_end - target_begin_);
        if (query_at_ != npos) r.query = std::string_view(base_ + query_at_ + 1, target_end_ - query_at_ - 1);
    } else if (r.target == "*") {
        r.path = r.target;
    } else {
        split_absolute(r.target, r.path, r.query);
    }
    r.field_list = fields;
    out.close_requested = close_requested_;
    out.keep_alive_requested = keep_alive_requested_;
    out.expect_continue = expect_continue_;
    out.body = body_kind::none;
    out.content_length = 0;
    out.close_after = false;

    if (judged_) return judged_;
    if (r.version >= 11 && !have_host_ && !preface_) return wire_error::missing_host;
    if (field_error_) return field_error_;
    return decide_body(out, fields);
}

// How the body is framed, and whether the connection can go on.
std::optional<wire_error> head_parser::decide_body(parsed_head& out, const std::vector<header_field>& fields) const {
    // Transfer codings only mean something from HTTP/1.1 on; chunked is the
    // one a request may use.
    if (out.req.version >= 11 && codings_ > 0) {
        if (codings_ > 1) return wire_error::bad_request;
        if (!iequals(fields[coding_field_].value, "chunked")) return wire_error::unsupported_transfer_coding;
        out.body = body_kind::chunked;
        // Chunked wins over a Content-Length beside it, but whoever sent
        // both may have framed the body by the length.
        out.close_after = length_field_ != npos;
        return std::nullopt;
    }
    // In HTTP/1.0 a transfer coding means faulty framing: where the body
    // ends is unknown, so nothing after the head is read as a request.
    if (codings_ > 0) {
        out.close_after = true;
        return std::nullopt;
    }
    // An empty length is no length at all, not a zero. Any 64-bit count is
    // a length; one past the discard limit closes the connection anyway.
    if (length_field_ != npos) {
        if (!parse_decimal(fields[length_field_].value, out.content_length)) return wire_error::bad_request;
        if (out.content_length > 0) out.body = body_kind::length;
    }
    return std::nullopt;
}

// The bytes may have moved since the last call: the fields read so far
// follow them.
void head_parser::follow(const char* base, std::vector<header_field>& fields) noexcept {
    if (base == base_) return;
    if (base_ != nullptr) {
        const auto moved = [&](std::string_view v) {
            const auto offset = reinterpret_cast<std::uintptr_t>(v.data()) - reinterpret_cast<std::uintptr_t>(base_);
            return std::string_view(base + offset, v.size());
        };
        for (header_field& f : fields) f = {moved(f.name), moved(f.value)};
    }
    base_ = base;
}

// Takes the bytes that need no step of their own: runs of plain bytes, a
// whole version and its line end, a field line's name, colon, value and
// CRLF, the start of the next line's name. Each leaves the machine as the
// same bytes would one by one.
inline std::size_t head_parser::run(std::string_view data, std::size_t from, std::size_t end,
                                    std::vector<header_field>& fields) {
    const char* p = data.data();
    std::size_t i = from;
    for (;;) {
        switch (state_) {
        case state::method:
            while (i < end && is_tchar(static_cast<unsigned char>(p[i]))) ++i;
            return i;
        case state::target:
            while (i < end && is_path_run(static_cast<unsigned char>(p[i]))) ++i;
            return i;
        case state::version_h:
            if (end - i < 8 || std::memcmp(p + i, "HTTP/", 5) != 0 || !is_digit(p[i + 5]) || p[i + 6] != '.' ||
                !is_digit(p[i + 7]))
                return i;
            version_ = (p[i + 5] - '0') * 10 + (p[i + 7] - '0');
            state_ = state::request_line_end;
            i += 8;
            if (end - i < 2 || p[i] != '\r' || p[i + 1] != '\n') return i;
            i += 2;
            end_request_line();
            continue;
        case state::line_start:
            // A name's first byte; the empty line and anything odd take a step.
            if (i == end || !is_tchar(static_cast<unsigned char>(p[i]))) return i;
            line_begin_ = i;
            name_bad_ = value_bad_ = false;
            state_ = state::name;
            [[fallthrough]];
        case state::name:
            while (i < end && is_tchar(static_cast<unsigned char>(p[i]))) ++i;
            if (i == end || p[i] != ':') return i;
            name_byte(':', i);
            ++i;
            [[fallthrough]];
        case state::value: {
            if (value_begin_ == npos) {
                while (i < end && is_blank(p[i])) ++i;
                if (i == end || !is_target_char(static_cast<unsigned char>(p[i]))) return i;
                value_begin_ = i;
            }
            std::size_t last = value_end_;
            for (; i < end; ++i) {
                if (is_target_char(static_cast<unsigned char>(p[i])))
                    last = i + 1;
                else if (!is_blank(p[i]))
                    break;
            }
            value_end_ = last;
            if (end - i < 2 || p[i] != '\r' || p[i + 1] != '\n') return i;
            end_field(fields);
            i += 2;
            continue;
        }
        case state::skip:
            if (const void* lf = std::memchr(p + i, '\n', end - i)) {
                return static_cast<std::size_t>(static_cast<const char*>(lf) - p);
            }
            return end;
        default:
            return i;
        }
    }
}

// Member by member: assigning a fresh parser goes through a copy on the
// stack, which costs a small head a large share of its time.
void head_parser::reset() noexcept {
    state_ = state::method;
    at_ = 0;
    base_ = nullptr;
    refused_.reset();
    method_end_ = target_begin_ = target_end_ = 0;
    query_at_ = npos;
    version_ = 0;
    origin_form_ = preface_ = bad_escape_ = false;
    line_begin_ = colon_ = value_begin_ = value_end_ = 0;
    name_bad_ = value_bad_ = false;
    field_error_.reset();
    judged_.reset();
    have_host_ = seen_expect_ = false;
    length_field_ = coding_field_ = npos;
    codings_ = 0;
    close_requested_ = keep_alive_requested_ = expect_continue_ = false;
}

head_parser::result head_parser::feed(std::string_view data, parsed_head& out, std::vector<header_field>& fields) {
    if (at_ == 0) fields.clear();
    follow(data.data(), fields);
    // The limit is exact: a head through its empty line within it is read,
    // one byte more and it is refused, whatever came before.
    const std::size_t end = std::min(data.size(), max_head_size);
    std::size_t i = at_;
    while (i < end) {
        i = run(data, i, end, fields);
        if (i == end) break;
        if (!step(data[i], i, fields)) {
            at_ = i + 1;
            if (refused_) return {status::refused, at_, *refused_};
            if (const auto e = finish(out, fields)) return {status::refused, at_, *e};
            return {status::complete, at_, {}};
        }
        ++i;
    }
    at_ = i;
    if (data.size() > max_head_size) return {status::refused, 0, wire_error::head_too_large};
    return {};
}

std::optional<wire_error> parse_head(std::string_view head, parsed_head& out, std::vector<header_field>& fields) {
    head_parser parser;
    const head_parser::result r = parser.feed(head, out, fields);
    if (r.state == head_parser::status::complete) return std::nullopt;
    if (r.state == head_parser::status::refused) return r.error;
    return wire_error::bad_request;
}

std::size_t leading_empty_lines(std::string_view data) noexcept {
    std::size_t i = 0;
    while (true) {
        if (i < data.size() && data[i] == '\n') {
            ++i;
        } else if (i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n') {
            i += 2;
        } else {
            return i;
        }
    }
}

std::size_t find_head_end(std::string_view data, std::size_t& scanned) noexcept {
    std::size_t i = scanned;
    while (i < data.size()) {
        const void* hit = std::memchr(data.data() + i, '\n', data.size() - i);
        if (!hit) {
            scanned = data.size();
            return 0;
        }
        std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
        // A line feed ends the head when the next line is empty.
        if (lf + 1 >= data.size() || (data[lf + 1] == '\r' && lf + 2 >= data.size())) {
            scanned = lf;  // look again once more bytes are in
            return 0;
        }
        if (data[lf + 1] == '\n') return lf + 2;
        if (data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
        i = lf + 1;
    }
    scanned = data.size();
    return 0;
}

}  // namespace cellar
