#include "http_parse.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cellar {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x - 'A' < 26u) x += 32;
        if (y - 'A' < 26u) y += 32;
        if (x != y) return false;
    }
    return true;
}

namespace {

// RFC 9110 tchar.
bool is_tchar(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return true;
    if ((c | 32) >= 'a' && (c | 32) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'f');
}

bool is_ctl(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

// Host: reg-name, IP literal or IPv4 with an optional port (RFC 3986).
bool valid_host(std::string_view h) noexcept {
    for (char ch : h) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= '0' && c <= '9') continue;
        if ((c | 32) >= 'a' && (c | 32) <= 'z') continue;
        if (c != 0 && std::strchr("-._~!$&'()*+,;=:[]%", c)) continue;
        return false;
    }
    return true;
}

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Does a comma-separated list hold `token` (case-insensitive)?
bool has_token(std::string_view list, std::string_view token) noexcept {
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (iequals(trim(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool parse_decimal(std::string_view s, std::uint64_t& out) noexcept {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool valid_escapes(std::string_view path) noexcept {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        if (i + 2 >= path.size()) return false;
        if (!is_hex(path[i + 1]) || !is_hex(path[i + 2])) return false;
        i += 2;
    }
    return true;
}

// Splits an origin-form or absolute-form target into path and query.
bool split_target(std::string_view target, std::string_view& path, std::string_view& query) noexcept {
    std::string_view rest = target;
    if (target.front() != '/') {
        // absolute-form: scheme "://" authority [path] ["?" query]
        std::size_t i = 0;
        if (!((target[0] | 32) >= 'a' && (target[0] | 32) <= 'z')) return false;
        while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                                     target[i] == '-' || target[i] == '.'))
            ++i;
        if (target.substr(i, 3) != "://") return false;
        rest = target.substr(i + 3);
        std::size_t end = rest.find_first_of("/?");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    std::size_t q = rest.find('?');
    path = rest.substr(0, q);
    query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    return valid_escapes(path);
}

std::string_view next_line(std::string_view& data) noexcept {
    std::size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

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

std::optional<wire_error> parse_head(std::string_view head, parsed_head& out,
                                     std::vector<header_field>& fields) {
    fields.clear();
    out = parsed_head{};
    std::string_view rest = head;
    std::string_view line = next_line(rest);

    // request-line = method SP request-target SP HTTP-version
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return wire_error::bad_request;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return wire_error::bad_request;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);

    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return wire_error::bad_request;
    int major = version[5] - '0', minor = version[7] - '0';
    if (!is_token(method) || target.empty()) return wire_error::bad_request;
    for (char c : target)
        if (is_ctl(static_cast<unsigned char>(c))) return wire_error::bad_request;
    // The HTTP/2 preface is let through as a request, for the router to refuse.
    bool preface = major == 2 && minor == 0 && method == "PRI" && target == "*";
    if (major != 1 && !preface) return wire_error::unsupported_version;

    request& r = out.req;
    r.method = method;
    r.target = target;
    r.version = major * 10 + minor;
    if (target == "*") {
        r.path = target;
    } else if (!split_target(target, r.path, r.query)) {
        return wire_error::bad_request;
    }

    std::optional<wire_error> field_error;
    while (!rest.empty()) {
        line = next_line(rest);
        if (line.empty()) break;
        // Folded lines are obsolete and ambiguous.
        if (line.front() == ' ' || line.front() == '\t') return wire_error::bad_request;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return wire_error::bad_request;
        header_field f{line.substr(0, colon), trim(line.substr(colon + 1))};
        if (!field_error) {
            if (!is_token(f.name)) {
                field_error = wire_error::invalid_header_name;
            } else {
                for (char c : f.value)
                    if (c != '\t' && is_ctl(static_cast<unsigned char>(c))) {
                        field_error = wire_error::invalid_header_value;
                        break;
                    }
            }
        }
        fields.push_back(f);
    }
    r.field_list = fields;

    bool have_host = false;
    std::string_view content_length;
    bool have_length = false;
    int transfer_codings = 0;
    std::string_view transfer_coding;
    bool first_expect = true;
    for (const header_field& f : fields) {
        if (iequals(f.name, "Host")) {
            if (!valid_host(f.value)) return wire_error::malformed_host;
            have_host = true;
        } else if (iequals(f.name, "Content-Length")) {
            if (have_length && trim(f.value) != content_length) return wire_error::bad_request;
            content_length = f.value;
            have_length = true;
        } else if (iequals(f.name, "Transfer-Encoding")) {
            ++transfer_codings;
            transfer_coding = f.value;
        } else if (iequals(f.name, "Connection")) {
            if (has_token(f.value, "close")) out.close_requested = true;
            if (has_token(f.value, "keep-alive")) out.keep_alive_requested = true;
        } else if (iequals(f.name, "Expect") && first_expect) {
            first_expect = false;
            out.expect_continue = iequals(f.value, "100-continue");
        }
    }
    if (r.version >= 11 && !have_host && !preface) return wire_error::missing_host;
    if (field_error) return field_error;

    // Transfer codings only mean something from HTTP/1.1 on; chunked is the
    // one a request may use.
    if (r.version >= 11 && transfer_codings > 0) {
        if (transfer_codings > 1) return wire_error::bad_request;
        if (!iequals(transfer_coding, "chunked")) return wire_error::unsupported_transfer_coding;
        out.body = body_kind::chunked;
        return std::nullopt;
    }
    if (have_length && !content_length.empty()) {
        if (!parse_decimal(content_length, out.content_length)) return wire_error::bad_request;
        if (out.content_length > 0) out.body = body_kind::length;
    }
    return std::nullopt;
}

chunked_skipper::result chunked_skipper::feed(std::string_view data) noexcept {
    // Framing lines (size, extensions, trailers) are bounded one by one.
    constexpr std::size_t max_line = 4096;
    std::size_t i = 0;
    auto fail = [&] { return result{i, false, true}; };
    while (i < data.size() && state_ != state::done) {
        char c = data[i];
        switch (state_) {
        case state::size:
            if (is_hex(c)) {
                unsigned d = c <= '9' ? unsigned(c - '0') : unsigned((c | 32) - 'a' + 10);
                if (chunk_left_ > (UINT64_MAX >> 4)) return fail();
                chunk_left_ = chunk_left_ * 16 + d;
                saw_digit_ = true;
            } else if (!saw_digit_) {
                return fail();
            } else if (c == ';' || c == ' ' || c == '\t') {
                state_ = state::extension;
            } else if (c == '\r') {
                state_ = state::size_lf;
            } else if (c == '\n') {
                state_ = state::size_lf;
                continue;
            } else {
                return fail();
            }
            break;
        case state::extension:
            if (c == '\r') state_ = state::size_lf;
            else if (c == '\n') {
                state_ = state::size_lf;
                continue;
            }
            break;
        case state::size_lf:
            if (c != '\n') return fail();
            line_bytes_ = 0;
            saw_digit_ = false;
            if (chunk_left_ == 0) {
                state_ = state::trailer_start;
            } else {
                if (chunk_left_ > max_payload_ - payload_) return fail();
                payload_ += chunk_left_;
                state_ = state::data;
            }
            ++i;
            continue;
        case state::data: {
            std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk_left_, data.size() - i));
            chunk_left_ -= take;
            i += take;
            if (chunk_left_ == 0) state_ = state::data_cr;
            continue;
        }
        case state::data_cr:
            if (c == '\r') state_ = state::data_lf;
            else if (c == '\n') {
                state_ = state::data_lf;
                continue;
            } else return fail();
            break;
        case state::data_lf:
            if (c != '\n') return fail();
            state_ = state::size;
            ++i;
            continue;
        case state::trailer_start:
            if (c == '\r') {
                state_ = state::trailer_lf;
            } else if (c == '\n') {
                ++i;
                state_ = state::done;
                continue;
            } else {
                state_ = state::trailer;
            }
            break;
        case state::trailer:
            if (c == '\n') {
                state_ = state::trailer_start;
                line_bytes_ = 0;
            }
            break;
        case state::trailer_lf:
            if (c != '\n') return fail();
            state_ = state::done;
            ++i;
            continue;
        case state::done:
            break;
        }
        ++i;
        if (++line_bytes_ > max_line) return fail();
    }
    return {i, state_ == state::done, false};
}

}  // namespace cellar
