/*
 * Thin wrappers over Linux calls on a TCP descriptor, keeping no state between calls. Only the
 * read takes bytes out of the receive queue; the rest poll, peek or set options. Where a call
 * fails, the two checks give the cautious answer: still sending, or the head may end.
 */
#include "http/socket_calls.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "http/request_head.hpp"

namespace cellar {

ssize_t receive(int fd, std::span<char> room, int& left) {
    iovec iov{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    // Set before the early return, so end of stream and errors also report -1.
    left = -1;
    if (n <= 0) return n;
    const cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (c && c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int)))
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
    return n;
}

peer_stands look_at_peer(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return peer_stands::sending;
    // Tested before POLLRDHUP, since a reset can raise both; poll reports these two unasked.
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return peer_stands::gone;
    return (p.revents & POLLRDHUP) != 0 ? peer_stands::done_sending : peer_stands::sending;
}

bool head_may_end_unread(int fd, std::string_view held, std::span<char> room) {
    int unread = 0;
    if (::ioctl(fd, SIOCINQ, &unread) < 0 || unread < 0) return true;
    // A blank line may begin in the last bytes already read.
    const std::size_t tail = std::min<std::size_t>(held.size(), 2);
    // The first test keeps the subtraction from wrapping. With 4096 bytes of room and a tail of 2,
    // 4094 unread bytes fit; 4095 answer true unseen.
    if (room.size() < tail || static_cast<std::size_t>(unread) > room.size() - tail) return true;
    std::memcpy(room.data(), held.data() + held.size() - tail, tail);
    const ssize_t n = ::recv(fd, room.data() + tail, room.size() - tail, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return true;
    std::size_t scanned = 0;
    return find_head_end(std::string_view(room.data(), tail + static_cast<std::size_t>(n)), scanned) > 0;
}

void keep_probing(int fd) {
    // In seconds: a silent peer is given up after about 30 + 3 * 10 = 60.
    const int on = 1, idle = 30, interval = 10, count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace cellar
