// The real executable: start-up line, listen errors, exit status, and the
// accept back-off when it runs out of descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "wire_client.hpp"

namespace {

// The binary as a child process with stderr and stdout on pipes.
class child {
public:
    // `max_files`, when set, limits the descriptors the binary may open.
    // `exhausts_descriptors`: the test will use up the child's descriptors
    // on purpose (see cmake/ubsan_exhausted.supp).
    // `args` follow the program's name on its command line.
    explicit child(const char* port, rlim_t max_files = 0,
                   std::vector<std::pair<std::string, std::string>> environment = {},
                   bool exhausts_descriptors = false, std::vector<std::string> args = {}) {
        int err[2], out[2];
        if (pipe2(err, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            dup2(out[1], 1);
            if (port)
                setenv("PORT", port, 1);
            else
                unsetenv("PORT");
            for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            if (const char* ubsan = getenv("UBSAN_OPTIONS"); ubsan && (exhausts_descriptors || max_files > 0))
                setenv("UBSAN_OPTIONS", (std::string(ubsan) + ":suppressions=" CELLAR_UBSAN_EXHAUSTED).c_str(), 1);
            if (max_files > 0) {
                // Whatever the test runner left open would count against it.
                close_range(3, ~0U, 0);
                rlimit lim{max_files, max_files};
                setrlimit(RLIMIT_NOFILE, &lim);
            }
            std::vector<char*> argv{const_cast<char*>(CELLAR_BINARY)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(CELLAR_BINARY, argv.data());
            _exit(127);
        }
        close(err[1]);
        close(out[1]);
        err_ = err[0];
        out_ = out[0];
    }
    ~child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_ >= 0) close(err_);
        if (out_ >= 0) close(out_);
    }

    pid_t pid() const { return pid_; }

    // The next whole stderr line (without its line feed), or "" at the end
    // or after ten seconds without one.
    std::string line() {
        for (;;) {
            std::size_t lf = buf_.find('\n');
            if (lf != std::string::npos) {
                std::string l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return l;
            }
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return "";
            char tmp[4096];
            ssize_t n = read(err_, tmp, sizeof tmp);
            if (n <= 0) return "";
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

    // Exit status after the process ended by itself.
    int wait_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string stdout_text() {
        std::string s;
        char tmp[256];
        ssize_t n;
        while ((n = read(out_, tmp, sizeof tmp)) > 0) s.append(tmp, static_cast<std::size_t>(n));
        return s;
    }

private:
    pid_t pid_ = -1;
    int err_ = -1, out_ = -1;
    bool reaped_ = false;
    std::string buf_;
};

const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";

// A port nobody listens on right now, found by binding one and letting go.
unsigned short free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Connects until the child listens (each refusal is a real answer).
bool wait_listening(unsigned short port) {
    for (int i = 0; i < 1000; ++i) {
        wire::client c(port);
        if (c.ok()) return true;
        usleep(5000);
    }
    return false;
}

TEST(Binary, StartupLineThenServesOnTheGivenPort) {
    const std::string port = std::to_string(free_port());
    child c(port.c_str());
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :" + port)));
    ASSERT_TRUE(wait_listening(static_cast<unsigned short>(std::stoi(port))));
    wire::client w(static_cast<unsigned short>(std::stoi(port)));
    w.send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = w.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 404);
}

TEST(Binary, ListenFailuresEndWithTheFatalLine) {
    // Something else holds this port.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));

    struct row {
        std::string port;
        std::string shown;  // the port text in both lines
        std::string fatal;
    };
    const row rows[] = {
        {busy, busy, "listen tcp :" + busy + ": bind: address already in use"},
        {"abc", "abc", "listen tcp :abc: lookup tcp/abc: unknown port"},
        {"70000", "70000", "listen tcp :70000: address 70000: invalid port"},
        {"-1", "-1", "listen tcp :-1: lookup tcp/-1: unknown port"},
    };
    for (const auto& r : rows) {
        child c(r.port.c_str());
        EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :" + r.shown))) << r.port;
        const std::string fatal = c.line();
        EXPECT_EQ(fatal.substr(fatal.size() > 20 ? 20 : 0), r.fatal) << r.port;
        EXPECT_TRUE(std::regex_match(fatal.substr(0, 20), std::regex(stamp))) << fatal;
        EXPECT_EQ(c.line(), "") << "nothing after the fatal line";
        EXPECT_EQ(c.wait_exit(), 1) << r.port;
        EXPECT_EQ(c.stdout_text(), "") << r.port;
    }
    close(holder);
}

TEST(Binary, NoDescriptorsForTheEventLoopsEndsWithTheFatalLine) {
    // Standard streams plus a few: enough for the start-up line, not for
    // the server's loops, whatever the core count.
    const std::string port = std::to_string(free_port());
    child c(port.c_str(), 6);
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :" + port)));
    const std::string fatal = c.line();
    EXPECT_TRUE(std::regex_match(fatal, std::regex(stamp + ".*too many open files.*", std::regex::icase))) << fatal;
    EXPECT_EQ(c.line(), "") << "nothing after the fatal line";
    EXPECT_EQ(c.wait_exit(), 1);
    EXPECT_EQ(c.stdout_text(), "");
}

// Whether a port can be bound on every address right now.
bool port_is_free(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(Binary, EmptyPortMeansTheDefault) {
    ASSERT_TRUE(port_is_free(8099)) << "port 8099, the default, is in use on this host (another server, or a test "
                                       "run beside this one): stop what holds it and run again";
    for (const char* port : {static_cast<const char*>(nullptr), ""}) {
        child c(port);
        EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :8099")));
        ASSERT_TRUE(wait_listening(8099)) << (port ? "empty" : "unset");
        wire::client w(8099);
        w.send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
        auto a = w.read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 404) << "the binary itself answers on 8099";
    }
}

TEST(Binary, PortZeroKeepsItsText) {
    child c("0");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :0")));
}

// Open descriptors of a process, and how many of them are sockets.
std::pair<int, int> open_descriptors(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return {-1, -1};
    int n = 0, sockets = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        char target[64] = {};
        std::string link = dir + "/" + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
            ++sockets;
    }
    closedir(d);
    return {n, sockets};
}

TEST(Binary, AcceptBacksOffWhenOutOfDescriptorsAndRecovers) {
    const unsigned short port = free_port();
    const std::string port_text = std::to_string(port);
    child c(port_text.c_str(), 0, {}, true);
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    // Once the probe connections are gone only the listener is a socket;
    // then leave room for exactly two connections.
    int base = -1, last = -2;
    for (int i = 0; i < 5000 && base < 0; ++i) {
        auto [n, sockets] = open_descriptors(c.pid());
        // Two equal counts in a row, so nothing transient is counted.
        if (sockets == 1 && n == last) base = n;
        last = sockets == 1 ? n : -2;
        usleep(2000);
    }
    ASSERT_GT(base, 0);
    rlimit lim{static_cast<rlim_t>(base + 2), static_cast<rlim_t>(base + 2)};
    ASSERT_EQ(prlimit(c.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

    std::vector<std::unique_ptr<wire::client>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<wire::client>(port));
        held.back()->send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(held.back()->read_answer()) << i;
    }
    // The third waits in the backlog while accepting fails.
    auto waiting = std::make_unique<wire::client>(port);
    waiting->send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string error = "accept tcp \\S+:" + port_text + ": accept4: too many open files";
    for (const char* delay : {"5ms", "10ms", "20ms"}) {
        std::string l = c.line();
        EXPECT_TRUE(std::regex_match(l, std::regex(stamp + "http: Accept error: " + error + "; retrying in " + delay)))
            << l;
    }
    held.clear();
    auto a = waiting->read_answer();
    ASSERT_TRUE(a) << "accepted once a descriptor is free";
    EXPECT_EQ(a->status, 404);

    // A success resets the delay. Fill up again: both free slots, then one more.
    held.push_back(std::move(waiting));
    held.push_back(std::make_unique<wire::client>(port));
    held.back()->send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(held.back()->read_answer());
    // Skip the lines logged before the first success.
    wire::client extra(port);
    std::string l;
    do {
        l = c.line();
    } while (!l.empty() && l.find("retrying in 5ms") == std::string::npos);
    EXPECT_NE(l, "") << "the delay starts again at 5ms";
}

// Resident memory of a process, in bytes.
std::size_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// A bare client socket, optionally without blocking.
int connect_to(unsigned short port, bool non_blocking = false) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    if (non_blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// With very few descriptors the server still starts and serves; flooded,
// it backs off; once connections go, it accepts again.
TEST(Binary, FewDescriptorsStillServeBackOffAndRecover) {
    for (rlim_t limit : {32, 48}) {
        SCOPED_TRACE(limit);
        const unsigned short port = free_port();
        child c(std::to_string(port).c_str(), limit);
        ASSERT_NE(c.line(), "");
        ASSERT_TRUE(wait_listening(port));
        std::vector<std::unique_ptr<wire::client>> held;
        for (rlim_t i = 0; i < limit; ++i) {
            held.push_back(std::make_unique<wire::client>(port));
            held.back()->send("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
        }
        const std::string l = c.line();
        EXPECT_TRUE(
            std::regex_match(l, std::regex(stamp + "http: Accept error: .*too many open files; retrying in 5ms")))
            << l;
        EXPECT_TRUE(held.front()->read_answer()) << "the first connections are served";
        held.clear();
        wire::client after(port);
        after.send("GET /favicon.svg HTTP/1.1\r\nHost: t\r\n\r\n");
        auto a = after.read_answer();
        ASSERT_TRUE(a) << "accepted again once descriptors are free";
        EXPECT_EQ(a->status, 200);
    }
}

// Ten thousand connections held open without a request, then every one of
// them asks and is answered.
TEST(Binary, TenThousandIdleConnectionsThenAllAnswered) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 10'100) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur << " is below 10,100";
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str());
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    std::vector<int> idle;
    for (int i = 0; i < 10'000; ++i) {
        const int fd = connect_to(port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string request = "GET /favicon.svg HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int fd : idle) ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    int answered = 0;
    for (int fd : idle) {
        std::string got;
        char buf[4096];
        // The icon is 355 bytes; its head about 150.
        while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 355) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10'000) <= 0) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        close(fd);
    }
    EXPECT_EQ(answered, 10'000);
}

// Many connections each holding a long unfinished head: past the budget
// they are not read on, so memory stays bounded, and a short request on
// another connection is still answered.
TEST(Binary, HeadBudgetBoundsMemoryUnderLongUnfinishedHeads) {
    const std::size_t budget = std::size_t{8} << 20;
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str(), 0, {{"CELLAR_HEAD_BUDGET", std::to_string(budget)}});
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    {
        wire::client warm(port);
        warm.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(warm.read_answer());
    }
    const std::size_t before = resident_bytes(c.pid());

    // 60 heads of 768 KiB each, sent as fast as the server takes them:
    // about 60 MiB of buffers without a budget.
    const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(768 * 1024, 'p');
    std::vector<int> senders;
    std::vector<std::size_t> sent;
    for (int i = 0; i < 60; ++i) {
        senders.push_back(connect_to(port, true));
        ASSERT_GE(senders.back(), 0);
        sent.push_back(0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
        bool progress = false;
        for (std::size_t i = 0; i < senders.size(); ++i) {
            if (sent[i] == head.size()) continue;
            const ssize_t n = send(senders[i], head.data() + sent[i], head.size() - sent[i], MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                progress = true;
            }
        }
        if (!progress) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t after = resident_bytes(c.pid());
    EXPECT_LT(after - before, budget + (std::size_t{16} << 20))
        << "grew from " << before / 1024 << " to " << after / 1024 << " KiB";

    wire::client other(port);
    other.send("GET /favicon.svg HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = other.read_answer();
    ASSERT_TRUE(a) << "short heads are still read and answered";
    EXPECT_EQ(a->status, 200);
    for (int fd : senders) close(fd);
}

// ---- Impolite visitors: none of them may end the process or keep what it holds.

// Raises this process's descriptor limit (children inherit it); false when
// the hard limit is below `wanted`.
bool raise_descriptor_limit(rlim_t wanted) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= wanted) return true;
    if (lim.rlim_max < wanted) return false;
    lim.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Whether the child is still running (it was not reaped).
bool running(const child& c) { return waitpid(c.pid(), nullptr, WNOHANG) == 0; }

// A whole member, checked against its length: the process serves on.
bool serves_whole(unsigned short port, const std::string& target) {
    wire::client w(port);
    if (!w.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
    const auto a = w.read_answer();
    if (!a || a->status != 200) return false;
    const auto length = a->header("Content-Length");
    return length && std::to_string(a->body.size()) == *length;
}

// Ends a connection with a reset instead of an orderly close.
void reset(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Sends all of `bytes` on a blocking socket (false when the peer went).
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A refused head gets the same reply behind a request that must wait (a
// body to walk, a lookup to await) as on a fresh connection, and the
// process serves on. The lookup goes to a closed local port, so /geo fails
// fast with its own answer.
TEST(Binary, RefusalsBehindAWaitingRequestAsOnAFreshConnection) {
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str(), 0, {{"GEO_API_BASE", "https://127.0.0.1:" + std::to_string(free_port())}});
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    const std::pair<const char*, std::string> fronts[] = {
        {"length body", "POST /pricing.html HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunked body",
         "POST /pricing.html HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"lookup", "GET /geo HTTP/1.1\r\nHost: t\r\n\r\n"},
    };
    const std::pair<const char*, std::string> refused[] = {
        {"no host", "GET / HTTP/1.1\r\n\r\n"},
        {"bad host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"},
        {"line without a colon", "GET / HTTP/1.1\r\nHost: t\r\nno colon\r\n\r\n"},
        {"version 2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n"},
        {"bad name", "GET / HTTP/1.1\r\nHost: t\r\nA(b: 1\r\n\r\n"},
        {"bad value", "GET / HTTP/1.1\r\nHost: t\r\nA: \x7f\r\n\r\n"},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: br\r\n\r\n"},
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15)},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
        {"empty length", "POST /site.css HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n"},
        {"head past the limit", "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(1100 * 1024, 'l')},
    };
    for (const auto& [refusal, head] : refused) {
        const std::string fresh = wire::exchange(port, head);
        ASSERT_TRUE(fresh.starts_with("HTTP/1.1 4") || fresh.starts_with("HTTP/1.1 5")) << refusal << ": " << fresh;
        for (const auto& [front, request] : fronts) {
            const std::string got = wire::exchange(port, request + head);
            EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << front << " / " << refusal;
            EXPECT_GT(got.size(), fresh.size()) << front << " / " << refusal << ": its own answer first";
            EXPECT_TRUE(got.ends_with(fresh)) << front << " / " << refusal << ":\n" << got;
            ASSERT_TRUE(running(c)) << "the process ended behind " << front << " / " << refusal;
        }
    }
    // The refusals close through the linger: give the last of them its time,
    // then the process must still be there and serving.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(running(c));
    EXPECT_TRUE(serves_whole(port, "/worldmap.svg"));
}

// Visitors that leave while their answer is going out, for members sent by
// sendfile and members sent by copy: each costs its own connection only.
TEST(Binary, PeersLeavingMidAnswerEndOnlyTheirConnection) {
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str());
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    struct way {
        const char* name;
        int requests;            // pipelined in one write
        std::size_t read_first;  // bytes read before leaving
        bool resets;
    };
    const way ways[] = {
        {"closes at once", 1, 0, false},
        {"resets at once", 1, 0, true},
        {"closes after part", 1, 6000, false},
        {"resets after part", 1, 6000, true},
        {"pipelined, closes after part", 8, 20000, false},
        {"pipelined, resets after part", 8, 20000, true},
        {"pipelined, closes at once", 8, 0, false},
    };
    // Above and below the size that goes by sendfile.
    for (const std::string member : {"/worldmap.svg", "/terms.html"}) {
        std::string request;
        for (const way& w : ways) {
            for (int round = 0; round < 3; ++round) {
                // A small receive window keeps most of the answer waiting in the server.
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int window = 4096;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(port);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                request.clear();
                for (int i = 0; i < w.requests; ++i) request += "GET " + member + " HTTP/1.1\r\nHost: t\r\n\r\n";
                ASSERT_TRUE(send_all(fd, request));
                std::size_t got = 0;
                char buf[4096];
                while (got < w.read_first) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 10'000) <= 0) break;
                    const ssize_t n = recv(fd, buf, std::min(sizeof buf, w.read_first - got), 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                if (w.resets)
                    reset(fd);
                else
                    close(fd);
            }
            // The server meets the broken connections while writing to them.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(running(c)) << member << ": " << w.name;
            EXPECT_TRUE(serves_whole(port, member)) << member << ": " << w.name;
        }
    }
    EXPECT_TRUE(serves_whole(port, "/worldmap.svg"));
    ASSERT_TRUE(running(c));
}

// Opens `count` connections and sends each `bytes` of a head that never
// ends, as far as the server and the socket buffers take it; the sockets
// stay open (non-blocking) for the caller.
std::vector<int> unfinished_heads(unsigned short port, int count, std::size_t bytes) {
    const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(bytes, 'p');
    std::vector<int> fds;
    std::vector<std::size_t> sent;
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port, true);
        if (fd < 0) break;
        fds.push_back(fd);
        sent.push_back(0);
    }
    // Until every byte is out or nothing more goes for a while.
    for (int idle_rounds = 0; idle_rounds < 10;) {
        bool progress = false, left = false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (sent[i] >= bytes) continue;
            const ssize_t n = send(fds[i], head.data() + sent[i], bytes - sent[i], MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                progress = true;
            }
            left = left || sent[i] < bytes;
        }
        if (!left) break;
        if (progress) {
            idle_rounds = 0;
        } else {
            ++idle_rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return fds;
}

// Resident memory once it has settled (two looks 200 ms apart agree within 1 MiB).
std::size_t settled_resident_bytes(pid_t pid) {
    std::size_t last = resident_bytes(pid);
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::size_t now = resident_bytes(pid);
        if ((now > last ? now - last : last - now) < (std::size_t{1} << 20)) return now;
        last = now;
    }
    return last;
}

// Sockets the process holds, once the count has come down to `at_most` or
// after ten seconds.
int sockets_within(pid_t pid, int at_most) {
    int sockets = open_descriptors(pid).second;
    for (int i = 0; i < 100 && sockets > at_most; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sockets = open_descriptors(pid).second;
    }
    return sockets;
}

// Sockets the process holds, once the count has come up to `at_least` or
// after ten seconds (accepting takes its time).
int sockets_at_least(pid_t pid, int at_least) {
    int sockets = open_descriptors(pid).second;
    for (int i = 0; i < 100 && sockets < at_least; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sockets = open_descriptors(pid).second;
    }
    return sockets;
}

// 2,000 connections with 60 KB of an unfinished head each: together they hold
// the budget and one small read each, no more; a short request is answered.
TEST(Binary, HeadBudgetBoundsEveryByteOfUnfinishedHeads) {
    if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "descriptor limit below 4,096";
    const std::size_t budget = 8'388'608;
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str(), 0, {{"CELLAR_HEAD_BUDGET", std::to_string(budget)}});
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    ASSERT_TRUE(serves_whole(port, "/worldmap.svg"));
    const int idle = sockets_within(c.pid(), 1);
    const std::size_t before = settled_resident_bytes(c.pid());
    const std::vector<int> holders = unfinished_heads(port, 2000, 60'000);
    ASSERT_EQ(holders.size(), 2000u);
    const std::size_t after = settled_resident_bytes(c.pid());
    EXPECT_LT(after - std::min(after, before), budget + (std::size_t{24} << 20))
        << "grew from " << before / 1024 << " to " << after / 1024 << " KiB";
    EXPECT_TRUE(serves_whole(port, "/favicon.svg")) << "short heads are still read and answered";
    EXPECT_EQ(sockets_at_least(c.pid(), idle + 2000), idle + 2000) << "every holder is still served";
    for (int fd : holders) close(fd);
    ASSERT_TRUE(running(c));
}

// With the budget held by a few long heads, connections that park on it and
// then reset give their descriptors back without waiting for the budget.
TEST(Binary, ParkedConnectionsThatResetAreGone) {
    if (!raise_descriptor_limit(1024)) GTEST_SKIP() << "descriptor limit below 1,024";
    const std::size_t budget = 8'388'608;
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str(), 0, {{"CELLAR_HEAD_BUDGET", std::to_string(budget)}});
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    ASSERT_TRUE(serves_whole(port, "/favicon.svg"));
    const int idle = sockets_within(c.pid(), 1);
    const std::vector<int> holders = unfinished_heads(port, 20, 1 << 20);
    ASSERT_EQ(holders.size(), 20u);
    std::vector<int> parked = unfinished_heads(port, 300, 200 * 1024);
    ASSERT_EQ(parked.size(), 300u);
    EXPECT_GE(sockets_at_least(c.pid(), idle + 20 + 300), idle + 20 + 300) << "they are all there while they wait";
    for (int fd : parked) reset(fd);
    EXPECT_LE(sockets_within(c.pid(), idle + 20), idle + 20) << "the reset ones are gone, the holders stay";
    // Closing ends a parked connection too, once the close can arrive: it
    // queues behind what was sent, so the heads are short enough to fit the
    // server's receive window.
    parked = unfinished_heads(port, 50, 32 * 1024);
    for (int fd : parked) close(fd);
    EXPECT_LE(sockets_within(c.pid(), idle + 20), idle + 20);
    EXPECT_TRUE(serves_whole(port, "/worldmap.svg"));
    // The holders reset: a holder that closes with part of its megabyte still
    // unsent queues its close behind bytes the server, out of budget, does not
    // read, so no close can arrive (on a small machine, most of them).
    for (int fd : holders) reset(fd);
    EXPECT_LE(sockets_within(c.pid(), idle), idle);
    ASSERT_TRUE(running(c));
}

// The memory a burst of long heads took goes back once they are gone.
TEST(Binary, MemoryGoesBackAfterABurstOfLongHeads) {
    if (!raise_descriptor_limit(1024)) GTEST_SKIP() << "descriptor limit below 1,024";
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str());
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    ASSERT_TRUE(serves_whole(port, "/worldmap.svg"));
    const int idle = sockets_within(c.pid(), 1);
    const std::size_t before = settled_resident_bytes(c.pid());
    const std::vector<int> burst = unfinished_heads(port, 500, 1 << 20);
    ASSERT_EQ(burst.size(), 500u);
    const std::size_t peak = settled_resident_bytes(c.pid());
    for (int fd : burst) close(fd);
    ASSERT_LE(sockets_within(c.pid(), idle), idle);
    // Five seconds after they have gone.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::size_t after = resident_bytes(c.pid());
    EXPECT_LT(after - std::min(after, before), std::size_t{32} << 20)
        << "before " << before / 1024 << " KiB, at the peak " << peak / 1024 << " KiB, after " << after / 1024
        << " KiB";
    EXPECT_TRUE(serves_whole(port, "/worldmap.svg"));
}

// The compiled-in file, as the repository holds it.
std::string static_file(const std::string& name) {
    std::ifstream in(std::string(CELLAR_STATIC_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Visitors that leave while large answers are still going out, in every
// way a peer can go: each ends only its own connection, and the process
// goes on serving every file whole.
TEST(Binary, VisitorsLeavingMidLargeAnswerLeaveItServing) {
    const std::string map = static_file("worldmap.svg");
    ASSERT_GT(map.size(), std::size_t{64} * 1024);
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str());
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));

    // More than the socket's send buffer holds at its largest, so that
    // the server is inside a sendfile when the visitor goes.
    std::string batch;
    for (int i = 0; i < 80; ++i) batch += "GET /worldmap.svg HTTP/1.1\r\nHost: t\r\n\r\n";
    enum class leave { reading_nothing, after_a_little, with_a_reset, shutting_both_ways };
    for (leave how : {leave::reading_nothing, leave::after_a_little, leave::with_a_reset, leave::shutting_both_ways}) {
        SCOPED_TRACE(static_cast<int>(how));
        std::vector<int> fds;
        for (int i = 0; i < 12; ++i) {
            const int fd = connect_to(port);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(send(fd, batch.data(), batch.size(), MSG_NOSIGNAL), static_cast<ssize_t>(batch.size()));
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int fd : fds) {
            if (how != leave::reading_nothing) {
                char buf[65536];
                ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
            }
            if (how == leave::with_a_reset) {
                const linger now{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            if (how == leave::shutting_both_ways) shutdown(fd, SHUT_RDWR);
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(waitpid(c.pid(), nullptr, WNOHANG), 0) << "the process ended";
        wire::client after(port);
        after.send("GET /worldmap.svg HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n");
        auto a = after.read_answer();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->body == map) << a->body.size();
        auto b = after.read_answer();
        ASSERT_TRUE(b);
        EXPECT_TRUE(b->body == static_file("index.html")) << b->body.size();
    }
}

// Whether a TCP connection to `ip`:`port` is taken (the listener's address
// decides, not a request).
bool connects(const char* ip, unsigned short port) {
    sockaddr_storage s{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return false;
    }
    const int fd = socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&s), len) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// Whether this host has IPv6 on loopback.
bool has_v6_loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(Binary, PortZeroSaysWhichPortItGot) {
    child c("0");
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :0")));
    const std::string l = c.line();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, std::regex(stamp + R"(cellar6310-web listening on (\[::\]|0\.0\.0\.0):(\d+))")))
        << l;
    const auto port = static_cast<unsigned short>(std::stoi(m[2]));
    ASSERT_NE(port, 0);
    EXPECT_TRUE(serves_whole(port, "/favicon.svg")) << "the port named is the one it serves on";
}

// With a bind address only that address answers; other local addresses
// (127.0.0.2 is loopback too) are refused, which they are not without one.
TEST(Binary, BindAddressListensOnThatAddressAlone) {
    struct row {
        const char* bind;
        const char* answers;
        const char* refuses;
        const char* named;
    };
    std::vector<row> rows = {
        {"", "127.0.0.2", nullptr, nullptr},
        {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
    };
    if (has_v6_loopback()) {
        rows.push_back({"::1", "::1", "127.0.0.1", "\\[::1\\]"});
        rows.push_back({"[::1]", "::1", "127.0.0.1", "\\[::1\\]"});
        rows.push_back({"127.0.0.1", "127.0.0.1", "::1", "127.0.0.1"});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.bind);
        const unsigned short port = free_port();
        const std::string port_text = std::to_string(port);
        child c(port_text.c_str(), 0, {{"CELLAR_BIND_ADDRESS", r.bind}});
        EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :" + port_text)))
            << "the start-up line keeps its form";
        if (r.named) {
            const std::string l = c.line();
            EXPECT_TRUE(std::regex_match(l, std::regex(stamp + "cellar6310-web listening on " + r.named + ":" + port_text)))
                << l;
        }
        bool up = false;
        for (int i = 0; i < 1000 && !up; ++i) {
            up = connects(r.answers, port);
            if (!up) usleep(5000);
        }
        EXPECT_TRUE(up) << r.answers << " answers";
        if (r.refuses) {
            EXPECT_FALSE(connects(r.refuses, port)) << r.refuses << " is not listened on";
        }
        ASSERT_TRUE(running(c));
    }
}

TEST(Binary, BindAddressNotOnThisHostIsTheListenError) {
    const std::string port = std::to_string(free_port());
    // 192.0.2.0/24 is for documentation: no host has it.
    child c(port.c_str(), 0, {{"CELLAR_BIND_ADDRESS", "192.0.2.1"}});
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :" + port)));
    const std::string fatal = c.line();
    EXPECT_TRUE(std::regex_match(
        fatal, std::regex(stamp + "listen tcp 192\\.0\\.2\\.1:" + port + ": bind: cannot assign requested address")))
        << fatal;
    EXPECT_EQ(c.line(), "") << "nothing after the fatal line";
    EXPECT_EQ(c.wait_exit(), 1);
}

// A setting that cannot mean what the operator wanted: one line naming the
// variable, the value and what is accepted, status 1, nothing listening.
TEST(Binary, RefusedSettingsEndTheStartBeforeAnythingListens) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"CELLAR_HEAD_BUDGET", "0"},
        {"CELLAR_HEAD_BUDGET", "abc"},
        {"CELLAR_HEAD_BUDGET", "-5"},
        {"CELLAR_HEAD_BUDGET", "4096"},
        {"CELLAR_BIND_ADDRESS", "localhost"},
        {"CELLAR_BIND_ADDRESS", "127.0.0.1:8099"},
        {"GEO_API_BASE", "not a url"},
        {"GEO_API_BASE", "ftp://ipapi.co"},
        {"GEO_API_BASE", "http://ipapi.co"},
        {"GEO_API_BASE", "https://"},
        {"SSL_CERT_FILE", "/nonexistent"},
        {"SSL_CERT_DIR", "/nonexistent"},
    };
    for (const auto& [name, value] : rows) {
        SCOPED_TRACE(name + "=" + value);
        const unsigned short port = free_port();
        child c(std::to_string(port).c_str(), 0, {{name, value}});
        const std::string l = c.line();
        EXPECT_TRUE(l.size() > 20 && std::regex_match(l.substr(0, 20), std::regex(stamp))) << l;
        const std::string message = l.substr(std::min<std::size_t>(20, l.size()));
        EXPECT_TRUE(message.starts_with(name + "=\"" + value + "\" is not accepted: " + name + " takes ")) << l;
        EXPECT_EQ(c.line(), "") << "one line, not the start-up line after it";
        EXPECT_EQ(c.wait_exit(), 1);
        EXPECT_EQ(c.stdout_text(), "");
        EXPECT_FALSE(connects("127.0.0.1", port)) << "nothing listened";
    }
}

// The smallest budget accepted still lets a visitor's head reach the limit
// and get its 431, rather than wait for room that never comes.
TEST(Binary, SmallestHeadBudgetStillRefusesAHeadPastTheLimit) {
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str(), 0, {{"CELLAR_HEAD_BUDGET", "1118208"}});
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    const std::string got =
        wire::exchange(port, "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(1'052'672, 'l') + "\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << got.substr(0, 200);
    EXPECT_TRUE(serves_whole(port, "/favicon.svg"));
}

TEST(Binary, UnusableTmpdirIsSaidAndServingGoesOn) {
    const unsigned short port = free_port();
    const std::string port_text = std::to_string(port);
    child c(port_text.c_str(), 0, {{"TMPDIR", "/nonexistent"}});
    EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :" + port_text)));
    const std::string note = c.line();
    EXPECT_TRUE(std::regex_match(note, std::regex(stamp + "TMPDIR=\"/nonexistent\" is not a directory .*"))) << note;
    ASSERT_TRUE(wait_listening(port));
    EXPECT_TRUE(serves_whole(port, "/worldmap.svg"));
}

TEST(Binary, HelpAndVersionGoToStandardOutput) {
    const std::regex version(R"(cellar6310-web \d+\.\d+\.\d+ \(commit ([0-9a-f]{7,40}(-dirty)?|unknown)\)\n)");
    const unsigned short port = free_port();
    {
        child c(std::to_string(port).c_str(), 0, {}, false, {"--version"});
        EXPECT_EQ(c.wait_exit(), 0);
        const std::string out = c.stdout_text();
        EXPECT_TRUE(std::regex_match(out, version)) << out;
        EXPECT_EQ(c.line(), "") << "nothing on standard error";
    }
    {
        child c(std::to_string(port).c_str(), 0, {}, false, {"--help"});
        EXPECT_EQ(c.wait_exit(), 0);
        const std::string out = c.stdout_text();
        const std::size_t first = out.find('\n');
        EXPECT_TRUE(std::regex_match(out.substr(0, first + 1), version)) << out;
        for (const char* name : {"PORT", "CELLAR_BIND_ADDRESS", "CELLAR_HEAD_BUDGET", "GEO_API_BASE", "SSL_CERT_FILE",
                                 "SSL_CERT_DIR", "TMPDIR", "HTTPS_PROXY", "--version"})
            EXPECT_NE(out.find(name), std::string::npos) << name << " in\n" << out;
        EXPECT_EQ(c.line(), "");
    }
    EXPECT_FALSE(connects("127.0.0.1", port)) << "neither starts a server";
}

TEST(Binary, AnyOtherArgumentIsAFatalStartError) {
    const std::vector<std::vector<std::string>> rows = {
        {"-p", "23124"}, {"--port=23124"}, {"-h"}, {"--help", "--version"}, {"serve"}, {""},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(args[0]);
        const unsigned short port = free_port();
        child c(std::to_string(port).c_str(), 0, {}, false, args);
        const std::string l = c.line();
        EXPECT_TRUE(std::regex_match(
            l, std::regex(stamp + "unknown argument \".*\": cellar6310-web takes --help or --version, .*")))
            << l;
        EXPECT_EQ(c.line(), "") << "one line";
        EXPECT_EQ(c.wait_exit(), 1);
        EXPECT_EQ(c.stdout_text(), "");
        EXPECT_FALSE(connects("127.0.0.1", port));
    }
}

// Too few descriptors to start: said in words that name what to raise, not
// the event loop's own error; at the number named, it starts and serves.
TEST(Binary, TooFewDescriptorsSaysWhatToRaise) {
    for (rlim_t limit : {5, 8, 15}) {
        SCOPED_TRACE(limit);
        const std::string port = std::to_string(free_port());
        child c(port.c_str(), limit);
        EXPECT_TRUE(std::regex_match(c.line(), std::regex(stamp + "cellar6310-web starting on :" + port)));
        const std::string fatal = c.line();
        EXPECT_TRUE(std::regex_match(
            fatal, std::regex(stamp + "too many open files: cellar6310-web needs at least 16 descriptors and may open " +
                              std::to_string(limit) + "; raise LimitNOFILE or ulimit -n")))
            << fatal;
        EXPECT_EQ(c.wait_exit(), 1);
    }
    const unsigned short port = free_port();
    child c(std::to_string(port).c_str(), 16);
    ASSERT_NE(c.line(), "");
    ASSERT_TRUE(wait_listening(port));
    EXPECT_TRUE(serves_whole(port, "/favicon.svg"));
}

}  // namespace
