// The listener, the accept loop with its back-off, and the event loops.
// Of Asio only the handler's awaitable type here, so main and the tests stay light.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace cellar {

class server {
public:
    // `loops` event loops (0: as event_loop_count says for this process);
    // `handler` answers every request.
    explicit server(request_handler handler, unsigned loops = 0);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    // Opens the listener for ":" + port on every local address, or on the
    // one address `host` names (an IP literal). On failure, the text of the
    // fatal line ("listen tcp :8099: bind: address already in use").
    std::optional<std::string> listen(const std::string& port, const std::string& host = "");

    // The port actually bound, and the address with it ("[::]:41234").
    unsigned short local_port() const;
    std::string local_address() const;

    // Serves until accepting fails for good; returns the error's text.
    std::string serve();

    // Serves on background threads until the server is destroyed (tests).
    void start();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// The listen address as the fatal line names it: ":8099", "127.0.0.1:8099",
// "[::1]:8099".
std::string listen_address(std::string_view host, std::string_view port);

// The listen error text for a port text and a failing step, as in the
// fatal line. Exposed for tests.
std::string listen_error(const std::string& port, std::string_view step, int err, std::string_view host = "");

// Resolves a port text: a decimal number or a service name known to the host.
// Returns the port, or nullopt with `error` set to the fatal line's text.
std::optional<unsigned short> resolve_port(const std::string& port, std::string& error, std::string_view host = "");

// How long to wait after the n-th consecutive temporary accept failure
// (n from 1): 5ms doubling, at most 1s; and its printed form.
long accept_delay_ms(int failures) noexcept;
std::string format_delay(long ms);

// Which accept errors are worth retrying after a pause, which concern only
// the one connection (carry on at once), and which end serving.
enum class accept_failure { retry_later, skip, fatal };
accept_failure classify_accept_error(int err) noexcept;

// How many event loops to run: one per CPU the process may run on, no more
// than its CPU quota allows (in whole CPUs, when there is one), and few
// enough that their descriptors leave half the descriptor limit for
// connections; at least one.
unsigned event_loop_count(unsigned cpus, std::optional<unsigned> quota_cpus, std::uint64_t descriptor_limit) noexcept;

}  // namespace cellar
