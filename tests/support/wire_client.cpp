#include "wire_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <thread>

namespace wire {

std::optional<std::string> answer::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    return std::nullopt;
}

int answer::count(std::string_view name) const {
    int c = 0;
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) ++c;
    return c;
}

client::client(unsigned short port, bool v6, int receive_buffer) {
    if (v6) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    } else {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    if (fd_ >= 0) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A test that goes wrong fails instead of hanging.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
}

client::~client() {
    if (fd_ >= 0) ::close(fd_);
}

bool client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void client::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool client::fill() {
    char tmp[65536];
    const std::size_t want = pause_.count() > 0 ? 4096 : sizeof tmp;
    if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    for (;;) {
        ssize_t n = ::recv(fd_, tmp, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> client::read_line() {
    for (;;) {
        std::size_t lf = buf_.find("\r\n");
        if (lf != std::string::npos) {
            std::string line = buf_.substr(0, lf);
            buf_.erase(0, lf + 2);
            return line;
        }
        if (!fill()) return std::nullopt;
    }
}

bool client::read_exact(std::size_t n, std::string& out) {
    while (buf_.size() < n)
        if (!fill()) return false;
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
}

std::optional<answer> client::read_answer(bool head_request) {
    answer a;
    auto line = read_line();
    if (!line) return std::nullopt;
    a.status_line = *line;
    if (a.status_line.size() >= 12) a.status = std::atoi(a.status_line.c_str() + 9);
    for (;;) {
        auto h = read_line();
        if (!h) return std::nullopt;
        if (h->empty()) break;
        std::size_t colon = h->find(':');
        std::string value = colon == std::string::npos ? "" : h->substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers.emplace_back(h->substr(0, colon), value);
    }
    if (head_request || a.status == 304 || a.status == 204 || a.status < 200) return a;
    if (auto te = a.header("Transfer-Encoding"); te && *te == "chunked") {
        a.chunked = true;
        for (;;) {
            auto size_line = read_line();
            if (!size_line) return std::nullopt;
            std::size_t size = std::stoul(*size_line, nullptr, 16);
            if (size == 0) {
                auto end = read_line();
                if (!end) return std::nullopt;
                break;
            }
            if (!read_exact(size, a.body)) return std::nullopt;
            std::string crlf;
            if (!read_exact(2, crlf)) return std::nullopt;
        }
    } else if (auto cl = a.header("Content-Length")) {
        if (!read_exact(std::stoul(*cl), a.body)) return std::nullopt;
    } else {
        while (fill()) {}
        a.body = std::move(buf_);
        buf_.clear();
    }
    return a;
}

std::string client::read_to_close() {
    while (fill()) {}
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
}

bool client::closed() { return buf_.empty() && !fill(); }

std::string exchange(unsigned short port, std::string_view bytes) {
    client c(port);
    c.send(bytes);
    c.shutdown_send();
    return c.read_to_close();
}

}  // namespace wire
