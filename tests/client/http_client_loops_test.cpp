// Lookups run on the callers' own loops, as the server's connections ask
// for them: the same answers and bounds as on the client's own loop, TLS
// sessions shared between loops, a pool that keeps a connection per lookup
// in flight and queues lookups beyond its bound, and a loop that goes away
// with lookups in flight.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.hpp"
#include "client_environment.hpp"
#include "geo_client_loop.hpp"
#include "geo_stand_in.hpp"
#include "stand_in_suite.hpp"

namespace cellar {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using testing::answer;
using testing::eventually;
using testing::fetch_here;
using testing::geo_stand_in;
using testing::run_caller;
using testing::stand_in_tls;

using testing::caller_thread;

class http_client_loops_test : public testing::stand_in_suite {
protected:
    void SetUp() override { testing::trust_only(service_->cert_file()); }

    static std::string url(const geo_stand_in& service, const std::string& address) {
        return service.base_url() + "/" + address + "/json/";
    }
};

TEST_F(http_client_loops_test, a_lookup_on_the_callers_loop_answers_as_on_the_clients_own) {
    // The client has no loop of its own: whatever answers ran on the caller's.
    http_client_limits limits;
    limits.head_timeout = std::chrono::milliseconds(300);
    http_client client(limits);
    struct row {
        const char* address;
        error_code head_error;
        long status;
        std::string body;
    };
    const row rows[] = {
        {"short", {}, 200, testing::stand_in_short_record()},
        {"long", {}, 200, testing::stand_in_long_record()},
        {"big", {}, 200, testing::stand_in_big_body()},
        {"gzip", {}, 200, testing::stand_in_short_record()},
        {"ratelimited", {}, 429, testing::stand_in_error_record()},
        {"redirects-9", {}, 200, testing::stand_in_short_record()},
        {"redirects-10", http_client_errc::too_many_redirects, 0, ""},
        {"stall", http_client_errc::head_timeout, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address);
        // A fresh caller loop each time: each makes its part and closes it when it goes.
        const answer a = run_caller<answer>([&] { return fetch_here(client, url(*service_, r.address)); });
        EXPECT_EQ(a.head_error, r.head_error) << a.head_error.message();
        EXPECT_EQ(a.status, r.status);
        EXPECT_TRUE(a.body == r.body) << a.body.size();
        if (!r.head_error) {
            EXPECT_EQ(a.end, net::error::eof);
        }
    }
    EXPECT_EQ(client.transfers_in_flight(), 0u);
}

TEST_F(http_client_loops_test, a_callers_loop_that_ends_mid_lookup_takes_its_lookups_and_connections_along) {
    http_client client;
    const std::size_t stalled_before = service_->stalled();
    {
        caller_thread caller;
        for (int i = 0; i < 5; ++i)
            net::co_spawn(caller.ioc, fetch_here(client, url(*service_, "stall")), net::detached);
        ASSERT_TRUE(eventually([&] { return service_->stalled() == stalled_before + 5; }));
        EXPECT_EQ(client.transfers_in_flight(), 5u);
        caller.stop();
        // Destroying the loop destroys the waiting lookups and closes their part.
    }
    EXPECT_EQ(client.transfers_in_flight(), 0u);
    EXPECT_TRUE(eventually([&] { return service_->stalled() == stalled_before; }));
    // The client goes on, on another loop.
    const answer a = run_caller<answer>([&] { return fetch_here(client, url(*service_, "short")); });
    EXPECT_EQ(a.body, testing::stand_in_short_record());
}

TEST_F(http_client_loops_test, a_client_destroyed_before_its_callers_loop_closes_the_part_there) {
    caller_thread caller;
    const std::size_t open_before = service_->open_connections();
    {
        http_client client;
        auto answers = caller.fetch(client, url(*service_, "short"), 3);
        for (const auto& a : answers) EXPECT_EQ(a.body, testing::stand_in_short_record());
        // Pooled on the caller's loop (one to three of them, as the answers raced).
        ASSERT_GT(service_->open_connections(), open_before);
        caller.stop();  // as the client requires of the loops it ran on
    }
    // Its pooled connections went with the client, not with the loop.
    EXPECT_TRUE(eventually([&] { return service_->open_connections() == open_before; }));
}

TEST(http_client_loops_sessions, loops_resume_each_others_tls_sessions_and_keep_a_connection_per_lookup) {
    // Resumable only by a ticket the client offers back.
    geo_stand_in service(stand_in_tls::tls12_tickets_only);
    testing::trust_only(service.cert_file());
    http_client client;
    const std::string trickle = service.base_url() + "/trickle/json/";  // some 300 ms each

    const answer first = run_caller<answer>([&] { return fetch_here(client, service.base_url() + "/short/json/"); });
    EXPECT_EQ(first.body, testing::stand_in_short_record());
    EXPECT_EQ(service.handshakes(), 1u);
    EXPECT_EQ(service.resumed_handshakes(), 0u);

    caller_thread other;
    struct round {
        const char* what;
        std::size_t handshakes;
        std::size_t resumed;
    };
    const round rounds[] = {
        {"three at once on another loop: three connections, each resuming the first loop's session", 4, 3},
        {"three at once again: the three pooled connections, no handshake", 4, 3},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.what);
        for (const auto& a : other.fetch(client, trickle, 3)) EXPECT_EQ(a.body, testing::stand_in_long_record());
        EXPECT_EQ(service.handshakes(), r.handshakes);
        EXPECT_EQ(service.resumed_handshakes(), r.resumed);
    }
    other.stop();
}

TEST(http_client_loops_pool, lookups_beyond_the_connection_bound_wait_for_a_pooled_connection) {
    geo_stand_in service;
    testing::trust_only(service.cert_file());
    http_client_limits limits;
    limits.max_host_connections = 2;
    http_client client(limits);

    caller_thread caller;
    std::vector<std::future<answer>> pending;
    for (int i = 0; i < 6; ++i)
        pending.push_back(
            net::co_spawn(caller.ioc, fetch_here(client, service.base_url() + "/gate/json/"), net::use_future));
    ASSERT_TRUE(eventually([&] { return service.stalled() == 2; }));
    // Give curl the chance to open more than it may; it must not.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.stalled(), 2u);
    EXPECT_EQ(service.open_connections(), 2u);
    EXPECT_EQ(client.transfers_in_flight(), 6u);

    service.open_gate();
    for (auto& p : pending) EXPECT_EQ(p.get().body, testing::stand_in_short_record());
    EXPECT_EQ(service.handshakes(), 2u);
    caller.stop();
}

}  // namespace
}  // namespace cellar
