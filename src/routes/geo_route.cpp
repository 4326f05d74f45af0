#include "routes/geo_route.hpp"

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "client/transfer_policy.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// The element a chain of proxies appended last: the one the nearest proxy
// wrote. Earlier elements are whatever the client claimed.
std::string_view last_listed(std::string_view value) {
    std::string_view last;
    for_each_list_element(value, [&](std::string_view element) {
        if (!element.empty()) last = element;
        return false;
    });
    return last;
}

bool is_bare_ipv6(std::string_view text) {
    if (text.size() >= INET6_ADDRSTRLEN) return false;
    const std::string copy(text);
    in6_addr out;
    return inet_pton(AF_INET6, copy.c_str(), &out) == 1;
}

bool kept_in_segment(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == ':';
}

net::awaitable<void> answer_geo(http_client& client, std::string base, lookup_report& report, const request& req,
                                response_writer& w) {
    // Nothing of the visitor's request but its address goes out. The lookup
    // runs on the connection's own loop: no thread hop on the way out or back.
    const auto loop = co_await net::this_coro::executor;
    auto lookup = client.get(geo_lookup_url(base, visitor_address(req.header("X-Forwarded-For"), req.peer)), loop);
    auto [no_head, status] = co_await lookup->async_wait_head(tuple_awaitable);
    if (no_head) {
        // The visitor sees the 502 alone; the operator, the cause counted.
        report.failed(no_head, loop);
        error_answer(w, geo_failed_message, 502);
        co_return;
    }
    report.answered(status, loop);
    // The service's status and fields stay behind: its answer is ours with 200.
    w.set_header("Content-Type", "application/json");
    w.write_head(200);

    std::string first;
    error_code stop;  // why the body ended within the first bytes, if it did
    while (first.size() < geo_head_collect) {
        auto [ec, piece] = co_await lookup->async_read_some(tuple_awaitable);
        if (ec) {
            stop = ec;
            break;
        }
        // Most records come in one piece: taken over, not copied.
        if (first.empty())
            first = std::move(piece);
        else
            first += piece;
    }
    if (stop == net::error::eof) {
        // Known in full before the head: the connection sends its exact length.
        w.write_copy(first);
        co_return;
    }
    // Longer, or broken off early: the head goes now, without a length.
    w.write(first);
    // Named before it is tested: an awaited condition is a shape GCC 12 can
    // miscompile (see connection.cpp).
    const std::error_code failed = co_await w.flush();
    if (failed) co_return;
    if (stop) {
        // A body broken off must not reach the visitor framed as whole.
        w.end_failed();
        co_return;
    }
    if (req.is_head()) co_return;
    for (;;) {
        auto [ec, piece] = co_await lookup->async_read_some(tuple_awaitable);
        if (ec) {
            // A body broken off must not reach the visitor framed as whole.
            if (ec != net::error::eof) w.end_failed();
            co_return;
        }
        w.write(piece);
        const std::error_code piece_failed = co_await w.flush();
        if (piece_failed) co_return;
    }
}

}  // namespace

std::string visitor_address(std::optional<std::string_view> forwarded, std::string_view peer) {
    std::string_view text = peer;
    if (forwarded && !forwarded->empty()) {
        text = forwarded->find(',') == std::string_view::npos ? *forwarded : last_listed(*forwarded);
        if (is_bare_ipv6(text)) return std::string(text);
    }
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) text = text.substr(0, colon);
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    return std::string(text);
}

std::string escape_path_segment(std::string_view text) {
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (kept_in_segment(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex_digit(c >> 4u, hex_case::upper);
            out += hex_digit(c, hex_case::upper);
        }
    }
    return out;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the order the URL reads
std::string geo_lookup_url(std::string_view base, std::string_view address) {
    constexpr std::string_view tail = "/json/";
    const std::string segment = escape_path_segment(address);
    // Sized once: this runs for every lookup.
    std::string url;
    url.reserve(base.size() + 1 + segment.size() + tail.size());
    url += base;
    url += '/';
    url += segment;
    url += tail;
    return url;
}

std::string geo_api_base() {
    const char* v = std::getenv("GEO_API_BASE");
    return v && *v ? v : "https://ipapi.co";
}

handler_fn make_geo_handler(http_client& client, std::string base, std::shared_ptr<lookup_report> report) {
    if (!report) {
        const std::string host = url_host(base);
        report = std::make_shared<lookup_report>(host.empty() ? base : host);
    }
    return [&client, base = std::move(base), report = std::move(report)](const request& req, response_writer& w) {
        return answer_geo(client, base, *report, req, w);
    };
}

}  // namespace cellar
