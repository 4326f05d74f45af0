// What a connection must wait for, served by a coroutine of its own: the
// part of an answer its handler handed back, a body still arriving, answers
// the socket will not take at once, room in the head budget, and the
// linger after an error. Each way back leads into the connection's one step.
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection_state.hpp"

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
// One read while a body is walked.
constexpr std::size_t spill_read = 16384;

}  // namespace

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

}  // namespace cellar
