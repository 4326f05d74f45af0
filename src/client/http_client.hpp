// The one shared outgoing HTTPS client: libcurl's multi interface driven by
// Asio event loops. A caller starts a GET on a loop, awaits the answer head,
// then awaits body pieces; results come back on the caller's own executor.
// The server's connections run their lookups on their own loop (no hop to
// another thread and back): each such loop gets a part of the client, and
// all parts keep the one set of settings and limits and share TLS sessions
// and name lookups.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "client/client_limits.hpp"
#include "client/errors.hpp"

namespace cellar {

namespace detail {
struct client_core;
struct client_state;
struct transfer;
}  // namespace detail

// One GET in flight. Dropping it releases the transfer, whatever its stage.
class http_response {
public:
    using error_code = boost::system::error_code;

    http_response(std::shared_ptr<detail::client_state> client, std::shared_ptr<detail::transfer> t) noexcept;
    http_response(const http_response&) = delete;
    http_response& operator=(const http_response&) = delete;
    ~http_response();

    // Completes with (error, status) once the final answer head has arrived.
    template <typename Token>
    auto async_wait_head(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, long)>(
            [this](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, client_executor());
                start_wait_head(std::move(handler), ex);
            },
            token);
    }

    // Completes with (error, bytes): bytes are never empty on success;
    // boost::asio::error::eof marks the normal end of the body.
    template <typename Token>
    auto async_read_some(Token&& token) {
        return boost::asio::async_initiate<Token, void(error_code, std::string)>(
            [this](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, client_executor());
                start_read_some(std::move(handler), ex);
            },
            token);
    }

private:
    boost::asio::any_io_executor client_executor() const;
    void start_wait_head(boost::asio::any_completion_handler<void(error_code, long)> handler,
                         const boost::asio::any_io_executor& caller);
    void start_read_some(boost::asio::any_completion_handler<void(error_code, std::string)> handler,
                         const boost::asio::any_io_executor& caller);
    template <typename F>
    void on_client(F&& f);

    std::shared_ptr<detail::client_state> client_;
    std::shared_ptr<detail::transfer> transfer_;
};

class http_client {
public:
    // No thread nor loop of its own: each loop that asks for lookups gets a
    // part of the client. Destroy the client with every such loop stopped
    // or gone.
    explicit http_client(const http_client_limits& limits = {});
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // A GET run on `loop`, the executor of an io_context run by one thread
    // (anything else ends the process through the fatal line): at once when
    // called from that thread, as the server's connections call it, else
    // posted there. The proxy and certificate settings are read from the
    // environment once, at the first call. The part of the client on that
    // loop lives until its io_context is destroyed (or this client is, with
    // the loop stopped); the response must go before the io_context does,
    // as it does in a coroutine frame on that loop.
    std::unique_ptr<http_response> get(std::string url, const boost::asio::any_io_executor& loop);

    // Number of transfers the client still holds (released ones excluded),
    // on every loop together.
    std::size_t transfers_in_flight() const;

private:
    std::shared_ptr<detail::client_core> core_;
};

}  // namespace cellar
