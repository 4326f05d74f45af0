// A connection's life: it reads, takes every complete request in what it
// read through one step, writes the answers, and lingers after an error.
//
// While idle it holds no buffer, only a wait for readability. Bytes are read
// into its loop's buffer, the step answers every complete request in them
// into the loop's output queue, and the answers go out together in one
// write. Only bytes of an unfinished head, or of requests not answered yet,
// are kept in a buffer of the connection's own.
//
// What must wait (the part of an answer its handler hands back, a body still
// arriving, answers the socket will not take at once, room in the head
// budget, the close after an error) is served by a coroutine with state of
// its own, which goes back to the same step; once the connection is idle
// again that state goes.
#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/exchange.hpp"
#include "http/head_budget.hpp"
#include "http/held_bytes.hpp"
#include "http/loop_scratch.hpp"
#include "http/output_queue.hpp"
#include "http/readable_wait.hpp"
#include "http/socket_calls.hpp"
#include "log.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_value = net::as_tuple(net::use_awaitable);

// After an error reply, what the visitor still sends is drained for a while
// so our reply is not lost to a reset.
constexpr std::size_t max_linger_bytes = 1 << 20;
constexpr auto linger_time = std::chrono::seconds(1);
// One read while a body is walked, and one into the loop's buffer.
constexpr std::size_t spill_read = 16384;
constexpr std::size_t loop_read = loop_scratch::read_room;
// The answers to one read go out together, but no more than this at once.
constexpr std::size_t batch_pieces = 256;
constexpr std::uint64_t batch_bytes = std::uint64_t{256} * 1024;

// The state of a connection while its coroutine runs.
struct waiting_state {
    explicit waiting_state(const loop_socket::executor_type& ex) : timer(ex) {}

    std::unique_ptr<output_queue> out = scratch().queues.lend();
    // The request whose answer waits, and the part of it its handler handed back.
    std::unique_ptr<exchange> x;
    pending_answer pending;
    // The last read while a body was walked (the request's views point into
    // the connection's buffer, which is left alone meanwhile); what follows
    // the body starts at spill_begin.
    std::vector<char> spill;
    std::size_t spill_begin = 0;
    loop_timer timer;
};

class connection final : public response_sink, public std::enable_shared_from_this<connection> {
public:
    connection(loop_socket s, const tcp::endpoint& peer, const request_handler& handler)
        : socket_(std::move(s)), handler_(handler), peer_(peer) {
        // Answers go out as soon as written; were this refused, they would
        // only wait a little longer. The descriptor itself was accepted
        // non-blocking, which every read and write here relies on.
        error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        // Each read then says what it left (see receive); refused, the
        // reads fall back to the library's wait.
        const int on = 1;
        ::setsockopt(fd(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
    }
    ~connection() {
        if (!waiting_) return;
        scratch().queues.give_back(std::move(waiting_->out));
        scratch().exchanges.give_back(std::move(waiting_->x));
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // After a read found the socket empty: no system call.
    void await_bytes() { bytes_wait_.start(*this, socket_); }
    // Anywhere else: the event library's wait, which looks again first.
    void wait_readable() {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const error_code& ec) { self->on_bytes(ec); });
    }

    void unexpected(std::string_view what) noexcept {
        try {
            log_unexpected("http: connection from " + peer_.address().to_string() + ": " + std::string(what));
        } catch (...) {
            log_unexpected("http: connection: unexpected error");
        }
    }

    net::awaitable<std::error_code> flush(response_writer& w) override;

private:
    enum class outcome {
        read_more,   // every complete request is answered: read on
        wait,        // a request's answer waits: waiting_ holds it
        batch_full,  // (within the step) answers enough for one write
        blocked,     // answers wait for the socket; then the step goes on
        park,        // no room to read within the head budget
        close,       // answered, and the connection closes once the answers are out
        gone,        // the visitor went away
    };

    void on_bytes(const error_code& ec);
    void on_readable();
    // The one step over the bytes read and not answered yet: `data` is the
    // loop's buffer (`from_loop`) or own_; `scanned` how far the head at its
    // front was searched. `sent`: whether answers went out.
    outcome step(std::string_view data, bool from_loop, std::size_t scanned, bool& sent);
    outcome answer_requests(std::string_view data, std::size_t& at, std::size_t& scanned);
    void keep_unanswered(std::string_view data, std::size_t at, bool from_loop, std::size_t scanned, outcome result);
    outcome written(output_queue::progress p, outcome then);
    waiting_state& waiting();

    void go_slow(outcome next);
    static net::awaitable<void> run_slow(std::shared_ptr<connection> self, outcome next);
    net::awaitable<void> serve_slow(outcome next);
    net::awaitable<outcome> answer_waiting();
    net::awaitable<bool> begin_answer(bool complete);
    net::awaitable<void> walk_body();
    void drop_request();
    net::awaitable<bool> drain();
    net::awaitable<void> linger();

    int fd() { return socket_.native_handle(); }

    waitable_socket socket_;
    readable_wait<connection, &connection::on_bytes> bytes_wait_;
    const request_handler& handler_;
    tcp::endpoint peer_;
    held_bytes own_;
    std::unique_ptr<waiting_state> waiting_;
};

void connection::on_bytes(const error_code& ec) {
    if (ec) return;
    // Nothing a visitor sends may take the process down, but an exception
    // here is a bug of ours: it ends this connection only.
    try {
        on_readable();
    } catch (const std::exception& e) {
        unexpected(e.what());
    } catch (...) {
        unexpected("unknown exception");
    }
    // Whatever this connection left in the loop's queue is not for the next one.
    scratch().out.clear();
}

void connection::on_readable() {
    loop_scratch& s = scratch();
    for (;;) {
        const bool from_loop = own_.empty();
        std::span<char> room(s.in, head_budget::read_size(loop_read));
        if (!from_loop) {
            const std::optional<std::span<char>> own_room = own_.room();
            if (!own_room) return go_slow(outcome::park);
            room = *own_room;
        }
        int left = -1;
        const ssize_t n = receive(fd(), room, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return await_bytes();
            return;  // reset: the connection ends
        }
        if (n == 0 || room.empty()) return;  // the visitor is done sending (or a full buffer at its cap)
        const auto got = static_cast<std::size_t>(n);
        std::string_view data(room.data(), got);
        std::size_t scanned = 0;
        if (!from_loop) {
            own_.commit(got);
            data = own_.data();
            scanned = own_.scanned;
        }
        bool sent = false;
        const outcome next = step(data, from_loop, scanned, sent);
        if (next != outcome::read_more) return go_slow(next);
        // Edge-triggered readiness: the next edge comes only for what arrives
        // once the socket is read dry, and a read short of its room may have
        // come with the end of the stream or a reset, which leave no edge of
        // their own. The kernel's count says there is more (an end counts);
        // a reset fails the answers' write. Short of both, and without the
        // count, the library's wait looks first.
        if (left > 0 || (left < 0 && got == room.size())) continue;
        if (left == 0 && sent) return await_bytes();
        return wait_readable();
    }
}

connection::outcome connection::step(std::string_view data, bool from_loop, std::size_t scanned, bool& sent) {
    output_queue& out = scratch().out;
    std::size_t at = 0;  // start of the first request not answered
    outcome result;
    output_queue::progress p;
    do {
        result = answer_requests(data, at, scanned);
        sent = sent || out.bytes() > 0;
        p = out.write_to(fd());
    } while (result == outcome::batch_full && p == output_queue::progress::done);
    keep_unanswered(data, at, from_loop, scanned, result);
    return written(p, result);
}

// Every complete request from `at` on, each dispatched once and its answer
// appended, until one must wait, the connection must close, or a write's
// worth is queued.
connection::outcome connection::answer_requests(std::string_view data, std::size_t& at, std::size_t& scanned) {
    loop_scratch& s = scratch();
    for (;;) {
        exchange& x = *s.x;
        const request_step head = x.read_head(data.substr(at), scanned);
        at += head.skipped;
        if (head.kind == request_step::need_more) return outcome::read_more;
        if (head.kind == request_step::refused) {
            refuse(s.out, head.error);
            return outcome::close;
        }
        x.begin(this, peer_);
        pending_answer pending = handler_(x.head.req, x.writer);
        x.take_body(data.substr(at + head.length));
        if (pending || x.body.where() == body_skip::state::walking) {
            // Its bytes and its exchange stay where they are until it is answered.
            waiting_state& w = waiting();
            std::unique_ptr<exchange> fresh = s.exchanges.lend();
            w.x = std::move(s.x);
            s.x = std::move(fresh);
            w.pending = std::move(pending);
            return outcome::wait;
        }
        if (x.body.where() == body_skip::state::malformed) {
            x.refuse_body(s.out);
            return outcome::close;
        }
        x.append_whole(s.out);
        at += head.length + x.body_taken;
        scanned = 0;
        if (x.ends_connection()) return outcome::close;
        if (s.out.pieces() >= batch_pieces || s.out.bytes() >= batch_bytes) return outcome::batch_full;
    }
}

// Keeps what is not answered yet in the connection's own buffer, and holds
// the budget for it.
void connection::keep_unanswered(std::string_view data, std::size_t at, bool from_loop, std::size_t scanned,
                                 outcome result) {
    if (result == outcome::close) return;
    if (from_loop)
        own_.append(data.substr(at));
    else
        own_.consume(at);
    own_.scanned = result == outcome::read_more ? scanned : 0;
    // The head moved with its bytes: the views the handler holds follow.
    if (result == outcome::wait && from_loop) waiting_->x->follow_head(own_.data().substr(0, waiting_->x->head_length));
    own_.settle(result == outcome::wait);
}

// What a write of the loop's queue means for the connection, `then` being
// what the step found.
connection::outcome connection::written(output_queue::progress p, outcome then) {
    output_queue& out = scratch().out;
    switch (p) {
    case output_queue::progress::done:
        return then;
    case output_queue::progress::failed:
        out.clear();
        return outcome::gone;
    case output_queue::progress::blocked:
        // The rest goes when the socket takes it; the loop's queue is free again.
        waiting().out->take(out);
        return then == outcome::wait || then == outcome::close ? then : outcome::blocked;
    }
    return outcome::gone;
}

waiting_state& connection::waiting() {
    if (!waiting_) waiting_ = std::make_unique<waiting_state>(socket_.get_executor());
    return *waiting_;
}

void connection::go_slow(outcome next) {
    if (next == outcome::gone) return;
    waiting();
    net::co_spawn(socket_.get_executor(), run_slow(shared_from_this(), next), net::detached);
}

// The coroutine owns the connection through `self`. Nothing a visitor sends
// may take the process down, but an exception here is a bug of ours: it ends
// this connection and is logged.
net::awaitable<void> connection::run_slow(std::shared_ptr<connection> self, outcome next) {
    try {
        co_await self->serve_slow(next);
    } catch (const std::exception& e) {
        self->unexpected(e.what());
    } catch (...) {
        self->unexpected("unknown exception");
    }
    scratch().out.clear();
}

// No awaited value is ever the condition of an `if` or a loop in these
// coroutines; it is named first. GCC 12 lays out the frame of a coroutine
// whose condition is awaited, and which has no local variable of its own,
// one way in the function that creates it and another in the one that
// resumes it: the first resume reads its suspend point from the wrong place,
// and the code GCC emits for an impossible suspend point is a trap (ud2).
// The refusal behind an answered request went through such a coroutine
// (its whole body: queue the reply, then an `if` on `co_await drain()` that
// awaited the linger) and killed the process with SIGILL; clang's code was
// right, so only GCC builds died.
net::awaitable<void> connection::serve_slow(outcome next) {
    for (;;) {
        switch (next) {
        case outcome::wait:
            next = co_await answer_waiting();
            break;
        case outcome::batch_full:
        case outcome::blocked: {
            const bool sent = co_await drain();
            bool more = false;
            // Requests already read and not answered yet come first.
            next = sent ? step(own_.data(), false, 0, more) : outcome::gone;
            break;
        }
        case outcome::park: {
            const bool room = co_await own_.wait_for_room(waiting_->timer, fd(), scratch().in);
            next = room ? outcome::read_more : outcome::gone;
            break;
        }
        case outcome::close: {
            // The one way out: what is owed goes, then the connection lingers.
            const bool sent = co_await drain();
            if (sent) co_await linger();
            co_return;
        }
        case outcome::gone:
            co_return;
        case outcome::read_more:
            // Idle, or inside an unfinished head: back to waiting without the coroutine.
            scratch().queues.give_back(std::move(waiting_->out));
            waiting_.reset();
            co_return wait_readable();
        }
    }
}

// Awaits what the handler handed back, finishes the answer, and goes back to
// the step over what follows the request.
net::awaitable<connection::outcome> connection::answer_waiting() {
    waiting_state& w = *waiting_;
    exchange& x = *w.x;
    if (w.pending) {
        net::awaitable<void> part = std::move(*w.pending);
        w.pending.reset();
        co_await std::move(part);
    }
    if (!x.writer.failed() && !x.writer.head_sent()) {
        const bool begun = co_await begin_answer(true);
        if (!begun) co_return outcome::close;
    }
    x.append_whole(*w.out);
    const bool sent = co_await drain();
    if (!sent || x.ends_connection()) co_return outcome::close;
    drop_request();
    bool more = false;
    co_return step(own_.data(), false, 0, more);
}

// The body read through first, since how it ended decides the framing; then
// the head. False when the body's framing broke: the plain 400 is queued.
net::awaitable<bool> connection::begin_answer(bool complete) {
    exchange& x = *waiting_->x;
    co_await walk_body();
    if (x.body.where() == body_skip::state::malformed) {
        x.refuse_body(*waiting_->out);
        co_return false;
    }
    x.append_head(complete, *waiting_->out);
    co_return true;
}

// The rest of a body still arriving. Each read reuses the spill, so only the
// last read is kept: a feed that is not done took all of it, and what a
// finishing feed leaves is the start of the next request.
net::awaitable<void> connection::walk_body() {
    waiting_state& w = *waiting_;
    body_skip& body = w.x->body;
    while (body.where() == body_skip::state::walking) {
        w.spill.resize(spill_read);
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(w.spill.data(), w.spill.size()), use_value);
        if (ec) {
            body.abandon();
            co_return;
        }
        w.spill.resize(n);
        w.spill_begin = body.feed(std::string_view(w.spill.data(), n));
    }
}

// Drops the answered request and its body, keeping what follows it.
void connection::drop_request() {
    waiting_state& w = *waiting_;
    own_.consume(w.x->head_length + w.x->body_taken);
    if (w.spill_begin < w.spill.size())
        own_.append(std::string_view(w.spill.data() + w.spill_begin, w.spill.size() - w.spill_begin));
    w.spill.clear();
    w.spill_begin = 0;
    scratch().exchanges.give_back(std::move(w.x));
}

net::awaitable<std::error_code> connection::flush(response_writer& w) {
    if (!waiting_ || !waiting_->x || &w != &waiting_->x->writer || w.failed())
        co_return std::make_error_code(std::errc::broken_pipe);
    exchange& x = *waiting_->x;
    if (!w.head_sent()) {
        w.write_head(200);
        const bool begun = co_await begin_answer(false);
        if (!begun) co_return std::make_error_code(std::errc::broken_pipe);
    }
    x.append_body(false, *waiting_->out);
    const bool sent = co_await drain();
    if (!sent) {
        w.end_failed();
        co_return std::make_error_code(std::errc::broken_pipe);
    }
    co_return std::error_code{};
}

// Writes what the connection owes; false when the visitor went away.
net::awaitable<bool> connection::drain() {
    output_queue& out = *waiting_->out;
    for (;;) {
        const auto p = out.write_to(fd());
        if (p == output_queue::progress::done) {
            out.trim();
            co_return true;
        }
        if (p == output_queue::progress::failed) {
            out.clear();
            co_return false;
        }
        const auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_value);
        if (ec) co_return false;
    }
}

net::awaitable<void> connection::linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto& timer = waiting_->timer;
    timer.expires_after(linger_time);
    timer.async_wait([self = shared_from_this()](const error_code& e) {
        if (!e) {
            error_code ignored;
            self->socket_.cancel(ignored);
        }
    });
    char scratch_bytes[16384];
    std::size_t total = 0;
    while (total < max_linger_bytes) {
        auto [rec, n] = co_await socket_.async_read_some(net::buffer(scratch_bytes), use_value);
        if (rec) break;
        total += n;
    }
    timer.cancel();
}

}  // namespace

void start_connection(loop_socket socket, const tcp::endpoint& peer, const request_handler& handler) {
    // Registering the socket already reported bytes that came before it.
    std::make_shared<connection>(std::move(socket), peer, handler)->await_bytes();
}

}  // namespace cellar
