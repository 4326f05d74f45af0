// A connection lives in one of two ways.
//
// Waiting and answering at once: while idle it holds no buffer, only a wait
// for readability. When bytes come they are read into its loop's buffer,
// every complete request in them that the handler can answer at once is
// answered into the loop's output queue, and the answers go out together
// in one write. Only bytes of an unfinished head are kept, in a buffer of the
// connection's own.
//
// Answering what must wait: a request with a body to walk, one whose handler
// awaits (an outgoing lookup), answers the socket will not take at once, and
// the close after an error or "Connection: close" are served by a coroutine
// with state of its own; once the connection is idle again that state goes.
#include "http/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <charconv>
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

#include "base/text.hpp"
#include "http/framing.hpp"
#include "http/head_budget.hpp"
#include "http/http_date.hpp"
#include "http/output_queue.hpp"
#include "http/read_buffer.hpp"
#include "http/readable_wait.hpp"
#include "http/request_parse.hpp"
#include "http/wire_errors.hpp"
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
constexpr std::size_t initial_buffer = head_budget::small_head;
// Room for the longest head and a read past it.
constexpr std::size_t max_buffer = max_head_size + 8192;
constexpr std::size_t shrink_above = std::size_t{64} * 1024;
// One read while a chunked body is skipped, and one into the loop's buffer.
constexpr std::size_t spill_read = 16384;
constexpr std::size_t loop_read = std::size_t{64} * 1024;
// The answers to one read go out together, but no more than this at once.
constexpr std::size_t batch_pieces = 256;
constexpr std::uint64_t batch_bytes = std::uint64_t{256} * 1024;
// A connection waiting for the head budget looks again after 10 ms, then
// less and less often, so that many waiting cost nothing much; and each time
// whether its visitor is still there.
constexpr auto budget_retry_first = std::chrono::milliseconds(10);
constexpr auto budget_retry_last = std::chrono::milliseconds(500);

constexpr std::size_t peer_capacity = 64;

// "host:port", an IPv6 host in square brackets, an IPv4-mapped one as IPv4.
std::size_t format_peer(const tcp::endpoint& ep, char* out) {
    net::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    char* p = out;
    char* const end = out + peer_capacity;
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0) *p++ = '.';
            p = std::to_chars(p, end, bytes[i]).ptr;
        }
    } else {
        const std::string text = a.to_v6().to_string();
        if (text.size() + 8 > peer_capacity) return 0;
        *p++ = '[';
        p = std::copy(text.begin(), text.end(), p);
        *p++ = ']';
    }
    *p++ = ':';
    p = std::to_chars(p, end, ep.port()).ptr;
    return static_cast<std::size_t>(p - out);
}

// One read, and what it left in the socket by the kernel's count (`left`,
// where the socket tells it with each read; a stream whose end came counts
// as one byte left): -1 where it does not tell.
ssize_t receive(int fd, std::span<char> room, int& left) {
    iovec iov{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    left = -1;
    if (n <= 0) return n;
    const cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int)))
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
    return n;
}

// Where the request body stands once the answer is due.
enum class body_state {
    unsettled,  // not looked at yet
    settled,    // none, or read and dropped: the connection can go on
    left,       // not read (too long, never sent, or the visitor went): close after the answer
    malformed,  // its framing is broken: the plain 400 instead of the answer
};

// One request and its answer: the parsed head, the writer the handler
// answers through, and how the answer is framed.
struct exchange {
    parsed_head head;
    std::vector<header_field> fields;
    response_writer writer;
    std::string head_text;
    char peer[peer_capacity];
    framing frame;
    std::optional<std::uint64_t> owed;  // body bytes the head still promises
    bool close_after = false;
    body_state body = body_state::settled;

    void begin(response_sink* sink, const tcp::endpoint& from) {
        head.req.peer = std::string_view(peer, format_peer(from, peer));
        body = head.body == body_kind::none ? body_state::settled : body_state::unsettled;
        close_after = head.close_after;
        frame = {};
        owed.reset();
        writer.reset(sink);
    }

    // Storage grown for one huge request is given back.
    void trim() {
        if (head.crlf_copy.capacity() > shrink_above) std::string().swap(head.crlf_copy);
        if (fields.capacity() > shrink_above / sizeof(header_field)) std::vector<header_field>().swap(fields);
    }

    void append_head(bool complete, output_queue& out);
    void append_body(bool chunk, bool last_chunk, output_queue& out);
};

// What the front of a connection's unparsed bytes holds. Both ways of
// serving take their requests through next_request, and a refusal found
// there leaves as every refusal does: its reply is queued, then the
// connection closes through the drain and linger of the close path.
struct request_step {
    enum kind_t { need_more, refused, head } kind = need_more;
    std::size_t skipped = 0;  // empty lines in front, to be dropped
    std::size_t length = 0;   // of the head, after the skipped lines
    wire_error error{};       // the reply, when refused
};

// Skips empty lines, finds the head's end within the limit (`scanned`: how
// far an earlier look got), and parses the head into `x` or says which reply
// refuses it.
request_step next_request(std::string_view data, std::size_t& scanned, exchange& x) {
    request_step step;
    step.skipped = leading_empty_lines(data);
    if (step.skipped > 0) {
        data.remove_prefix(step.skipped);
        scanned = 0;
    }
    step.length = find_head_end(data.substr(0, std::min(data.size(), max_head_size)), scanned);
    if (step.length == 0) {
        if (data.size() > max_head_size) {
            step.kind = request_step::refused;
            step.error = wire_error::head_too_large;
        }
        return step;
    }
    if (const auto err = parse_head(data.substr(0, step.length), x.head, x.fields)) {
        step.kind = request_step::refused;
        step.error = *err;
        return step;
    }
    step.kind = request_step::head;
    return step;
}

// "HTTP/1.x <status> <phrase>\r\n".
void append_status_line(std::string& h, int version, int status) {
    using namespace std::string_view_literals;
    h.append(version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    char num[16];
    const std::string_view digits(num,
                                  static_cast<std::size_t>(std::to_chars(num, num + sizeof num, status).ptr - num));
    h.append(digits);
    h.push_back(' ');
    if (const std::string_view phrase = reason_phrase(status); !phrase.empty()) {
        h.append(phrase);
    } else {
        h.append("status code "sv);
        h.append(digits);
    }
    h.append("\r\n"sv);
}

void exchange::append_head(bool complete, output_queue& out) {
    using namespace std::string_view_literals;
    const request& r = head.req;
    answer_facts facts;
    facts.version = r.version;
    facts.head_request = r.is_head();
    facts.status = writer.status();
    facts.complete = complete;
    facts.queued = writer.queued_size();
    facts.close_requested = head.close_requested;
    facts.keep_alive_requested = head.keep_alive_requested;
    facts.must_close = close_after || body == body_state::left;
    facts.handler_length = writer.wire_length();
    writer.for_each_set_header([&](std::string_view name, std::string_view value) {
        if (iequals(name, "Connection")) {
            facts.handler_close = facts.handler_close || has_token(value, "close");
        } else if (!facts.handler_length && iequals(name, "Content-Length")) {
            if (std::uint64_t n; parse_decimal(value, n)) facts.handler_length = n;
        }
    });
    frame = decide_framing(facts);

    std::string& h = head_text;
    h.clear();
    append_status_line(h, r.version, facts.status);
    // Fields made ahead are whole and hold none of the connection's own.
    const std::string_view wire = writer.wire_fields();
    bool length_kept = false;
    if (!wire.empty()) {
        if (frame.keep_handler_length || !writer.wire_length()) {
            h.append(wire);
            length_kept = writer.wire_length().has_value();
        } else {
            // No body allowed: the Content-Length among them goes.
            for (std::string_view rest = wire; !rest.empty();) {
                const std::size_t end = rest.find("\r\n"sv);
                const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
                if (!istarts_with(line, "Content-Length:"sv)) h.append(line);
                rest.remove_prefix(line.size());
            }
        }
    }
    // The connection frames and dates the answer: what the handler set of
    // these goes, but for its own usable Content-Length where framing keeps it.
    writer.for_each_set_header([&](std::string_view name, std::string_view value) {
        if (iequals(name, "Connection") || iequals(name, "Transfer-Encoding") || iequals(name, "Date")) return;
        if (iequals(name, "Content-Length")) {
            std::uint64_t n;
            if (!frame.keep_handler_length || length_kept || !parse_decimal(value, n)) return;
            length_kept = true;
        }
        h.append(name);
        h.append(": "sv);
        h.append(value);
        h.append("\r\n"sv);
    });
    h.append("Date: "sv);
    h.append(current_http_date());
    h.append("\r\n"sv);
    if (frame.length_field) {
        char num[24];
        h.append("Content-Length: "sv);
        h.append(num, std::to_chars(num, num + sizeof num, *frame.length_field).ptr);
        h.append("\r\n"sv);
    }
    if (frame.chunked) h.append("Transfer-Encoding: chunked\r\n"sv);
    if (frame.field == connection_field::close) h.append("Connection: close\r\n"sv);
    if (frame.field == connection_field::keep_alive) h.append("Connection: keep-alive\r\n"sv);
    h.append("\r\n"sv);
    owed = frame.owed;
    if (!frame.keep_alive) close_after = true;
    out.copy(h);
}

// The queued body bytes, framed as one chunk when `chunk`, then the last
// chunk when `last_chunk`; the writer's queue is empty after.
void exchange::append_body(bool chunk, bool last_chunk, output_queue& out) {
    std::uint64_t body_bytes = 0;
    if (frame.body_on_wire && !writer.failed()) {
        // Bytes past a promised length would be read as the next answer.
        const std::uint64_t allowed = owed ? std::min(*owed, writer.queued_size()) : writer.queued_size();
        if (chunk && allowed > 0) {
            char line[24];
            char* p = std::to_chars(line, line + 20, allowed, 16).ptr;
            *p++ = '\r';
            *p++ = '\n';
            out.copy(std::string_view(line, static_cast<std::size_t>(p - line)));
        }
        for (const auto& piece : writer.queued_pieces()) {
            std::string_view bytes = writer.queued(piece);
            if (bytes.size() > allowed - body_bytes)
                bytes = bytes.substr(0, static_cast<std::size_t>(allowed - body_bytes));
            if (bytes.empty()) break;
            if (piece.data)
                out.reference(bytes);
            else
                out.copy(bytes);
            body_bytes += bytes.size();
        }
        if (owed) *owed -= body_bytes;
        if (chunk && body_bytes > 0) out.copy("\r\n");
    }
    if (last_chunk) out.copy("0\r\n\r\n");
    writer.clear_queue();
}

// What one loop's connections use between two waits, and never across one;
// and the queues lent to connections whose answers wait for the socket.
struct loop_scratch {
    char in[loop_read];
    exchange x;
    output_queue out;
    std::vector<std::unique_ptr<output_queue>> spare;

    std::unique_ptr<output_queue> lend() {
        if (spare.empty()) return std::make_unique<output_queue>();
        auto q = std::move(spare.back());
        spare.pop_back();
        return q;
    }
    void give_back(std::unique_ptr<output_queue> q) noexcept {
        constexpr std::size_t keep = 256;
        if (!q || spare.size() >= keep) return;
        q->clear();
        q->trim();
        try {
            spare.push_back(std::move(q));
        } catch (...) {
            // Not kept: it is freed instead.
        }
    }
};

loop_scratch& scratch() {
    thread_local const std::unique_ptr<loop_scratch> s = std::make_unique<loop_scratch>();
    return *s;
}

// The state of a connection while its coroutine runs.
struct slow_state {
    explicit slow_state(const loop_socket::executor_type& ex) : timer(ex) {}

    exchange x;
    output_queue out;
    // The last read while a chunked body was skipped (the request's views
    // point into the connection's buffer); what follows the body starts at
    // spill_begin.
    std::vector<char> spill;
    std::size_t spill_begin = 0;
    std::size_t head_len = 0;
    std::size_t body_in_buf = 0;  // body bytes taken from the buffer after the head
    net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                              loop_socket::executor_type>
        timer;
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
        charge(0);
        scratch().give_back(std::move(pending_));
    }
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // After a read found the socket empty: no system call.
    void await_bytes() { bytes_wait_.start(*this, socket_); }
    // Anywhere else: the event library's wait, which looks again first.
    void wait_readable() { wait_for(tcp::socket::wait_read, &connection::on_readable); }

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
        read_more,  // every complete request is answered: wait for bytes
        wait,       // a request must wait: the coroutine takes over
        close,      // answered, and the connection closes once the answers are out
        blocked,    // answers wait for the socket; then on as `after_write_` says
        gone,       // the visitor went away
    };
    enum class slow_start { answer, close, park };

    void on_readable(const error_code& ec);
    void on_bytes(const error_code& ec);
    void on_writable(const error_code& ec);
    void wait_writable();
    // Waits for the socket, then calls `then` (guarded against our own exceptions).
    void wait_for(tcp::socket::wait_type what, void (connection::*then)(const error_code&));
    // Calls `then`, guarded against our own exceptions.
    void guarded(void (connection::*then)(const error_code&), const error_code& ec);
    void proceed(outcome next);
    // `sent`: whether answers went out (the last of them at the end).
    outcome answer_now(std::string_view data, bool from_loop_buffer, std::size_t scanned, bool& sent);
    void go_slow(slow_start how);
    static net::awaitable<void> run_slow(std::shared_ptr<connection> self, slow_start how);
    net::awaitable<void> serve_slow(slow_start how);
    net::awaitable<bool> park();
    enum class peer_stands { sending, done_sending, gone };
    peer_stands look_at_peer();
    bool head_may_end_unread();
    // TCP keepalive, for a visitor that may have gone without a word.
    void keep_probing();
    net::awaitable<bool> drain();
    void refuse_malformed_body();
    net::awaitable<void> settle_body();
    net::awaitable<void> finish();
    net::awaitable<void> linger();
    void drop_request();
    // Holds `held` bytes of the head budget for the connection's buffer.
    void charge(std::size_t held) noexcept;
    // Room to read into the connection's buffer: false when growing it
    // would pass the head budget.
    bool make_room();
    std::size_t next_capacity() const noexcept;
    // How much one read into the loop's buffer may take: what is left
    // unanswered of it stays with the connection.
    static std::size_t loop_room() noexcept;
    int fd() { return socket_.native_handle(); }

    waitable_socket socket_;
    readable_wait<connection, &connection::on_bytes> bytes_wait_;
    const request_handler& handler_;
    tcp::endpoint peer_;
    // Bytes of an unfinished head, or of requests not answered yet.
    read_buffer own_{initial_buffer, max_buffer};
    std::size_t scanned_ = 0;  // how far the head at the front of own_ was searched for its end
    std::size_t charged_ = 0;
    std::unique_ptr<slow_state> slow_;
    // Answers the socket has not taken yet, lent by the loop until it has.
    std::unique_ptr<output_queue> pending_;
    outcome after_write_ = outcome::read_more;
};

void connection::charge(std::size_t held) noexcept {
    // The count is shared by every loop: touched only on a change.
    if (held == charged_) return;
    if (held > charged_)
        head_budget::take(held - charged_);
    else
        head_budget::give_back(charged_ - held);
    charged_ = held;
}

// The sizes as read_buffer::prepare grows them.
std::size_t connection::next_capacity() const noexcept {
    return std::min(std::max(own_.capacity() * 2, initial_buffer), max_buffer);
}

bool connection::make_room() {
    const std::size_t before = own_.capacity();
    // Growing is what takes memory; past one small read it grows only within
    // the budget.
    if (own_.size() == before && before < max_buffer) {
        const std::size_t after = next_capacity();
        if (after > head_budget::small_head) {
            if (!head_budget::try_take(after - before)) return false;
        } else {
            head_budget::take(after - before);
        }
        charged_ += after - before;
    }
    own_.prepare();
    charge(own_.capacity());
    return true;
}

std::size_t connection::loop_room() noexcept {
    // A full read only while the budget could hold all of it; otherwise the
    // one small read every connection may hold. Loops reading at the same
    // moment may pass the budget by a read each, no more.
    return head_budget::has_room(loop_read) ? loop_read : head_budget::small_head;
}

void connection::on_readable(const error_code& ec) {
    if (ec) return;
    loop_scratch& s = scratch();
    for (;;) {
        const bool from_loop_buffer = own_.empty();
        std::span<char> room(s.in, loop_room());
        if (!from_loop_buffer) {
            if (!make_room()) return go_slow(slow_start::park);
            room = own_.prepare();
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
        if (!from_loop_buffer) {
            own_.commit(got);
            data = own_.data();
            scanned = scanned_;
        }
        bool sent = false;
        const outcome next = answer_now(data, from_loop_buffer, scanned, sent);
        if (next != outcome::read_more) return proceed(next);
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

void connection::proceed(outcome next) {
    switch (next) {
    case outcome::read_more:
        return wait_readable();
    case outcome::wait:
        return go_slow(slow_start::answer);
    case outcome::close:
        return go_slow(slow_start::close);
    case outcome::blocked:
        return wait_writable();
    case outcome::gone:
        return;
    }
}

void connection::wait_writable() { wait_for(tcp::socket::wait_write, &connection::on_writable); }

void connection::wait_for(tcp::socket::wait_type what, void (connection::*then)(const error_code&)) {
    socket_.async_wait(what, [self = shared_from_this(), then](const error_code& ec) { self->guarded(then, ec); });
}

void connection::on_bytes(const error_code& ec) { guarded(&connection::on_readable, ec); }

void connection::guarded(void (connection::*then)(const error_code&), const error_code& ec) {
    // Nothing a visitor sends may take the process down, but an exception
    // here is a bug of ours: it ends this connection only.
    try {
        (this->*then)(ec);
    } catch (const std::exception& e) {
        unexpected(e.what());
    } catch (...) {
        unexpected("unknown exception");
    }
    // Whatever this connection left in the loop's queue is not for the next one.
    scratch().out.clear();
}

void connection::on_writable(const error_code& ec) {
    if (ec) return;
    switch (pending_->write_to(fd())) {
    case output_queue::progress::blocked:
        return wait_writable();
    case output_queue::progress::failed:
        return;
    case output_queue::progress::done:
        break;
    }
    scratch().give_back(std::move(pending_));
    // Requests already read and not answered yet come first.
    bool sent = false;
    const outcome next = after_write_ == outcome::wait ? answer_now(own_.data(), false, 0, sent) : after_write_;
    // Bytes may have come while the answers waited, their edge gone by: read
    // before waiting.
    if (next == outcome::read_more) return on_readable(ec);
    proceed(next);
}

connection::outcome connection::answer_now(std::string_view data, bool from_loop_buffer, std::size_t scanned,
                                           bool& sent) {
    loop_scratch& s = scratch();
    exchange& x = s.x;
    std::size_t at = 0;  // start of the first request not answered
    outcome result = outcome::read_more;
    for (;;) {
        const request_step step = next_request(data.substr(at), scanned, x);
        at += step.skipped;
        if (step.kind == request_step::need_more) break;
        if (step.kind == request_step::refused) {
            s.out.reference(wire_reply(step.error));
            result = outcome::close;
            break;
        }
        const std::size_t len = step.length;
        // A body is walked, and a waiting handler awaited, by the coroutine.
        if (x.head.body != body_kind::none) {
            result = outcome::wait;
            break;
        }
        x.begin(nullptr, peer_);
        if (!handler_.answer_now(x.head.req, x.writer)) {
            result = outcome::wait;
            break;
        }
        x.append_head(true, s.out);
        x.append_body(false, false, s.out);
        if (x.owed && *x.owed > 0) x.close_after = true;
        at += len;
        scanned = 0;
        if (x.close_after) {
            result = outcome::close;
            break;
        }
        if (s.out.pieces() >= batch_pieces || s.out.bytes() >= batch_bytes) {
            const auto p = s.out.write_to(fd());
            if (p == output_queue::progress::failed) {
                s.out.clear();
                return outcome::gone;
            }
            if (p == output_queue::progress::blocked) {
                result = outcome::wait;
                break;
            }
        }
    }
    x.trim();

    // Keep what is not answered yet, in the connection's own buffer.
    if (result != outcome::close) {
        if (from_loop_buffer) {
            own_.append(data.substr(at));
        } else {
            own_.consume(at);
        }
        scanned_ = result == outcome::read_more ? scanned : 0;
        own_.release();
        charge(own_.empty() ? 0 : own_.capacity());
    }

    sent = s.out.bytes() > 0;
    const auto p = s.out.write_to(fd());
    if (p == output_queue::progress::failed) {
        s.out.clear();
        return outcome::gone;
    }
    if (p == output_queue::progress::blocked) {
        // The rest goes when the socket takes it; the loop's queue is free again.
        pending_ = s.lend();
        pending_->take(s.out);
        after_write_ = result;
        return outcome::blocked;
    }
    return result;
}

void connection::go_slow(slow_start how) {
    if (!slow_) slow_ = std::make_unique<slow_state>(socket_.get_executor());
    net::co_spawn(socket_.get_executor(), run_slow(shared_from_this(), how), net::detached);
}

// The coroutine owns the connection through `self`. Nothing a visitor sends
// may take the process down, but an exception here is a bug of ours: it ends
// this connection and is logged.
net::awaitable<void> connection::run_slow(std::shared_ptr<connection> self, slow_start how) {
    try {
        co_await self->serve_slow(how);
    } catch (const std::exception& e) {
        self->unexpected(e.what());
    } catch (...) {
        self->unexpected("unknown exception");
    }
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
net::awaitable<void> connection::serve_slow(slow_start how) {
    slow_state& sl = *slow_;
    if (how == slow_start::park) {
        const bool room = co_await park();
        if (!room) co_return;
        slow_.reset();
        co_return wait_readable();
    }
    bool closing = how == slow_start::close;
    // Every request already read, starting with the one that must wait.
    while (!closing) {
        std::size_t scanned = 0;
        const request_step step = next_request(own_.data(), scanned, sl.x);
        own_.consume(step.skipped);
        if (step.kind == request_step::need_more) break;
        if (step.kind == request_step::refused) {
            sl.out.reference(wire_reply(step.error));
            closing = true;
            break;
        }
        sl.head_len = step.length;
        sl.body_in_buf = 0;
        sl.spill.clear();
        sl.spill_begin = 0;
        sl.x.begin(this, peer_);
        co_await handler_.answer(sl.x.head.req, sl.x.writer);
        co_await finish();
        closing = sl.x.close_after;
        if (!closing) drop_request();
    }
    // The one way out: what is owed goes, then a closing connection lingers.
    const bool sent = co_await drain();
    if (closing) {
        if (sent) co_await linger();
        co_return;
    }
    if (!sent) co_return;
    // Idle, or inside an unfinished head: back to waiting without the coroutine.
    scanned_ = 0;
    own_.release();
    charge(own_.empty() ? 0 : own_.capacity());
    slow_.reset();
    wait_readable();
}

// Not read until the budget has room: the sender's window fills. True once
// there is room; false when the visitor reset meanwhile (its descriptor and
// bytes then go at once), or when it will send nothing more and what it
// sent could not be read whole even with the whole budget.
net::awaitable<bool> connection::park() {
    auto& timer = slow_->timer;
    auto pause = budget_retry_first;
    bool done_sending = false;
    for (;;) {
        timer.expires_after(pause);
        const auto [ec] = co_await timer.async_wait(use_value);
        if (ec) co_return false;
        const peer_stands peer = look_at_peer();
        if (peer == peer_stands::gone) co_return false;
        if (peer == peer_stands::done_sending && !done_sending) {
            done_sending = true;
            // All it will send is in: a head that does not end there, or
            // that could never be held, is done with now.
            if (!head_may_end_unread() || !head_budget::could_hold(next_capacity())) co_return false;
            // A visitor that closed rather than half-closed looks the same,
            // and no reset comes while nothing is sent to it: the kernel's
            // probes find it once its end forgets the connection.
            keep_probing();
        }
        if (make_room()) co_return true;
        pause = std::min(pause * 2, budget_retry_last);
    }
}

// What the visitor did while its bytes wait unread in the socket, where
// readability cannot tell. A half-close (nc -N, HTTP/1.0 tools) after a
// complete request is polite and its answer is owed; TCP cannot tell it from
// a close. A reset leaves both directions shut with an error.
connection::peer_stands connection::look_at_peer() {
    pollfd p{fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return peer_stands::sending;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return peer_stands::gone;
    return (p.revents & POLLRDHUP) != 0 ? peer_stands::done_sending : peer_stands::sending;
}

// Whether the head at the front may end in what the socket still holds: a
// look at those bytes without taking them, false only when all of them were
// seen and no blank line is among them.
bool connection::head_may_end_unread() {
    int unread = 0;
    if (::ioctl(fd(), SIOCINQ, &unread) < 0 || unread < 0) return true;
    char* const room = scratch().in;
    // A blank line may begin in the last bytes already read.
    const std::string_view held = own_.data();
    const std::size_t tail = std::min<std::size_t>(held.size(), 2);
    if (static_cast<std::size_t>(unread) > loop_read - tail) return true;
    std::memcpy(room, held.data() + held.size() - tail, tail);
    const ssize_t n = ::recv(fd(), room + tail, loop_read - tail, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return true;
    std::size_t scanned = 0;
    return find_head_end(std::string_view(room, tail + static_cast<std::size_t>(n)), scanned) > 0;
}

void connection::keep_probing() {
    const int on = 1, idle = 30, interval = 10, count = 3;
    ::setsockopt(fd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Drops the request and its body, keeping what follows it.
void connection::drop_request() {
    slow_state& sl = *slow_;
    own_.consume(sl.head_len + sl.body_in_buf);
    if (sl.spill_begin < sl.spill.size())
        own_.append(std::string_view(sl.spill.data() + sl.spill_begin, sl.spill.size() - sl.spill_begin));
    // A buffer grown for one huge head does not stay that big.
    own_.shrink(shrink_above);
    sl.x.trim();
    charge(own_.empty() ? 0 : own_.capacity());
}

// Writes what the connection owes; false when the visitor went away.
net::awaitable<bool> connection::drain() {
    output_queue& out = slow_->out;
    for (;;) {
        switch (out.write_to(fd())) {
        case output_queue::progress::done:
            out.trim();
            co_return true;
        case output_queue::progress::failed:
            out.clear();
            co_return false;
        case output_queue::progress::blocked: {
            const auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_value);
            if (ec) co_return false;
            break;
        }
        }
    }
}

// No answer to a request whose body is broken: the plain 400, then the
// close, both by the one way out of serve_slow.
void connection::refuse_malformed_body() {
    slow_->x.writer.end_failed();
    slow_->x.close_after = true;
    slow_->out.reference(wire_reply(wire_error::bad_request));
}

net::awaitable<void> connection::settle_body() {
    slow_state& sl = *slow_;
    exchange& x = sl.x;
    if (x.body != body_state::unsettled) co_return;
    x.body = body_state::settled;
    // A visitor waiting for "100 Continue" may never send the body: we
    // never asked for it, so the connection cannot be reused.
    if (x.head.expect_continue && x.head.req.version >= 11) {
        x.body = body_state::left;
        co_return;
    }
    const std::uint64_t limit = x.writer.body_discard_limit();
    const std::string_view in_buf = own_.data().substr(sl.head_len);
    if (x.head.body == body_kind::length) {
        std::uint64_t left = x.head.content_length;
        if (left > limit) {
            x.body = body_state::left;
            co_return;
        }
        sl.body_in_buf = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_buf.size()));
        left -= sl.body_in_buf;
        sl.spill.resize(spill_read);
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sl.spill.size()));
            auto [ec, n] = co_await socket_.async_read_some(net::buffer(sl.spill.data(), want), use_value);
            if (ec) {
                x.body = body_state::left;
                co_return;
            }
            left -= n;
        }
        sl.spill.clear();
        co_return;
    }
    // Chunked: walk the framing, first over what is buffered, then as it
    // arrives. Each read reuses the spill, so only the last read is kept: a
    // feed that is not done consumed all of it, and what a finishing feed
    // leaves is the start of the next request.
    chunked_skipper skipper(limit);
    auto r = skipper.feed(in_buf);
    sl.body_in_buf = r.consumed;
    while (!r.done) {
        if (r.failed) {
            x.body = r.over_limit ? body_state::left : body_state::malformed;
            co_return;
        }
        sl.spill.resize(spill_read);
        auto [ec, n] = co_await socket_.async_read_some(net::buffer(sl.spill.data(), sl.spill.size()), use_value);
        if (ec) {
            x.body = body_state::left;
            co_return;
        }
        sl.spill.resize(n);
        r = skipper.feed(std::string_view(sl.spill.data(), n));
        sl.spill_begin = r.consumed;
    }
}

net::awaitable<std::error_code> connection::flush(response_writer& w) {
    if (!slow_ || &w != &slow_->x.writer || w.failed()) co_return std::make_error_code(std::errc::broken_pipe);
    exchange& x = slow_->x;
    if (!w.head_sent()) {
        w.write_head(200);
        co_await settle_body();
        if (x.body == body_state::malformed) {
            refuse_malformed_body();
            co_return std::make_error_code(std::errc::broken_pipe);
        }
        x.append_head(false, slow_->out);
        w.mark_head_sent();
    }
    x.append_body(x.frame.chunked, false, slow_->out);
    const bool sent = co_await drain();
    if (!sent) {
        w.end_failed();
        x.close_after = true;
        co_return std::make_error_code(std::errc::broken_pipe);
    }
    co_return std::error_code{};
}

net::awaitable<void> connection::finish() {
    exchange& x = slow_->x;
    if (x.writer.failed()) {
        x.close_after = true;
        co_return;
    }
    if (!x.writer.head_sent()) {
        co_await settle_body();
        if (x.body == body_state::malformed) {
            refuse_malformed_body();
            co_return;
        }
        x.append_head(true, slow_->out);
        x.writer.mark_head_sent();
        x.append_body(false, false, slow_->out);
    } else {
        x.append_body(x.frame.chunked, x.frame.chunked, slow_->out);
    }
    const bool sent = co_await drain();
    if (!sent) x.close_after = true;
    // A promised length that was not met leaves the visitor unable to frame.
    if (x.owed && *x.owed > 0) x.close_after = true;
    if (x.body != body_state::settled) x.close_after = true;
}

net::awaitable<void> connection::linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto& timer = slow_->timer;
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
