/*
 * Checks the fixed-width HTTP date text against known timestamps, and the cached current date
 * against the clock.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

TEST(HttpDate, ImfFixdate) {
    const std::pair<std::time_t, const char*> cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    };
    for (const auto& [when, text] : cases) {
        char out[cellar::http_date_size];
        cellar::format_http_date(when, out);
        // The view takes its length from the array because the text fills it with no terminator:
        // the expected strings are 29 characters long, and the comparison covers length too.
        EXPECT_EQ(std::string_view(out, sizeof out), text);
    }
}

TEST(HttpDate, CurrentDateIsNow) {
    // The cached text is the current second's (or the one before, across a tick).
    const std::time_t now = std::time(nullptr);
    // Taken after `now`, so the clock may have moved on a second in between; that is why `now + 1`
    // is accepted as well.
    const std::string current(cellar::current_http_date());
    char before[cellar::http_date_size], at[cellar::http_date_size], after[cellar::http_date_size];
    cellar::format_http_date(now - 1, before);
    cellar::format_http_date(now, at);
    cellar::format_http_date(now + 1, after);
    EXPECT_TRUE(current == std::string_view(before, sizeof before) || current == std::string_view(at, sizeof at) ||
                current == std::string_view(after, sizeof after))
        << current;
}

}  // namespace
