#include "http/output_queue.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/memory.hpp"

namespace cellar {

namespace {

// One gathered write at most this many pieces long.
constexpr std::size_t max_iov = 64;
// Bytes by reference up to this size are copied instead.
constexpr std::size_t max_copied = 1024;

}  // namespace

void output_queue::copy(std::string_view bytes) {
    const std::size_t before = text_.size();
    text_.append(bytes);
    note_copied(before);
}

void output_queue::note_copied(std::size_t before) {
    const std::size_t size = text_.size() - before;
    if (size == 0) return;
    // A copy right after a copy grows that piece.
    if (!empty() && !pieces_.back().data && pieces_.back().fd < 0) {
        pieces_.back().size += size;
    } else {
        pieces_.push_back({nullptr, before, size, -1});
    }
    bytes_ += size;
}

void output_queue::reference(std::string_view bytes, file_place from) {
    if (bytes.empty()) return;
    // A short body costs the kernel more as a piece of its own than as bytes
    // copied beside its head: many small answers then go as one piece.
    if (from.fd < 0 && bytes.size() <= max_copied) return copy(bytes);
    bytes_ += bytes.size();
    pieces_.push_back({bytes.data(), from.offset, bytes.size(), from.fd});
}

output_queue::progress output_queue::write_to(int fd) {
    while (!empty()) {
        const ssize_t n = send_front(fd);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? progress::blocked : progress::failed;
        }
        if (n == 0) return progress::blocked;
        advance(static_cast<std::size_t>(n));
    }
    clear();
    return progress::done;
}

ssize_t output_queue::send_front(int fd) const {
    const piece& first = pieces_[next_];
    if (first.fd >= 0) {
        off_t at = static_cast<off_t>(first.offset + written_);
        return ::sendfile(fd, first.fd, &at, first.size - written_);
    }
    iovec iov[max_iov];
    int count = 0;
    std::size_t i = next_;
    for (; i < pieces_.size() && count < static_cast<int>(max_iov) && pieces_[i].fd < 0; ++i, ++count) {
        const std::size_t skip = i == next_ ? written_ : 0;
        iov[count].iov_base = const_cast<char*>(data_of(pieces_[i]) + skip);
        iov[count].iov_len = pieces_[i].size - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // A file piece follows: the kernel holds the last of these bytes to send them with it.
    const int more = i < pieces_.size() && pieces_[i].fd >= 0 ? MSG_MORE : 0;
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | more);
}

void output_queue::advance(std::size_t sent) noexcept {
    bytes_ -= sent;
    // Step over the pieces the write finished.
    while (sent > 0) {
        const std::size_t left = pieces_[next_].size - written_;
        if (sent < left) {
            written_ += sent;
            break;
        }
        sent -= left;
        written_ = 0;
        ++next_;
    }
}

void output_queue::take(output_queue& other) {
    for (std::size_t i = other.next_; i < other.pieces_.size(); ++i) {
        piece p = other.pieces_[i];
        const std::size_t skip = i == other.next_ ? other.written_ : 0;
        p.size -= skip;
        if (p.data) {
            const file_place from{p.fd, p.offset};
            reference(std::string_view(p.data + skip, p.size), from.advanced(skip));
        } else {
            copy(std::string_view(other.data_of(p) + skip, p.size));
        }
    }
    other.clear();
}

void output_queue::clear() noexcept {
    text_.clear();
    pieces_.clear();
    next_ = written_ = 0;
    bytes_ = 0;
}

void output_queue::trim() noexcept {
    if (!empty()) return;
    clear();
    memory::clear_and_trim(text_);
    memory::clear_and_trim(pieces_);
}

}  // namespace cellar
