#include "http/connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/http_date.hpp"
#include "http/request_parse.hpp"
#include "routes/file_route.hpp"

namespace cellar {

namespace net = boost::asio;
using tcp = net::ip::tcp;
constexpr auto use_value = net::as_tuple(net::use_awaitable);

namespace {

// An unread request body up to this size is read and dropped so the
// connection can carry the next request.
constexpr std::uint64_t max_discard = 256 * 1024;
// OPTIONS * reads less of a body before it gives up on the connection.
constexpr std::uint64_t max_discard_options = 4 * 1024;
// After an error reply, what the visitor still sends is drained for a while
// so our reply is not lost to a reset.
constexpr std::size_t max_linger_bytes = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(1);
constexpr std::size_t initial_buffer = 8192;
constexpr std::size_t shrink_above = 64 * 1024;
// One read while a chunked body is skipped.
constexpr std::size_t spill_read = 16384;

std::string_view reason_phrase(int status) noexcept {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 416:
        return "Requested Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return {};
    }
}

std::string peer_text(const tcp::socket& s) {
    boost::system::error_code ec;
    tcp::endpoint ep = s.remote_endpoint(ec);
    if (ec) return "0.0.0.0:0";
    net::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    out += ':';
    out += std::to_string(ep.port());
    return out;
}

class connection final : public response_sink, public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket s, const routes& table)
        : socket_(std::move(s)), routes_(table), timer_(socket_.get_executor()), writer_(this) {
        peer_ = peer_text(socket_);
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    tcp::socket::executor_type executor() { return socket_.get_executor(); }

    // The coroutine owns the connection through `self`.
    static net::awaitable<void> run(std::shared_ptr<connection> self) {
        try {
            co_await self->serve();
        } catch (...) {
            // Nothing a visitor sends may take the process down.
        }
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    }

    net::awaitable<std::error_code> flush(response_writer& w) override;

private:
    net::awaitable<void> serve();
    net::awaitable<bool> read_more();
    net::awaitable<void> settle_body();
    net::awaitable<void> finish();
    net::awaitable<void> linger();
    void build_head(bool final_answer);
    net::awaitable<bool> send(std::string_view head, bool chunk, bool last_chunk);

    tcp::socket socket_;
    const routes& routes_;
    net::steady_timer timer_;
    std::string peer_;

    // Read buffer: bytes [begin_, end_) are unparsed.
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, begin_ = 0, end_ = 0;
    // The last read while a chunked body was skipped (the request's views
    // point into buf_); what follows the body starts at spill_begin_.
    std::vector<char> spill_;
    std::size_t spill_begin_ = 0;

    std::vector<header_field> fields_;
    parsed_head head_;
    std::size_t head_len_ = 0;
    std::size_t body_in_buf_ = 0;  // body bytes taken from buf_ after the head
    bool body_settled_ = false;
    std::uint64_t discard_limit_ = max_discard;
    std::string location_;

    response_writer writer_;
    std::string head_text_;
    std::vector<net::const_buffer> gather_;
    char chunk_line_[24];
    bool close_after_ = false;
    bool chunked_out_ = false;
    bool length_out_ = false;        // the head promised a Content-Length
    std::uint64_t length_left_ = 0;  // body bytes still owed under it
    bool body_out_ = true;           // body bytes go on the wire at all
};

net::awaitable<bool> connection::read_more() {
    if (end_ == cap_) {
        if (begin_ > 0) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ == cap_) {
            std::size_t cap =
                std::min<std::size_t>(std::max<std::size_t>(cap_ * 2, initial_buffer), max_head_size + 8192);
            auto grown = std::make_unique<char[]>(cap);
            if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
            buf_ = std::move(grown);
            cap_ = cap;
        }
    }
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(buf_.get() + end_, cap_ - end_), use_value);
    if (ec) co_return false;
    end_ += n;
    co_return true;
}

net::awaitable<void> connection::serve() {
    for (;;) {
        // Find the next head.
        std::size_t scanned = 0;
        std::size_t len = 0;
        for (;;) {
            std::string_view data(buf_.get() + begin_, end_ - begin_);
            if (std::size_t skip = leading_empty_lines(data); skip > 0) {
                begin_ += skip;
                scanned = 0;
                continue;
            }
            len = find_head_end(data.substr(0, std::min(data.size(), max_head_size)), scanned);
            if (len) break;
            if (data.size() > max_head_size) {
                co_await send(wire_reply(wire_error::head_too_large), false, false);
                co_await linger();
                co_return;
            }
            if (!co_await read_more()) co_return;
        }
        head_len_ = len;

        if (auto err = parse_head(std::string_view(buf_.get() + begin_, len), head_, fields_)) {
            co_await send(wire_reply(*err), false, false);
            co_await linger();
            co_return;
        }
        head_.req.peer = peer_;

        // Per-request state.
        body_in_buf_ = 0;
        body_settled_ = head_.body == body_kind::none;
        spill_.clear();
        spill_begin_ = 0;
        close_after_ = head_.close_after;
        chunked_out_ = false;
        length_out_ = false;
        body_out_ = true;
        discard_limit_ = max_discard;
        writer_.reset(this);

        const request& r = head_.req;
        route_kind kind = decide_route(r, location_);
        switch (kind) {
        case route_kind::files:
            if (routes_.files)
                serve_file(*routes_.files, r, writer_);
            else
                error_answer(writer_, "404 page not found", 404);
            break;
        case route_kind::geo:
            if (routes_.geo) {
                try {
                    co_await routes_.geo(r, writer_);
                } catch (...) {
                    writer_.mark_failed();
                }
                break;
            }
            answer_from_router(kind, r, location_, writer_);
            break;
        case route_kind::options_asterisk:
            discard_limit_ = max_discard_options;
            [[fallthrough]];
        default:
            answer_from_router(kind, r, location_, writer_);
            break;
        }
        co_await finish();
        if (close_after_) {
            co_await linger();
            co_return;
        }

        // Drop the request and its body; keep what follows it.
        begin_ += head_len_ + body_in_buf_;
        if (spill_begin_ < spill_.size()) {
            std::size_t extra = spill_.size() - spill_begin_;
            std::size_t have = end_ - begin_;
            if (have + extra > cap_ - begin_) {
                std::size_t cap = std::max(cap_, have + extra);
                auto grown = std::make_unique<char[]>(cap);
                std::memcpy(grown.get(), buf_.get() + begin_, have);
                buf_ = std::move(grown);
                cap_ = cap;
                begin_ = 0;
                end_ = have;
            }
            std::memcpy(buf_.get() + end_, spill_.data() + spill_begin_, extra);
            end_ += extra;
        }
        if (begin_ == end_) begin_ = end_ = 0;
        // A buffer grown for one huge head does not stay that big while idle.
        if (cap_ > shrink_above && end_ - begin_ <= initial_buffer) {
            auto small = std::make_unique<char[]>(initial_buffer);
            std::memcpy(small.get(), buf_.get() + begin_, end_ - begin_);
            buf_ = std::move(small);
            cap_ = initial_buffer;
            end_ -= begin_;
            begin_ = 0;
        }
        if (head_.crlf_copy.capacity() > shrink_above) std::string().swap(head_.crlf_copy);
    }
}

net::awaitable<void> connection::settle_body() {
    if (body_settled_) co_return;
    body_settled_ = true;
    // A visitor waiting for "100 Continue" may never send the body: we
    // never asked for it, so the connection cannot be reused.
    if (head_.expect_continue && head_.req.version >= 11) {
        close_after_ = true;
        co_return;
    }
    const std::size_t after = begin_ + head_len_;
    std::string_view in_buf(buf_.get() + after, end_ - after);
    if (head_.body == body_kind::length) {
        std::uint64_t left = head_.content_length;
        if (left > discard_limit_) {
            close_after_ = true;
            co_return;
        }
        body_in_buf_ = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_buf.size()));
        left -= body_in_buf_;
        char scratch[16384];
        while (left > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof scratch));
            auto [ec, n] = co_await socket_.async_read_some(net::buffer(scratch, want), use_value);
            if (ec) {
                close_after_ = true;
                co_return;
            }
            left -= n;
        }
        co_return;
    }
    // Chunked: walk the framing, first over what is buffered, then as it
    // arrives. Each read reuses spill_, so only the last read is kept: a
    // feed that is not done consumed all of it, and what a finishing feed
    // leaves is the start of the next request.
    chunked_skipper skipper(discard_limit_);
    auto r = skipper.feed(in_buf);
    body_in_buf_ = r.consumed;
    while (!r.done) {
        if (r.failed) {
            close_after_ = true;
            co_return;
        }
        spill_.resize(spill_read);
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(spill_.data(), spill_.size()), use_value);
        if (ec) {
            close_after_ = true;
            co_return;
        }
        spill_.resize(n);
        r = skipper.feed(std::string_view(spill_.data(), n));
        spill_begin_ = r.consumed;
    }
}

void connection::build_head(bool final_answer) {
    const request& r = head_.req;
    const int status = writer_.status();
    const bool head_request = r.is_head();
    const bool body_allowed = !(status < 200 || status == 204 || status == 304);
    body_out_ = body_allowed && !head_request;

    std::string& h = head_text_;
    h.clear();
    h.append(r.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char num[24];
    auto [e, ec] = std::to_chars(num, num + sizeof num, status);
    (void)ec;
    h.append(num, e);
    h.push_back(' ');
    std::string_view phrase = reason_phrase(status);
    if (phrase.empty()) {
        h.append("status code ");
        h.append(num, e);
    } else {
        h.append(phrase);
    }
    h.append("\r\n");

    bool handler_length = false;
    bool handler_close = false;
    writer_.for_each_header([&](std::string_view name, std::string_view value) {
        if (iequals(name, "Connection")) {
            handler_close = handler_close || has_token(value, "close");
            return;
        }
        if (iequals(name, "Transfer-Encoding") || iequals(name, "Date")) return;
        if (iequals(name, "Content-Length")) {
            if (!body_allowed || handler_length) return;
            std::uint64_t n = 0;
            auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (err != std::errc{} || p != value.data() + value.size()) return;
            handler_length = true;
            length_left_ = n;
        }
        h.append(name);
        h.append(": ");
        h.append(value);
        h.append("\r\n");
    });
    h.append("Date: ");
    h.append(current_http_date());
    h.append("\r\n");

    // Framing.
    bool delimited = true;  // the visitor can tell where the answer ends
    if (handler_length) {
        length_out_ = true;
    } else if (final_answer) {
        const std::uint64_t n = writer_.queued_size();
        if (body_allowed && (!head_request || n > 0)) {
            h.append("Content-Length: ");
            auto [p, err] = std::to_chars(num, num + sizeof num, n);
            (void)err;
            h.append(num, p);
            h.append("\r\n");
        }
        length_out_ = body_out_;
        length_left_ = body_out_ ? n : 0;
    } else if (body_out_) {
        if (r.version >= 11) {
            chunked_out_ = true;
            h.append("Transfer-Encoding: chunked\r\n");
        } else {
            delimited = false;
        }
    }
    if (head_request) length_out_ = false;

    bool keep;
    if (r.version == 10)
        keep = head_.keep_alive_requested && delimited;
    else
        keep = !head_.close_requested && delimited;
    if (handler_close || close_after_) keep = false;
    if (!keep) {
        close_after_ = true;
        if (r.version >= 11) h.append("Connection: close\r\n");
    } else if (r.version == 10) {
        h.append("Connection: keep-alive\r\n");
    }
    h.append("\r\n");
}

// One gathered write: the head (may be empty), then the queued body bytes,
// framed as one chunk when `chunk`, then the last chunk when `last_chunk`.
net::awaitable<bool> connection::send(std::string_view head, bool chunk, bool last_chunk) {
    gather_.clear();
    if (!head.empty()) gather_.emplace_back(head.data(), head.size());
    std::uint64_t body = 0;
    if (body_out_ && !writer_.failed()) {
        std::uint64_t allowed = length_out_ ? length_left_ : UINT64_MAX;
        for (const auto& p : writer_.queued_pieces()) {
            std::string_view bytes = writer_.queued(p);
            if (bytes.size() > allowed - body) bytes = bytes.substr(0, static_cast<std::size_t>(allowed - body));
            if (bytes.empty()) break;
            gather_.emplace_back(bytes.data(), bytes.size());
            body += bytes.size();
        }
        if (length_out_) length_left_ -= body;
    }
    if (chunk && body > 0) {
        auto [p, ec] = std::to_chars(chunk_line_, chunk_line_ + 20, body, 16);
        (void)ec;
        *p++ = '\r';
        *p++ = '\n';
        std::size_t at = head.empty() ? 0 : 1;
        gather_.insert(gather_.begin() + static_cast<std::ptrdiff_t>(at),
                       net::const_buffer(chunk_line_, static_cast<std::size_t>(p - chunk_line_)));
        gather_.emplace_back("\r\n", 2);
    }
    if (last_chunk) gather_.emplace_back("0\r\n\r\n", 5);
    if (gather_.empty()) {
        writer_.clear_queue();
        co_return true;
    }
    auto [ec, n] = co_await net::async_write(socket_, gather_, use_value);
    writer_.clear_queue();
    if (ec) {
        writer_.mark_failed();
        close_after_ = true;
        co_return false;
    }
    co_return true;
}

net::awaitable<std::error_code> connection::flush(response_writer& w) {
    if (&w != &writer_ || w.failed()) co_return std::make_error_code(std::errc::broken_pipe);
    std::string_view head;
    if (!w.head_sent()) {
        w.write_head(200);
        co_await settle_body();
        build_head(false);
        w.mark_head_sent();
        head = head_text_;
    }
    if (!co_await send(head, chunked_out_, false)) co_return std::make_error_code(std::errc::broken_pipe);
    co_return std::error_code{};
}

net::awaitable<void> connection::finish() {
    if (writer_.failed()) {
        close_after_ = true;
        co_return;
    }
    if (!writer_.head_sent()) {
        co_await settle_body();
        build_head(true);
        writer_.mark_head_sent();
        co_await send(head_text_, false, false);
    } else {
        co_await send({}, chunked_out_, chunked_out_);
    }
    // A promised length that was not met leaves the visitor unable to frame.
    if (length_out_ && length_left_ > 0) close_after_ = true;
    if (!body_settled_) close_after_ = true;
}

net::awaitable<void> connection::linger() {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto self = shared_from_this();
    timer_.expires_after(linger_time);
    timer_.async_wait([self](boost::system::error_code e) {
        if (!e) {
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
        }
    });
    char scratch[16384];
    std::size_t total = 0;
    while (total < max_linger_bytes) {
        auto [rec, n] = co_await socket_.async_read_some(net::buffer(scratch), use_value);
        if (rec) break;
        total += n;
    }
    timer_.cancel();
}

}  // namespace

void start_connection(tcp::socket socket, const routes& table) {
    auto c = std::make_shared<connection>(std::move(socket), table);
    auto executor = c->executor();
    net::co_spawn(executor, connection::run(std::move(c)), net::detached);
}

}  // namespace cellar
