// What one loop's connections use between two waits, and never across one,
// and what the loop lends to those that wait, kept warm for the next one.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "http/exchange.hpp"
#include "http/output_queue.hpp"

namespace cellar {

inline void recycle(output_queue& q) noexcept {
    q.clear();
    q.trim();
}
inline void recycle(exchange& x) noexcept { x.trim(); }

template <class T>
class spares {
public:
    std::unique_ptr<T> lend() {
        if (kept_.empty()) return std::make_unique<T>();
        auto p = std::move(kept_.back());
        kept_.pop_back();
        return p;
    }
    void give_back(std::unique_ptr<T> p) noexcept {
        constexpr std::size_t keep = 256;
        if (!p || kept_.size() >= keep) return;
        recycle(*p);
        try {
            kept_.push_back(std::move(p));
        } catch (...) {
            // Not kept: it is freed instead.
        }
    }

private:
    std::vector<std::unique_ptr<T>> kept_;
};

struct loop_scratch {
    // One read into the loop's buffer.
    static constexpr std::size_t read_room = std::size_t{64} * 1024;

    char in[read_room];
    // The exchange the step answers through; one whose answer waits is lent
    // to its connection and replaced.
    std::unique_ptr<exchange> x = std::make_unique<exchange>();
    output_queue out;
    spares<exchange> exchanges;
    spares<output_queue> queues;
};

// The calling thread's (each loop runs on a thread of its own).
loop_scratch& scratch();

}  // namespace cellar
