// The lookups one part hands to curl, at most a bound at a time: curl keeps
// transfers beyond its own connection bound in a list that every removal
// walks, so the ones beyond the bound wait here instead, in order.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <optional>

namespace cellar {

template <typename T>
class admission {
public:
    // Where one lookup stands; kept by the lookup itself.
    struct place {
        bool admitted = false;                                         // handed to curl
        std::optional<typename std::list<std::shared_ptr<T>>::iterator> queued;  // waiting for its turn
    };

    explicit admission(std::size_t bound) : bound_(bound) {}

    // True, and counted, when `t` may go to curl now; else it waits.
    bool enter(const std::shared_ptr<T>& t, place T::*at) {
        if (admitted_ < bound_) {
            ((*t).*at).admitted = true;
            ++admitted_;
            return true;
        }
        ((*t).*at).queued = waiting_.insert(waiting_.end(), t);
        return false;
    }

    // `t` is done with curl, or gives up its turn: `go` gets each waiting
    // lookup that may go now, in order, already counted. A lookup that
    // leaves again within `go` (its admission failed at once) lets the next
    // one go from this same loop, not from a nested one.
    template <typename F>
    void leave(T& t, place T::*at, F&& go) {
        place& p = t.*at;
        if (p.queued) {
            waiting_.erase(*p.queued);
            p.queued.reset();
        }
        if (!p.admitted) return;
        p.admitted = false;
        --admitted_;
        if (closed_ || admitting_) return;
        admitting_ = true;
        struct reset {
            bool& flag;
            ~reset() { flag = false; }
        } const done{admitting_};
        while (admitted_ < bound_ && !waiting_.empty()) {
            const auto next = waiting_.front();
            waiting_.pop_front();
            place& q = (*next).*at;
            q.queued.reset();
            q.admitted = true;
            ++admitted_;
            go(*next);
        }
    }

    // Nothing more goes; the waiting ones leave as they end.
    void close() noexcept { closed_ = true; }

private:
    std::size_t bound_;
    std::size_t admitted_ = 0;
    std::list<std::shared_ptr<T>> waiting_;  // started, not yet handed to curl
    bool admitting_ = false;
    bool closed_ = false;
};

}  // namespace cellar
