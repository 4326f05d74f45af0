// Pooled connections that the service closes while they are idle, as public
// services do after their own timeouts: a lookup that meets one goes out
// again on a fresh connection, and the client lets go of such a connection
// when it closes, not at its next lookup.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/http_client.hpp"
#include "client_environment.hpp"
#include "geo_client_loop.hpp"
#include "geo_stand_in.hpp"

namespace cellar {
namespace {

namespace net = boost::asio;
using testing::answer;
using testing::caller_thread;
using testing::eventually;
using testing::fetch_here;
using testing::geo_stand_in;
using testing::open_descriptors;

testing::stand_in_options closing_idle_after(std::chrono::milliseconds idle, bool alert) {
    testing::stand_in_options o;
    o.idle_close = idle;
    o.close_alert = alert;
    return o;
}

// One visitor after another on a loop: `count` lookups with the given gaps.
net::awaitable<int> visitor(http_client& client, std::string url, std::vector<std::chrono::milliseconds> gaps) {
    int failed = 0;
    net::steady_timer pause(co_await net::this_coro::executor);
    for (const auto gap : gaps) {
        const answer a = co_await fetch_here(client, url);
        if (a.head_error || a.body != testing::stand_in_short_record()) ++failed;
        pause.expires_after(gap);
        co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return failed;
}

TEST(http_client_idle, lookups_at_gaps_around_the_services_idle_close_all_answer) {
    geo_stand_in service(closing_idle_after(std::chrono::seconds(1), true));
    testing::trust_only(service.cert_file());
    http_client client;
    // 1,000 lookups: 100 visitors on two loops, ten each, 0.5 to 3 s apart,
    // so that many of them come just as the service closes their connection.
    std::mt19937 random(2027);
    std::uniform_int_distribution<int> gap_ms(500, 3000);
    std::vector<std::unique_ptr<caller_thread>> loops;
    for (int i = 0; i < 2; ++i) loops.push_back(std::make_unique<caller_thread>());
    std::vector<std::future<int>> visitors;
    for (int v = 0; v < 100; ++v) {
        std::vector<std::chrono::milliseconds> gaps;
        for (int k = 0; k < 10; ++k) gaps.emplace_back(gap_ms(random));
        visitors.push_back(net::co_spawn(loops[v % 2]->ioc,
                                         visitor(client, service.base_url() + "/short/json/", std::move(gaps)),
                                         net::use_future));
    }
    int failed = 0;
    for (auto& v : visitors) failed += v.get();
    EXPECT_EQ(failed, 0);
    // The case arose: the service closed connections the client had pooled.
    EXPECT_GT(service.idle_closed(), 10u);
    for (auto& l : loops) l->stop();
}

TEST(http_client_idle, a_pooled_connection_the_service_closes_is_let_go_when_it_closes) {
    struct row {
        const char* name;
        bool alert;
    };
    const row rows[] = {
        {"closing alert, then the end of the stream", true},
        {"the end of the stream alone", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        geo_stand_in service(closing_idle_after(std::chrono::milliseconds(300), r.alert));
        testing::trust_only(service.cert_file());
        http_client client;
        caller_thread caller;
        // The caller loop's reactor, made at its first socket, lives as long as the loop.
        const net::steady_timer reactor_made(caller.ioc);
        const std::size_t before = open_descriptors();
        for (const answer& a : caller.fetch(client, service.base_url() + "/short/json/", 8)) {
            EXPECT_FALSE(a.head_error) << a.head_error.message();
        }
        ASSERT_TRUE(eventually([&] { return service.idle_closed() > 0; }));
        // Neither a socket in CLOSE-WAIT nor the part's handles stay: no lookup follows.
        EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }))
            << open_descriptors() << " descriptors, " << before << " before" << testing::open_descriptor_names();
        // And the next lookup answers on a fresh connection.
        for (const answer& a : caller.fetch(client, service.base_url() + "/short/json/", 2)) {
            EXPECT_FALSE(a.head_error) << a.head_error.message();
        }
        caller.stop();
    }
}

TEST(http_client_idle, a_request_dropped_on_a_reused_connection_goes_out_once_more_on_a_fresh_one) {
    geo_stand_in service;
    testing::trust_only(service.cert_file());
    http_client client;
    caller_thread caller;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // More pooled connections than curl's own retries would try.
        for (const answer& a : caller.fetch(client, service.base_url() + "/short/json/", 8)) {
            EXPECT_FALSE(a.head_error) << a.head_error.message();
        }
        const auto handshakes = service.handshakes();
        const answer a = caller.fetch(client, service.base_url() + "/drop-if-reused/json/", 1).front();
        EXPECT_FALSE(a.head_error) << a.head_error.message();
        EXPECT_EQ(a.body, testing::stand_in_short_record());
        EXPECT_EQ(service.handshakes(), handshakes + 1);
    }
    caller.stop();
}

}  // namespace
}  // namespace cellar
