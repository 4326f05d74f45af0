// A served connection's class, shared by its two halves: connection.cpp
// reads and runs the one step over every complete request, and
// connection_wait.cpp is the coroutine that serves what must wait (a part
// of an answer its handler handed back, a body still arriving, answers the
// socket will not take at once, room in the head budget, the close after
// an error) and then goes back to the same step.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.hpp"
#include "http/exchange.hpp"
#include "http/held_bytes.hpp"
#include "http/loop_scratch.hpp"
#include "http/output_queue.hpp"
#include "http/readable_wait.hpp"
#include "http/response.hpp"

namespace cellar {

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
    connection(loop_socket s, const boost::asio::ip::tcp::endpoint& peer, const request_handler& handler);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // After a read found the socket empty: no system call.
    void await_bytes() { bytes_wait_.start(*this, socket_); }
    // Anywhere else: the event library's wait, which looks again first.
    void wait_readable() {
        socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) { self->on_bytes(ec); });
    }

    // Logs an exception of ours that ended the connection.
    void unexpected(std::string_view what) noexcept;

    boost::asio::awaitable<std::error_code> flush(response_writer& w) override;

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

    // The reading and the one step (connection.cpp).
    void on_bytes(const boost::system::error_code& ec);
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

    // What must wait (connection_wait.cpp).
    static boost::asio::awaitable<void> run_slow(std::shared_ptr<connection> self, outcome next);
    boost::asio::awaitable<void> serve_slow(outcome next);
    boost::asio::awaitable<outcome> answer_waiting();
    boost::asio::awaitable<bool> begin_answer(bool complete);
    boost::asio::awaitable<void> walk_body();
    void drop_request();
    boost::asio::awaitable<bool> drain();
    boost::asio::awaitable<void> linger();

    int fd() { return socket_.native_handle(); }

    waitable_socket socket_;
    readable_wait<connection, &connection::on_bytes> bytes_wait_;
    const request_handler& handler_;
    boost::asio::ip::tcp::endpoint peer_;
    held_bytes own_;
    std::unique_ptr<waiting_state> waiting_;
};

}  // namespace cellar
