// One lookup's transfer on a part of the client, from its start to its
// completion: the easy handle it takes, each request of its redirect chain,
// curl's header and body callbacks, its deadlines, the one resend on a fresh
// connection, and the caller's pending completions. Runs on the part's loop.
#pragma once

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "client/admission.hpp"
#include "client/client_limits.hpp"
#include "client/request_url.hpp"
#include "client/transfer_policy.hpp"

namespace cellar::detail {

// Kept: a caller on another thread than the part's loop has its completions posted to its own executor.
// A handler with its arguments, posted to the caller, and the work counted
// on the caller's executor, which goes with the handler there: the thread
// that posts never touches the caller's loop after the post.
// Move-only on purpose: any_completion_handler would otherwise be "copied"
// by wrapping itself.
template <typename Signature, typename... Args>
struct bound_completion {
    boost::asio::any_completion_handler<Signature> handler;
    boost::asio::any_io_executor work;
    std::tuple<Args...> args;

    bound_completion(boost::asio::any_completion_handler<Signature> h, boost::asio::any_io_executor w, Args... a)
        : handler(std::move(h)), work(std::move(w)), args(std::move(a)...) {}
    bound_completion(bound_completion&&) noexcept = default;
    bound_completion(const bound_completion&) = delete;
    bound_completion& operator=(const bound_completion&) = delete;
    bound_completion& operator=(bound_completion&&) = delete;
    ~bound_completion() = default;
    void operator()() { std::apply(std::move(handler), std::move(args)); }
};

// A caller's pending completion, with work counted on its executor.
template <typename Signature>
struct waiter {
    boost::asio::any_completion_handler<Signature> handler;
    boost::asio::any_io_executor work;  // keeps the caller's executor from running out of work

    waiter() = default;
    waiter(boost::asio::any_completion_handler<Signature> h, boost::asio::any_io_executor w) noexcept
        : handler(std::move(h)), work(std::move(w)) {}
    waiter(waiter&&) noexcept = default;
    // any_completion_handler's own move assignment recurses (Boost 1.81): swap.
    waiter& operator=(waiter&& o) noexcept {
        handler = nullptr;
        handler.swap(o.handler);
        work = std::move(o.work);
        return *this;
    }
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;
    ~waiter() = default;

    explicit operator bool() const noexcept { return static_cast<bool>(handler); }

    template <typename... Args>
    void complete(Args... args) {
        namespace net = boost::asio;
        auto counted = std::move(work);
        work = {};
        const auto plain = net::prefer(counted, net::execution::outstanding_work.untracked);
        net::post(plain,
                  bound_completion<Signature, Args...>(std::move(handler), std::move(counted), std::move(args)...));
        handler = nullptr;
    }
};

template <typename Signature>
waiter<Signature> make_waiter(boost::asio::any_completion_handler<Signature> h,
                              const boost::asio::any_io_executor& ex) {
    return {std::move(h), boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked)};
}

struct client_state;

struct transfer : std::enable_shared_from_this<transfer> {
    using error_code = boost::system::error_code;
    using clock = std::chrono::steady_clock;

    transfer(const boost::asio::any_io_executor& ex, std::string url, const http_client_limits& limits)
        : hops(std::move(url), limits.max_requests),
          bound({.head = limits.head_timeout, .stall = limits.body_stall_timeout}),
          timer(ex) {}

    client_state* owner = nullptr;  // the part it runs on, from its start
    CURL* easy = nullptr;
    std::unique_ptr<request_url> easy_url;  // the easy handle's, travels with it
    bool released = false;
    admission<transfer>::place turn;
    redirect_policy hops;
    deadline_policy bound;

    long status = 0;
    bool finished = false;
    error_code end;  // eof or the failure, once finished

    std::string buffer;
    bool paused = false;
    bool answer_begun = false;  // a byte of the current request's answer came
    bool resent = false;        // the current request went out again once

    // One timer follows the running bound: a wait that completes before the
    // bound (moved later meanwhile) waits again instead of failing.
    boost::asio::steady_timer timer;
    bool timer_armed = false;

    waiter<void(error_code, long)> head_waiter;
    waiter<void(error_code, std::string)> data_waiter;

    // ---- on the part's loop ---------------------------------------------------

    void admit();
    void leave() noexcept;
    void done(error_code result);  // out of the multi handle
    void fail(error_code ec);
    void detach() noexcept;  // lets go of curl, the turn, the timer and the easy handle

    // Header and body callbacks: returning less than n fails the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept;
    static size_t on_write(char* data, size_t size, size_t count, void* user) noexcept;

    // ---- caller requests ------------------------------------------------------

    void wait_head(waiter<void(error_code, long)> w);
    void read_some(waiter<void(error_code, std::string)> w);

    // ---- the bounds -------------------------------------------------------------

    void track_deadline();

private:
    void send(const redirect_policy::request& r);
    bool resend_fresh(error_code result);
    size_t header_line(std::string_view line);
    size_t body_bytes(std::string_view bytes);
    void on_head(long code);
    void wait_deadline(clock::time_point due);
    void finish(error_code end);
    void resume();
};

}  // namespace cellar::detail
