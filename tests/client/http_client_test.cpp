// The shared client against the local HTTPS stand-in: the client runs on an
// io_context of its own thread, callers on the test thread's, as in the server.
#include "client/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "client_environment.hpp"
#include "geo_client_loop.hpp"
#include "geo_stand_in.hpp"
#include "stand_in_suite.hpp"

namespace cellar {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using testing::answer;
using testing::client_loop;
using testing::eventually;
using testing::fetch;
using testing::fetch_all;
using testing::geo_stand_in;
using testing::open_descriptors;
using testing::run_caller;
// With this token a co_await hands back the error as the first element of a tuple instead of
// throwing, so the coroutines below can check an end of stream or a failure as an ordinary value.
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

class http_client_test : public testing::stand_in_suite {
protected:
    // This static function hides the base's one, which googletest then would not call by itself.
    // The base's must run first, because the certificate path is read from service_.
    static void SetUpTestSuite() {
        stand_in_suite::SetUpTestSuite();
        testing::trust_only(service_->cert_file());
    }
};

// One client serves the rows in turn, so a row also shows that nothing of the answer before it,
// such as a gzip encoding or a redirect, leaks into the next.
TEST_F(http_client_test, answers_pass_through_with_their_status_and_decoded_body) {
    struct row {
        const char* name;
        std::string address;
        long status;
        std::string body;
    };
    const row rows[] = {
        {"long record - whole body", "long", 200, testing::stand_in_long_record()},
        {"short record - whole body", "short", 200, testing::stand_in_short_record()},
        {"429 error object - status kept for the caller", "ratelimited", 429, testing::stand_in_error_record()},
        {"empty body - nothing", "empty", 200, ""},
        {"gzip body - decoded", "gzip", 200, testing::stand_in_short_record()},
        {"nine redirects - the tenth request answers", "redirects-9", 200, testing::stand_in_short_record()},
        {"3xx without Location - is the answer", "moved-nowhere", 302, testing::stand_in_moved_body()},
        {"redirect ending in a trailer - followed", "trailers", 200, testing::stand_in_short_record()},
        {"big body - every byte in order", "big", 200, testing::stand_in_big_body()},
    };
    client_loop loop;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = fetch(loop.client(), url(r.address));
        // Without a head there is no status or body to compare, so the test stops at the first row
        // that fails here.
        ASSERT_FALSE(a.head_error) << a.head_error.message();
        EXPECT_EQ(a.status, r.status);
        // eof is how a complete body ends; a body cut short ends with another error, even if the
        // bytes so far look right.
        EXPECT_EQ(a.end, net::error::eof) << a.end.message();
        EXPECT_EQ(a.body.size(), r.body.size());
        // Compared inside EXPECT_TRUE, so that a mismatch in the big body does not print both
        // bodies in full; the sizes above give the hint instead.
        EXPECT_TRUE(a.body == r.body);
    }
}

// Each row sets the variables first and makes its client afterwards, so neither a pooled
// connection nor settings taken up by an earlier client can decide the result. The last line gives
// the suite its certificate back for the tests that follow.
TEST_F(http_client_test, trusted_certificates_come_from_ssl_cert_file_or_ssl_cert_dir) {
    struct row {
        const char* name;
        const char* file;
        const char* dir;
        bool verified;
    };
    // The last two rows pin the order of the variables: once SSL_CERT_FILE is set, a path that
    // leads nowhere makes the lookup fail, and a good SSL_CERT_DIR beside it does not rescue it.
    const row rows[] = {
        {"SSL_CERT_FILE - verified", service_->cert_file().c_str(), nullptr, true},
        {"SSL_CERT_DIR - verified", nullptr, service_->cert_dir().c_str(), true},
        {"neither - the host's roots do not know it", nullptr, nullptr, false},
        {"SSL_CERT_FILE names no file - nothing is trusted", "/nonexistent/roots.pem", nullptr, false},
        {"SSL_CERT_FILE names no file, SSL_CERT_DIR holds it - still refused", "/nonexistent/roots.pem",
         service_->cert_dir().c_str(), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ::unsetenv("SSL_CERT_FILE");
        if (r.file) ::setenv("SSL_CERT_FILE", r.file, 1);
        if (r.dir) ::setenv("SSL_CERT_DIR", r.dir, 1);
        {
            // The inner scope ends the client and its loop before the environment changes again
            // for the next row.
            client_loop loop;
            const answer a = fetch(loop.client(), url("short"));
            // The negation turns the error code into a bool: no error means verified. For a
            // refused row the error has to come before the head, not in the body.
            EXPECT_EQ(!a.head_error, r.verified) << a.head_error.message();
        }
        ::unsetenv("SSL_CERT_DIR");
    }
    ::setenv("SSL_CERT_FILE", service_->cert_file().c_str(), 1);
}

TEST_F(http_client_test, a_host_name_is_resolved) {
    // localhost, which some libcurl versions answer without the resolver: the
    // suite's stand-in may be where another name leads (Debian's 127.0.1.1).
    testing::stand_in_options options;
    options.host = "localhost";
    geo_stand_in local(options);
    testing::trust_only(local.cert_file());
    client_loop loop;
    const answer a = fetch(loop.client(), "https://localhost:" + std::to_string(local.port()) + "/short/json/");
    // Put back before the expectations, so the next test finds the suite's certificate trusted
    // whatever they report.
    testing::trust_only(service_->cert_file());
    EXPECT_FALSE(a.head_error) << a.head_error.message();
    EXPECT_EQ(a.body, testing::stand_in_short_record());
}

TEST_F(http_client_test, lookups_without_an_answer_fail_before_the_head) {
    // A port that was open a moment ago and is closed now.
    net::io_context scratch;
    // Port 0 lets the system pick a free port. It has to be read before close(), since a closed
    // acceptor has no local endpoint; the row below then connects to a port where nobody listens.
    net::ip::tcp::acceptor probe(scratch, {net::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = probe.local_endpoint().port();
    probe.close();
    geo_stand_in untrusted;  // its certificate is not in SSL_CERT_FILE

    struct row {
        const char* name;
        std::string url;
        error_code expected;  // empty: any failure
    };
    // Together with the redirects-9 row of the first test, the first row fixes the limit from both
    // sides: nine redirects still answer, the tenth fails.
    const row rows[] = {
        {"ten redirects - the limit", url("redirects-10"), http_client_errc::too_many_redirects},
        {"stall before the head - head bound", url("stall"), http_client_errc::head_timeout},
        {"closed port - connect failure", "https://127.0.0.1:" + std::to_string(closed_port) + "/x/json/", {}},
        {"certificate that does not verify", untrusted.base_url() + "/short/json/", {}},
        {"scheme other than http and https", "ftp://127.0.0.1:1/x/json/", {}},
    };
    http_client_limits limits;
    // Short, so that the stall row ends soon, yet it holds for the other rows as well: their
    // failures have to arrive within it or they would show up as head timeouts.
    limits.head_timeout = std::chrono::milliseconds(300);
    client_loop loop(limits);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = fetch(loop.client(), r.url);
        EXPECT_TRUE(a.head_error);
        // An empty error_code converts to false, so rows without an expected code only have to
        // fail; their codes come from curl or the system and are not pinned.
        if (r.expected) {
            EXPECT_EQ(a.head_error, r.expected) << a.head_error.message();
        }
    }
    // Verification fails during the TLS handshake, before a request is sent, so the path and
    // fields never reach a service that is not trusted.
    EXPECT_EQ(untrusted.requests().size(), 0u);
}

// In both cases the head has already been delivered as a success, so the failure can only be told
// through the end of the body. A caller that took the end for eof would keep half a record.
TEST_F(http_client_test, failures_after_the_head_end_the_body_with_an_error) {
    http_client_limits limits;
    limits.body_stall_timeout = std::chrono::milliseconds(300);
    client_loop loop(limits);
    for (const char* address : {"reset", "stall-body"}) {
        SCOPED_TRACE(address);
        const answer a = fetch(loop.client(), url(address));
        ASSERT_FALSE(a.head_error);
        EXPECT_EQ(a.status, 200);
        // Both halves are needed: the end must be an error, and it must not be eof, which would
        // mark the cut body as complete.
        EXPECT_TRUE(a.end && a.end != net::error::eof) << a.end.message();
        EXPECT_LE(a.body.size(), 600u);
        // What did arrive must be an unchanged beginning of the record. How much that is depends
        // on timing, so the comparison takes its length from the answer; an empty body passes too.
        EXPECT_EQ(a.body, testing::stand_in_long_record().substr(0, a.body.size()));
    }
    // The loop accepts whatever error is not eof, because a reset and a stall differ. This extra
    // lookup pins the stall's own code.
    EXPECT_EQ(fetch(loop.client(), url("stall-body")).end, http_client_errc::body_stalled);
}

TEST_F(http_client_test, the_service_sees_the_path_and_only_the_clients_own_fields) {
    client_loop loop;
    const auto before = service_->requests().size();
    fetch(loop.client(), url("..%2Fx%3Fy%3D1"));
    const auto seen = service_->requests();
    // An assertion rather than an expectation, since back() below needs a request, and it has to
    // be the one this test made.
    ASSERT_EQ(seen.size(), before + 1);
    const auto& r = seen.back();
    // The escapes must arrive as they were given. Decoded on the way, ..%2Fx would become ../x and
    // could be resolved to another path, and %3F would begin a query.
    EXPECT_EQ(r.target, "/..%2Fx%3Fy%3D1/json/");
    EXPECT_EQ(r.field("host"), service_->authority());
    // rfind with position 0 matches at the start alone, so this is a prefix test that leaves the
    // libcurl version open.
    EXPECT_EQ(r.field("user-agent").rfind("cellar6310-web libcurl/", 0), 0u) << r.field("user-agent");
    EXPECT_EQ(r.field("accept-encoding"), "gzip");
    std::vector<std::string> names;
    for (const auto& f : r.fields) names.push_back(f.first);
    EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent", "accept-encoding"}));
}

// One client, one lookup after the other, so that each reuses the handle of
// the one before: nothing of an earlier URL (its path, query or fragment, or
// a dot segment curl resolved) reaches the next request.
TEST_F(http_client_test, each_lookup_on_a_reused_handle_asks_for_its_own_target) {
    struct hop {
        std::string url;  // after "https"
        std::string target;
    };
    const std::string at = "://" + service_->authority();
    // Plain paths between the others: each of those follows one the handle took.
    const std::vector<hop> hops = {
        {at + "/203.0.113.7/json/", "/203.0.113.7/json/"},
        {at + "/%2E%2E/json/", "/%2E%2E/json/"},
        {at + "/2001:db8::1/json/", "/2001:db8::1/json/"},
        {at + "/..%2Fx%3Fy%3D1/json/", "/..%2Fx%3Fy%3D1/json/"},
        {at + "/198.51.100.2/json/", "/198.51.100.2/json/"},
        {at + "/fe80::1%25eth0/json/", "/fe80::1%25eth0/json/"},
        {at + "/192.0.2.10/json/", "/192.0.2.10/json/"},
        {at + "/a/../short/json/", "/short/json/"},
        {at + "/short/json/", "/short/json/"},
        {at + "/short/json/?x=1", "/short/json/?x=1"},
        {at + "/short/json/", "/short/json/"},
        {at + "/short/json/#part", "/short/json/"},
        {at + "/short/json/", "/short/json/"},
        {at + "//json/", "//json/"},
    };
    client_loop loop;
    // The second round makes the first hop follow the last one, //json/, so the list is also tried
    // across its own seam.
    for (int round = 0; round < 2; ++round) {
        for (const auto& h : hops) {
            const answer a = fetch(loop.client(), "https" + h.url);
            ASSERT_FALSE(a.head_error) << h.url;
            EXPECT_EQ(a.end, net::error::eof) << h.url;
            // Lookups run one at a time, so the newest request in the service's log belongs to
            // this hop.
            EXPECT_EQ(service_->requests().back().target, h.target) << "after " << h.url;
        }
    }
}

TEST_F(http_client_test, a_slow_reader_gets_bounded_pieces_and_the_whole_body) {
    http_client_limits limits;
    // Small against the body, so the buffer fills many times over. The final check then allows a
    // largest piece of 4096 + 16384 + 4096 = 24576 bytes.
    limits.buffer_limit = 4096;
    client_loop loop(limits);
    // The reader runs as a coroutine on the caller's loop while the client works on its own
    // thread, so the client can go on receiving during the pauses. The coroutine returns the size
    // of the largest piece it was given.
    auto largest = run_caller<std::size_t>([&]() -> net::awaitable<std::size_t> {
        auto response = loop.client().get(url("big"));
        auto [ec, status] = co_await response->async_wait_head(tuple_awaitable);
        EXPECT_FALSE(ec);
        std::string body;
        std::size_t largest_piece = 0;
        net::steady_timer pause(co_await net::this_coro::executor);
        for (int n = 0;; ++n) {
            // Reading late now and then lets the client's buffer fill to its bound.
            if (n % 16 == 0) {
                pause.expires_after(std::chrono::milliseconds(5));
                co_await pause.async_wait(tuple_awaitable);
            }
            auto [rec, piece] = co_await response->async_read_some(tuple_awaitable);
            // An error ends the loop, and eof is the one expected. The body check after the loop
            // catches bytes lost or repeated when the transfer paused and resumed.
            if (rec) {
                EXPECT_EQ(rec, net::error::eof);
                break;
            }
            largest_piece = std::max(largest_piece, piece.size());
            body += piece;
        }
        EXPECT_TRUE(body == testing::stand_in_big_body());
        co_return largest_piece;
    });
    // One piece beyond the bound at most: curl hands over up to 16 KiB at once.
    EXPECT_LE(largest, limits.buffer_limit + 16384 + 4096);
}

TEST_F(http_client_test, a_stalled_lookup_blocks_no_other) {
    client_loop loop;
    const std::size_t stalled_before = service_->stalled();
    std::vector<std::unique_ptr<http_response>> waiting;
    // get() starts the lookup by itself: nobody waits for these heads, yet the service sees the
    // requests. Keeping the responses in the vector keeps the lookups alive.
    for (int i = 0; i < 50; ++i) waiting.push_back(loop.client().get(url("stall")));
    ASSERT_TRUE(eventually([&] { return service_->stalled() >= stalled_before + 50; }));
    const answer a = fetch(loop.client(), url("short"));
    EXPECT_FALSE(a.head_error);
    EXPECT_EQ(a.body, testing::stand_in_short_record());
    // Destroying the responses abandons their lookups. The service notices the closed connections
    // a little later, hence the polling on the next line.
    waiting.clear();
    EXPECT_TRUE(eventually([&] { return service_->stalled() == stalled_before; }));
}

TEST_F(http_client_test, sequential_lookups_reuse_a_handful_of_connections) {
    client_loop loop;
    const auto before = service_->handshakes();
    for (int i = 0; i < 1000; ++i) {
        const answer a = fetch(loop.client(), url("short"));
        // Reading through to eof matters here, because a connection goes back to the pool only
        // after its answer is complete.
        ASSERT_EQ(a.end, net::error::eof) << i;
    }
    // A difference, since the suite's earlier tests made handshakes too. A few are allowed instead
    // of exactly one, so a connection replaced now and then does not fail the test.
    EXPECT_LE(service_->handshakes() - before, 3u);
}

TEST_F(http_client_test, failed_and_abandoned_lookups_leave_no_descriptor_behind) {
    // Both ends of a connection are descriptors of this process. One left over from an earlier
    // test and closed later would make the count below too high and could hide a leak.
    ASSERT_TRUE(eventually([&] { return service_->open_connections() == 0; }));
    const std::size_t before = open_descriptors();
    {
        http_client_limits limits;
        limits.head_timeout = std::chrono::milliseconds(50);
        client_loop loop(limits);
        // Each round makes five lookups, one for each way to end early, so 20 rounds make 100. The
        // int returned carries no meaning.
        run_caller<int>([&]() -> net::awaitable<int> {
            for (int round = 0; round < 20; ++round) {
                // Dropped before the head, dropped mid-body, failed at the head bound,
                // failed mid-body, refused by the port.
                loop.client().get(url("long"));
                auto mid = loop.client().get(url("big"));
                co_await mid->async_wait_head(tuple_awaitable);
                // One piece is read first, so that the reset on the next line drops a lookup whose
                // body is already under way.
                co_await mid->async_read_some(tuple_awaitable);
                mid.reset();
                for (const char* address : {"stall", "reset"}) {
                    co_await fetch_all(loop.client(), url(address));
                }
                co_await fetch_all(loop.client(), "https://127.0.0.1:1/x/json/");
            }
            co_return 0;
        });
        // Dropping a response only starts its end; the client's loop finishes the work on its own
        // thread, so the count is polled down to zero before descriptors are counted.
        EXPECT_TRUE(eventually([&] { return loop.client().transfers_in_flight() == 0; }));
        // While the client lives: its loop, curl's wake-up pair and a few pooled
        // connections (both ends are in this process). A leak per lookup would
        // be a hundred.
        EXPECT_LE(open_descriptors(), before + 16);
    }
    ASSERT_TRUE(eventually([&] { return service_->open_connections() == 0; }));
    // At most as many as before: the first count may also have seen a
    // descriptor the service's thread held for a moment while it started.
    EXPECT_LE(open_descriptors(), before);
}

TEST_F(http_client_test, the_https_proxy_is_used_unless_no_proxy_names_the_host) {
    // One proxy serves the rows and keeps its list of targets, so each row counts from where the
    // one before it ended.
    testing::connect_proxy proxy;
    const std::string service_authority = service_->authority();
    struct row {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        bool proxied;
    };
    const row rows[] = {
        {"HTTPS_PROXY - tunnelled", {{"HTTPS_PROXY", proxy.url()}}, true},
        {"https_proxy when HTTPS_PROXY is empty - tunnelled",
         {{"HTTPS_PROXY", ""}, {"https_proxy", proxy.url()}},
         true},
        {"NO_PROXY naming the host - direct",
         {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "example.org," + service_->host()}},
         false},
        {"no_proxy * - direct", {{"HTTPS_PROXY", proxy.url()}, {"no_proxy", "*"}}, false},
        {"HTTP_PROXY only - not for HTTPS", {{"HTTP_PROXY", proxy.url()}}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const auto& [name, value] : r.environment) ::setenv(name, value.c_str(), 1);
        const auto before = proxy.connect_targets().size();
        {
            client_loop loop;
            const answer a = fetch(loop.client(), url("short"));
            EXPECT_EQ(a.body, testing::stand_in_short_record()) << a.head_error.message();
            // The environment is read once: a change after the first lookup is not seen.
            ::unsetenv("NO_PROXY");
            ::unsetenv("no_proxy");
            ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
            // For the direct rows this lookup would now go through the proxy if the variables were
            // read again. For the proxied rows it has to reuse the tunnel, as the count below
            // allows one CONNECT for both lookups.
            fetch(loop.client(), url("short"));
        }
        const auto targets = proxy.connect_targets();
        EXPECT_EQ(targets.size() - before, r.proxied ? 1u : 0u);
        // The expectation above does not stop the test, so the list may still be empty here, and
        // back() on an empty vector is undefined.
        if (r.proxied && !targets.empty()) {
            EXPECT_EQ(targets.back(), service_authority);
        }
        // Each row lists only the variables it sets; what is left from one row would change the
        // next.
        testing::unset_proxy_variables();
    }
}

// Under CGI a request's own Proxy header arrives as HTTP_PROXY, so with REQUEST_METHOD set the
// variable may come from a visitor and not from the host's settings. The lookup then fails with
// proxy_refused, unless NO_PROXY makes the hop direct anyway.
TEST_F(http_client_test, a_redirect_to_plain_http_takes_the_http_proxy_except_under_cgi) {
    testing::connect_proxy proxy;
    struct row {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        bool proxied;
        error_code expected;  // empty: any failure but the refusal; proxied rows get the proxy's 502
    };
    const row rows[] = {
        {"HTTP_PROXY - the plain hop goes through it", {{"HTTP_PROXY", proxy.url()}}, true, {}},
        {"http_proxy - likewise", {{"http_proxy", proxy.url()}}, true, {}},
        {"REQUEST_METHOD set - refused",
         {{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "GET"}},
         false,
         http_client_errc::proxy_refused},
        {"REQUEST_METHOD set, host in NO_PROXY - direct, and refused by the port",
         {{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "GET"}, {"NO_PROXY", "127.0.0.1"}},
         false,
         {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const auto& [name, value] : r.environment) ::setenv(name, value.c_str(), 1);
        const auto before = proxy.plain_requests().size();
        answer a;
        {
            client_loop loop;
            a = fetch(loop.client(), url("to-plain"));
        }
        const auto plain = proxy.plain_requests();
        if (r.proxied) {
            // The proxy's 502 is an answer like others: it comes back as a status, not as a head
            // error, and shows that the plain hop ended at the proxy.
            EXPECT_FALSE(a.head_error) << a.head_error.message();
            EXPECT_EQ(a.status, 502);
            ASSERT_EQ(plain.size(), before + 1);
            // A plain request through a proxy names the whole URL in its request line, where a
            // direct one would carry just the path.
            EXPECT_EQ(plain.back(), "GET http://127.0.0.1:9/short/json/ HTTP/1.1");
        } else {
            EXPECT_TRUE(a.head_error);
            if (r.expected) {
                EXPECT_EQ(a.head_error, r.expected) << a.head_error.message();
            } else {
                // The direct hop has to fail at the port itself; proxy_refused here would mean
                // that NO_PROXY was looked at too late.
                EXPECT_NE(a.head_error, http_client_errc::proxy_refused);
            }
            EXPECT_EQ(plain.size(), before);
        }
        // The first hop is HTTPS, and HTTP_PROXY does not apply to it, so no tunnel is asked for.
        // The proxy belongs to this test, so the list can be checked for being empty without a
        // count from before.
        EXPECT_TRUE(proxy.connect_targets().empty());
        testing::unset_proxy_variables();
    }
}

}  // namespace
}  // namespace cellar
