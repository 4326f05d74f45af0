#include "geo_names.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cellar::testing {

namespace {

// Every address `name` resolves to is 127.0.0.1, and there is one.
bool only_ipv4_loopback(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
    bool ok = found != nullptr;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) {
            ok = false;
            continue;
        }
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (ntohl(v4->sin_addr.s_addr) != INADDR_LOOPBACK) ok = false;
    }
    ::freeaddrinfo(found);
    return ok;
}

bool candidate(const std::string& name) {
    return !name.empty() && name != "localhost" && !name.ends_with(".localhost") && name.find(':') == std::string::npos;
}

}  // namespace

std::vector<std::string> loopback_names() {
    std::vector<std::string> seen;
    auto consider = [&](const std::string& name) {
        if (!candidate(name)) return;
        for (const auto& s : seen)
            if (s == name) return;
        if (only_ipv4_loopback(name)) seen.push_back(name);
    };
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address, name;
        if (!(fields >> address) || address.rfind("127.", 0) != 0) continue;
        while (fields >> name) consider(name);
    }
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) == 0) consider(own);
    return seen;
}

const std::string& loopback_name() {
    static const std::vector<std::string> names = loopback_names();
    if (names.empty())
        throw std::runtime_error(
            "no host name resolves to 127.0.0.1 alone (localhost aside): the tests reach the stand-in service "
            "by name, as production reaches the real one; add a line such as \"127.0.0.1 geo-stand-in.test\" "
            "to /etc/hosts");
    return names.front();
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
