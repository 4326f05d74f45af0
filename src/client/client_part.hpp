// What all parts of one client share (the core), and the part that drives
// one multi handle on one loop: its pool of easy handles, the admission of
// its lookups to curl, the idle close of its connections and the heap trim
// after a burst. Each lookup's own transfer is in transfer.hpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "client/admission.hpp"
#include "client/client_limits.hpp"
#include "client/curl_glue.hpp"
#include "client/easy_pool.hpp"
#include "client/transfer.hpp"

namespace cellar::detail {

// What every part of one client shares.
struct client_core {
    explicit client_core(const http_client_limits& l) : limits(l) {}

    const http_client_limits limits;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<long> open_parts{0};  // parts with a multi handle, each keeping a pool

    // The idle connections one part may keep, so that all parts together
    // keep no more than the limit (curl's pool bound is per multi handle).
    long pool_share() const noexcept {
        return std::max(1L, limits.max_idle_connections / std::max(1L, open_parts.load()));
    }

    // The parts on caller loops, for closing them with the client.
    std::mutex parts_mutex;
    std::vector<std::weak_ptr<client_state>> parts;

    easy_setup setup{limits};
};

struct client_state : std::enable_shared_from_this<client_state> {
    using error_code = boost::system::error_code;
    using clock = std::chrono::steady_clock;

    client_state(const boost::asio::any_io_executor& ex, std::shared_ptr<client_core> c)
        : executor(ex),
          core(std::move(c)),
          limits(core->limits),
          transfers(&transfer_nodes),
          trim_timer(ex),
          idle_timer(ex) {}
    ~client_state() { close(); }
    client_state(const client_state&) = delete;
    client_state& operator=(const client_state&) = delete;

    boost::asio::any_io_executor executor;
    std::shared_ptr<client_core> core;
    const http_client_limits& limits;
    std::shared_ptr<curl_glue> multi;
    // Every lookup adds and removes one: nodes come back from the pool, not malloc.
    std::pmr::unsynchronized_pool_resource transfer_nodes;
    std::pmr::unordered_set<std::shared_ptr<transfer>> transfers;  // on transfer_nodes
    bool closed = false;
    std::size_t since_trim = 0;
    boost::asio::steady_timer trim_timer;
    bool trim_armed = false;
    easy_pool easies{core->setup, &transfer::on_header, &transfer::on_write};
    admission<transfer> turns{static_cast<std::size_t>(limits.max_host_connections)};
    long pool_bound = 0;       // curl's pool bound as last set
    bool multiplexed = false;  // the last answer came over HTTP/2
    boost::asio::steady_timer idle_timer;
    bool idle_armed = false;
    clock::time_point idle_since;  // of the part: no lookup in flight from then on

    // Runs on the executor, or with the executor stopped (tests tearing down).
    void close() noexcept;

    void start(const std::shared_ptr<transfer>& t);
    void release(const std::shared_ptr<transfer>& t);

    // Whether the service answered over HTTP/2 last, for the next lookups.
    void learn_version(CURL* easy) noexcept;

private:
    bool open(transfer& t);
    void bound_pool();
    void let_pool_go() noexcept;
    void wait_idle_close();
    void on_done(CURL* easy, error_code result);
    void wait_trim();
};

}  // namespace cellar::detail
