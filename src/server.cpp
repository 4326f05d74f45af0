#include "server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "host_limits.hpp"
#include "http/connection.hpp"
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

std::string listen_address(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += port;
    return out;
}

std::string listen_error(const std::string& port, std::string_view step, int err, std::string_view host) {
    std::string out = "listen tcp " + listen_address(host, port) + ": ";
    out += step;
    out += ": ";
    out += system_message(err);
    return out;
}

std::optional<unsigned short> resolve_port(const std::string& port, std::string& error, std::string_view host) {
    const bool digits = !port.empty() && std::all_of(port.begin(), port.end(), is_digit);
    if (digits) {
        std::uint64_t v = 0;
        if (!parse_decimal(port, v, 65535)) {
            error = "listen tcp " + listen_address(host, port) + ": address " + port + ": invalid port";
            return std::nullopt;
        }
        return static_cast<unsigned short>(v);
    }
    if (servent* s = getservbyname(port.c_str(), "tcp")) return ntohs(static_cast<std::uint16_t>(s->s_port));
    error = "listen tcp " + listen_address(host, port) + ": lookup tcp/" + port + ": unknown port";
    return std::nullopt;
}

long accept_delay_ms(int failures) noexcept {
    long ms = 5;
    for (int i = 1; i < failures && ms < 1000; ++i) ms *= 2;
    return std::min(ms, 1000L);
}

std::string format_delay(long ms) {
    if (ms % 1000 == 0) return decimal_text(static_cast<std::uint64_t>(ms / 1000)) + "s";
    return decimal_text(static_cast<std::uint64_t>(ms)) + "ms";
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

unsigned event_loop_count(unsigned cpus, std::optional<unsigned> quota_cpus, std::uint64_t descriptor_limit) noexcept {
    std::uint64_t n = std::max(1u, cpus);
    if (quota_cpus) n = std::min<std::uint64_t>(n, std::max(1u, *quota_cpus));
    // Each loop holds five descriptors (its poller, its wake-up and its
    // timer, and the wake-up pair of its part of the outgoing client); the
    // process itself about ten (standard streams, the listener, the outgoing
    // client's own loop). Half the limit stays for connections.
    constexpr std::uint64_t per_loop = 5, fixed = 10;
    const std::uint64_t spare = descriptor_limit / 2 > fixed ? descriptor_limit / 2 - fixed : 0;
    n = std::min(n, std::max<std::uint64_t>(1, spare / per_loop));
    return static_cast<unsigned>(n);
}

namespace {

// An accepted descriptor on its way to its loop: closed if the loop is
// destroyed before it runs the hand-over, so that the visitor sees the end.
class pending_fd {
public:
    explicit pending_fd(int fd) noexcept : fd_(fd) {}
    pending_fd(pending_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    pending_fd& operator=(pending_fd&&) = delete;
    ~pending_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

using loop_acceptor = net::basic_socket_acceptor<tcp, net::io_context::executor_type>;
using loop_timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>,
                                             net::io_context::executor_type>;

}  // namespace

struct server::impl {
    request_handler handler;
    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    std::vector<std::thread> threads;
    // One listener, on the first loop. It takes each connection off the
    // queue as a bare descriptor and hands it to a loop, which makes the
    // socket and serves it: no socket object is ever used by two threads.
    std::optional<loop_acceptor> listener;
    bool v6 = true;
    std::string address;  // "[::]:8099", "0.0.0.0:8099" or the one address asked for
    unsigned short port = 0;
    std::size_t next_loop = 0;
    std::string fatal;

    impl(request_handler h, unsigned n) : handler(std::move(h)) {
        if (n == 0) n = event_loop_count(host::usable_cpus(), host::cpu_quota(), host::descriptor_limit());
        for (unsigned i = 0; i < n; ++i) {
            // Sockets and timers of a loop are used on that loop alone; only
            // posted work (new connections, the outgoing client's answers)
            // comes from other threads.
            loops.push_back(std::make_unique<net::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
            guards.push_back(net::make_work_guard(*loops.back()));
            // Create each loop's reactor now, not at its first connection,
            // when descriptors may already be scarce.
            loop_socket warm_socket(loops.back()->get_executor());
            loop_timer warm_timer(loops.back()->get_executor());
        }
    }

    ~impl() {
        stop();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        listener.reset();
    }

    void stop() {
        for (auto& l : loops) l->stop();
    }

    void hand_over(int fd, const sockaddr_storage& from, socklen_t from_len) {
        tcp::endpoint peer;
        if (from_len <= peer.capacity()) {
            std::memcpy(peer.data(), &from, from_len);
            peer.resize(from_len);
        }
        net::io_context& loop = *loops[next_loop];
        next_loop = (next_loop + 1) % loops.size();
        // Closed by the holder until a socket holds it, also when the loop
        // goes with the hand-over still queued.
        net::post(loop, [this, &loop, fd = pending_fd(fd), peer]() mutable {
            try {
                loop_socket socket(loop.get_executor());
                boost::system::error_code ec;
                socket.assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
                if (!ec) {
                    fd.release();
                    start_connection(std::move(socket), peer, handler);
                }
            } catch (const std::exception& e) {
                // Out of memory for the connection: that one connection goes.
                log_unexpected(std::string("http: starting a connection: ") + e.what());
            }
        });
    }

    net::awaitable<void> accept_loop() {
        constexpr auto use_value = net::as_tuple(net::use_awaitable);
        loop_timer pause(listener->get_executor());
        int failures = 0;
        for (;;) {
            if (auto [ec] = co_await listener->async_wait(tcp::acceptor::wait_read, use_value); ec) co_return;
            // Readiness is reported once per change: take every pending connection.
            for (;;) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                const int fd = ::accept4(listener->native_handle(), reinterpret_cast<sockaddr*>(&from), &from_len,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    failures = 0;
                    hand_over(fd, from, from_len);
                    continue;
                }
                const int err = errno;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                const std::string text = "accept tcp " + address + ": accept4: " + system_message(err);
                switch (classify_accept_error(err)) {
                case accept_failure::skip:
                    continue;
                case accept_failure::retry_later: {
                    const long ms = accept_delay_ms(++failures);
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
    }

    void spawn_accept() { net::co_spawn(*loops[0], accept_loop(), net::detached); }
};

server::server(request_handler handler, unsigned loops) : impl_(std::make_unique<impl>(std::move(handler), loops)) {}

server::~server() = default;

namespace {

// An IPv4 or IPv6 literal, as the system reads one (no zone, no name).
std::optional<net::ip::address> address_literal(const std::string& host) {
    net::ip::address_v4::bytes_type v4{};
    if (inet_pton(AF_INET, host.c_str(), v4.data()) == 1) return net::ip::address_v4(v4);
    net::ip::address_v6::bytes_type v6{};
    if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) return net::ip::address_v6(v6);
    return std::nullopt;
}

// The listening socket as it is made. Every failing step closes it and
// names itself in the fatal line.
struct listen_socket {
    const std::string& port_text;
    const std::string& host;
    unsigned short port;
    int fd = -1;
    bool v6 = true;

    std::string fail(std::string_view step, int err) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        return listen_error(port_text, step, err, host);
    }
    bool open(int family) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int one = 1;
        return fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    }
    std::string open_failed() { return fail(fd < 0 ? "socket" : "setsockopt", errno); }
    int bind_to(const net::ip::address& address) {
        const tcp::endpoint at(address, port);
        return ::bind(fd, at.data(), static_cast<socklen_t>(at.size()));
    }

    // Opens and binds the socket; the fatal line's text on failure.
    std::optional<std::string> bind() {
        int rc;
        if (!host.empty()) {
            // The one address asked for, in its own family.
            const std::optional<net::ip::address> one = address_literal(host);
            if (!one) return fail("bind", EADDRNOTAVAIL);
            v6 = one->is_v6();
            if (!open(v6 ? AF_INET6 : AF_INET)) return open_failed();
            rc = bind_to(*one);
        } else if (!open(AF_INET6)) {
            // One dual-stack socket where the host has IPv6; IPv4 alone otherwise.
            if (fd >= 0 || (errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT)) return open_failed();
            v6 = false;
            if (!open(AF_INET)) return open_failed();
            rc = bind_to(net::ip::address_v4::any());
        } else {
            const int zero = 0;
            if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) return fail("setsockopt", errno);
            rc = bind_to(net::ip::address_v6::any());
            if (rc < 0 && errno == EADDRNOTAVAIL) {
                // IPv6 sockets exist but the host has no IPv6 address.
                ::close(fd);
                v6 = false;
                if (!open(AF_INET)) return open_failed();
                rc = bind_to(net::ip::address_v4::any());
            }
        }
        if (rc < 0) return fail("bind", errno);
        return std::nullopt;
    }

    // The port the bound socket got (the one asked for, or the kernel's
    // choice for 0); false with errno set when it cannot be read.
    bool bound_port(unsigned short& out) {
        tcp::endpoint bound;
        socklen_t len = static_cast<socklen_t>(bound.capacity());
        if (::getsockname(fd, bound.data(), &len) != 0) return false;
        bound.resize(len);
        out = bound.port();
        return true;
    }
};

}  // namespace

std::optional<std::string> server::listen(const std::string& port_text, const std::string& host) {
    std::string error;
    const std::optional<unsigned short> port = resolve_port(port_text, error, host);
    if (!port) return error;

    listen_socket s{port_text, host, *port};
    if (auto failed = s.bind()) return failed;
    if (::listen(s.fd, SOMAXCONN) < 0) return s.fail("listen", errno);
    if (!s.bound_port(impl_->port)) return s.fail("getsockname", errno);
    impl_->address = listen_address(host.empty() ? (s.v6 ? "::" : "0.0.0.0") : host, decimal_text(impl_->port));

    boost::system::error_code ec;
    impl_->v6 = s.v6;
    impl_->listener.emplace(impl_->loops[0]->get_executor());
    impl_->listener->assign(s.v6 ? tcp::v6() : tcp::v4(), s.fd, ec);
    if (ec) {
        impl_->listener.reset();
        return s.fail("listen", ec.value());
    }
    return std::nullopt;
}

unsigned short server::local_port() const { return impl_->port; }

std::string server::local_address() const { return impl_->address; }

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
