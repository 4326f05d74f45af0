#include "geo_stand_in.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "geo_names.hpp"
#include "stand_in_http.hpp"
#include "test_certificate.hpp"

namespace cellar::testing {

namespace net = boost::asio;
namespace http = stand_in_http;
using tcp = net::ip::tcp;
using boost::system::error_code;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

namespace {

// Blocks of ten bytes that name their own offset ("0000000042" style), so a
// wrong slice shows where it came from.
std::string labelled_blocks(std::size_t size) {
    std::string out;
    out.reserve(size + 10);
    char block[16];
    for (std::size_t at = 0; out.size() < size; at += 10) {
        std::snprintf(block, sizeof block, "%09zu;", at);
        out += block;
    }
    out.resize(size);
    return out;
}

std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A gzip member holding `data` in one stored deflate block: enough to prove
// the client decodes, without a compressor in the test.
std::string gzip_stored(const std::string& data) {
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    const auto len = static_cast<std::uint16_t>(data.size());
    out += '\x01';
    out += static_cast<char>(len & 0xff);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(~len & 0xff);
    out += static_cast<char>((~len >> 8) & 0xff);
    out += data;
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put32(crc32(data));
    put32(static_cast<std::uint32_t>(data.size()));
    return out;
}

std::string first_segment(const std::string& target) {
    std::size_t start = target.empty() || target[0] != '/' ? 0 : 1;
    std::size_t end = target.find('/', start);
    return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct counter_guard {
    std::atomic<std::size_t>& n;
    explicit counter_guard(std::atomic<std::size_t>& c) : n(c) { ++n; }
    ~counter_guard() { --n; }
};

// The certificate as a temporary PEM file, for SSL_CERT_FILE.
std::string write_pem_file(const test_certificate& cert) {
    char path[] = "/tmp/geo-stand-in-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("certificate: mkstemp failed");
    ::close(fd);
    cert.write_cert(path);
    return path;
}

// A temporary folder in OpenSSL's hashed layout holding the certificate alone.
std::string write_hashed_dir(const test_certificate& cert) {
    char dir[] = "/tmp/geo-stand-in-dir-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("certificate: mkdtemp failed");
    cert.write_cert(std::string(dir) + "/" + cert.hashed_name());
    return dir;
}

// One io_context on a thread of its own, stopped and joined on destruction.
struct loop_thread {
    net::io_context ioc{1};
    std::thread thread;
    void start() {
        thread = std::thread([this] { ioc.run(); });
    }
    void stop() {
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
    ~loop_thread() { stop(); }
};

}  // namespace

std::string seen_request::field(const std::string& name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return "";
}

bool seen_request::has(const std::string& name) const {
    for (const auto& f : fields)
        if (f.first == name) return true;
    return false;
}

std::string stand_in_long_record() { return "{\"ip\":\"long\",\"pad\":\"" + labelled_blocks(2000 - 22) + "\"}"; }
std::string stand_in_big_body() { return labelled_blocks(1 << 20); }
std::string stand_in_short_record() { return R"({"ip":"short","city":"Zurich","latitude":47.4,"longitude":8.5})"; }
std::string stand_in_error_record() { return R"({"error":true,"reason":"RateLimited"})"; }
std::string stand_in_moved_body() { return R"({"moved":"nowhere"})"; }

struct geo_stand_in::impl {
    stand_in_options options;
    std::string host = options.host.empty() ? loopback_name() : options.host;
    std::string address = ipv4_loopback_address(host);  // where `host` leads, as literal_url() names it
    test_certificate cert{{host, address}};
    std::string cert_path = write_pem_file(cert);
    std::string cert_dir = write_hashed_dir(cert);
    net::ssl::context tls{net::ssl::context::tls_server};
    mutable std::mutex mutex;
    std::vector<seen_request> seen;
    std::atomic<std::size_t> handshakes{0}, resumed{0}, open{0}, stalled{0}, idle_closed{0};
    std::string elsewhere;  // set before lookups start
    loop_thread loop;  // last: stopped before the rest goes
    tcp::acceptor acceptor{loop.ioc, {net::ip::make_address(address), 0}};
    net::steady_timer gate{loop.ioc, net::steady_timer::time_point::max()};
    bool gate_open = false;

    explicit impl(stand_in_options o) : options(std::move(o)) {
        const stand_in_tls how = options.tls;
        SSL_CTX_use_certificate(tls.native_handle(), cert.cert());
        SSL_CTX_use_PrivateKey(tls.native_handle(), cert.key());
        if (how == stand_in_tls::tls12_tickets_only) {
            SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
            SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
        }
        net::co_spawn(loop.ioc, accept_loop(), net::detached);
        loop.start();
    }
    ~impl() {
        loop.stop();
        std::remove(cert_path.c_str());
        std::remove((cert_dir + "/" + cert.hashed_name()).c_str());
        std::remove(cert_dir.c_str());
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
            if (ec) co_return;
            net::co_spawn(loop.ioc, serve(std::move(socket)), net::detached);
        }
    }

    using tls_stream = net::ssl::stream<tcp::socket>;

    // Holds the connection until the client goes away.
    static net::awaitable<void> hold(tls_stream& s) {
        char sink[256];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(net::buffer(sink), tuple_awaitable);
            if (ec) co_return;
        }
    }

    // True when the connection stayed idle for the idle bound and was closed.
    net::awaitable<bool> closed_idle(tls_stream& s) {
        using namespace net::experimental::awaitable_operators;
        net::steady_timer idle(loop.ioc, options.idle_close);
        const auto woke = co_await (s.next_layer().async_wait(tcp::socket::wait_read, tuple_awaitable) ||
                                    idle.async_wait(tuple_awaitable));
        if (woke.index() == 0) co_return false;
        ++idle_closed;
        if (options.close_alert) {
            // The alert goes out; the client's own alert is not waited for long.
            net::steady_timer patience(loop.ioc, std::chrono::milliseconds(50));
            co_await (s.async_shutdown(tuple_awaitable) || patience.async_wait(tuple_awaitable));
        }
        error_code ignored;
        s.next_layer().close(ignored);
        co_return true;
    }

    net::awaitable<void> serve(tcp::socket socket) {
        counter_guard open_guard(open);
        tls_stream s(std::move(socket), tls);
        if (auto [ec] = co_await s.async_handshake(net::ssl::stream_base::server, tuple_awaitable); ec) co_return;
        ++handshakes;
        if (SSL_session_reused(s.native_handle()) == 1) ++resumed;
        http::flat_buffer buffer;
        for (bool first = true;; first = false) {
            const bool idle_bound = options.idle_close.count() > 0 && !first && buffer.size() == 0;
            if (idle_bound && co_await closed_idle(s)) co_return;
            http::request<http::empty_body> req;
            if (auto [ec, n] = co_await http::async_read(s, buffer, req, tuple_awaitable); ec) co_return;
            seen_request record{std::string(req.target()), {}};
            for (const auto& f : req) {
                std::string name(f.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                record.fields.emplace_back(std::move(name), std::string(f.value()));
            }
            {
                std::lock_guard lock(mutex);
                seen.push_back(record);
            }
            const std::string choice = first_segment(record.target);
            if (choice == "drop-if-reused" && !first) {
                // As a service that closed the connection just as the request came.
                error_code ignored;
                s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                s.next_layer().close(ignored);
                co_return;
            }

            if (choice == "stall") {
                counter_guard stall_guard(stalled);
                co_await hold(s);
                co_return;
            }
            if (choice == "gate" && !gate_open) {
                counter_guard stall_guard(stalled);
                co_await gate.async_wait(tuple_awaitable);
            }
            if (choice == "trailers") {
                // A redirect whose chunked body ends in a trailer field.
                static const std::string raw =
                    "HTTP/1.1 302 Found\r\nLocation: /short/json/\r\nTransfer-Encoding: chunked\r\n"
                    "Trailer: X-Check\r\n\r\n2\r\n{}\r\n0\r\nX-Check: 1\r\n\r\n";
                if (auto [ec, n] = co_await net::async_write(s, net::buffer(raw), tuple_awaitable); ec) co_return;
                continue;
            }
            if (choice == "trickle") {
                const std::string body = stand_in_long_record();
                std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n";
                net::steady_timer pause(loop.ioc);
                for (std::size_t at = 0; at < body.size(); at += 250) {
                    raw += body.substr(at, 250);
                    if (auto [ec, n] = co_await net::async_write(s, net::buffer(raw), tuple_awaitable); ec) co_return;
                    raw.clear();
                    pause.expires_after(std::chrono::milliseconds(40));
                    co_await pause.async_wait(tuple_awaitable);
                }
                continue;
            }
            if (choice == "stall-body" || choice == "reset" || choice == "reset-early") {
                std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2000\r\n\r\n" +
                                  stand_in_long_record().substr(0, choice == "reset-early" ? 100 : 600);
                if (auto [ec, n] = co_await net::async_write(s, net::buffer(raw), tuple_awaitable); ec) co_return;
                if (choice == "stall-body") {
                    co_await hold(s);
                } else {
                    // Cut the TCP connection without TLS close_notify. A real RST
                    // could discard the bytes above before the client reads them.
                    error_code ignored;
                    s.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                    s.next_layer().close(ignored);
                }
                co_return;
            }

            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json");
            if (choice == "long") {
                res.body() = stand_in_long_record();
            } else if (choice == "big") {
                res.body() = stand_in_big_body();
            } else if (choice == "short" || choice == "gate" || choice == "drop-if-reused") {
                res.body() = stand_in_short_record();
            } else if (choice == "ratelimited") {
                res.result(http::status::too_many_requests);
                res.body() = stand_in_error_record();
            } else if (choice == "empty") {
            } else if (choice == "gzip") {
                if (record.field("accept-encoding").find("gzip") != std::string::npos) {
                    res.set(http::field::content_encoding, "gzip");
                    res.body() = gzip_stored(stand_in_short_record());
                } else {
                    res.body() = stand_in_short_record();
                }
            } else if (choice.rfind("redirects-", 0) == 0) {
                const int left = std::atoi(choice.c_str() + 10);
                if (left > 0) {
                    res.result(http::status::found);
                    res.set(http::field::location, "/redirects-" + std::to_string(left - 1) + "/json/");
                    res.body() = "{}";
                } else {
                    res.body() = stand_in_short_record();
                }
            } else if (choice == "to-plain") {
                // To plain HTTP on the discard port, where nothing listens.
                res.result(http::status::moved_permanently);
                res.set(http::field::location, "http://127.0.0.1:9/short/json/");
            } else if (choice == "elsewhere") {
                res.result(http::status::found);
                res.set(http::field::location, elsewhere + "/short/json/");
            } else if (choice == "moved-nowhere") {
                res.result(http::status::found);
                res.body() = stand_in_moved_body();
            } else {
                res.body() = "{\"ip\":\"" + choice + "\"}";
            }
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            if (auto [ec, n] = co_await http::async_write(s, res, tuple_awaitable); ec) co_return;
            if (!req.keep_alive()) co_return;
        }
    }
};

geo_stand_in::geo_stand_in(stand_in_tls tls) : geo_stand_in([tls] {
          stand_in_options o;
          o.tls = tls;
          return o;
      }()) {}
geo_stand_in::geo_stand_in(stand_in_options options) : impl_(std::make_unique<impl>(std::move(options))) {}
geo_stand_in::~geo_stand_in() = default;
unsigned short geo_stand_in::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string geo_stand_in::base_url() const { return "https://" + authority(); }
std::string geo_stand_in::literal_url() const { return "https://" + impl_->address + ":" + std::to_string(port()); }
std::string geo_stand_in::authority() const { return impl_->host + ":" + std::to_string(port()); }
const std::string& geo_stand_in::host() const { return impl_->host; }
void geo_stand_in::redirect_elsewhere(const std::string& base) { impl_->elsewhere = base; }
std::size_t geo_stand_in::idle_closed() const { return impl_->idle_closed; }
const std::string& geo_stand_in::cert_file() const { return impl_->cert_path; }
const std::string& geo_stand_in::cert_dir() const { return impl_->cert_dir; }
std::vector<seen_request> geo_stand_in::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}
std::size_t geo_stand_in::handshakes() const { return impl_->handshakes; }
std::size_t geo_stand_in::resumed_handshakes() const { return impl_->resumed; }
std::size_t geo_stand_in::open_connections() const { return impl_->open; }
std::size_t geo_stand_in::stalled() const { return impl_->stalled; }
void geo_stand_in::open_gate() {
    net::post(impl_->loop.ioc, [i = impl_.get()] {
        i->gate_open = true;
        i->gate.cancel();
    });
}

struct connect_proxy::impl {
    mutable std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<std::string> plain;
    loop_thread loop;
    tcp::acceptor acceptor{loop.ioc, {net::ip::make_address(first_loopback_host().address), 0}};

    impl() {
        net::co_spawn(loop.ioc, accept_loop(), net::detached);
        loop.start();
    }
    ~impl() { loop.stop(); }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
            if (ec) co_return;
            net::co_spawn(loop.ioc, serve(std::move(socket)), net::detached);
        }
    }

    static net::awaitable<void> relay(tcp::socket& from, tcp::socket& to) {
        char data[16384];
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(net::buffer(data), tuple_awaitable);
            if (ec) co_return;
            if (auto [wec, w] = co_await net::async_write(to, net::buffer(data, n), tuple_awaitable); wec) co_return;
        }
    }

    net::awaitable<void> serve(tcp::socket client) {
        std::string head;
        auto [ec, n] = co_await net::async_read_until(client, net::dynamic_buffer(head), "\r\n\r\n", tuple_awaitable);
        if (ec) co_return;
        if (head.rfind("CONNECT ", 0) != 0) {
            // A plain request for an absolute URL: noted and refused.
            {
                std::lock_guard lock(mutex);
                plain.push_back(head.substr(0, head.find("\r\n")));
            }
            static const std::string refused =
                "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            co_await net::async_write(client, net::buffer(refused), tuple_awaitable);
            co_return;
        }
        const std::string target = head.substr(8, head.find(' ', 8) - 8);
        {
            std::lock_guard lock(mutex);
            targets.push_back(target);
        }
        const auto colon = target.rfind(':');
        tcp::socket upstream(loop.ioc);
        // The target may be a name, as the client asks for the service.
        tcp::resolver resolver(loop.ioc);
        auto [rec, found] = co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1),
                                                            tuple_awaitable);
        if (rec) co_return;
        if (auto [cec, at] = co_await net::async_connect(upstream, found, tuple_awaitable); cec) co_return;
        const std::string early = head.substr(n);
        static const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (auto [wec, w] = co_await net::async_write(client, net::buffer(ok), tuple_awaitable); wec) co_return;
        if (!early.empty()) co_await net::async_write(upstream, net::buffer(early), tuple_awaitable);
        using namespace net::experimental::awaitable_operators;
        co_await (relay(client, upstream) || relay(upstream, client));
    }
};

connect_proxy::connect_proxy() : impl_(std::make_unique<impl>()) {}
connect_proxy::~connect_proxy() = default;
std::string connect_proxy::url() const {
    return "http://" + loopback_name() + ":" + std::to_string(impl_->acceptor.local_endpoint().port());
}
std::string connect_proxy::literal_url() const {
    return "http://" + first_loopback_host().address + ":" + std::to_string(impl_->acceptor.local_endpoint().port());
}
std::vector<std::string> connect_proxy::connect_targets() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->targets;
}
std::vector<std::string> connect_proxy::plain_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->plain;
}

}  // namespace cellar::testing
