// The outgoing client as tests drive it: lookups on an event loop of their
// own thread (as the server's loops run them), with callers on the test
// thread's own loop; or lookups on the caller's own loop.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.hpp"
#include "eventually.hpp"

namespace cellar::testing {

// One GET read to its end.
struct answer {
    boost::system::error_code head_error;
    long status = 0;
    std::string body;
    boost::system::error_code end;
};

// One answer read to its end.
inline boost::asio::awaitable<answer> read_all(std::unique_ptr<http_response> response) {
    constexpr auto tuple_awaitable = boost::asio::as_tuple(boost::asio::use_awaitable);
    answer a;
    std::tie(a.head_error, a.status) = co_await response->async_wait_head(tuple_awaitable);
    if (a.head_error) co_return a;
    for (;;) {
        auto [ec, piece] = co_await response->async_read_some(tuple_awaitable);
        if (ec) {
            a.end = ec;
            co_return a;
        }
        EXPECT_FALSE(piece.empty());
        a.body += piece;
    }
}

// The same GET run on the calling coroutine's own loop.
inline boost::asio::awaitable<answer> fetch_here(http_client& client, std::string url) {
    co_return co_await read_all(client.get(std::move(url), co_await boost::asio::this_coro::executor));
}

// A client whose lookups run on a loop of its own thread, as the server's
// loops run them, whoever asks. Destroyed in that order: the loop stopped,
// the client, the loop's io_context with the client's part on it.
class loop_client {
public:
    loop_client(http_client& client, boost::asio::any_io_executor loop) : client_(client), loop_(std::move(loop)) {}

    std::unique_ptr<http_response> get(std::string url) { return client_.get(std::move(url), loop_); }
    std::size_t transfers_in_flight() const { return client_.transfers_in_flight(); }
    operator http_client&() { return client_; }

private:
    http_client& client_;
    boost::asio::any_io_executor loop_;
};

// A caller loop on a thread of its own, as one of the server's loops.
struct caller_thread {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
    std::thread thread{[this] { ioc.run(); }};

    caller_thread() = default;
    caller_thread(const caller_thread&) = delete;
    caller_thread& operator=(const caller_thread&) = delete;
    ~caller_thread() { stop(); }

    void stop() {
        if (!thread.joinable()) return;
        work.reset();
        ioc.stop();
        thread.join();
    }

    // `count` lookups of `url` at once on this loop, each read to its end.
    template <typename Client>
    std::vector<answer> fetch(Client& client, const std::string& url, int count) {
        std::vector<std::future<answer>> pending;
        for (int i = 0; i < count; ++i) pending.push_back(boost::asio::co_spawn(ioc, fetch_here(client, url), boost::asio::use_future));
        std::vector<answer> answers;
        for (auto& p : pending) answers.push_back(p.get());
        return answers;
    }
};

class client_loop {
public:
    explicit client_loop(const http_client_limits& limits = {})
        : client_(std::make_unique<http_client>(limits)), view_(*client_, loop_.ioc.get_executor()) {}
    ~client_loop() {
        loop_.stop();
        client_.reset();
    }
    client_loop(const client_loop&) = delete;
    client_loop& operator=(const client_loop&) = delete;

    loop_client& client() noexcept { return view_; }

private:
    caller_thread loop_;
    std::unique_ptr<http_client> client_;
    loop_client view_;
};

inline boost::asio::awaitable<answer> fetch_all(loop_client& client, std::string url) {
    co_return co_await read_all(client.get(std::move(url)));
}


// Runs `task` on a fresh caller loop on this thread until it is done. The
// loop is stopped then, as a server's loop never runs out of work: pooled
// connections keep their watches and idle bound on it.
template <typename T>
T run_caller(std::function<boost::asio::awaitable<T>()> task) {
    boost::asio::io_context caller;
    std::promise<T> result;
    auto done = result.get_future();
    boost::asio::co_spawn(caller, task(), [&](std::exception_ptr failed, T value) {
        if (failed)
            result.set_exception(failed);
        else
            result.set_value(std::move(value));
        caller.stop();
    });
    caller.run();
    return done.get();
}

inline answer fetch(loop_client& client, const std::string& url) {
    return run_caller<answer>([&] { return fetch_all(client, url); });
}

// The descriptors this process has open now.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What they are, for a failure message.
inline std::string open_descriptor_names() {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        out.append(" ").append(std::filesystem::read_symlink(e.path(), ec).string());
    }
    return out;
}

}  // namespace cellar::testing
