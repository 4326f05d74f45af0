#include "http/request_parse.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace cellar {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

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

bool valid_escapes(std::string_view path) noexcept {
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') continue;
        if (i + 2 >= path.size()) return false;
        if (!is_hex_digit(path[i + 1]) || !is_hex_digit(path[i + 2])) return false;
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

std::string_view view(beast::string_view s) noexcept { return {s.data(), s.size()}; }

bool has_bare_lf(std::string_view data) noexcept {
    for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1))
        if (i == 0 || data[i - 1] != '\r') return true;
    return false;
}

void copy_with_crlf(std::string_view data, std::string& out) {
    out.clear();
    out.reserve(data.size() + data.size() / 8 + 2);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
        out.push_back(data[i]);
    }
}

void reset_keeping_copy(parsed_head& out) {
    std::string copy = std::move(out.crlf_copy);
    out = parsed_head{};
    out.crlf_copy = std::move(copy);
}

// Beast's tokeniser over one complete head: the request line and each field
// arrive as views into the bytes given, collected into `fields`. The body is
// never read through it. A parser made to resume after a refused line is
// primed with a request line of its own, which is not recorded.
class head_tokens final : public http::basic_parser<true> {
public:
    head_tokens(std::vector<header_field>& fields, const char* end, bool primed)
        : fields_(fields), end_(end), primed_(primed) {
        header_limit(std::numeric_limits<std::uint32_t>::max());
        body_limit(boost::none);
        eager(false);
    }

    bool saw_request_line() const noexcept { return saw_request_line_; }
    bool saw_folding() const noexcept { return saw_folding_; }
    std::string_view method() const noexcept { return method_; }
    std::string_view target() const noexcept { return target_; }
    int version() const noexcept { return version_; }

private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                         beast::error_code&) override {
        if (primed_) return;
        saw_request_line_ = true;
        method_ = view(method);
        target_ = view(target);
        version_ = version;
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
        // Beast joins folded lines, into its own storage or past a line end
        // of ours; either way the field is refused.
        const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
        const char* after_name = name.data() + name.size();
        if (at(value.data()) < at(after_name) || at(value.data()) + value.size() > at(end_) ||
            std::memchr(after_name, '\n', static_cast<std::size_t>(value.data() - after_name))) {
            saw_folding_ = true;
            ec = http::error::bad_value;
            return;
        }
        fields_.push_back({view(name), view(value)});
    }

    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    std::vector<header_field>& fields_;
    const char* end_;
    bool primed_;
    bool saw_request_line_ = false;
    bool saw_folding_ = false;
    std::string_view method_, target_;
    int version_ = 0;
};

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

std::optional<wire_error> parse_head(std::string_view head, parsed_head& out, std::vector<header_field>& fields) {
    fields.clear();
    reset_keeping_copy(out);
    request& r = out.req;

    // Beast reads CRLF lines and the versions 1.0 and 1.1 only. A head with
    // bare line feeds, or with any other well-formed version, is read from a
    // copy with CRLF line ends and "HTTP/1.1", and the real version judged here.
    std::size_t first_lf = head.find('\n');
    if (first_lf == std::string_view::npos) return wire_error::bad_request;
    std::string_view line = head.substr(0, first_lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int stated_version = -1;
    if (line.size() >= 9 && line.substr(line.size() - 9, 6) == " HTTP/" && line[line.size() - 2] == '.' &&
        is_digit(line[line.size() - 3]) && is_digit(line[line.size() - 1]))
        stated_version = (line[line.size() - 3] - '0') * 10 + (line[line.size() - 1] - '0');
    const bool other_version = stated_version >= 0 && stated_version != 10 && stated_version != 11;
    std::string_view text = head;
    if (other_version || has_bare_lf(head)) {
        copy_with_crlf(head, out.crlf_copy);
        if (other_version) {
            char* v = out.crlf_copy.data() + line.size() - 3;
            v[0] = '1';
            v[2] = '1';
        }
        text = out.crlf_copy;
    }
    const char* const begin = text.data();
    const char* const end = begin + text.size();

    std::optional<head_tokens> tokens;
    tokens.emplace(fields, end, false);
    beast::error_code ec;
    std::size_t used = tokens->put(net::buffer(text.data(), text.size()), ec);

    // The request line decides before any field does.
    if (!tokens->saw_request_line()) return wire_error::bad_request;
    std::string_view method = tokens->method(), target = tokens->target();
    const int version = other_version ? stated_version : tokens->version();
    // The HTTP/2 preface is let through as a request, for the router to refuse.
    const bool preface = version == 20 && method == "PRI" && target == "*";
    if (version / 10 != 1 && !preface) return wire_error::unsupported_version;
    r.method = method;
    r.target = target;
    r.version = version;
    if (target == "*") {
        r.path = target;
    } else if (!split_target(target, r.path, r.query)) {
        return wire_error::bad_request;
    }

    // Beast stops at the first field it refuses. Lines it refuses for their
    // meaning rather than their form are ours to judge, and a malformed name
    // or value only decides the reply once Host has been checked, so each
    // refused line is taken apart here and reading resumes after it.
    std::optional<wire_error> field_error;
    const char* at = begin + used;
    while (ec) {
        if (tokens->saw_folding()) return wire_error::bad_request;
        // Beast may have stepped into the line it refused.
        const char* line_start = at;
        while (line_start > begin && line_start[-1] != '\n') --line_start;
        const void* lf = std::memchr(line_start, '\n', static_cast<std::size_t>(end - line_start));
        if (!lf) return wire_error::bad_request;
        const char* next = static_cast<const char*>(lf) + 1;
        std::string_view refused(line_start, static_cast<std::size_t>(next - 1 - line_start));
        if (!refused.empty() && refused.back() == '\r') refused.remove_suffix(1);
        if (refused.empty()) return wire_error::bad_request;
        // Folded lines are obsolete and ambiguous.
        if (refused.front() == ' ' || refused.front() == '\t') return wire_error::bad_request;
        std::size_t colon = refused.find(':');
        if (colon == std::string_view::npos) return wire_error::bad_request;
        header_field f{refused.substr(0, colon), trim(refused.substr(colon + 1))};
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

        // A fresh parser, primed with a request line of its own, reads on.
        tokens.emplace(fields, end, true);
        static constexpr std::string_view primer = "GET / HTTP/1.1\r\n";
        tokens->put(net::buffer(primer.data(), primer.size()), ec);
        if (ec != http::error::need_more) return wire_error::bad_request;
        ec = {};
        used = tokens->put(net::buffer(next, static_cast<std::size_t>(end - next)), ec);
        at = next + used;
    }
    if (tokens->saw_folding()) return wire_error::bad_request;
    r.field_list = fields;

    bool have_host = false;
    std::string_view content_length;
    bool have_length = false;
    int transfer_codings = 0;
    std::string_view transfer_coding;
    bool first_expect = true;
    for (const header_field& f : fields) {
        if (iequals(f.name, "Host")) {
            // Two are ambiguous about the authority (RFC 9112 section 3.2).
            if (have_host) return wire_error::bad_request;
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
        // Chunked wins over a Content-Length beside it, but whoever sent
        // both may have framed the body by the length.
        out.close_after = have_length;
        return std::nullopt;
    }
    // In HTTP/1.0 a transfer coding means faulty framing: where the body
    // ends is unknown, so nothing after the head is read as a request.
    if (transfer_codings > 0) {
        out.close_after = true;
        return std::nullopt;
    }
    // An empty length is no length at all, not a zero.
    if (have_length) {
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
    // Past the limit nothing more is walked: a body not done by then fails.
    const std::uint64_t room = max_bytes_ - walked_;
    const bool cut = data.size() > room;
    if (cut) data = data.substr(0, static_cast<std::size_t>(room));
    while (i < data.size() && state_ != state::done) {
        char c = data[i];
        switch (state_) {
        case state::size:
            if (is_hex_digit(c)) {
                const unsigned d = hex_value(c);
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
            if (c == '\r')
                state_ = state::size_lf;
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
                if (chunk_left_ > room - (i + 1)) return fail();
                state_ = state::data;
            }
            ++i;
            continue;
        case state::data: {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, data.size() - i));
            chunk_left_ -= take;
            i += take;
            if (chunk_left_ == 0) state_ = state::data_cr;
            continue;
        }
        case state::data_cr:
            if (c == '\r')
                state_ = state::data_lf;
            else if (c == '\n') {
                state_ = state::data_lf;
                continue;
            } else
                return fail();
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
    walked_ += i;
    if (state_ != state::done && cut) return fail();
    return {i, state_ == state::done, false};
}

}  // namespace cellar
