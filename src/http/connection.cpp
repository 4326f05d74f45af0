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
// its own (connection_wait.cpp), which goes back to the same step; once the
// connection is idle again that state goes.
#include "http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/connection_state.hpp"
#include "http/head_budget.hpp"
#include "http/socket_calls.hpp"
#include "log.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// One read into the loop's buffer.
constexpr std::size_t loop_read = loop_scratch::read_room;
// The answers to one read go out together, but no more than this at once.
constexpr std::size_t batch_pieces = 256;
constexpr std::uint64_t batch_bytes = std::uint64_t{256} * 1024;

}  // namespace

connection::connection(loop_socket s, const tcp::endpoint& peer, const request_handler& handler)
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

connection::~connection() {
    if (!waiting_) return;
    scratch().queues.give_back(std::move(waiting_->out));
    scratch().exchanges.give_back(std::move(waiting_->x));
}

void connection::unexpected(std::string_view what) noexcept {
    try {
        log_unexpected("http: connection from " + peer_.address().to_string() + ": " + std::string(what));
    } catch (...) {
        log_unexpected("http: connection: unexpected error");
    }
}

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

void start_connection(loop_socket socket, const tcp::endpoint& peer, const request_handler& handler) {
    // Registering the socket already reported bytes that came before it.
    std::make_shared<connection>(std::move(socket), peer, handler)->await_bytes();
}

}  // namespace cellar
