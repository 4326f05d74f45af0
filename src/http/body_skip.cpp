#include "http/body_skip.hpp"

#include <algorithm>

namespace cellar {

void body_skip::start(body_kind kind, std::uint64_t length, bool awaits_continue, std::uint64_t limit) noexcept {
    chunked_ = kind == body_kind::chunked;
    left_ = 0;
    if (kind == body_kind::none) {
        state_ = state::done;
    } else if (awaits_continue || (kind == body_kind::length && length > limit)) {
        state_ = state::left;
    } else if (chunked_) {
        chunks_ = chunked_skipper(limit);
        state_ = state::walking;
    } else {
        left_ = length;
        state_ = length == 0 ? state::done : state::walking;
    }
}

std::size_t body_skip::feed(std::string_view bytes) noexcept {
    if (state_ != state::walking) return 0;
    if (!chunked_) {
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
        left_ -= taken;
        if (left_ == 0) state_ = state::done;
        return taken;
    }
    const chunked_skipper::result r = chunks_.feed(bytes);
    if (r.done)
        state_ = state::done;
    else if (r.failed)
        state_ = r.over_limit ? state::left : state::malformed;
    return r.consumed;
}

}  // namespace cellar
