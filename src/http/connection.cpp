#include "http/connection.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/read_buffer.hpp"
#include "http/request_parse.hpp"
#include "http/text.hpp"
#include "http/wire_errors.hpp"
#include "log.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
constexpr auto use_value = net::as_tuple(net::use_awaitable);

// After an error reply, what the visitor still sends is drained for a while
// so our reply is not lost to a reset.
constexpr std::size_t max_linger_bytes = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(1);
constexpr std::size_t initial_buffer = 8192;
// Room for the longest head and a read past it.
constexpr std::size_t max_buffer = max_head_size + 8192;
constexpr std::size_t shrink_above = std::size_t{64} * 1024;
// One read while a chunked body is skipped.
constexpr std::size_t spill_read = 16384;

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

// Where the request body stands once the answer is due.
enum class body_state {
    unsettled,  // not looked at yet
    settled,    // none, or read and dropped: the connection can go on
    left,       // not read (too long, never sent, or the visitor went): close after the answer
    malformed,  // its framing is broken: the plain 400 instead of the answer
};

class connection final : public response_sink, public std::enable_shared_from_this<connection> {
public:
    connection(tcp::socket s, const handler_fn& dispatch)
        : socket_(std::move(s)), dispatch_(dispatch), timer_(socket_.get_executor()), writer_(this) {
        peer_ = peer_text(socket_);
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    tcp::socket::executor_type executor() { return socket_.get_executor(); }

    // The coroutine owns the connection through `self`. Nothing a visitor
    // sends may take the process down, but an exception here is a bug of
    // ours: it ends this connection and is logged.
    static net::awaitable<void> run(std::shared_ptr<connection> self) {
        try {
            co_await self->serve();
        } catch (const std::exception& e) {
            log_unexpected("http: connection from " + self->peer_ + ": " + e.what());
        } catch (...) {
            log_unexpected("http: connection from " + self->peer_ + ": unknown exception");
        }
        boost::system::error_code ignored;
        self->socket_.close(ignored);
    }

    net::awaitable<std::error_code> flush(response_writer& w) override;

private:
    net::awaitable<void> serve();
    net::awaitable<bool> read_more();
    net::awaitable<bool> next_head();
    net::awaitable<void> refuse(wire_error e);
    net::awaitable<void> settle_body();
    net::awaitable<void> finish();
    net::awaitable<void> linger();
    void build_head(bool complete);
    net::awaitable<bool> send(std::string_view head, bool chunk, bool last_chunk);
    void drop_request();

    tcp::socket socket_;
    const handler_fn& dispatch_;
    net::steady_timer timer_;
    std::string peer_;

    read_buffer buf_{initial_buffer, max_buffer};
    // The last read while a chunked body was skipped (the request's views
    // point into buf_); what follows the body starts at spill_begin_.
    std::vector<char> spill_;
    std::size_t spill_begin_ = 0;

    std::vector<header_field> fields_;
    parsed_head head_;
    std::size_t head_len_ = 0;
    std::size_t body_in_buf_ = 0;  // body bytes taken from buf_ after the head
    body_state body_ = body_state::unsettled;

    response_writer writer_;
    std::string head_text_;
    std::vector<net::const_buffer> gather_;
    char chunk_line_[24];
    framing framing_;
    bool close_after_ = false;
    std::optional<std::uint64_t> owed_;  // body bytes the head still promises
};

net::awaitable<bool> connection::read_more() {
    std::span<char> room = buf_.prepare();
    if (room.empty()) co_return false;
    auto [ec, n] = co_await socket_.async_read_some(net::buffer(room.data(), room.size()), use_value);
    if (ec) co_return false;
    buf_.commit(n);
    co_return true;
}

// Reads until a whole head is buffered; false when the connection is done.
net::awaitable<bool> connection::next_head() {
    std::size_t scanned = 0;
    for (;;) {
        const std::string_view data = buf_.data();
        if (const std::size_t skip = leading_empty_lines(data); skip > 0) {
            buf_.consume(skip);
            scanned = 0;
            continue;
        }
        head_len_ = find_head_end(data.substr(0, std::min(data.size(), max_head_size)), scanned);
        if (head_len_ > 0) co_return true;
        if (data.size() > max_head_size) {
            co_await refuse(wire_error::head_too_large);
            co_return false;
        }
        if (!co_await read_more()) co_return false;
    }
}

net::awaitable<void> connection::refuse(wire_error e) {
    co_await send(wire_reply(e), false, false);
    co_await linger();
}

net::awaitable<void> connection::serve() {
    while (co_await next_head()) {
        if (auto err = parse_head(buf_.data().substr(0, head_len_), head_, fields_)) {
            co_await refuse(*err);
            co_return;
        }
        head_.req.peer = peer_;

        // Per-request state.
        body_in_buf_ = 0;
        body_ = head_.body == body_kind::none ? body_state::settled : body_state::unsettled;
        spill_.clear();
        spill_begin_ = 0;
        close_after_ = head_.close_after;
        framing_ = {};
        owed_.reset();
        writer_.reset(this);

        co_await dispatch_(head_.req, writer_);
        co_await finish();
        if (close_after_) {
            co_await linger();
            co_return;
        }
        drop_request();
    }
}

// Drops the request and its body, keeping what follows it.
void connection::drop_request() {
    buf_.consume(head_len_ + body_in_buf_);
    if (spill_begin_ < spill_.size())
        buf_.append(std::string_view(spill_.data() + spill_begin_, spill_.size() - spill_begin_));
    // A buffer grown for one huge head does not stay that big while idle.
    buf_.shrink(shrink_above);
    if (head_.crlf_copy.capacity() > shrink_above) std::string().swap(head_.crlf_copy);
}

net::awaitable<void> connection::settle_body() {
    if (body_ != body_state::unsettled) co_return;
    body_ = body_state::settled;
    // A visitor waiting for "100 Continue" may never send the body: we
    // never asked for it, so the connection cannot be reused.
    if (head_.expect_continue && head_.req.version >= 11) {
        body_ = body_state::left;
        co_return;
    }
    const std::uint64_t limit = writer_.body_discard_limit();
    const std::string_view in_buf = buf_.data().substr(head_len_);
    if (head_.body == body_kind::length) {
        std::uint64_t left = head_.content_length;
        if (left > limit) {
            body_ = body_state::left;
            co_return;
        }
        body_in_buf_ = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_buf.size()));
        left -= body_in_buf_;
        char scratch[16384];
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof scratch));
            auto [ec, n] = co_await socket_.async_read_some(net::buffer(scratch, want), use_value);
            if (ec) {
                body_ = body_state::left;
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
    chunked_skipper skipper(limit);
    auto r = skipper.feed(in_buf);
    body_in_buf_ = r.consumed;
    while (!r.done) {
        if (r.failed) {
            body_ = r.over_limit ? body_state::left : body_state::malformed;
            co_return;
        }
        spill_.resize(spill_read);
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(spill_.data(), spill_.size()), use_value);
        if (ec) {
            body_ = body_state::left;
            co_return;
        }
        spill_.resize(n);
        r = skipper.feed(std::string_view(spill_.data(), n));
        spill_begin_ = r.consumed;
    }
}

void connection::build_head(bool complete) {
    const request& r = head_.req;
    answer_facts facts;
    facts.version = r.version;
    facts.head_request = r.is_head();
    facts.status = writer_.status();
    facts.complete = complete;
    facts.queued = writer_.queued_size();
    facts.close_requested = head_.close_requested;
    facts.keep_alive_requested = head_.keep_alive_requested;
    facts.must_close = close_after_ || body_ == body_state::left;
    writer_.for_each_header([&](std::string_view name, std::string_view value) {
        if (iequals(name, "Connection")) {
            facts.handler_close = facts.handler_close || has_token(value, "close");
        } else if (!facts.handler_length && iequals(name, "Content-Length")) {
            if (std::uint64_t n; parse_decimal(value, n)) facts.handler_length = n;
        }
    });
    framing_ = decide_framing(facts);

    std::string& h = head_text_;
    h.clear();
    h.append(r.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char num[24];
    const std::string_view status(
        num, static_cast<std::size_t>(std::to_chars(num, num + sizeof num, facts.status).ptr - num));
    h.append(status);
    h.push_back(' ');
    if (std::string_view phrase = reason_phrase(facts.status); !phrase.empty()) {
        h.append(phrase);
    } else {
        h.append("status code ");
        h.append(status);
    }
    h.append("\r\n");

    // The connection frames and dates the answer: what the handler set of
    // these goes, but for its own usable Content-Length where framing keeps it.
    bool length_kept = false;
    writer_.for_each_header([&](std::string_view name, std::string_view value) {
        if (iequals(name, "Connection") || iequals(name, "Transfer-Encoding") || iequals(name, "Date")) return;
        if (iequals(name, "Content-Length")) {
            std::uint64_t n;
            if (!framing_.keep_handler_length || length_kept || !parse_decimal(value, n)) return;
            length_kept = true;
        }
        h.append(name);
        h.append(": ");
        h.append(value);
        h.append("\r\n");
    });
    h.append("Date: ");
    h.append(current_http_date());
    h.append("\r\n");
    if (framing_.length_field) {
        h.append("Content-Length: ");
        h.append(num, std::to_chars(num, num + sizeof num, *framing_.length_field).ptr);
        h.append("\r\n");
    }
    if (framing_.chunked) h.append("Transfer-Encoding: chunked\r\n");
    if (framing_.field == connection_field::close) h.append("Connection: close\r\n");
    if (framing_.field == connection_field::keep_alive) h.append("Connection: keep-alive\r\n");
    h.append("\r\n");
    owed_ = framing_.owed;
    if (!framing_.keep_alive) close_after_ = true;
}

// One gathered write: the head (may be empty), then the queued body bytes,
// framed as one chunk when `chunk`, then the last chunk when `last_chunk`.
net::awaitable<bool> connection::send(std::string_view head, bool chunk, bool last_chunk) {
    gather_.clear();
    if (!head.empty()) gather_.emplace_back(head.data(), head.size());
    std::uint64_t body = 0;
    if (framing_.body_on_wire && !writer_.failed()) {
        const std::uint64_t allowed = owed_ ? *owed_ : UINT64_MAX;
        for (const auto& p : writer_.queued_pieces()) {
            std::string_view bytes = writer_.queued(p);
            // Bytes past a promised length would be read as the next answer.
            if (bytes.size() > allowed - body) bytes = bytes.substr(0, static_cast<std::size_t>(allowed - body));
            if (bytes.empty()) break;
            gather_.emplace_back(bytes.data(), bytes.size());
            body += bytes.size();
        }
        if (owed_) *owed_ -= body;
    }
    if (chunk && body > 0) {
        char* p = std::to_chars(chunk_line_, chunk_line_ + 20, body, 16).ptr;
        *p++ = '\r';
        *p++ = '\n';
        const std::size_t at = head.empty() ? 0 : 1;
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
        writer_.end_failed();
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
        if (body_ == body_state::malformed) {
            // No answer to a request whose body is broken: the plain 400.
            w.end_failed();
            close_after_ = true;
            co_await send(wire_reply(wire_error::bad_request), false, false);
            co_return std::make_error_code(std::errc::broken_pipe);
        }
        build_head(false);
        w.mark_head_sent();
        head = head_text_;
    }
    if (!co_await send(head, framing_.chunked, false)) co_return std::make_error_code(std::errc::broken_pipe);
    co_return std::error_code{};
}

net::awaitable<void> connection::finish() {
    if (writer_.failed()) {
        close_after_ = true;
        co_return;
    }
    if (!writer_.head_sent()) {
        co_await settle_body();
        if (body_ == body_state::malformed) {
            writer_.end_failed();
            close_after_ = true;
            co_await send(wire_reply(wire_error::bad_request), false, false);
            co_return;
        }
        build_head(true);
        writer_.mark_head_sent();
        co_await send(head_text_, false, false);
    } else {
        co_await send({}, framing_.chunked, framing_.chunked);
    }
    // A promised length that was not met leaves the visitor unable to frame.
    if (owed_ && *owed_ > 0) close_after_ = true;
    if (body_ != body_state::settled) close_after_ = true;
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

void start_connection(tcp::socket socket, const handler_fn& dispatch) {
    auto c = std::make_shared<connection>(std::move(socket), dispatch);
    auto executor = c->executor();
    net::co_spawn(executor, connection::run(std::move(c)), net::detached);
}

}  // namespace cellar
