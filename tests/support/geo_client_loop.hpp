// A client on an event loop of its own thread, as the server runs it, for
// tests that need their own limits.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "http_client.hpp"

namespace cellar::testing {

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

}  // namespace cellar::testing
