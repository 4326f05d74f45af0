#include "http/output_queue.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>

namespace {

// A connected loopback TCP pair, the writer's end non-blocking as the
// connections' sockets are.
struct socket_pair {
    int writer = -1, reader = -1;

    explicit socket_pair(int send_buffer = 0) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a);
        writer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        ::close(listener);
        // Small, so that a large piece stops short (a test's choice only:
        // the server leaves the size to the kernel). Not below loopback's
        // 64 KiB segments, where the socket stalls whatever is written.
        if (send_buffer > 0) ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~socket_pair() {
        if (writer >= 0) ::close(writer);
        if (reader >= 0) ::close(reader);
    }

    // Everything readable within a short wait.
    std::string drain() {
        std::string out;
        char buf[65536];
        while (::poll(std::array<pollfd, 1>{{{reader, POLLIN, 0}}}.data(), 1, 200) > 0) {
            const ssize_t n = ::recv(reader, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

// A sealed-off file whose bytes differ from the memory a piece names, so
// that what arrives shows which of the two it was sent from.
struct region_file {
    int fd = ::memfd_create("output-queue-test", MFD_CLOEXEC);
    std::string bytes;

    explicit region_file(std::size_t n) : bytes(n, '\0') {
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('A' + i % 23);
        EXPECT_EQ(::pwrite(fd, bytes.data(), n, 0), static_cast<ssize_t>(n));
    }
    ~region_file() { ::close(fd); }
};

TEST(OutputQueue, PiecesGoInOrderAndRegionsFromTheirFile) {
    socket_pair s;
    region_file f(200'000);
    const std::string memory(f.bytes.size(), 'm');  // what the region names in memory
    const std::string body = "<body>";
    cellar::output_queue q;
    q.copy("head 1\r\n");
    q.copy("\r\n");
    q.reference(std::string_view(memory).substr(1000, 50'000), cellar::file_place{f.fd, 1000});
    q.copy("|");
    q.reference(body);
    q.reference(std::string_view(memory).substr(0, 20'000), cellar::file_place{f.fd, 0});
    EXPECT_EQ(q.bytes(), 8u + 2 + 50'000 + 1 + body.size() + 20'000);
    EXPECT_EQ(q.write_to(s.writer), cellar::output_queue::progress::done);
    EXPECT_TRUE(q.empty());
    const std::string want = "head 1\r\n\r\n" + f.bytes.substr(1000, 50'000) + "|" + body + f.bytes.substr(0, 20'000);
    const std::string got = s.drain();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "memory bytes arrived where the file's were owed: " << (got.find('m') != std::string::npos);
}

// A region larger than the socket takes stops short and goes on from where
// it stopped, also after its queue was handed to another (as a connection
// hands what the socket did not take to a queue of its own).
TEST(OutputQueue, BlockedRegionGoesOnWhereItStopped) {
    socket_pair s(256 * 1024);
    region_file f(6'000'000);
    cellar::output_queue first;
    first.copy("head\r\n\r\n");
    first.reference(f.bytes, cellar::file_place{f.fd, 0});
    first.copy("tail");
    ASSERT_EQ(first.write_to(s.writer), cellar::output_queue::progress::blocked);
    const std::uint64_t owed = first.bytes();
    ASSERT_GT(owed, 4u);
    cellar::output_queue second;
    second.take(first);
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second.bytes(), owed);
    std::string got;
    char buf[65536];
    for (int rounds = 0; rounds < 100'000; ++rounds) {
        const auto p = second.write_to(s.writer);
        ASSERT_NE(p, cellar::output_queue::progress::failed);
        if (p == cellar::output_queue::progress::done) break;
        // Bytes owed are on their way: not a wait at the bound.
        ASSERT_EQ(::poll(std::array<pollfd, 1>{{{s.reader, POLLIN, 0}}}.data(), 1, 10'000), 1) << got.size();
        const ssize_t n = ::recv(s.reader, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(second.empty());
    got += s.drain();
    const std::string want = "head\r\n\r\n" + f.bytes + "tail";
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// A visitor gone mid-region: the write fails, it neither blocks nor ends the process.
TEST(OutputQueue, RegionToAVisitorThatResetFails) {
    // sendfile raises SIGPIPE on a reset socket; the server ignores it (main).
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    {
        socket_pair s(256 * 1024);
        region_file f(6'000'000);
        const linger reset{1, 0};
        ::setsockopt(s.reader, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        cellar::output_queue q;
        q.reference(f.bytes, cellar::file_place{f.fd, 0});
        ASSERT_EQ(q.write_to(s.writer), cellar::output_queue::progress::blocked);
        ::close(s.reader);
        s.reader = -1;
        // The reset may need a moment to arrive.
        cellar::output_queue::progress p = cellar::output_queue::progress::blocked;
        for (int i = 0; i < 500 && p == cellar::output_queue::progress::blocked; ++i) {
            ::poll(std::array<pollfd, 1>{{{s.writer, POLLOUT, 0}}}.data(), 1, 10);
            p = q.write_to(s.writer);
        }
        EXPECT_EQ(p, cellar::output_queue::progress::failed);
    }
    std::signal(SIGPIPE, old);
}

}  // namespace
