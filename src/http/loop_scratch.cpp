/*
 * Builds each thread's scratch on its first call.
 */
#include "http/loop_scratch.hpp"

namespace cellar {

loop_scratch& scratch() {
    // Freed at thread exit, so references must not outlive the thread.
    thread_local const std::unique_ptr<loop_scratch> s = std::make_unique<loop_scratch>();
    return *s;
}

}  // namespace cellar
