// The client's own handlers run on its loop, where nobody could catch what
// they throw: an exception there is a bug or exhaustion the client cannot
// recover from. It must neither vanish nor reach std::terminate, so it ends
// the process through the fatal line, which names the client and the error.
#pragma once

#include <utility>

namespace cellar {

// The fatal line "http client: <what>" or "http client: <what>: <detail>".
[[noreturn]] void client_fatal(const char* what, const char* detail = nullptr) noexcept;

// The fatal line for the exception being handled; call only inside a catch block.
[[noreturn]] void end_on_current_exception() noexcept;

// Runs `f` now, for code that must not throw (destructors, close).
template <typename F>
void call_guarded(F&& f) noexcept {
    try {
        f();
    } catch (...) {
        end_on_current_exception();
    }
}

// `f` wrapped for use as a completion handler or posted function.
template <typename F>
auto guarded(F f) {
    return [f = std::move(f)](auto&&... args) mutable noexcept {
        try {
            f(std::forward<decltype(args)>(args)...);
        } catch (...) {
            end_on_current_exception();
        }
    };
}

}  // namespace cellar
