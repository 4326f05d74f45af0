// A whole connection over a real loopback socket: pipelined requests of
// every kind (answered at once, with bodies by length and chunked, a
// lookup that waits, refused heads), written in fuzzer-chosen pieces, and
// then an orderly end, a close or a reset at a fuzzer-chosen point. Whatever
// comes, the connection ends by itself, gives back every byte of the head
// budget, reports no error of ours, and what it wrote is a run of answers.
//
// Input: one byte of choices, then the bytes to send; a 0x01 byte marks the
// end of one write and the start of the next.
//   bits 0-1  how the visitor ends: 0 half-closes and reads to the end,
//             1 closes, 2 resets, 3 reads a little, then resets
//   bit 2     a head budget of 4 KiB (long heads wait on it)
//   bit 3     the visitor reads nothing until it ends
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "check.hpp"
#include "http/connection.hpp"
#include "http/head_budget.hpp"
#include "log.hpp"
#include "routes/file_set.hpp"
#include "routes/router.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A small set: one member below the sendfile size, one the mirror would
// take (here sent by copy: nothing is mirrored).
const std::string small_member = "<p>small</p>\n";
const std::string large_member(40'000, 'L');

const cellar::file_set& files() {
    static const cellar::file_member members[] = {
        {"index.html", small_member},
        {"large.txt", large_member},
    };
    static const cellar::file_set set{members};
    return set;
}

// /geo stand-in: waits a turn of the loop, then answers; "?stream" flushes
// its head and body in pieces, "?fail" breaks off after its head.
net::awaitable<void> geo_stub(const cellar::request& r, cellar::response_writer& w) {
    co_await net::post(net::use_awaitable);
    w.set_header("Content-Type", "application/json");
    if (r.query == "stream" || r.query == "fail") {
        w.write_copy("{\"a\":");
        const std::error_code first = co_await w.flush();
        if (first) co_return;
        if (r.query == "fail") {
            w.end_failed();
            co_return;
        }
        w.write_copy("1}");
        co_return;
    }
    w.write_copy("{\"ip\":\"127.0.0.1\"}");
}

struct listener {
    int fd = -1;
    sockaddr_in address{};

    listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), len) == 0 &&
                        ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0;
        FUZZ_CHECK(ok);
    }
};

// Reads what is there without waiting; false once the server has closed.
bool read_some(int fd, std::string& got, std::size_t most = SIZE_MAX) {
    char buf[16384];
    while (got.size() < most) {
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, most - got.size()), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Sends what the socket takes now; the rest stays in `bytes`.
void send_some(int fd, std::string_view& bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// libFuzzer's alarm (from -timeout) interrupts a call that waits in the
// kernel: every wait here is retried, so a run of any length stops only on
// a real finding.
template <class Call>
auto retrying(Call call) {
    auto r = call();
    while (r < 0 && errno == EINTR) r = call();
    return r;
}

// Whether `events` come on `fd` within five seconds.
bool wait_for(int fd, short events) {
    pollfd p{fd, events, 0};
    return retrying([&] { return ::poll(&p, 1, 5000); }) == 1 && (p.revents & events) != 0;
}

// A visitor connected to the listener, and the server's end of it. The
// connect does not block: the handshake is waited for by poll.
std::pair<int, int> connect_pair(const listener& l) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    FUZZ_CHECK(client >= 0);
    const int c = ::connect(client, reinterpret_cast<const sockaddr*>(&l.address), sizeof l.address);
    FUZZ_CHECK(c == 0 || errno == EINPROGRESS || errno == EINTR);
    FUZZ_CHECK(wait_for(l.fd, POLLIN));
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const int accepted = retrying(
        [&] { return ::accept4(l.fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_NONBLOCK | SOCK_CLOEXEC); });
    FUZZ_CHECK(accepted >= 0);
    FUZZ_CHECK(wait_for(client, POLLOUT));
    int error = 0;
    socklen_t error_len = sizeof error;
    FUZZ_CHECK(::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == 0);
    return {client, accepted};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const listener l;
    static cellar::routes table = [] {
        cellar::routes t;
        t.files = &files();
        t.geo = geo_stub;
        return t;
    }();
    static const cellar::request_handler handler = cellar::dispatcher(table);

    const std::uint8_t choices = data[0];
    const int ending = choices & 3;
    const bool small_budget = (choices & 4) != 0;
    const bool reads = (choices & 8) == 0;
    std::string_view input = fuzz::text(data + 1, size - 1);

    cellar::head_budget::set_limit(small_budget ? 4096 : std::size_t{1} << 30);
    const std::uint64_t unexpected_before = cellar::unexpected_errors();

    net::io_context io;
    const auto [client, accepted] = connect_pair(l);
    cellar::loop_socket server_side(io, tcp::v4(), accepted);
    cellar::start_connection(std::move(server_side), tcp::endpoint(net::ip::address_v4::loopback(), 1), handler);

    // The writes, each let through the loop before the next.
    std::string got;
    bool open = true;
    while (!input.empty()) {
        const std::size_t mark = input.find('\x01');
        std::string_view piece = input.substr(0, mark);
        input.remove_prefix(mark == std::string_view::npos ? input.size() : mark + 1);
        for (int round = 0; round < 100 && !piece.empty(); ++round) {
            send_some(client, piece);
            io.poll();
            if (reads && open) open = read_some(client, got);
        }
        io.poll();
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (ending == 0) {
        // Orderly: half-close, then read until the server closes.
        ::shutdown(client, SHUT_WR);
        while (open && !io.stopped() && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(std::chrono::milliseconds(5));
            open = read_some(client, got);
        }
        ::close(client);
    } else {
        if (ending == 3) {
            io.poll();
            read_some(client, got, got.size() + 100);
        }
        if (ending >= 2) {
            const linger abrupt{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        }
        ::close(client);
    }
    // The connection ends by itself once its visitor has gone.
    while (!io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    FUZZ_CHECK(io.stopped());
    FUZZ_CHECK(cellar::head_budget::in_use() == 0);
    FUZZ_CHECK(cellar::unexpected_errors() == unexpected_before);
    // What was written is answers, from the first byte.
    FUZZ_CHECK(got.empty() || std::string_view(got).starts_with("HTTP/1."));
    return 0;
}
