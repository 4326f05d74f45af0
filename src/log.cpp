/*
 * Builds each log line as a local-time prefix plus the message, then writes it whole to standard
 * error under one mutex. The fatal and unexpected paths both go through that same writer, the
 * latter also raising a process-wide counter.
 */
#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace cellar {

std::string log_prefix(const std::tm& t) {
    char buf[96];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string log_line_text(std::string_view message, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::string line = log_prefix(local);
    line.append(message);
    // The empty test must come first, since back() on an empty view is undefined.
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void log_line(std::string_view message) {
    static std::mutex mu;
    const std::string line = log_line_text(message, std::time(nullptr));
    // One write per line under the lock, so lines stay whole.
    std::lock_guard lock(mu);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write may take only part: 60 of 100 bytes leaves 40 for the next pass.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

namespace {
std::atomic<std::uint64_t> unexpected{0};
}  // namespace

void log_unexpected(std::string_view message) noexcept {
    unexpected.fetch_add(1);
    try {
        log_line(message);
    } catch (...) {
        // Out of memory for the line: the count still tells.
    }
}

std::uint64_t unexpected_errors() noexcept { return unexpected.load(); }

void log_fatal(std::string_view message) {
    log_line(message);
    // Skips static destructors and atexit handlers, which other running threads could trip over.
    std::_Exit(1);
}

}  // namespace cellar
