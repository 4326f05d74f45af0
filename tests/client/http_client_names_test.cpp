// The service reached by a host name, as production reaches it: each lookup
// here goes through the system resolver (curl's resolver thread and its
// wake-up socket), on fresh clients, so that the descriptor numbers the
// resolver frees come back at once for the connections that follow. Every
// lookup must answer well before its head bound, which only a lookup stuck
// on a lost wait would reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/http_client.hpp"
#include "client_environment.hpp"
#include "geo_client_loop.hpp"
#include "geo_names.hpp"
#include "geo_stand_in.hpp"
#include "scoped_env.hpp"
#include "stand_in_suite.hpp"

namespace cellar {
namespace {

namespace net = boost::asio;
using testing::answer;
using testing::caller_thread;
using testing::fetch_here;
using testing::geo_stand_in;
using testing::run_caller;

// Far above what a lookup on loopback takes, far below a stuck one's wait.
http_client_limits bounded() {
    http_client_limits limits;
    limits.head_timeout = std::chrono::seconds(4);
    return limits;
}

void expect_short_record(const answer& a) {
    EXPECT_FALSE(a.head_error) << a.head_error.message();
    EXPECT_EQ(a.body, testing::stand_in_short_record());
}

class http_client_names_test : public testing::stand_in_suite {
protected:
    void SetUp() override { testing::trust_only(service_->cert_file()); }
};

TEST_F(http_client_names_test, the_stand_in_is_reached_by_a_name_the_system_resolver_answers) {
    EXPECT_EQ(service_->base_url().find("127.0.0.1"), std::string::npos) << service_->base_url();
    EXPECT_NE(service_->host(), "localhost");
}

TEST_F(http_client_names_test, the_first_lookup_of_a_fresh_client_answers) {
    for (int start = 0; start < 5; ++start) {
        SCOPED_TRACE(start);
        {
            // On the caller's loop, as the server's connections ask.
            http_client client(bounded());
            expect_short_record(run_caller<answer>([&] { return fetch_here(client, url("short")); }));
        }
        {
            // On the client's own loop.
            testing::client_loop loop(bounded());
            expect_short_record(testing::fetch(loop.client(), url("short")));
        }
    }
}

TEST_F(http_client_names_test, lookups_at_once_on_a_fresh_client_on_several_loops_all_answer) {
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        http_client client(bounded());
        std::vector<std::unique_ptr<caller_thread>> loops;
        for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<caller_thread>());
        std::vector<std::thread> askers;
        std::vector<std::vector<answer>> answers(loops.size());
        for (std::size_t i = 0; i < loops.size(); ++i)
            askers.emplace_back([&, i] { answers[i] = loops[i]->fetch(client, url("short"), 5); });
        for (auto& t : askers) t.join();
        for (const auto& on_loop : answers)
            for (const answer& a : on_loop) expect_short_record(a);
        for (auto& l : loops) l->stop();
    }
}

TEST_F(http_client_names_test, lookups_started_together_all_reach_the_service_before_any_answers) {
    // None waits behind another's answer: the stand-in holds all of them at
    // its gate at once before it lets one answer.
    http_client client(bounded());
    caller_thread caller;
    const std::size_t held_before = service_->stalled();
    std::vector<std::future<answer>> pending;
    for (int i = 0; i < 10; ++i)
        pending.push_back(net::co_spawn(caller.ioc, fetch_here(client, url("gate")), net::use_future));
    EXPECT_TRUE(testing::eventually([&] { return service_->stalled() == held_before + 10; }))
        << service_->stalled() - held_before << " of 10 at the service";
    service_->open_gate();
    for (auto& p : pending) expect_short_record(p.get());
    caller.stop();
}

TEST_F(http_client_names_test, a_lookup_after_the_pool_and_the_name_cache_expired_resolves_again) {
    http_client_limits limits = bounded();
    limits.dns_cache_lifetime = std::chrono::seconds(1);
    limits.idle_close_after = std::chrono::seconds(1);
    http_client client(limits);
    caller_thread caller;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (const answer& a : caller.fetch(client, url("short"), 2)) expect_short_record(a);
        // Both the pooled connections and the name's cache entry are past their age.
        std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    }
}

TEST_F(http_client_names_test, a_redirect_to_another_named_host_is_followed) {
    // Another name where the machine has one; else the same name at another
    // port, which curl resolves again all the same (its cache is by name and port).
    const auto names = testing::loopback_names();
    testing::stand_in_options other;
    other.host = names.size() > 1 ? names[1] : names.front();
    geo_stand_in elsewhere(other);
    // Both certificates in one bundle.
    const std::string bundle = service_->cert_file() + ".both";
    {
        std::ofstream out(bundle);
        out << std::ifstream(service_->cert_file()).rdbuf() << std::ifstream(elsewhere.cert_file()).rdbuf();
    }
    testing::trust_only(bundle);
    service_->redirect_elsewhere(elsewhere.base_url());
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        http_client client(bounded());
        expect_short_record(run_caller<answer>([&] { return fetch_here(client, url("elsewhere")); }));
    }
    EXPECT_EQ(elsewhere.requests().size(), 3u);
    std::remove(bundle.c_str());
}

TEST_F(http_client_names_test, proxies_and_no_proxy_given_by_name_answer) {
    testing::connect_proxy proxy;
    struct row {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        bool proxied;
    };
    const row rows[] = {
        {"HTTPS_PROXY by name - tunnelled to the named service", {{"HTTPS_PROXY", proxy.url()}}, true},
        {"NO_PROXY naming the service - direct",
         {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", service_->host()}},
         false},
        {"HTTP_PROXY only - direct", {{"HTTP_PROXY", proxy.url()}}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (int start = 0; start < 2; ++start) {
            for (const auto& [name, value] : r.environment) ::setenv(name, value.c_str(), 1);
            const auto before = proxy.connect_targets().size();
            {
                http_client client(bounded());
                expect_short_record(run_caller<answer>([&] { return fetch_here(client, url("short")); }));
            }
            const auto targets = proxy.connect_targets();
            ASSERT_EQ(targets.size() - before, r.proxied ? 1u : 0u);
            if (r.proxied) {
                EXPECT_EQ(targets.back(), service_->authority());
            }
            testing::unset_proxy_variables();
        }
    }
}

// Outside a private mount namespace: runs the current test again inside one
// whose /etc/hosts holds `hosts`, expects it to pass there, and returns true.
// Inside: false, and the test goes on.
bool ran_with_private_hosts(const std::string& hosts) {
    if (testing::private_hosts()) return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const int status =
        testing::run_with_private_hosts(std::string(info->test_suite_name()) + "." + info->name(), hosts);
    EXPECT_EQ(status, 0) << "the case failed in its private mount namespace (root and unshare(1) are needed): "
                            "its own output is above";
    return true;
}

// A name with an IPv6 and an IPv4 address, where the first refuses: curl
// races the two (its happy-eyeballs timer) and must land on the one that
// answers. The machine's own /etc/hosts has no such name, so the case runs
// in a private mount namespace with an /etc/hosts of its own.
TEST(http_client_names, a_name_with_both_families_where_one_refuses_answers) {
    constexpr const char* dual = "geo-dual.test";
    if (ran_with_private_hosts(std::string("127.0.0.1 localhost\n::1 ") + dual + "\n127.0.0.1 " + dual + "\n"))
        return;
    testing::stand_in_options options;
    options.host = dual;
    geo_stand_in service(options);  // on 127.0.0.1 only: ::1 refuses
    testing::trust_only(service.cert_file());
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        http_client client(bounded());
        expect_short_record(
            run_caller<answer>([&] { return fetch_here(client, service.base_url() + "/short/json/"); }));
    }
}

std::string own_host_name() {
    char own[256] = {};
    ::gethostname(own, sizeof own - 1);
    return own;
}

// As a stock Debian host has it: the machine's own name on 127.0.1.1 and no
// other name on 127.0.0.1 but localhost. The stand-in listens where the name
// leads, and both its name and its literal answer.
TEST(http_client_names, the_machines_own_name_on_127_0_1_1_leads_to_the_stand_in) {
    if (ran_with_private_hosts("127.0.0.1 localhost\n127.0.1.1 " + own_host_name() +
                               "\n::1 localhost ip6-localhost ip6-loopback\n"))
        return;
    const auto hosts = testing::loopback_hosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts.front().name, own_host_name());
    EXPECT_EQ(hosts.front().address, "127.0.1.1");
    geo_stand_in service;
    EXPECT_EQ(service.host(), own_host_name());
    EXPECT_EQ(service.literal_url(), "https://127.0.1.1:" + std::to_string(service.port()));
    testing::trust_only(service.cert_file());
    for (const std::string& base : {service.base_url(), service.literal_url()}) {
        SCOPED_TRACE(base);
        http_client client(bounded());
        expect_short_record(run_caller<answer>([&] { return fetch_here(client, base + "/short/json/"); }));
    }
}

// No name leads to loopback but localhost (the machine's own name leads
// elsewhere): a stand-in cannot start, and says what to add.
TEST(http_client_names, without_a_loopback_name_the_stand_in_says_what_to_add) {
    if (ran_with_private_hosts("127.0.0.1 localhost\n192.0.2.1 " + own_host_name() +
                               "\n127.0.0.2 geo-two.test\n127.0.0.3 geo-two.test\n"))
        return;
    EXPECT_TRUE(testing::loopback_hosts().empty());
    // Two loopback addresses: no one place for a stand-in of that name to listen.
    EXPECT_THROW(testing::ipv4_loopback_address("geo-two.test"), std::runtime_error);
    try {
        geo_stand_in service;
        ADD_FAILURE() << "a stand-in started at " << service.base_url();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("add a line such as \"127.0.0.1 geo-stand-in.test\" to /etc/hosts"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace cellar
