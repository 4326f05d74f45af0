/*
 * Checks the text, percent-decoding and memory helpers by comparing results with fixed values,
 * without a server. Most tests loop over a table and stream the row's input into the failure
 * message, so a failing row can be told from its neighbours. The buffer writers add no terminator
 * the tests rely on: what each call returns bounds the string built from the buffer. The tests
 * share no state and can run in any order.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/memory.hpp"
#include "base/percent.hpp"

namespace {

using namespace cellar;

// trim works on the two ends alone, so the blanks inside "a b" stay.
TEST(Text, TrimAndCaseRules) {
    EXPECT_EQ(trim(" \t a b \t "), "a b");
    EXPECT_EQ(trim(" \r\n "), "\r\n") << "only spaces and tabs are blanks";
    EXPECT_EQ(trim(""), "");
    EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(iequals("a", "ab"));
    // Only ASCII letters fold: bytes above 0x7f and the characters 32 apart
    // from letters ('@' and '`', '[' and '{') stay distinct.
    EXPECT_FALSE(iequals("\xc4", "\xe4"));
    // '@' is 0x40 and '`' is 0x60: folding by setting bit 0x20 on every byte would make them
    // equal.
    EXPECT_FALSE(iequals("@", "`"));
    EXPECT_FALSE(iequals("[", "{"));
    EXPECT_TRUE(istarts_with("LOCATION: /x", "location:"));
    // A text shorter than the prefix is a plain mismatch and must not be read past its end.
    EXPECT_FALSE(istarts_with("loc", "location:"));
}

// Empty elements are reported, not skipped: "a,,b" gives three and even an empty list gives one.
TEST(Text, CommaListsVisitEveryTrimmedElement) {
    struct row {
        const char* list;
        std::vector<std::string> elements;
    };
    const row rows[] = {
        {"a", {"a"}}, {" a , b ", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
        {"", {""}},   {",", {"", ""}},         {"\tclose\t,keep-alive", {"close", "keep-alive"}},
    };
    for (const auto& r : rows) {
        std::vector<std::string> seen;
        // A callback that returns false asks for the next element, so the whole list is visited
        // and the call itself returns false.
        EXPECT_FALSE(for_each_list_element(r.list, [&](std::string_view e) {
            seen.emplace_back(e);
            return false;
        }));
        EXPECT_EQ(seen, r.elements) << r.list;
    }
    EXPECT_TRUE(has_token("keep-alive, Close", "close"));
    // Tokens are compared as whole elements, so a longer word that begins with the token does not
    // match.
    EXPECT_FALSE(has_token("closed", "close"));
    int visited = 0;
    EXPECT_TRUE(for_each_list_element("a,b,c", [&](std::string_view e) { return ++visited, e == "b"; }));
    EXPECT_EQ(visited, 2) << "stops at the first true";
}

// Bounds come in pairs, the largest value accepted and the one after it. 18446744073709551616 is
// 2^64, which would wrap to 0 if overflow went unnoticed.
TEST(Text, DecimalsWithTheirBound) {
    struct row {
        const char* text;
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
    };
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
        // No row expects 12345, so a parser that writes before it fails is caught.
        std::uint64_t v = 12345;
        EXPECT_EQ(parse_decimal(r.text, v, r.max), r.ok) << r.text;
        EXPECT_EQ(v, r.ok ? r.value : 12345u) << r.text << ": untouched on failure";
    }
}

TEST(Text, HexDigits) {
    const std::string digits = "0123456789abcdefABCDEF";
    for (char c : digits) EXPECT_TRUE(is_hex_digit(c)) << c;
    // These are the neighbours of the three digit ranges, such as '/' before '0' and 'g' after
    // 'f'. The length 7 is given because the last character is a null byte, where a C string would
    // end.
    for (char c : std::string("gG/:@`\x00", 7)) EXPECT_FALSE(is_hex_digit(c)) << int(c);
    EXPECT_EQ(hex_value('0'), 0u);
    EXPECT_EQ(hex_value('9'), 9u);
    EXPECT_EQ(hex_value('a'), 10u);
    EXPECT_EQ(hex_value('F'), 15u);
}

// Written numbers read back as they were, at every length the writers meet.
TEST(Text, DecimalAndHexWritersRoundTrip) {
    // Several values sit where a digit is gained: 9 to 10 in decimal, 15 to 16 and 255 to 256 in
    // hex.
    const std::uint64_t values[] = {0, 1, 9, 10, 15, 16, 255, 256, 65535, 1'000'000, UINT32_MAX, INT64_MAX, UINT64_MAX};
    for (const std::uint64_t v : values) {
        // Serves both writers: the largest value takes 20 decimal digits but 16 hex ones. Each
        // result is copied into a string before the buffer is used again.
        char buf[decimal_capacity + 1];
        const std::string decimal(buf, write_decimal(buf, v));
        std::uint64_t back = 0;
        EXPECT_TRUE(parse_decimal(decimal, back)) << decimal;
        EXPECT_EQ(back, v) << decimal;
        // Compared with the standard library as well, since the same mistake in writer and parser
        // would still survive the round trip.
        EXPECT_EQ(decimal, std::to_string(v));
        EXPECT_EQ(decimal_text(v), decimal);
        std::string line = "n=";
        append_decimal(line, v);
        EXPECT_EQ(line, "n=" + decimal) << "appended after what is there";
        const std::string hex(buf, write_hex(buf, v));
        EXPECT_LE(hex.size(), hex_capacity);
        EXPECT_EQ(std::stoull(hex, nullptr, 16), v) << hex;
        EXPECT_TRUE(hex == "0" || hex[0] != '0') << hex << ": no leading zeros";
        EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos) << hex << ": lower case";
    }
    EXPECT_EQ(hex_digit(10), 'a');
    // 0x2f keeps its low half, 15, hence 'F'. Callers can therefore pass a whole byte for its
    // second digit without masking it.
    EXPECT_EQ(hex_digit(0x2f, hex_case::upper), 'F') << "only the low four bits count";
    EXPECT_EQ(hex_digit(9, hex_case::upper), '9');
}

// Decoding does not tidy the path: "/%2e%2E/" becomes "/../" with its dots kept. The null byte row
// needs an explicit length of 3, or the expected text would stop after the slash.
TEST(Text, PercentDecoding) {
    struct row {
        std::string_view text;
        std::string decoded;
    };
    const row rows[] = {
        {"/pricing%2Ehtml", "/pricing.html"},
        {"/%2e%2E/", "/../"},
        {"/a%20b", "/a b"},
        {"%41", "A"},
        {"/%00x", std::string("/\0x", 3)},
        {"/plain", "/plain"},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(percent_decode(r.text), r.decoded) << r.text;
}

TEST(Memory, GrownStorageGoesBackEmpty) {
    std::string small(100, 'x');
    // Taken from the string because a library may reserve more than the 100 characters asked for.
    const std::size_t small_capacity = small.capacity();
    memory::clear_and_trim(small);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(small.capacity(), small_capacity) << "kept for the next use";
    // One element more than fits in kept_bytes, so this storage is past the limit and has to be
    // released.
    std::vector<std::uint64_t> grown(memory::kept_bytes / sizeof(std::uint64_t) + 1);
    memory::clear_and_trim(grown);
    EXPECT_TRUE(grown.empty());
    EXPECT_LE(grown.capacity() * sizeof(std::uint64_t), memory::kept_bytes) << "given back";
    // The limit itself is still kept; one byte more is given back.
    EXPECT_FALSE(memory::give_back(memory::kept_bytes));
    EXPECT_TRUE(memory::give_back(memory::kept_bytes + 1));
}

// Two conditions must hold together: the peak reached heap_burst, and use now is at most an eighth
// of that peak. Both limits are inclusive, and the rows step one byte past each.
TEST(Memory, HeapGoesBackOnceABurstHasShrunkToAnEighth) {
    struct row {
        const char* name;
        std::size_t now, peak;
        bool due;
    };
    const std::size_t burst = memory::heap_burst;
    const row rows[] = {
        {"a burst down to an eighth - due", burst / 8, burst, true},
        {"a burst gone - due", 0, burst * 4, true},
        {"a burst not down enough - not yet", burst / 8 + 1, burst, false},
        {"a peak below a burst - never", 0, burst - 1, false},
    };
    for (const auto& r : rows) EXPECT_EQ(memory::heap_trim_due(r.now, r.peak), r.due) << r.name;
}

TEST(Text, ContentRangeForms) {
    char buf[content_range_capacity];
    EXPECT_EQ(std::string(buf, format_content_range(buf, 0, 99, 355)), "bytes 0-99/355");
    // The longest form possible: "bytes ", three numbers of 20 digits and two separators make 68
    // characters, which content_range_capacity has to hold.
    EXPECT_EQ(std::string(buf, format_content_range(buf, UINT64_MAX, UINT64_MAX, UINT64_MAX)),
              "bytes 18446744073709551615-18446744073709551615/18446744073709551615");
    EXPECT_EQ(std::string(buf, format_unsatisfied_range(buf, 355)), "bytes */355");
    // An empty body has no satisfiable range, and its size is still written, as 0.
    EXPECT_EQ(std::string(buf, format_unsatisfied_range(buf, 0)), "bytes */0");
}

}  // namespace
