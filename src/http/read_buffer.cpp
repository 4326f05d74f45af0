/*
 * Keeps the unparsed bytes at [begin_, end_) of one owned block. A reader fills the span from
 * prepare() and then calls commit(); append() copies bytes in directly, and consume() advances
 * begin_. Moving or replacing the block makes earlier views from data() stale.
 */
#include "http/read_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace cellar {

char* read_buffer::new_block(std::size_t size) {
    if (size < mapped_from) return new char[size];
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// `size` must be the capacity the block was made with: it alone picks delete[] or munmap.
void read_buffer::free_block(char* block, std::size_t size) noexcept {
    if (!block) return;
    if (size < mapped_from)
        delete[] block;
    else
        ::munmap(block, size);
}

void read_buffer::consume(std::size_t n) noexcept {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
}

void read_buffer::reallocate(std::size_t capacity) {
    // Allocated first, so a throw leaves the old block and offsets untouched.
    char* const block = new_block(capacity);
    if (!empty()) std::memcpy(block, block_ + begin_, size());
    free_block(block_, capacity_);
    end_ -= begin_;
    begin_ = 0;
    block_ = block;
    capacity_ = capacity;
}

std::span<char> read_buffer::prepare() {
    if (end_ == capacity_) {
        if (begin_ > 0) {
            std::memmove(block_, block_ + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        } else if (capacity_ < cap_) {
            // With initial_ 4096 and cap_ 10000, capacity goes 0, 4096, 8192, 10000.
            reallocate(std::min(std::max(capacity_ * 2, initial_), cap_));
        }
    }
    return {block_ + end_, capacity_ - end_};
}

void read_buffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - end_) {
        // The tail is too short, but tail plus consumed front may do: capacity 100, begin_ 40,
        // end_ 90 fits 50 bytes after the move.
        if (bytes.size() <= capacity_ - size()) {
            std::memmove(block_, block_ + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        } else {
            reallocate(std::max({size() + bytes.size(), capacity_ * 2, initial_}));
        }
    }
    std::memcpy(block_ + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void read_buffer::shrink(std::size_t shrink_above) {
    if (capacity_ > shrink_above && size() <= initial_) reallocate(initial_);
}

void read_buffer::release() noexcept {
    // Unparsed bytes keep the block; once released, capacity 0 makes the next prepare() or
    // non-empty append() allocate again.
    if (!empty()) return;
    free_block(block_, capacity_);
    block_ = nullptr;
    capacity_ = begin_ = end_ = 0;
}

}  // namespace cellar
