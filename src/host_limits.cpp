#include "host_limits.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/text.hpp"

namespace cellar::host {

namespace {

// The start of a small file of /proc or /sys ("" when it cannot be read).
std::string read_small(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 || out.size() > 65536) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// Calls f(controllers, path) for each line of /proc/self/cgroup:
// "0::/path" (unified hierarchy) or "4:memory:/path" (v1).
template <class F>
void for_each_cgroup(F&& f) {
    const std::string groups = read_small("/proc/self/cgroup");
    std::string_view rest = groups;
    while (!rest.empty()) {
        const std::string_view line = first_line(rest);
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) continue;
        f(line.substr(first + 1, second - first - 1), std::string(line.substr(second + 1)));
    }
}

}  // namespace

unsigned usable_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<unsigned> cpu_quota_from(std::string_view cpu_max) noexcept {
    cpu_max = first_line(cpu_max);
    const std::size_t blank = cpu_max.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    std::uint64_t quota = 0, period = 0;
    if (!parse_decimal(trim(cpu_max.substr(0, blank)), quota) ||
        !parse_decimal(trim(cpu_max.substr(blank + 1)), period) || period == 0 || quota == 0)
        return std::nullopt;
    return static_cast<unsigned>(std::min<std::uint64_t>((quota + period - 1) / period, 1u << 16));
}

std::optional<unsigned> cpu_quota() noexcept {
    std::optional<unsigned> quota;
    try {
        for_each_cgroup([&](std::string_view controllers, const std::string& path) {
            std::optional<unsigned> q;
            if (controllers.empty()) {
                q = cpu_quota_from(read_small("/sys/fs/cgroup" + path + "/cpu.max"));
            } else if (has_token(controllers, "cpu")) {
                const std::string dir = "/sys/fs/cgroup/" + std::string(controllers) + path;
                std::string cfs(first_line(read_small(dir + "/cpu.cfs_quota_us")));
                cfs += ' ';
                cfs += first_line(read_small(dir + "/cpu.cfs_period_us"));
                q = cpu_quota_from(cfs);
            }
            if (q) quota = quota ? std::min(*quota, *q) : *q;
        });
    } catch (...) {
        // Out of memory for a path: no quota known.
    }
    return quota;
}

std::uint64_t memory() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t limit =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : UINT64_MAX;
    try {
        for_each_cgroup([&](std::string_view controllers, const std::string& path) {
            std::string file;
            if (controllers.empty())
                file = "/sys/fs/cgroup" + path + "/memory.max";
            else if (controllers == "memory")
                file = "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
            else
                return;
            // "max" (no limit) reads as nothing.
            if (std::uint64_t v; parse_decimal(trim(first_line(read_small(file))), v) && v > 0)
                limit = std::min(limit, v);
        });
    } catch (...) {
        // Out of memory for a path: physical memory alone.
    }
    return limit;
}

std::uint64_t descriptor_limit() noexcept {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return lim.rlim_cur;
}

std::string too_few_descriptors(std::uint64_t limit) {
    return "too many open files: cellar6310-web needs at least " + decimal_text(min_descriptors) +
           " descriptors and may open " + decimal_text(limit) + "; raise LimitNOFILE or ulimit -n";
}

}  // namespace cellar::host
