#include "client/fatal_guard.hpp"

#include <cstdio>
#include <exception>

#include "log.hpp"

namespace cellar {

void client_fatal(const char* what, const char* detail) noexcept {
    // Composed without allocating: the trouble may be a want of memory.
    char line[512];
    if (detail)
        std::snprintf(line, sizeof line, "http client: %s: %s", what, detail);
    else
        std::snprintf(line, sizeof line, "http client: %s", what);
    log_fatal(line);
}

void end_on_current_exception() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        client_fatal(e.what());
    } catch (...) {
        client_fatal("an exception of unknown type");
    }
}

}  // namespace cellar
