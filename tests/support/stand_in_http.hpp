// The little HTTP/1.1 the stand-in service speaks, over any Asio stream: a
// request head read into a buffer that keeps what was pipelined behind it,
// and an answer with a Content-Length. The shape of the calls is the usual
// one (a request and response object, read and write as awaitables giving
// (error, bytes)), so a stand-in reads like a server written for any stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace cellar::testing::stand_in_http {

using boost::system::error_code;

// Bytes read and not yet parsed.
class flat_buffer {
public:
    // Zero tells the server that nothing of a next request has been read yet.
    std::size_t size() const noexcept { return bytes_.size(); }
    std::string& bytes() noexcept { return bytes_; }

private:
    std::string bytes_;
};

// Tags without content that only select a type: async_read takes a request<empty_body>,
// async_write a response<string_body>.
struct empty_body {};
struct string_body {};

// The values are the codes sent on the wire, since serialise() prints them as they are.
enum class status : int { ok = 200, moved_permanently = 301, found = 302, too_many_requests = 429 };
enum class field { content_type, content_encoding, location };

// A new status needs a case here, or it goes out with an empty reason.
inline std::string_view reason(status s) noexcept {
    switch (s) {
    case status::ok:
        return "OK";
    case status::moved_permanently:
        return "Moved Permanently";
    case status::found:
        return "Found";
    case status::too_many_requests:
        return "Too Many Requests";
    }
    return "";
}

// A new field needs a case here as well; otherwise it would be sent with an empty name.
inline std::string_view name_of(field f) noexcept {
    switch (f) {
    case field::content_type:
        return "Content-Type";
    case field::content_encoding:
        return "Content-Encoding";
    case field::location:
        return "Location";
    }
    return "";
}

// Setting bit 0x20 folds ASCII upper case onto lower case: 'C' (0x43) and 'c' (0x63) both become
// 0x63. It does not depend on the locale.
inline bool iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// Returns a view into the caller's characters, so it lasts no longer than they do. Text of blanks
// alone gives an empty view.
inline std::string_view trimmed(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

struct field_entry {
    std::string name, value_text;
    std::string_view name_string() const noexcept { return name; }
    std::string_view value() const noexcept { return value_text; }
};

template <class Body>
class request {
public:
    std::string_view target() const noexcept { return target_; }
    int version() const noexcept { return version_; }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

    // Gives the first match, whatever its case, as a view into this request; it ends with the
    // request or the next parse(). An absent field gives an empty view.
    std::string_view at(std::string_view name) const noexcept {
        for (const field_entry& f : fields_)
            if (iequal(f.name, name)) return f.value_text;
        return {};
    }
    // HTTP/1.1 stays open unless told to close; 1.0 only when asked to stay.
    bool keep_alive() const noexcept {
        // The whole value is compared, so an absent field or a longer list matches neither word
        // and the version's default applies.
        const std::string_view c = at("Connection");
        return version_ >= 11 ? !iequal(c, "close") : iequal(c, "keep-alive");
    }

    // Reads a head ("METHOD SP target SP HTTP/d.d", then fields) ending
    // in CRLF CRLF; false when it is none.
    bool parse(std::string_view head) {
        const std::size_t line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        // The target is all that stands between the first and the last space. In "GET /short/json/
        // HTTP/1.1" these are at 3 and 16, which leaves the twelve characters from 4. A line with
        // no space or just one is refused.
        const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) return false;
        const std::string_view version = line.substr(sp2 + 1);
        if (version.size() != 8 || version.substr(0, 5) != "HTTP/") return false;
        target_ = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        // "HTTP/1.1" has its digits at 5 and 7 and becomes 11, "HTTP/1.0" becomes 10.
        version_ = (version[5] - '0') * 10 + (version[7] - '0');
        fields_.clear();
        // Relies on the head ending in CRLF CRLF: each search then finds a line end, and the empty
        // line stops the loop. A line without a colon fails the parse, with the fields before it
        // already stored.
        for (std::size_t at = line_end + 2; at < head.size();) {
            const std::size_t end = head.find("\r\n", at);
            const std::string_view text = head.substr(at, end - at);
            at = end + 2;
            if (text.empty()) break;
            const std::size_t colon = text.find(':');
            if (colon == std::string_view::npos) return false;
            fields_.push_back({std::string(text.substr(0, colon)), std::string(trimmed(text.substr(colon + 1)))});
        }
        return true;
    }

private:
    std::string target_;
    int version_ = 11;
    std::vector<field_entry> fields_;
};

template <class Body>
class response {
public:
    response(status s, int version) : status_(s), version_(version) {}
    void result(status s) noexcept { status_ = s; }
    void set(field f, std::string_view value) { set_named(name_of(f), value); }
    std::string& body() noexcept { return body_; }
    // Names the connection's fate only where it differs from the version's default, the same rule
    // request::keep_alive() reads by.
    void keep_alive(bool on) {
        if (version_ >= 11 && !on) set_named("Connection", "close");
        if (version_ < 11 && on) set_named("Connection", "keep-alive");
    }
    void prepare_payload() { set_named("Content-Length", std::to_string(body_.size())); }

    std::string serialise() const {
        std::string out = version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
        out += std::to_string(static_cast<int>(status_));
        out += ' ';
        out += reason(status_);
        out += "\r\n";
        for (const field_entry& f : fields_) out += f.name + ": " + f.value_text + "\r\n";
        out += "\r\n";
        return out + body_;
    }

private:
    // Replaces a field of the same name, so setting one twice sends it once, in its first place.
    void set_named(std::string_view name, std::string_view value) {
        for (field_entry& f : fields_)
            if (iequal(f.name, name)) {
                f.value_text = value;
                return;
            }
        fields_.push_back({std::string(name), std::string(value)});
    }

    status status_;
    int version_;
    std::vector<field_entry> fields_;
    std::string body_;
};

// Reads one request head (and drops a body by Content-Length); what came
// behind it stays in `buffer`.
template <class Stream, class Token>
boost::asio::awaitable<std::tuple<error_code, std::size_t>> async_read(Stream& s, flat_buffer& buffer,
                                                                       request<empty_body>& req, Token) {
    namespace net = boost::asio;
    // The token passed in is ignored: the result is an awaitable tuple whatever the caller names.
    constexpr auto as_values = net::as_tuple(net::use_awaitable);
    std::string& bytes = buffer.bytes();
    // Completes without touching the stream when the buffer already holds a whole head. n counts
    // up to and including the blank line.
    auto [ec, n] = co_await net::async_read_until(s, net::dynamic_buffer(bytes), "\r\n\r\n", as_values);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    if (!req.parse(std::string_view(bytes).substr(0, n)))
        co_return std::tuple{error_code(net::error::invalid_argument), std::size_t{0}};
    // The request holds copies of its text, so the head can go now.
    bytes.erase(0, n);
    const std::string_view length = req.at("Content-Length");
    std::size_t body = 0;
    // An absent field leaves the body at 0; "12" goes through 1 to 12. The value must be digits
    // alone.
    for (char c : length) body = body * 10 + static_cast<std::size_t>(c - '0');
    // Reads only what is still lacking: with a body of 12 and 5 bytes buffered, 7 more. If more
    // than the body is buffered, the surplus stays for the next request.
    if (bytes.size() < body) {
        auto [rec, got] = co_await net::async_read(s, net::dynamic_buffer(bytes),
                                                   net::transfer_exactly(body - bytes.size()), as_values);
        if (rec) co_return std::tuple{rec, std::size_t{0}};
    }
    bytes.erase(0, body);
    co_return std::tuple{error_code{}, n + body};
}

template <class Stream, class Token>
boost::asio::awaitable<std::tuple<error_code, std::size_t>> async_write(Stream& s, const response<string_body>& res,
                                                                        Token) {
    namespace net = boost::asio;
    // Held in this coroutine's frame, because the write refers to these bytes until it completes.
    const std::string raw = res.serialise();
    co_return co_await net::async_write(s, net::buffer(raw), net::as_tuple(net::use_awaitable));
}

}  // namespace cellar::testing::stand_in_http
