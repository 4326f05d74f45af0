#include "server.hpp"

#include "host_limits.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace {

TEST(AcceptBackoff, DoublesFromFiveMillisecondsToOneSecond) {
    // Attempts count from 1 and the delay doubles up to a cap: the eighth gives 640ms, and the
    // ninth would give 1280ms but stays at 1s.
    const char* expected[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cellar::format_delay(cellar::accept_delay_ms(i + 1)), expected[i]) << i;
}

TEST(AcceptBackoff, ErrorClasses) {
    using cellar::accept_failure;
    // Shortages of descriptors or memory may pass, so they are retried; a connection that died
    // before it was accepted concerns only itself; the last two mean the listening socket cannot
    // be used.
    const std::pair<int, accept_failure> cases[] = {
        {EMFILE, accept_failure::retry_later},  {ENFILE, accept_failure::retry_later},
        {ENOBUFS, accept_failure::retry_later}, {ENOMEM, accept_failure::retry_later},
        {ECONNABORTED, accept_failure::skip},   {EPROTO, accept_failure::skip},
        {EBADF, accept_failure::fatal},         {EINVAL, accept_failure::fatal},
    };
    for (const auto& [err, kind] : cases) EXPECT_EQ(cellar::classify_accept_error(err), kind) << err;
}

TEST(EventLoops, CountFollowsCpusQuotaAndDescriptors) {
    struct row {
        const char* name;
        unsigned cpus;
        std::optional<unsigned> quota;
        std::uint64_t descriptors;
        unsigned loops;
    };
    // The smallest bound wins, but the result never drops below one: 15 CPUs with a quota of 2
    // give 2 loops.
    const row rows[] = {
        {"one per cpu", 4, std::nullopt, 20000, 4},
        {"quota below the cpus", 15, 2, 20000, 2},
        {"quota above the cpus", 4, 8, 20000, 4},
        {"32 descriptors leave room for one", 15, std::nullopt, 32, 1},
        {"48 descriptors leave room for two", 15, std::nullopt, 48, 2},
        {"too few descriptors for any - still one", 15, std::nullopt, 6, 1},
        {"no cpus reported - one", 0, std::nullopt, 20000, 1},
        {"no descriptor limit", 64, std::nullopt, UINT64_MAX, 64},
    };
    for (const auto& r : rows) EXPECT_EQ(cellar::event_loop_count(r.cpus, r.quota, r.descriptors), r.loops) << r.name;
}

TEST(EventLoops, CpuQuotaTexts) {
    EXPECT_EQ(cellar::host::cpu_quota_from("200000 100000"), 2u);
    // The text holds quota and period: 150000 / 100000 is 1.5, which becomes 2.
    EXPECT_EQ(cellar::host::cpu_quota_from("150000 100000\n"), 2u) << "rounded up";
    EXPECT_EQ(cellar::host::cpu_quota_from("50000 100000"), 1u);
    EXPECT_EQ(cellar::host::cpu_quota_from("max 100000"), std::nullopt);
    EXPECT_EQ(cellar::host::cpu_quota_from("-1 100000"), std::nullopt) << "a v1 quota of -1 is none";
    EXPECT_EQ(cellar::host::cpu_quota_from(""), std::nullopt);
    EXPECT_EQ(cellar::host::cpu_quota_from("100000 0"), std::nullopt);
}

TEST(ListenErrors, Texts) {
    EXPECT_EQ(cellar::listen_error("8099", "bind", EADDRINUSE), "listen tcp :8099: bind: address already in use");
    EXPECT_EQ(cellar::listen_error("80", "bind", EACCES), "listen tcp :80: bind: permission denied");
    std::string error;
    EXPECT_EQ(cellar::resolve_port("abc", error), std::nullopt);
    EXPECT_EQ(error, "listen tcp :abc: lookup tcp/abc: unknown port");
    EXPECT_EQ(cellar::resolve_port("99999", error), std::nullopt);
    EXPECT_EQ(error, "listen tcp :99999: address 99999: invalid port");
    EXPECT_EQ(cellar::resolve_port(" 80", error), std::nullopt) << "used verbatim, never trimmed";
    EXPECT_EQ(cellar::resolve_port("8099", error), 8099);
    EXPECT_EQ(cellar::resolve_port("0", error), 0);
    // Leading zeros are read as decimal, not as an octal prefix.
    EXPECT_EQ(cellar::resolve_port("00080", error), 80);
}

TEST(ListenErrors, OneAddressIsNamedWithThePort) {
    EXPECT_EQ(cellar::listen_address("", "8099"), ":8099");
    EXPECT_EQ(cellar::listen_address("127.0.0.1", "8099"), "127.0.0.1:8099");
    EXPECT_EQ(cellar::listen_address("::1", "0"), "[::1]:0");
    EXPECT_EQ(cellar::listen_error("8099", "bind", EADDRNOTAVAIL, "192.0.2.1"),
              "listen tcp 192.0.2.1:8099: bind: cannot assign requested address");
    std::string error;
    EXPECT_EQ(cellar::resolve_port("abc", error, "::1"), std::nullopt);
    EXPECT_EQ(error, "listen tcp [::1]:abc: lookup tcp/abc: unknown port");
}

// The real listener on one address: the bound address is the one asked for.
TEST(Listener, BindsTheOneAddressAskedFor) {
    cellar::server srv(cellar::request_handler{}, 1);  // nothing connects
    ASSERT_EQ(srv.listen("0", "127.0.0.1"), std::nullopt);
    EXPECT_NE(srv.local_port(), 0);
    EXPECT_EQ(srv.local_address(), "127.0.0.1:" + std::to_string(srv.local_port()));
    cellar::server other(cellar::request_handler{}, 1);
    const auto refused = other.listen("0", "not-an-address");
    ASSERT_NE(refused, std::nullopt);
    EXPECT_EQ(*refused, "listen tcp not-an-address:0: bind: cannot assign requested address");
}

TEST(ListenErrors, ServiceNamesFromTheHostDatabase) {
    // Without that database the name cannot be resolved, which says nothing about the code under
    // test.
    if (!getservbyname("http", "tcp")) GTEST_SKIP() << "no services database on this host";
    std::string error;
    EXPECT_EQ(cellar::resolve_port("http", error), 80);
}

}  // namespace
