/*
 * Checks how failed lookups are sorted into causes and how a tally of lookups becomes report
 * lines. The tally tests record outcomes with answered() and failed(), then call take(), which
 * hands back the lines due at that moment and, while a line is held back, the time at which it
 * falls due. Time points are passed in by hand, so the spacing of a minute is tested without
 * waiting.
 */
#include "client/lookup_report.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/errors.hpp"

namespace cellar {
namespace {

using boost::system::error_code;
using clock = lookup_tally::clock;
using std::chrono::seconds;

// The category travels with the number, so a CURLcode stays distinct from a multi handle code or
// an http_client_errc of equal value.
error_code curl_failure(CURLcode c) { return {static_cast<int>(c), curl_category()}; }

TEST(lookup_report, each_failure_has_the_cause_an_operator_acts_on) {
    struct row {
        // The name gives the situation, then the expected cause, and shows up in the trace when a
        // row fails.
        const char* name;
        error_code failure;
        lookup_cause cause;
    };
    const row rows[] = {
        {"unknown host - name resolution", curl_failure(CURLE_COULDNT_RESOLVE_HOST), lookup_cause::name_resolution},
        {"unknown proxy - name resolution", curl_failure(CURLE_COULDNT_RESOLVE_PROXY), lookup_cause::name_resolution},
        {"refused - connect", curl_failure(CURLE_COULDNT_CONNECT), lookup_cause::connect},
        {"connect bound - connect", curl_failure(CURLE_OPERATION_TIMEDOUT), lookup_cause::connect},
        {"untrusted certificate - TLS", curl_failure(CURLE_PEER_FAILED_VERIFICATION), lookup_cause::tls},
        {"no trust file - TLS", curl_failure(CURLE_SSL_CACERT_BADFILE), lookup_cause::tls},
        {"handshake - TLS", curl_failure(CURLE_SSL_CONNECT_ERROR), lookup_cause::tls},
        {"empty reply - protocol", curl_failure(CURLE_GOT_NOTHING), lookup_cause::protocol},
        {"ftp - protocol", curl_failure(CURLE_UNSUPPORTED_PROTOCOL), lookup_cause::protocol},
        {"ten redirects - redirect limit", make_error_code(http_client_errc::too_many_redirects),
         lookup_cause::redirect_limit},
        {"head bound - in time", make_error_code(http_client_errc::head_timeout), lookup_cause::time_bound},
        {"plain proxy under CGI - protocol", make_error_code(http_client_errc::proxy_refused), lookup_cause::protocol},
        {"the multi handle - other", error_code(CURLM_OUT_OF_MEMORY, curl_multi_category()), lookup_cause::other},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(cause_of(r.failure), r.cause);
    }
}

TEST(lookup_report, the_first_failure_is_written_at_once_and_later_ones_a_minute_after) {
    lookup_tally tally("geo.example");
    // An hour past the clock's zero keeps the times of the test apart from a default time point.
    const auto t0 = clock::time_point{} + std::chrono::hours(1);
    tally.answered(200, t0);
    tally.failed(curl_failure(CURLE_COULDNT_CONNECT), t0 + seconds(1));
    // No line has gone out yet, so the failure is reported at the very second it happened. The 200
    // before it counts as a lookup, hence 1 of 2.
    auto d = tally.take(t0 + seconds(1));
    ASSERT_EQ(d.lines.size(), 1u);
    EXPECT_EQ(d.lines[0], "geo: 1 of 2 lookups of geo.example failed in the last minute: 1 connect (" +
                              curl_failure(CURLE_COULDNT_CONNECT).message() + ")");
    // Nothing is held back after the line, so there is no time to come back at.
    EXPECT_FALSE(d.next);

    tally.failed(curl_failure(CURLE_PEER_FAILED_VERIFICATION), t0 + seconds(10));
    tally.failed(make_error_code(http_client_errc::head_timeout), t0 + seconds(20));
    tally.answered(200, t0 + seconds(30));
    // The last line went out at second 1, so the failures of seconds 10 and 20 wait until 1 + 60 =
    // 61.
    d = tally.take(t0 + seconds(30));
    EXPECT_TRUE(d.lines.empty());
    ASSERT_TRUE(d.next);
    EXPECT_EQ(*d.next, t0 + seconds(61));
    d = tally.take(t0 + seconds(61));
    ASSERT_EQ(d.lines.size(), 1u);
    // Counting starts afresh after a line: two failures and the answer at second 30 make 2 of 3,
    // without the two lookups already reported.
    EXPECT_EQ(d.lines[0], "geo: 2 of 3 lookups of geo.example failed in the last minute: 1 TLS or certificate (" +
                              curl_failure(CURLE_PEER_FAILED_VERIFICATION).message() + "), 1 no answer in time (" +
                              make_error_code(http_client_errc::head_timeout).message() + ")");
    // More than a minute has passed, but no failure is pending, so no line is due.
    EXPECT_TRUE(tally.take(t0 + seconds(200)).lines.empty());
}

TEST(lookup_report, a_thousand_lookups_give_at_most_a_line_a_minute_of_each_kind_with_every_count) {
    // Every other one answered 429, a tenth refused at the TLS handshake,
    // over three minutes, with the lines taken after each lookup.
    lookup_tally tally("geo.example");
    const auto t0 = clock::time_point{} + std::chrono::hours(1);
    std::vector<std::pair<clock::time_point, std::string>> lines;
    auto take = [&](clock::time_point now) {
        for (auto& l : tally.take(now).lines) lines.emplace_back(now, std::move(l));
    };
    for (int i = 0; i < 1000; ++i) {
        // Steps of 180 ms put the last lookup at 179.82 s, just short of three minutes.
        const auto now = t0 + std::chrono::milliseconds(180 * i);
        // Indexes ending in 3 are odd, so the 100 failures displace none of the 500 even ones
        // answered 429; the other 400 get 200.
        if (i % 10 == 3)
            tally.failed(curl_failure(CURLE_SSL_CONNECT_ERROR), now);
        else
            tally.answered(i % 2 == 0 ? 429 : 200, now);
        take(now);
    }
    // Collects what was still held back when the loop ended; without it the sums below would fall
    // short.
    take(t0 + std::chrono::minutes(10));
    std::size_t failed = 0, limited = 0;
    std::optional<clock::time_point> last_failure_line, last_status_line;
    for (const auto& entry : lines) {
        const clock::time_point at = entry.first;
        const std::string& line = entry.second;
        SCOPED_TRACE(line);
        // Reads the number that ends where the text begins: in ": 17 TLS or certificate" the
        // search goes back from the space after 17 to the one before it. The text has to occur in
        // the line and start with that space.
        auto number_before = [&](const std::string& text) {
            const auto end = line.find(text);
            const auto start = line.rfind(' ', end - 1) + 1;
            return std::stoul(line.substr(start, end - start));
        };
        if (line.find(" failed ") != std::string::npos) {
            EXPECT_TRUE(!last_failure_line || at - *last_failure_line >= std::chrono::minutes(1));
            last_failure_line = at;
            failed += number_before(" TLS or certificate");
        } else {
            EXPECT_TRUE(!last_status_line || at - *last_status_line >= std::chrono::minutes(1));
            last_status_line = at;
            EXPECT_EQ(line.find("geo: geo.example answered 429 to "), 0u);
            // Skips the four characters of " to "; stoul then stops at the first character after
            // the digits.
            limited += std::stoul(line.substr(line.find(" to ") + 4));
            EXPECT_EQ(line.find(" 200 "), std::string::npos);
        }
    }
    // The sums over all lines equal what was fed in, so holding lines back neither loses nor
    // repeats a count.
    EXPECT_EQ(failed, 100u);
    EXPECT_EQ(limited, 500u);
    // Two kinds, each with at most one line at the start, one after each of the first two minutes
    // and one from the final take.
    EXPECT_LE(lines.size(), 2u * 4u);
}

}  // namespace
}  // namespace cellar
