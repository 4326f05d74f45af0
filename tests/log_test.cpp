#include "log.hpp"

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

}  // namespace
