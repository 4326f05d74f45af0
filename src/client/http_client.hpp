// The one shared outgoing HTTPS client: libcurl's multi interface driven by an
// Asio executor. Callers on any executor start a GET, await the answer head,
// then await body pieces; results come back on the caller's own executor.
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

namespace cellar {

namespace net = boost::asio;
using boost::system::error_code;

// Failures of the client itself (curl's own failures use curl_category()).
enum class http_client_errc {
    too_many_redirects = 1,  // the last allowed request answered with a redirect again
    head_timeout,            // no answer head within the head bound
    body_stalled,            // no body bytes within the stall bound
    proxy_refused,           // a proxied plain-HTTP request under a CGI environment
};

const boost::system::error_category& http_client_category();
const boost::system::error_category& curl_category();  // CURLcode values
error_code make_error_code(http_client_errc e);

struct http_client_limits {
    std::chrono::milliseconds connect_timeout{30'000};  // TCP connect and TLS handshake
    std::chrono::milliseconds head_timeout{10'000};     // from the start to the final answer head
    std::chrono::milliseconds body_stall_timeout{30'000};
    int max_requests = 10;                 // per GET, redirects included
    std::size_t buffer_limit = 64 * 1024;  // body bytes held for a slow reader before pausing
    long max_idle_connections = 100;
    std::chrono::seconds idle_close_after{90};
};

namespace detail {
struct client_state;
struct transfer;
}  // namespace detail

// One GET in flight. Dropping it releases the transfer, whatever its stage.
class http_response {
public:
    http_response(const http_response&) = delete;
    http_response& operator=(const http_response&) = delete;
    ~http_response();

    // Completes with (error, status) once the final answer head has arrived.
    template <typename Token>
    auto async_wait_head(Token&& token) {
        return net::async_initiate<Token, void(error_code, long)>(
            [this](auto handler) {
                auto ex = net::get_associated_executor(handler, client_executor());
                start_wait_head(std::move(handler), std::move(ex));
            },
            token);
    }

    // Completes with (error, bytes): bytes are never empty on success;
    // net::error::eof marks the normal end of the body.
    template <typename Token>
    auto async_read_some(Token&& token) {
        return net::async_initiate<Token, void(error_code, std::string)>(
            [this](auto handler) {
                auto ex = net::get_associated_executor(handler, client_executor());
                start_read_some(std::move(handler), std::move(ex));
            },
            token);
    }

    http_response(std::shared_ptr<detail::client_state> client, std::shared_ptr<detail::transfer> t);

private:
    net::any_io_executor client_executor() const;
    void start_wait_head(net::any_completion_handler<void(error_code, long)> handler, net::any_io_executor ex);
    void start_read_some(net::any_completion_handler<void(error_code, std::string)> handler, net::any_io_executor ex);

    std::shared_ptr<detail::client_state> client_;
    std::shared_ptr<detail::transfer> transfer_;
};

class http_client {
public:
    // The executor must run handlers one at a time (an io_context run by one
    // thread, or a strand): the multi handle is not thread-safe.
    explicit http_client(net::any_io_executor executor, http_client_limits limits = {});
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Safe from any thread. The proxy and certificate settings are read from
    // the environment once, at the first call.
    std::unique_ptr<http_response> get(std::string url);

    // Number of transfers the client still holds (released ones excluded).
    std::size_t transfers_in_flight() const;

private:
    std::shared_ptr<detail::client_state> state_;
};

// The proxy for one target, from the environment's values: empty for none.
struct proxy_environment {
    std::string https_proxy;
    std::string http_proxy;
    std::string no_proxy;
    bool cgi = false;  // REQUEST_METHOD is set

    static proxy_environment from_process();
};

// True when `host` is listed in a NO_PROXY value.
bool no_proxy_matches(const std::string& no_proxy, const std::string& host);

}  // namespace cellar

template <>
struct boost::system::is_error_code_enum<cellar::http_client_errc> : std::true_type {};
