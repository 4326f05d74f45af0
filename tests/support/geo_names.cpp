#include "geo_names.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cellar::testing {

namespace {

// Every address `name` resolves to, as text, each once, in the resolver's order.
std::vector<std::string> addresses_of(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> out;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if (!::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

bool ipv4_loopback(const std::string& address) {
    in_addr v4{};
    return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool candidate(const std::string& name) {
    return !name.empty() && name != "localhost" && !name.ends_with(".localhost") && name.find(':') == std::string::npos;
}

}  // namespace

std::vector<loopback_host> loopback_hosts() {
    std::vector<loopback_host> seen;
    std::vector<std::string> tried;
    auto consider = [&](const std::string& name) {
        if (!candidate(name) || std::find(tried.begin(), tried.end(), name) != tried.end()) return;
        tried.push_back(name);
        const auto addresses = addresses_of(name);
        if (addresses.size() == 1 && ipv4_loopback(addresses.front())) seen.push_back({name, addresses.front()});
    };
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address, name;
        if (!(fields >> address) || !ipv4_loopback(address)) continue;
        while (fields >> name) consider(name);
    }
    // Debian maps it to 127.0.1.1; other systems to 127.0.0.1 or not at all.
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) == 0) consider(own);
    return seen;
}

std::vector<std::string> loopback_names() {
    std::vector<std::string> names;
    for (auto& h : loopback_hosts()) names.push_back(std::move(h.name));
    return names;
}

const loopback_host& first_loopback_host() {
    static const std::vector<loopback_host> hosts = loopback_hosts();
    if (hosts.empty())
        throw std::runtime_error(
            "no host name resolves to a single address in 127.0.0.0/8 (localhost aside): the tests reach the "
            "stand-in service by name, as production reaches the real one; add a line such as "
            "\"127.0.0.1 geo-stand-in.test\" to /etc/hosts");
    return hosts.front();
}

const std::string& loopback_name() { return first_loopback_host().name; }

std::string ipv4_loopback_address(const std::string& name) {
    std::vector<std::string> found;
    for (const auto& a : addresses_of(name))
        if (ipv4_loopback(a)) found.push_back(a);
    if (found.size() != 1)
        throw std::runtime_error("stand-in host " + name + ": resolves to " + std::to_string(found.size()) +
                                 " IPv4 loopback addresses, not one");
    return found.front();
}

bool private_hosts() {
    const char* v = std::getenv("CELLAR_TEST_PRIVATE_HOSTS");
    return v && *v;
}

int run_with_private_hosts(const std::string& test, const std::string& hosts) {
    char path[] = "/tmp/geo-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("private hosts: mkstemp failed");
    const bool written = ::write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
    ::close(fd);
    if (!written) throw std::runtime_error("private hosts: cannot write the hosts file");
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("private hosts: /proc/self/exe unreadable");
    const std::string filter = "--gtest_filter=" + test;
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("private hosts: fork failed");
    if (child == 0) {
        ::setenv("CELLAR_TEST_PRIVATE_HOSTS", "1", 1);
        // The bind mount lives and dies with the namespace: the machine's
        // /etc/hosts is never touched.
        ::execlp("unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
                 "mount --bind \"$1\" /etc/hosts && exec \"$2\" \"$3\"", "sh", path, self, filter.c_str(),
                 static_cast<char*>(nullptr));
        std::perror("unshare");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    std::remove(path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace cellar::testing
