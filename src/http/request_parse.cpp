#include "http/request_parse.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.hpp"
#include "http/wire_chars.hpp"

namespace cellar {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

namespace {

// What a Host value may hold: reg-name, IP literal or IPv4, and a port (RFC 3986).
constexpr byte_set host_char("-._~!$&'()*+,;=:[]%");

bool is_token(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_tchar(static_cast<unsigned char>(c))) return false;
    return true;
}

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

namespace {

// Step 1. Beast reads CRLF lines and the versions 1.0 and 1.1 only. A head
// with bare line feeds, or with any other well-formed version, is read from a
// copy with CRLF line ends and "HTTP/1.1"; the version stated is kept here.
struct normalised {
    std::string_view text;
    int stated_version = -1;  // major * 10 + minor when the line ends in a version of another kind
};

std::optional<normalised> normalise(std::string_view head, std::string& copy) {
    const std::size_t first_lf = head.find('\n');
    if (first_lf == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, first_lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    normalised n{head};
    if (line.size() >= 9 && line.substr(line.size() - 9, 6) == " HTTP/" && line[line.size() - 2] == '.' &&
        is_digit(line[line.size() - 3]) && is_digit(line[line.size() - 1])) {
        const int v = (line[line.size() - 3] - '0') * 10 + (line[line.size() - 1] - '0');
        if (v != 10 && v != 11) n.stated_version = v;
    }
    if (n.stated_version >= 0 || has_bare_lf(head)) {
        copy_with_crlf(head, copy);
        if (n.stated_version >= 0) {
            char* v = copy.data() + line.size() - 3;
            v[0] = '1';
            v[2] = '1';
        }
        n.text = copy;
    }
    return n;
}

// Step 2. The request line and every field, as views into the text. Beast
// stops at the first field it refuses; lines it refuses for their meaning
// rather than their form are ours to judge, and a malformed name or value
// decides the reply only once Host has been checked. So each refused line is
// taken apart here, remembered in `field_error`, and reading resumes after it.
struct request_line {
    std::string_view method, target;
    int version = 0;
};

class tokeniser {
public:
    tokeniser(std::string_view text, std::vector<header_field>& fields)
        : begin_(text.data()), end_(text.data() + text.size()), fields_(fields) {}

    // The request line, and every field Beast takes before it refuses one.
    bool read_request_line(request_line& line) {
        tokens_.emplace(fields_, end_, false);
        used_ = tokens_->put(net::buffer(begin_, static_cast<std::size_t>(end_ - begin_)), ec_);
        if (!tokens_->saw_request_line()) return false;
        line = {tokens_->method(), tokens_->target(), tokens_->version()};
        return true;
    }

    // The rest of the fields, reading on past each refused line.
    std::optional<wire_error> read_fields(std::optional<wire_error>& field_error) {
        const char* at = begin_ + used_;
        while (ec_) {
            if (tokens_->saw_folding()) return wire_error::bad_request;
            // Beast may have stepped into the line it refused.
            const char* line_start = at;
            while (line_start > begin_ && line_start[-1] != '\n') --line_start;
            const void* lf = std::memchr(line_start, '\n', static_cast<std::size_t>(end_ - line_start));
            if (!lf) return wire_error::bad_request;
            const char* next = static_cast<const char*>(lf) + 1;
            std::string_view refused(line_start, static_cast<std::size_t>(next - 1 - line_start));
            if (!refused.empty() && refused.back() == '\r') refused.remove_suffix(1);
            if (refused.empty()) return wire_error::bad_request;
            // Folded lines are obsolete and ambiguous.
            if (is_blank(refused.front())) return wire_error::bad_request;
            const std::size_t colon = refused.find(':');
            if (colon == std::string_view::npos) return wire_error::bad_request;
            const header_field f{refused.substr(0, colon), trim(refused.substr(colon + 1))};
            if (!field_error) {
                if (!is_token(f.name))
                    field_error = wire_error::invalid_header_name;
                else if (std::any_of(f.value.begin(), f.value.end(),
                                     [](char c) { return c != '\t' && is_ctl(static_cast<unsigned char>(c)); }))
                    field_error = wire_error::invalid_header_value;
            }
            fields_.push_back(f);

            // A fresh parser, primed with a request line of its own, reads on.
            tokens_.emplace(fields_, end_, true);
            static constexpr std::string_view primer = "GET / HTTP/1.1\r\n";
            tokens_->put(net::buffer(primer.data(), primer.size()), ec_);
            if (ec_ != http::error::need_more) return wire_error::bad_request;
            ec_ = {};
            used_ = tokens_->put(net::buffer(next, static_cast<std::size_t>(end_ - next)), ec_);
            at = next + used_;
        }
        if (tokens_->saw_folding()) return wire_error::bad_request;
        return std::nullopt;
    }

private:
    const char* begin_;
    const char* end_;
    std::vector<header_field>& fields_;
    std::optional<head_tokens> tokens_;
    beast::error_code ec_;
    std::size_t used_ = 0;
};

// Step 3. What the fields say about the authority, the body and the connection.
struct field_facts {
    bool have_host = false;
    bool have_length = false;
    std::string_view content_length;
    int transfer_codings = 0;  // fields
    std::string_view transfer_coding;
};

std::optional<wire_error> judge_fields(std::span<const header_field> fields, field_facts& facts, parsed_head& out) {
    bool first_expect = true;
    for (const header_field& f : fields) {
        if (iequals(f.name, "Host")) {
            // Two are ambiguous about the authority (RFC 9112 section 3.2).
            if (facts.have_host) return wire_error::bad_request;
            if (!valid_host(f.value)) return wire_error::malformed_host;
            facts.have_host = true;
        } else if (iequals(f.name, "Content-Length")) {
            if (facts.have_length && f.value != facts.content_length) return wire_error::bad_request;
            facts.content_length = f.value;
            facts.have_length = true;
        } else if (iequals(f.name, "Transfer-Encoding")) {
            ++facts.transfer_codings;
            facts.transfer_coding = f.value;
        } else if (iequals(f.name, "Connection")) {
            if (has_token(f.value, "close")) out.close_requested = true;
            if (has_token(f.value, "keep-alive")) out.keep_alive_requested = true;
        } else if (iequals(f.name, "Expect") && first_expect) {
            first_expect = false;
            out.expect_continue = iequals(f.value, "100-continue");
        }
    }
    return std::nullopt;
}

// Step 4. How the body is framed, and whether the connection can go on.
std::optional<wire_error> decide_body(const field_facts& facts, parsed_head& out) {
    // Transfer codings only mean something from HTTP/1.1 on; chunked is the
    // one a request may use.
    if (out.req.version >= 11 && facts.transfer_codings > 0) {
        if (facts.transfer_codings > 1) return wire_error::bad_request;
        if (!iequals(facts.transfer_coding, "chunked")) return wire_error::unsupported_transfer_coding;
        out.body = body_kind::chunked;
        // Chunked wins over a Content-Length beside it, but whoever sent
        // both may have framed the body by the length.
        out.close_after = facts.have_length;
        return std::nullopt;
    }
    // In HTTP/1.0 a transfer coding means faulty framing: where the body
    // ends is unknown, so nothing after the head is read as a request.
    if (facts.transfer_codings > 0) {
        out.close_after = true;
        return std::nullopt;
    }
    // An empty length is no length at all, not a zero. Any 64-bit count is
    // a length; one past the discard limit closes the connection anyway.
    if (facts.have_length) {
        if (!parse_decimal(facts.content_length, out.content_length)) return wire_error::bad_request;
        if (out.content_length > 0) out.body = body_kind::length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<wire_error> parse_head(std::string_view head, parsed_head& out, std::vector<header_field>& fields) {
    fields.clear();
    reset_keeping_copy(out);
    request& r = out.req;

    const std::optional<normalised> text = normalise(head, out.crlf_copy);
    if (!text) return wire_error::bad_request;
    tokeniser tokens(text->text, fields);
    request_line line;
    if (!tokens.read_request_line(line)) return wire_error::bad_request;

    // The request line decides before any field does.
    const int version = text->stated_version >= 0 ? text->stated_version : line.version;
    // The HTTP/2 preface is let through as a request, for the router to refuse.
    const bool preface = version == 20 && line.method == "PRI" && line.target == "*";
    if (version / 10 != 1 && !preface) return wire_error::unsupported_version;
    r.method = line.method;
    r.target = line.target;
    r.version = version;
    if (line.target == "*") {
        r.path = line.target;
    } else if (!split_target(line.target, r.path, r.query)) {
        return wire_error::bad_request;
    }
    std::optional<wire_error> field_error;
    if (auto e = tokens.read_fields(field_error)) return e;
    r.field_list = fields;

    field_facts facts;
    if (auto e = judge_fields(fields, facts, out)) return e;
    if (r.version >= 11 && !facts.have_host && !preface) return wire_error::missing_host;
    if (field_error) return field_error;
    return decide_body(facts, out);
}

}  // namespace cellar
