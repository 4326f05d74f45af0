// The bytes a connection owes its visitor, in order: heads and short copies
// held here, long bodies by reference, and regions of files sent from the
// file. Written without blocking, as much as the socket takes, many answers
// in one system call.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/file_place.hpp"

namespace cellar {

class output_queue {
public:
    // Copied into the queue.
    void copy(std::string_view bytes);
    // Copied as `write(text)` appends them to the string it is given (the
    // queue's own, so they are written in place); returns what write did.
    template <class Write>
    auto copy_written(Write&& write) {
        const std::size_t before = text_.size();
        auto result = write(text_);
        note_copied(before);
        return result;
    }
    // By reference: the bytes must stay valid until written (short ones in
    // memory only are copied instead, see output_queue.cpp). Bytes that also
    // lie at `from` in a file go from there, by sendfile, and the bytes
    // before them are held back (MSG_MORE) to share their segments.
    void reference(std::string_view bytes, file_place from = {});

    bool empty() const noexcept { return next_ == pieces_.size(); }
    std::size_t pieces() const noexcept { return pieces_.size() - next_; }
    std::uint64_t bytes() const noexcept { return bytes_; }

    enum class progress {
        done,     // everything went
        blocked,  // the socket takes no more now: wait until it is writable
        failed,   // the visitor went away
    };
    // Writes to the non-blocking socket `fd` until done or blocked.
    progress write_to(int fd);

    // Takes over what `other` still owes (copies its copied bytes), leaving it empty.
    void take(output_queue& other);
    void clear() noexcept;
    // Gives back storage grown past what an idle connection should hold.
    void trim() noexcept;

private:
    // The bytes of text_ from `before` on are the latest copy.
    void note_copied(std::size_t before);

    struct piece {
        const char* data;      // null: at `offset` in text_
        std::uint64_t offset;  // into text_, or into the file `fd`
        std::size_t size;
        int fd;  // -1: in memory
    };
    const char* data_of(const piece& p) const noexcept {
        return p.data ? p.data : text_.data() + static_cast<std::size_t>(p.offset);
    }
    // One system call: the file region at the front, or the memory pieces
    // before the next file region, gathered. What it returns.
    ssize_t send_front(int fd) const;
    // Steps over `sent` bytes written.
    void advance(std::size_t sent) noexcept;

    std::string text_;
    std::vector<piece> pieces_;
    std::size_t next_ = 0;     // the first piece not yet written whole
    std::size_t written_ = 0;  // bytes of pieces_[next_] already written
    std::uint64_t bytes_ = 0;  // still owed
};

}  // namespace cellar
