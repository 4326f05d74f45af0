// The process's one client and the thread its loop runs on.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>

#include "client/http_client.hpp"

namespace cellar {

// A client on an event loop of its own thread, which runs until the loop is
// destroyed: then the loop stops, the thread is joined and the client goes
// with its loop stopped, as the client requires.
class client_loop {
public:
    explicit client_loop(const http_client_limits& limits = {});
    ~client_loop();
    client_loop(const client_loop&) = delete;
    client_loop& operator=(const client_loop&) = delete;

    http_client& client() noexcept { return *client_; }

private:
    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
    std::unique_ptr<http_client> client_;
    std::thread thread_;
};

// The process's one client, made at the first call and never destroyed:
// lookups may be in flight at any moment, up to the process's end.
http_client& shared_http_client();

}  // namespace cellar
