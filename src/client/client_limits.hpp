// The outgoing client's limits: the defaults production runs with. Tests
// shorten the idle close and the name cache (the start-up's settings).
#pragma once

#include <chrono>
#include <cstddef>

namespace cellar {

struct http_client_limits {
    std::chrono::milliseconds connect_timeout{30'000};  // TCP connect and TLS handshake
    std::chrono::milliseconds head_timeout{10'000};     // from the start to the final answer head
    std::chrono::milliseconds body_stall_timeout{30'000};
    int max_requests = 10;                              // per GET, redirects included
    std::size_t buffer_limit = std::size_t{64} * 1024;  // body bytes held for a slow reader before pausing
    long max_idle_connections = 100;                    // every loop together
    long max_host_connections = 100;                    // lookups in curl per loop; more wait their turn
    std::chrono::seconds idle_close_after{90};          // a pooled connection unused this long is closed
    std::chrono::seconds dns_cache_lifetime{60};        // of a resolved name, shared by every loop
};

}  // namespace cellar
