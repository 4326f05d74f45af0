/*
 * Pins down the text helpers at their edges: blanks, ASCII case, comma lists, bounded decimals,
 * hex digits and Content-Range values. The tests share no state and can run in any order. Where a
 * test loops over a table, each failure prints the input of its row.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cellar;

TEST(Text, TrimAndCaseRules) {
    EXPECT_EQ(trim(" \t a b \t "), "a b");
    EXPECT_EQ(trim(" \r\n "), "\r\n") << "only spaces and tabs are blanks";
    EXPECT_EQ(trim(""), "");
    EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(iequals("a", "ab"));
    // Only ASCII letters fold: bytes above 0x7f and the characters 32 apart
    // from letters ('@' and '`', '[' and '{') stay distinct.
    EXPECT_FALSE(iequals("\xc4", "\xe4"));
    // '@' is 0x40 and '`' is 0x60, the same 0x20 apart as 'A' and 'a', so folding by that bit
    // without a letter check would fail here.
    EXPECT_FALSE(iequals("@", "`"));
    EXPECT_FALSE(iequals("[", "{"));
    EXPECT_TRUE(istarts_with("LOCATION: /x", "location:"));
    EXPECT_FALSE(istarts_with("loc", "location:"));
}

TEST(Text, CommaListsVisitEveryTrimmedElement) {
    struct row {
        const char* list;
        std::vector<std::string> elements;
    };
    // Commas separate and empty elements count, so n commas give n + 1 elements: "" gives one, ","
    // two.
    const row rows[] = {
        {"a", {"a"}}, {" a , b ", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
        {"", {""}},   {",", {"", ""}},         {"\tclose\t,keep-alive", {"close", "keep-alive"}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> seen;
        // The callback's false means go on; the call itself returns false when no element gave
        // true.
        EXPECT_FALSE(for_each_list_element(r.list, [&](std::string_view e) {
            seen.emplace_back(e);
            return false;
        }));
        EXPECT_EQ(seen, r.elements) << r.list;
    }
    EXPECT_TRUE(has_token("keep-alive, Close", "close"));
    EXPECT_FALSE(has_token("closed", "close"));
    int visited = 0;
    // Counts before comparing: "a" makes 1, "b" makes 2 and stops, and a visit to "c" would make
    // 3.
    EXPECT_TRUE(for_each_list_element("a,b,c", [&](std::string_view e) { return ++visited, e == "b"; }));
    EXPECT_EQ(visited, 2) << "stops at the first true";
}

TEST(Text, DecimalsWithTheirBound) {
    struct row {
        const char* text;
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
    };
    // Pairs at each bound: the maximum passes and one more fails. In 64 bits 18446744073709551616
    // would wrap to 0, so overflow must be caught while parsing.
    const row rows[] = {
        {"0", UINT64_MAX, true, 0},
        {"007", UINT64_MAX, true, 7},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"9223372036854775807", INT64_MAX, true, INT64_MAX},
        {"9223372036854775808", INT64_MAX, false, 0},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"", UINT64_MAX, false, 0},
        {"+1", UINT64_MAX, false, 0},
        {"1 ", UINT64_MAX, false, 0},
        {"0x1", UINT64_MAX, false, 0},
    };
    for (const auto& r : rows) {
        // A marker that no row expects as its value, so a write on failure shows.
        std::uint64_t v = 12345;
        EXPECT_EQ(parse_decimal(r.text, v, r.max), r.ok) << r.text;
        EXPECT_EQ(v, r.ok ? r.value : 12345u) << r.text << ": untouched on failure";
    }
}

TEST(Text, HexDigits) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (char c : digits) EXPECT_TRUE(is_hex_digit(c)) << c;
    // The explicit length 7 keeps the final NUL in the string. The others sit just outside the
    // accepted ranges, such as '/' before '0' and ':' after '9'.
    for (char c : std::string("gG/:@`\x00", 7)) EXPECT_FALSE(is_hex_digit(c)) << int(c);
    EXPECT_EQ(hex_value('0'), 0u);
    EXPECT_EQ(hex_value('9'), 9u);
    EXPECT_EQ(hex_value('a'), 10u);
    EXPECT_EQ(hex_value('F'), 15u);
}

TEST(Text, ContentRangeForms) {
    char buf[content_range_capacity];
    EXPECT_EQ(std::string(buf, format_content_range(buf, 0, 99, 355)), "bytes 0-99/355");
    // The longest form: three numbers of 20 digits and 8 other characters, so the buffer must hold
    // at least 68 bytes.
    EXPECT_EQ(std::string(buf, format_content_range(buf, UINT64_MAX, UINT64_MAX, UINT64_MAX)),
              "bytes 18446744073709551615-18446744073709551615/18446744073709551615");
    EXPECT_EQ(std::string(buf, format_unsatisfied_range(buf, 355)), "bytes */355");
    EXPECT_EQ(std::string(buf, format_unsatisfied_range(buf, 0)), "bytes */0");
}

}  // namespace
