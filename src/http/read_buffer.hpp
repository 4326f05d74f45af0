// The bytes a connection has read and not yet parsed: one block that grows
// for a long head (up to a cap), moves what is left to its front before it
// grows, and is given back once a grown block is no longer needed. Large
// blocks are mappings of their own, so that the memory of a burst of long
// heads goes back to the system when they end, not to the allocator's pools.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/memory.hpp"

namespace cellar {

class read_buffer {
public:
    // `initial`: the first block's size; `cap`: the largest it may grow to.
    read_buffer(std::size_t initial, std::size_t cap) noexcept : initial_(initial), cap_(cap) {}
    ~read_buffer() { free_block(block_, capacity_); }
    read_buffer(const read_buffer&) = delete;
    read_buffer& operator=(const read_buffer&) = delete;

    // Blocks of at least this many bytes are mapped, smaller ones allocated.
    static constexpr std::size_t mapped_from = std::size_t{64} * 1024;

    // The unparsed bytes.
    std::string_view data() const noexcept { return {block_ + begin_, end_ - begin_}; }
    std::size_t size() const noexcept { return end_ - begin_; }
    bool empty() const noexcept { return begin_ == end_; }
    std::size_t capacity() const noexcept { return capacity_; }

    // Drops n bytes from the front.
    void consume(std::size_t n) noexcept;

    // Room at the end for the next read: at least one byte unless the block
    // is full at its cap with nothing consumed (then empty). Moves the
    // unparsed bytes to the front, or grows, only when the end is reached.
    std::span<char> prepare();
    void commit(std::size_t n) noexcept { end_ += n; }

    // Appends bytes (read elsewhere), growing past the cap if it must.
    void append(std::string_view bytes);

    // A block grown past `shrink_above` (by default what memory::give_back
    // says) goes back to the initial size when what is left fits.
    void shrink(std::size_t shrink_above = memory::kept_bytes);
    // An empty buffer gives its block back: an idle connection holds none.
    void release() noexcept;

private:
    void reallocate(std::size_t capacity);
    static char* new_block(std::size_t size);
    static void free_block(char* block, std::size_t size) noexcept;

    std::size_t initial_, cap_;
    char* block_ = nullptr;
    std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace cellar
