#include "server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"
#include "http/text.hpp"
#include "log.hpp"

namespace cellar {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::string system_message(int err) {
    std::string m = std::strerror(err);
    // System messages read in lower case inside our lines.
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
}

}  // namespace

std::string listen_error(const std::string& port, std::string_view step, int err) {
    std::string out = "listen tcp :" + port + ": ";
    out += step;
    out += ": ";
    out += system_message(err);
    return out;
}

std::optional<unsigned short> resolve_port(const std::string& port, std::string& error) {
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), is_digit);
    if (digits) {
        std::uint64_t v = 0;
        if (!parse_decimal(port, v, 65535)) {
            error = "listen tcp :" + port + ": address " + port + ": invalid port";
            return std::nullopt;
        }
        return static_cast<unsigned short>(v);
    }
    if (servent* s = getservbyname(port.c_str(), "tcp")) return ntohs(static_cast<std::uint16_t>(s->s_port));
    error = "listen tcp :" + port + ": lookup tcp/" + port + ": unknown port";
    return std::nullopt;
}

long accept_delay_ms(int failures) noexcept {
    long ms = 5;
    for (int i = 1; i < failures && ms < 1000; ++i) ms *= 2;
    return std::min(ms, 1000L);
}

std::string format_delay(long ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

accept_failure classify_accept_error(int err) noexcept {
    switch (err) {
    // Out of descriptors or memory: the process may recover, so pause.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return accept_failure::retry_later;
    // Failures of the one pending connection (accept(2) advises retrying).
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        return accept_failure::skip;
    default:
        return accept_failure::fatal;
    }
}

struct server::impl {
    handler_fn dispatch;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    std::optional<tcp::acceptor> acceptor;
    std::string address;  // "[::]:8099" or "0.0.0.0:8099", for accept errors
    unsigned short port = 0;
    std::string fatal;

    impl(handler_fn d, unsigned n) : dispatch(std::move(d)) {
        if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            loops.push_back(std::make_unique<net::io_context>(1));
            guards.push_back(net::make_work_guard(*loops.back()));
            // Create each loop's reactor now, not at its first connection,
            // when descriptors may already be scarce.
            tcp::socket warm_socket(*loops.back());
            net::steady_timer warm_timer(*loops.back());
        }
    }

    ~impl() {
        stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        acceptor.reset();
    }

    void stop() {
        for (auto& l : loops) l->stop();
    }

    net::awaitable<void> accept_loop() {
        constexpr auto use_value = net::as_tuple(net::use_awaitable);
        net::steady_timer pause(acceptor->get_executor());
        std::size_t next = 0;
        int failures = 0;
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(*loops[next], use_value);
            if (!ec) {
                failures = 0;
                start_connection(std::move(socket), dispatch);
                next = (next + 1) % loops.size();
                continue;
            }
            if (ec == net::error::operation_aborted) co_return;
            const int err = ec.value();
            const std::string text = "accept tcp " + address + ": accept4: " + system_message(err);
            switch (classify_accept_error(err)) {
            case accept_failure::skip:
                continue;
            case accept_failure::retry_later: {
                long ms = accept_delay_ms(++failures);
                log_line("http: Accept error: " + text + "; retrying in " + format_delay(ms));
                pause.expires_after(std::chrono::milliseconds(ms));
                co_await pause.async_wait(use_value);
                continue;
            }
            case accept_failure::fatal:
                fatal = text;
                stop();
                co_return;
            }
        }
    }

    void spawn_accept() { net::co_spawn(*loops[0], accept_loop(), net::detached); }
};

server::server(handler_fn dispatch, unsigned loops) : impl_(std::make_unique<impl>(std::move(dispatch), loops)) {}

server::~server() = default;

std::optional<std::string> server::listen(const std::string& port_text) {
    std::string error;
    std::optional<unsigned short> port = resolve_port(port_text, error);
    if (!port) return error;

    // One dual-stack socket where the host has IPv6; IPv4 alone otherwise.
    bool v6 = true;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
        v6 = false;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (fd < 0) return listen_error(port_text, "socket", errno);
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    auto bind_v4 = [&]() -> int {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(*port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    int rc;
    if (v6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(*port);
        a.sin6_addr = in6addr_any;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (rc < 0 && errno == EADDRNOTAVAIL) {
            // IPv6 sockets exist but the host has no IPv6 address.
            ::close(fd);
            v6 = false;
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return listen_error(port_text, "socket", errno);
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            rc = bind_v4();
        }
    } else {
        rc = bind_v4();
    }
    if (rc < 0) {
        int err = errno;
        ::close(fd);
        return listen_error(port_text, "bind", err);
    }
    if (::listen(fd, SOMAXCONN) < 0) {
        int err = errno;
        ::close(fd);
        return listen_error(port_text, "listen", err);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    impl_->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    impl_->address = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(impl_->port);

    boost::system::error_code ec;
    impl_->acceptor.emplace(*impl_->loops[0]);
    impl_->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return listen_error(port_text, "listen", ec.value());
    }
    return std::nullopt;
}

unsigned short server::local_port() const { return impl_->port; }

std::string server::serve() {
    impl_->spawn_accept();
    for (std::size_t i = 1; i < impl_->loops.size(); ++i)
        impl_->threads.emplace_back([l = impl_->loops[i].get()] { l->run(); });
    impl_->loops[0]->run();
    impl_->stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    return impl_->fatal;
}

void server::start() {
    impl_->spawn_accept();
    for (auto& l : impl_->loops) impl_->threads.emplace_back([l = l.get()] { l->run(); });
}

}  // namespace cellar
