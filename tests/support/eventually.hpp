// Waiting in tests for what another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace cellar::testing {

// Polls `condition` until it holds; false after five seconds.
template <class F>
bool eventually(F condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace cellar::testing
