#include "http/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace cellar {

void read_buffer::consume(std::size_t n) noexcept {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
}

void read_buffer::reallocate(std::size_t capacity) {
    auto block = std::make_unique<char[]>(capacity);
    if (!empty()) std::memcpy(block.get(), block_.get() + begin_, size());
    end_ -= begin_;
    begin_ = 0;
    block_ = std::move(block);
    capacity_ = capacity;
}

std::span<char> read_buffer::prepare() {
    if (end_ == capacity_) {
        if (begin_ > 0) {
            std::memmove(block_.get(), block_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        } else if (capacity_ < cap_) {
            reallocate(std::min(std::max(capacity_ * 2, initial_), cap_));
        }
    }
    return {block_.get() + end_, capacity_ - end_};
}

void read_buffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - end_) {
        if (bytes.size() <= capacity_ - size()) {
            std::memmove(block_.get(), block_.get() + begin_, size());
            end_ -= begin_;
            begin_ = 0;
        } else {
            reallocate(std::max({size() + bytes.size(), capacity_ * 2, initial_}));
        }
    }
    std::memcpy(block_.get() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

void read_buffer::shrink(std::size_t shrink_above) {
    if (capacity_ > shrink_above && size() <= initial_) reallocate(initial_);
}

void read_buffer::release() noexcept {
    if (!empty()) return;
    block_.reset();
    capacity_ = begin_ = end_ = 0;
}

}  // namespace cellar
