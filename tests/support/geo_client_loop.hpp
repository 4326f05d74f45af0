// The outgoing client as tests drive it: on an event loop of its own thread,
// as the server runs it, with callers on the test thread's own loop.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/http_client.hpp"

namespace cellar::testing {

// A client with the given limits on a loop of its own.
class client_loop {
public:
    explicit client_loop(http_client_limits limits = {})
        : client_(std::make_unique<http_client>(ioc_.get_executor(), limits)) {
        thread_ = std::thread([this] { ioc_.run(); });
    }
    ~client_loop() {
        work_.reset();
        ioc_.stop();
        thread_.join();
        client_.reset();  // with the loop stopped, as the client requires
    }
    client_loop(const client_loop&) = delete;
    client_loop& operator=(const client_loop&) = delete;

    http_client& client() { return *client_; }

private:
    net::io_context ioc_{1};
    net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
    std::unique_ptr<http_client> client_;
    std::thread thread_;
};

// One GET read to its end.
struct answer {
    error_code head_error;
    long status = 0;
    std::string body;
    error_code end;
};

inline net::awaitable<answer> fetch_all(http_client& client, std::string url) {
    constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);
    answer a;
    auto response = client.get(std::move(url));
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

// Runs `task` on a fresh caller loop on this thread until it is done.
template <typename T>
T run_caller(std::function<net::awaitable<T>()> task) {
    net::io_context caller;
    auto result = net::co_spawn(caller, task(), net::use_future);
    caller.run();
    return result.get();
}

inline answer fetch(http_client& client, const std::string& url) {
    return run_caller<answer>([&] { return fetch_all(client, url); });
}

// Polls a condition that another thread makes true; fails after five seconds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace cellar::testing
