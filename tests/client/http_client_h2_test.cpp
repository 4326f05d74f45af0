// The shared client against a real HTTP/2 server, Debian's nghttpd, on
// 127.0.0.1. The server offers h2 during the TLS handshake, so lookups must
// travel as HTTP/2 streams, and sequential lookups must share one connection.
// The evidence comes from the server's own verbose log, not from the client.
#include "client/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client_environment.hpp"
#include "geo_client_loop.hpp"
#include "geo_stand_in.hpp"
#include "test_certificate.hpp"

extern char** environ;

namespace cellar {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using testing::answer;
using testing::fetch;

// The server's program; empty when it is not installed.
std::string find_nghttpd() {
    std::vector<std::string> dirs;
    std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; std::getline(path, dir, ':');)
        if (!dir.empty()) dirs.push_back(dir);
    // Debian installs it in sbin, which a user's PATH often lacks.
    dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin"});
    for (const auto& dir : dirs) {
        std::string candidate = dir + "/nghttpd";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A port nothing listens on right now (the kernel's pick, released again).
unsigned short unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("unused_port: no socket");
    ::close(fd);
    return ntohs(a.sin_port);
}

// nghttpd -v as a child, its stdout and stderr gathered by a thread.
class nghttpd_process {
public:
    nghttpd_process(const std::string& program, const fs::path& dir) {
        // Another process may take the released port first: nghttpd then
        // exits at once, and a fresh port is tried.
        for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
            const unsigned short port = unused_port();
            start(program, dir, port);
            if (wait_for("listen 127.0.0.1:" + std::to_string(port) + "\n"))
                port_ = port;
            else
                stop();
        }
        if (port_ == 0) throw std::runtime_error("nghttpd did not start:\n" + log_);
    }
    ~nghttpd_process() { stop(); }
    nghttpd_process(const nghttpd_process&) = delete;
    nghttpd_process& operator=(const nghttpd_process&) = delete;

    unsigned short port() const { return port_; }

    // Ends the server and returns everything it printed.
    std::string finish() {
        stop();
        return log_;
    }

private:
    void start(const std::string& program, const fs::path& dir, unsigned short port) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        const std::string root = (dir / "root").string(), key = (dir / "key.pem").string(),
                          cert = (dir / "cert.pem").string(), port_text = std::to_string(port);
        std::vector<const char*> argv{program.c_str(),   "-v",        "-a",         "127.0.0.1", "-d", root.c_str(),
                                      port_text.c_str(), key.c_str(), cert.c_str(), nullptr};
        const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
        {
            std::lock_guard lock(mutex_);
            log_.clear();
            eof_ = false;
        }
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                std::lock_guard lock(mutex_);
                if (n <= 0) {
                    eof_ = true;
                    changed_.notify_all();
                    break;
                }
                log_.append(buf, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            ::close(fd);
        });
    }

    // True once `text` is in the output; false if the server ends first.
    bool wait_for(const std::string& text) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return eof_ || log_.find(text) != std::string::npos; });
        return log_.find(text) != std::string::npos;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        // The pipe closes with the server: the reader has seen all of it.
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
    bool eof_ = false;
};

// One request as the server's log shows it.
struct logged_request {
    std::string session;  // the server's number for the connection
    int stream = 0;
    std::string path;
};

std::vector<logged_request> logged_requests(const std::string& log) {
    static const std::regex line(R"(\[id=(\d+)\] \[ *[0-9.]+\] recv \(stream_id=(\d+)\) :path: (\S+))");
    std::vector<logged_request> out;
    for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i)
        out.push_back({(*i)[1], std::stoi((*i)[2]), (*i)[3]});
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(http_client_h2, lookups_travel_as_streams_of_one_http2_connection) {
    const std::string program = find_nghttpd();
    ASSERT_FALSE(program.empty()) << "nghttpd not found (PATH, /usr/sbin): install Debian's nghttp2-server";

    char dir_template[] = "/tmp/http-client-h2-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    const testing::test_certificate certificate;
    certificate.write_key(dir / "key.pem");
    certificate.write_cert(dir / "cert.pem");

    // nghttpd answers a path ending in "/" with that folder's index.html.
    struct lookup {
        std::string address;
        std::string body;
    };
    const std::vector<lookup> lookups{
        {"192.0.2.7", testing::stand_in_short_record()},
        // Many DATA frames, more than the client buffers for a slow reader.
        {"198.51.100.20", testing::stand_in_big_body()},
        {"2001:db8::5", testing::stand_in_long_record()},
    };
    for (const auto& l : lookups) {
        fs::create_directories(dir / "root" / l.address / "json");
        std::ofstream(dir / "root" / l.address / "json" / "index.html", std::ios::binary) << l.body;
    }

    std::string log;
    {
        nghttpd_process server(program, dir);
        testing::trust_only(dir / "cert.pem");

        http_client_limits limits;
        // A failure shows as an error here, not as a hung test.
        limits.connect_timeout = std::chrono::seconds(5);
        limits.head_timeout = std::chrono::seconds(5);
        limits.body_stall_timeout = std::chrono::seconds(5);
        limits.buffer_limit = 4096;
        testing::client_loop loop(limits);
        const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
        for (const auto& l : lookups) {
            SCOPED_TRACE(l.address);
            const answer a = fetch(loop.client(), base + "/" + l.address + "/json/");
            ASSERT_FALSE(a.head_error) << a.head_error.message() << " (nghttpd speaks HTTP/2 only)";
            EXPECT_EQ(a.status, 200);
            EXPECT_EQ(a.end, net::error::eof) << a.end.message();
            EXPECT_EQ(a.body.size(), l.body.size());
            EXPECT_TRUE(a.body == l.body);
        }
        // Every request was logged before its answer left the server.
        log = server.finish();
    }
    fs::remove_all(dir);

    EXPECT_EQ(count(log, "SSL/TLS handshake completed"), 1u) << log.substr(0, 4000);
    EXPECT_EQ(count(log, "The negotiated protocol: "), 1u);
    EXPECT_NE(log.find("The negotiated protocol: h2\n"), std::string::npos);

    const auto requests = logged_requests(log);
    ASSERT_EQ(requests.size(), lookups.size()) << log.substr(0, 4000);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].session, requests[0].session) << "lookup " << i << " opened another connection";
        // Client streams are odd and rise: 1, 3, 5 on one connection.
        EXPECT_EQ(requests[i].stream, static_cast<int>(2 * i + 1));
        EXPECT_EQ(requests[i].path, "/" + lookups[i].address + "/json/");
    }
}

}  // namespace
}  // namespace cellar
