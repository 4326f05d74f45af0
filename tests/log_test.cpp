#include "log.hpp"
#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 3;
    t.tm_sec = 9;
    EXPECT_EQ(cellar::log_prefix(t), "2026/01/05 07:03:09 ");
}

TEST(Log, LineEndsInExactlyOneLineFeed) {
    std::time_t when = 1'700'000'000;
    std::tm local{};
    localtime_r(&when, &local);
    const std::string prefix = cellar::log_prefix(local);
    EXPECT_EQ(cellar::log_line_text("hello", when), prefix + "hello\n");
    EXPECT_EQ(cellar::log_line_text("hello\n", when), prefix + "hello\n");
    EXPECT_EQ(cellar::log_line_text("", when), prefix + "\n");
}

TEST(HttpDate, ImfFixdate) {
    const std::pair<std::time_t, const char*> cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
    };
    for (const auto& [when, text] : cases) {
        char out[cellar::http_date_size];
        cellar::format_http_date(when, out);
        EXPECT_EQ(std::string_view(out, sizeof out), text);
    }
    EXPECT_EQ(cellar::current_http_date().size(), cellar::http_date_size);
}

}  // namespace
