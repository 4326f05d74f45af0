// A request body that no handler reads, walked and dropped so that the
// connection can carry the next request: at most a limit of it, first from
// the bytes read with the head, then as the rest arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request_body.hpp"
#include "http/request_head.hpp"

namespace cellar {

class body_skip {
public:
    enum class state {
        walking,    // more of it is to come
        done,       // none, or all of it dropped: the connection can go on
        left,       // not read (too long, never sent, or the visitor went): close after the answer
        malformed,  // its framing is broken: the plain 400 instead of the answer
    };

    // A body of `kind` (`length` bytes for body_kind::length), read and
    // dropped up to `limit` bytes. `awaits_continue`: the visitor waits for a
    // "100 Continue" we never send, so it may never send the body at all.
    void start(body_kind kind, std::uint64_t length, bool awaits_continue, std::uint64_t limit) noexcept;
    // Takes the body's bytes off the front of `bytes`: how many were its.
    std::size_t feed(std::string_view bytes) noexcept;
    // The visitor went before the body was through.
    void abandon() noexcept {
        if (state_ == state::walking) state_ = state::left;
    }
    state where() const noexcept { return state_; }

private:
    state state_ = state::done;
    bool chunked_ = false;
    std::uint64_t left_ = 0;  // of a body with a length
    chunked_skipper chunks_{0};
};

}  // namespace cellar
