// The transfer policy without sockets: which request goes next and through
// which proxy, what a head means, and which bound runs when.
#include "client/transfer_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/errors.hpp"
#include "client_environment.hpp"

namespace cellar {
namespace {

using boost::system::error_code;
using std::chrono::milliseconds;

TEST(no_proxy_matches, hosts_and_domains) {
    struct row {
        const char* list;
        const char* host;
        bool match;
    };
    const row rows[] = {
        {"", "ipapi.co", false},
        {"*", "ipapi.co", true},
        {"ipapi.co", "ipapi.co", true},
        {"IPAPI.CO", "ipapi.co", true},
        {".ipapi.co", "api.ipapi.co", true},
        {"ipapi.co", "api.ipapi.co", true},
        {"ipapi.co", "notipapi.co", false},
        {"example.org, 127.0.0.1", "127.0.0.1", true},
        {"example.org 127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1:8443", "127.0.0.1", true},
        {"[::1]", "[::1]", true},
        {"[::1]", "::1", true},
        {"::1", "[::1]", true},
        {"10.0.0.1", "10.0.0.10", false},
        {",, ,", "ipapi.co", false},
    };
    for (const row& r : rows) EXPECT_EQ(no_proxy_matches(r.list, r.host), r.match) << r.list << " / " << r.host;
}

TEST(proxy_environment, upper_case_first_then_lower_case_and_cgi_when_request_method_is_set) {
    struct row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        proxy_environment expected;
    };
    const row rows[] = {
        {"nothing set - no proxies", {}, {}},
        {"upper case - taken",
         {{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}, {"NO_PROXY", "x"}},
         {"http://a:1", "http://b:2", "x", false}},
        {"lower case - taken",
         {{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:2"}, {"no_proxy", "x"}},
         {"http://a:1", "http://b:2", "x", false}},
        {"both - upper case wins",
         {{"HTTPS_PROXY", "http://upper"}, {"https_proxy", "http://lower"}},
         {"http://upper", "", "", false}},
        {"upper case empty - lower case",
         {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower"}},
         {"http://lower", "", "", false}},
        {"REQUEST_METHOD set - cgi", {{"REQUEST_METHOD", "GET"}}, {"", "", "", true}},
        {"REQUEST_METHOD empty - not cgi", {{"REQUEST_METHOD", ""}}, {"", "", "", false}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        testing::unset_proxy_variables();
        for (const auto& [name, value] : r.environment) ::setenv(name, value, 1);
        const proxy_environment p = proxy_environment::from_process();
        EXPECT_EQ(p.https_proxy, r.expected.https_proxy);
        EXPECT_EQ(p.http_proxy, r.expected.http_proxy);
        EXPECT_EQ(p.no_proxy, r.expected.no_proxy);
        EXPECT_EQ(p.cgi, r.expected.cgi);
    }
    testing::unset_proxy_variables();
}

TEST(choose_proxy, each_scheme_its_own_proxy_and_plain_http_refused_under_cgi) {
    const proxy_environment both{"http://tls-proxy:3128", "http://plain-proxy:3128", "", false};
    proxy_environment cgi = both;
    cgi.cgi = true;
    proxy_environment cgi_no_proxy = cgi;
    cgi_no_proxy.no_proxy = "example.org";
    proxy_environment cgi_without_http_proxy = cgi;
    cgi_without_http_proxy.http_proxy.clear();

    struct row {
        const char* name;
        const proxy_environment& proxies;
        std::string url;
        std::string proxy;
        bool refused;
    };
    const row rows[] = {
        {"https - the HTTPS proxy", both, "https://ipapi.co/1/json/", "http://tls-proxy:3128", false},
        {"scheme in capitals - the same", both, "HTTPS://ipapi.co/1/json/", "http://tls-proxy:3128", false},
        {"http - the HTTP proxy", both, "http://ipapi.co/1/json/", "http://plain-proxy:3128", false},
        {"https under cgi - still proxied", cgi, "https://ipapi.co/1/json/", "http://tls-proxy:3128", false},
        {"http under cgi - refused", cgi, "http://ipapi.co/1/json/", "", true},
        {"http under cgi, host in NO_PROXY - allowed (curl goes direct)", cgi_no_proxy,
         "http://www.example.org/1/json/", "http://plain-proxy:3128", false},
        {"http under cgi, another host - refused", cgi_no_proxy, "http://ipapi.co/1/json/", "", true},
        {"http under cgi without HTTP proxy - direct", cgi_without_http_proxy, "http://ipapi.co/1/json/", "", false},
        {"other scheme - no proxy", both, "ftp://ipapi.co/1/json/", "", false},
        {"no scheme - no proxy", both, "ipapi.co/1/json/", "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const proxy_choice c = choose_proxy(r.proxies, r.url);
        EXPECT_EQ(c.proxy, r.proxy);
        EXPECT_EQ(c.refused, r.refused);
    }
}

TEST(resolve_reference, relative_and_absolute_locations) {
    const std::string base = "https://ipapi.co:8443/a/b/json/?q=1";
    struct row {
        const char* reference;
        const char* expected;
    };
    const row rows[] = {
        {"/short/json/", "https://ipapi.co:8443/short/json/"},
        {"next/", "https://ipapi.co:8443/a/b/json/next/"},
        {"../up", "https://ipapi.co:8443/a/b/up"},
        {"?page=2", "https://ipapi.co:8443/a/b/json/?page=2"},
        {"//other.example/x", "https://other.example/x"},
        {"http://127.0.0.1:9/short/json/", "http://127.0.0.1:9/short/json/"},
        {"https://[::1]:8443/x", "https://[::1]:8443/x"},
    };
    for (const row& r : rows) EXPECT_EQ(resolve_reference(base, r.reference), r.expected) << r.reference;
    // A base that does not parse: the reference as it is.
    EXPECT_EQ(resolve_reference("not a url", "/x"), "/x");
}

// One lookup's answers as the header callback sees them: each head a status
// and its fields, then whether the transfer for it ended well.
struct scripted_head {
    long status;
    std::vector<std::string> fields;  // "Name: value"
};

// Feeds the heads of one request, as curl's header callback delivers them;
// returns the verdict of the last head judged.
std::optional<head_verdict> feed(redirect_policy& p, const std::vector<scripted_head>& heads) {
    std::optional<head_verdict> last;
    for (const scripted_head& h : heads) {
        EXPECT_FALSE(p.header_line("HTTP/1.1 " + std::to_string(h.status) + " X\r\n"));
        for (const std::string& f : h.fields) EXPECT_FALSE(p.header_line(f + "\r\n"));
        if (p.header_line("\r\n")) last = p.judge(h.status);
    }
    return last;
}

TEST(redirect_policy, what_a_head_means) {
    struct row {
        const char* name;
        std::vector<scripted_head> heads;
        std::optional<head_verdict> verdict;
        std::string next_url;  // after a redirect
    };
    const row rows[] = {
        {"200 - the answer", {{200, {}}}, head_verdict::answer, ""},
        {"429 - the answer too", {{429, {"Content-Type: application/json"}}}, head_verdict::answer, ""},
        {"100 then 200 - the 200 answers", {{100, {}}, {200, {}}}, head_verdict::answer, ""},
        {"302 with Location - followed",
         {{302, {"Location: /next/json/"}}},
         head_verdict::redirect,
         "https://svc.example/next/json/"},
        {"301, 303, 307, 308 likewise",
         {{308, {"location:   https://b.example/x  "}}},
         head_verdict::redirect,
         "https://b.example/x"},
        {"field name in capitals", {{307, {"LOCATION: /y"}}}, head_verdict::redirect, "https://svc.example/y"},
        {"302 without Location - the answer", {{302, {"Content-Length: 2"}}}, head_verdict::answer, ""},
        {"302 with an empty Location - the answer", {{302, {"Location:  "}}}, head_verdict::answer, ""},
        {"304 with Location - no redirect", {{304, {"Location: /z"}}}, head_verdict::answer, ""},
        {"300 with Location - no redirect", {{300, {"Location: /z"}}}, head_verdict::answer, ""},
        {"a Location on the 1xx head - forgotten", {{103, {"Location: /early"}}, {302, {}}}, head_verdict::answer, ""},
        {"Location-Hint is not Location", {{302, {"Location-Hint: /z"}}}, head_verdict::answer, ""},
    };
    const proxy_environment none;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        redirect_policy p("https://svc.example/1.2.3.4/json/", 10);
        ASSERT_FALSE(p.first(none).error);
        EXPECT_EQ(feed(p, r.heads), r.verdict);
        EXPECT_EQ(p.redirecting(), r.verdict == head_verdict::redirect);
        EXPECT_EQ(p.answered(), r.verdict == head_verdict::answer);
        // Trailer fields and the lines of a redirect's body never start a head.
        EXPECT_FALSE(p.header_line("X-Trailer: 1\r\n"));
        EXPECT_FALSE(p.header_line("\r\n"));
        if (p.redirecting()) {
            const auto next = p.follow(none);
            EXPECT_FALSE(next.error);
            EXPECT_EQ(next.url, r.next_url);
        }
    }
}

TEST(redirect_policy, at_most_max_requests_per_lookup) {
    struct row {
        int redirects;  // answers that are redirects, before a 200
        int max_requests;
        int requests_sent;
        error_code end;  // empty: the 200 answers
    };
    const row rows[] = {
        {0, 10, 1, {}},
        {9, 10, 10, {}},
        {10, 10, 10, http_client_errc::too_many_redirects},
        {25, 10, 10, http_client_errc::too_many_redirects},
        {1, 1, 1, http_client_errc::too_many_redirects},
        {2, 3, 3, {}},
    };
    const proxy_environment none;
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.redirects) + " redirects, " + std::to_string(r.max_requests) + " requests");
        redirect_policy p("https://svc.example/0/json/", r.max_requests);
        redirect_policy::request next = p.first(none);
        for (int answered = 0; !next.error; ++answered) {
            const bool redirect = answered < r.redirects;
            const auto verdict = redirect ? feed(p, {{302, {"Location: /" + std::to_string(answered + 1) + "/json/"}}})
                                          : feed(p, {{200, {}}});
            if (!redirect) {
                EXPECT_EQ(verdict, head_verdict::answer);
                break;
            }
            next = p.follow(none);
            if (!next.error) {
                EXPECT_EQ(next.url, "https://svc.example/" + std::to_string(answered + 1) + "/json/");
            }
        }
        EXPECT_EQ(next.error, r.end);
        EXPECT_EQ(p.requests_sent(), r.requests_sent);
    }
}

TEST(redirect_policy, every_request_takes_the_proxy_of_its_own_scheme) {
    const proxy_environment proxies{"http://tls-proxy:1", "http://plain-proxy:2", "", false};
    proxy_environment cgi = proxies;
    cgi.cgi = true;

    redirect_policy p("https://svc.example/a/json/", 10);
    const auto first = p.first(proxies);
    EXPECT_EQ(first.proxy, "http://tls-proxy:1");
    feed(p, {{301, {"Location: http://svc.example/b/json/"}}});
    const auto plain = p.follow(proxies);
    EXPECT_EQ(plain.url, "http://svc.example/b/json/");
    EXPECT_EQ(plain.proxy, "http://plain-proxy:2");
    feed(p, {{302, {"Location: https://svc.example/c/json/"}}});
    EXPECT_EQ(p.follow(proxies).proxy, "http://tls-proxy:1");

    // Under CGI the plain hop is refused, and the lookup ends there.
    redirect_policy q("https://svc.example/a/json/", 10);
    EXPECT_FALSE(q.first(cgi).error);
    feed(q, {{302, {"Location: http://svc.example/b/json/"}}});
    EXPECT_EQ(q.follow(cgi).error, http_client_errc::proxy_refused);
}

TEST(deadline_policy, the_head_bound_then_the_stall_bound) {
    using clock = deadline_policy::clock;
    const clock::time_point t0{};
    auto at = [&](int ms) { return t0 + milliseconds(ms); };
    enum class event { start, progress, pause, resume, stop };
    struct step {
        event what;
        int at_ms;
    };
    struct row {
        const char* name;
        std::vector<step> steps;
        std::optional<int> due_ms;  // nullopt: no bound runs
        int check_ms;               // when expired() is asked
        error_code expired;
    };
    // Head bound 100 ms, stall bound 30 ms.
    const row rows[] = {
        {"started - the head bound", {{event::start, 0}}, 100, 99, {}},
        {"head bound reached - head_timeout", {{event::start, 0}}, 100, 100, http_client_errc::head_timeout},
        {"head at 80 - the stall bound from there", {{event::start, 0}, {event::progress, 80}}, 110, 109, {}},
        {"no body after the head - body_stalled",
         {{event::start, 0}, {event::progress, 80}},
         110,
         110,
         http_client_errc::body_stalled},
        {"each piece restarts it",
         {{event::start, 0}, {event::progress, 10}, {event::progress, 35}, {event::progress, 60}},
         90,
         89,
         {}},
        {"paused - no bound", {{event::start, 0}, {event::progress, 10}, {event::pause, 20}}, std::nullopt, 5000, {}},
        {"resumed - the stall bound from the resume",
         {{event::start, 0}, {event::progress, 10}, {event::pause, 20}, {event::resume, 500}},
         530,
         530,
         http_client_errc::body_stalled},
        {"stopped - nothing expires", {{event::start, 0}, {event::stop, 50}}, std::nullopt, 5000, {}},
        {"never started - nothing expires", {}, std::nullopt, 5000, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        deadline_policy d({.head = milliseconds(100), .stall = milliseconds(30)});
        for (const step& s : r.steps) {
            switch (s.what) {
            case event::start:
                d.start(at(s.at_ms));
                break;
            case event::progress:
                d.progress(at(s.at_ms));
                break;
            case event::pause:
                d.pause();
                break;
            case event::resume:
                d.resume(at(s.at_ms));
                break;
            case event::stop:
                d.stop();
                break;
            }
        }
        if (r.due_ms) {
            ASSERT_TRUE(d.due());
            EXPECT_EQ(*d.due(), at(*r.due_ms));
        } else {
            EXPECT_FALSE(d.due());
        }
        EXPECT_EQ(d.expired(at(r.check_ms)), r.expired);
    }
}

TEST(transfer_policy, dot_segments_written_as_such_are_resolved_and_escaped_ones_stay) {
    struct row {
        const char* url;
        const char* sent;
    };
    const row rows[] = {
        {"https://s/203.0.113.7/json/", "https://s/203.0.113.7/json/"},
        {"https://s/%2E%2E/json/", "https://s/%2E%2E/json/"},
        {"https://s/%2E/json/", "https://s/%2E/json/"},
        {"https://s/..%2Fx%3Fy%3D1/json/", "https://s/..%2Fx%3Fy%3D1/json/"},
        {"https://s/a/../short/json/", "https://s/short/json/"},
        {"https://s/a/./b/", "https://s/a/b/"},
        {"https://s/../../x", "https://s/x"},
        {"https://s/a/..", "https://s/"},
        {"https://s/a/.", "https://s/a/"},
        {"https://s/.hidden/..x/", "https://s/.hidden/..x/"},
        {"https://s/a/../b?c=/../d#/./e", "https://s/b?c=/../d#/./e"},
        {"https://s//json/", "https://s//json/"},
        {"https://s", "https://s"},
        {"https://s?x=/../", "https://s?x=/../"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(without_dot_segments(r.url), r.sent) << r.url;
    }
}

}  // namespace
}  // namespace cellar
