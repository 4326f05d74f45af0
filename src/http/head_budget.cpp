#include "http/head_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

namespace cellar::head_budget {

namespace {

constexpr std::size_t at_most = std::size_t{1} << 30;

std::atomic<std::size_t> budget{at_most};
std::atomic<std::size_t> used{0};

// The memory limit of the process's control group, when one is set.
std::uint64_t cgroup_limit() {
    std::uint64_t limit = UINT64_MAX;
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // "0::/path" (unified) or "4:memory:/path" (v1).
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::string file;
        if (controllers.empty())
            file = "/sys/fs/cgroup" + path + "/memory.max";
        else if (controllers == "memory")
            file = "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
        else
            continue;
        std::ifstream in(file);
        std::uint64_t v = 0;
        if (in >> v && v > 0) limit = std::min(limit, v);  // "max" reads as nothing
    }
    return limit;
}

}  // namespace

std::size_t machine_default() noexcept {
    try {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
        std::uint64_t memory =
            pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : UINT64_MAX;
        memory = std::min(memory, cgroup_limit());
        return static_cast<std::size_t>(std::min<std::uint64_t>(memory / 4, at_most));
    } catch (...) {
        return at_most;
    }
}

void set_limit(std::size_t bytes) noexcept { budget.store(bytes); }
std::size_t limit() noexcept { return budget.load(); }

bool try_take(std::size_t bytes) noexcept {
    std::size_t now = used.load(std::memory_order_relaxed);
    do {
        if (bytes > budget.load(std::memory_order_relaxed) || now > budget.load(std::memory_order_relaxed) - bytes)
            return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void take(std::size_t bytes) noexcept { used.fetch_add(bytes, std::memory_order_relaxed); }
void give_back(std::size_t bytes) noexcept { used.fetch_sub(bytes, std::memory_order_relaxed); }
std::size_t in_use() noexcept { return used.load(std::memory_order_relaxed); }

}  // namespace cellar::head_budget
