#include "routes/byte_ranges.hpp"

#include <gtest/gtest.h>

#include "fixture_files.hpp"

using cellar::byte_range;
using cellar::parse_ranges;
using cellar::range_outcome;

namespace {

struct range_case {
    const char* name;
    const char* value;
    range_outcome outcome;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // first, last
};

TEST(ParseRanges, OnA355ByteMember) {
    const range_case cases[] = {
        {"first hundred - one range", "bytes=0-99", range_outcome::ranges, {{0, 99}}},
        {"suffix - last ten", "bytes=-10", range_outcome::ranges, {{345, 354}}},
        {"suffix longer than member - all", "bytes=-1000", range_outcome::ranges, {{0, 354}}},
        {"end past size - clamped", "bytes=300-999", range_outcome::ranges, {{300, 354}}},
        {"open end - to the end", "bytes=350-", range_outcome::ranges, {{350, 354}}},
        {"last byte", "bytes=354-354", range_outcome::ranges, {{354, 354}}},
        {"start past size - no overlap", "bytes=1000-", range_outcome::unsatisfiable, {}},
        {"start at size - no overlap", "bytes=355-400", range_outcome::unsatisfiable, {}},
        {"suffix of zero - no overlap", "bytes=-0", range_outcome::unsatisfiable, {}},
        {"one skipped one kept - kept", "bytes=1000-,0-0", range_outcome::ranges, {{0, 0}}},
        {"end below start - invalid", "bytes=5-2", range_outcome::invalid, {}},
        {"other unit - invalid", "items=0-1", range_outcome::invalid, {}},
        {"unit case matters - invalid", "Bytes=0-1", range_outcome::invalid, {}},
        {"no dash - invalid", "bytes=5", range_outcome::invalid, {}},
        {"signed start - invalid", "bytes=+5-10", range_outcome::invalid, {}},
        {"double suffix - invalid", "bytes=--5", range_outcome::invalid, {}},
        {"letters - invalid", "bytes=a-b", range_outcome::invalid, {}},
        {"huge number - invalid", "bytes=99999999999999999999-", range_outcome::invalid, {}},
        {"invalid after valid - invalid", "bytes=0-1,x", range_outcome::invalid, {}},
        {"two ranges in order given", "bytes=200-299, 0-99", range_outcome::ranges, {{200, 299}, {0, 99}}},
        {"blanks and empty elements", "bytes= , 0 - 9 ,, ", range_outcome::ranges, {{0, 9}}},
        {"overlaps kept as they are", "bytes=0-9,5-14", range_outcome::ranges, {{0, 9}, {5, 14}}},
        {"sum over size - whole", "bytes=0-354,0-354", range_outcome::whole, {}},
        {"sum exactly size - ranges", "bytes=0-176,177-354", range_outcome::ranges, {{0, 176}, {177, 354}}},
        {"only empty elements - whole", "bytes=", range_outcome::whole, {}},
        {"only commas - whole", "bytes=,,", range_outcome::whole, {}},
    };
    for (const auto& c : cases) {
        std::vector<byte_range> got;
        EXPECT_EQ(parse_ranges(c.value, 355, got), c.outcome) << c.name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (const auto& r : got) pairs.emplace_back(r.start, r.start + r.length - 1);
        if (c.outcome == range_outcome::ranges) {
            EXPECT_EQ(pairs, c.ranges) << c.name;
        }
    }
}

// One-byte ranges "bytes=0-0,1-1,..." of a 1000-byte member, plus a tail.
std::string one_byte_ranges(std::size_t n, std::string_view tail = {}) {
    std::string v = "bytes=";
    for (std::size_t i = 0; i < n; ++i) v += std::to_string(i) + "-" + std::to_string(i) + ",";
    v += tail;
    return v;
}

TEST(ParseRanges, TooManyRangesGetTheWholeMember) {
    struct row {
        const char* name;
        std::string value;
        range_outcome outcome;
        std::size_t count;  // ranges kept, for the `ranges` outcome
    };
    const row rows[] = {
        {"at the cap - ranges", one_byte_ranges(cellar::max_ranges), range_outcome::ranges, cellar::max_ranges},
        {"one over the cap - whole", one_byte_ranges(cellar::max_ranges + 1), range_outcome::whole, 0},
        {"far over the cap - whole", one_byte_ranges(999), range_outcome::whole, 0},
        {"skipped ones do not count", one_byte_ranges(cellar::max_ranges, "5000-,5000-"), range_outcome::ranges,
         cellar::max_ranges},
        {"over the cap, then invalid - invalid", one_byte_ranges(cellar::max_ranges + 1, "x"), range_outcome::invalid,
         0},
    };
    for (const auto& r : rows) {
        std::vector<byte_range> got;
        EXPECT_EQ(parse_ranges(r.value, 1000, got), r.outcome) << r.name;
        if (r.outcome == range_outcome::ranges) {
            ASSERT_EQ(got.size(), r.count) << r.name;
            EXPECT_EQ(got.back().start, r.count - 1) << r.name;
        }
    }
}

TEST(ParseRanges, EmptyMemberHasNothingToOverlap) {
    std::vector<byte_range> got;
    EXPECT_EQ(parse_ranges("bytes=0-", 0, got), range_outcome::unsatisfiable);
    EXPECT_EQ(parse_ranges("bytes=-5", 0, got), range_outcome::unsatisfiable);
}

// Sizes near 2^64: lengths that would wrap a 64-bit sum still add up past the size.
TEST(ParseRanges, SumsNearTwoToTheSixtyFourDoNotWrap) {
    const std::uint64_t size = (std::uint64_t{1} << 63) + 192;
    struct row {
        const char* name;
        const char* value;
        range_outcome outcome;
    };
    const row rows[] = {
        {"two open ranges twice the size - whole", "bytes=0-,10-", range_outcome::whole},
        {"suffix and open range past the size - whole", "bytes=-9223372036854775807,0-", range_outcome::whole},
        {"one open range - ranges", "bytes=0-", range_outcome::ranges},
        {"halves exactly the size - ranges", "bytes=0-4611686018427387999,4611686018427388000-", range_outcome::ranges},
    };
    for (const auto& r : rows) {
        std::vector<byte_range> got;
        EXPECT_EQ(parse_ranges(r.value, size, got), r.outcome) << r.name;
        std::uint64_t total = 0;
        for (const auto& g : got) {
            ASSERT_LE(g.length, size - total) << r.name;
            total += g.length;
        }
    }
}

TEST(Multipart, LayoutLengthMatchesTheBytes) {
    const std::string& body = fixture::blocks();
    std::vector<byte_range> ranges = {{0, 10}, {200, 100}, {5, 1}};
    const std::string boundary = cellar::multipart_boundary();
    auto layout = cellar::layout_multipart(ranges, body.size(), "image/svg+xml", boundary);
    ASSERT_EQ(layout.frames.size(), ranges.size() + 1);
    std::string joined;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        joined += layout.frames[i] + body.substr(ranges[i].start, ranges[i].length);
    joined += layout.frames.back();
    EXPECT_EQ(joined.size(), layout.total);
    const std::string expected = "--" + boundary +
                                 "\r\nContent-Range: bytes 0-9/355\r\nContent-Type: image/svg+xml\r\n\r\n"
                                 "<000-009>\n"
                                 "\r\n--" +
                                 boundary +
                                 "\r\nContent-Range: bytes 200-299/355\r\nContent-Type: image/svg+xml\r\n\r\n" +
                                 body.substr(200, 100) + "\r\n--" + boundary +
                                 "\r\nContent-Range: bytes 5-5/355\r\nContent-Type: image/svg+xml\r\n\r\n" + "0" +
                                 "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(joined, expected);
}

// A member a few bytes short of 2^64: two ranges that fit it make a body
// longer than any 64-bit length.
TEST(Multipart, LayoutTooLongForALengthIsSaidSo) {
    const std::uint64_t size = UINT64_MAX;
    std::vector<byte_range> ranges;
    ASSERT_EQ(parse_ranges("bytes=0-0,1-", size, ranges), range_outcome::ranges);
    const auto layout = cellar::layout_multipart(ranges, size, "image/svg+xml", std::string(60, 'a'));
    EXPECT_TRUE(layout.too_long);
    const auto small = cellar::layout_multipart({{0, 10}, {20, 5}}, 355, "image/svg+xml", std::string(60, 'a'));
    EXPECT_FALSE(small.too_long);
}

TEST(Multipart, BoundaryIsSixtyFreshHexDigits) {
    std::string a = cellar::multipart_boundary(), b = cellar::multipart_boundary();
    EXPECT_EQ(a.size(), 60u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

}  // namespace
