// A plain POSIX socket client for wire tests: exact bytes out, answers
// parsed just enough to compare them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wire {

struct answer {
    std::string status_line;  // without CRLF
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;

    std::optional<std::string> header(std::string_view name) const;
    int count(std::string_view name) const;
};

class client {
public:
    // `receive_buffer`, when set, shrinks the socket's receive buffer (set
    // before connecting, so the window the server sees is small).
    explicit client(unsigned short port, bool v6 = false, int receive_buffer = 0);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool ok() const { return fd_ >= 0; }
    // False when the peer is gone.
    bool send(std::string_view bytes);
    void shutdown_send();
    // One answer; for HEAD (or 304 etc.) the body is not read. nullopt when
    // the connection ended first.
    std::optional<answer> read_answer(bool head_request = false);
    // Everything until the peer closes (with what is already buffered).
    std::string read_to_close();
    // True when the peer closed with nothing more to read.
    bool closed();
    // From now on every read takes at most 4 KiB and waits `pause` first.
    void slow_reads(std::chrono::microseconds pause) { pause_ = pause; }

private:
    bool fill();
    std::optional<std::string> read_line();
    bool read_exact(std::size_t n, std::string& out);

    int fd_ = -1;
    std::string buf_;
    std::chrono::microseconds pause_{0};
};

// A raw exchange on a fresh connection: send, half-close, read to the end.
std::string exchange(unsigned short port, std::string_view bytes);

}  // namespace wire
