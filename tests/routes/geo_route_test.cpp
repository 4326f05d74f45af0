#include "routes/geo_route.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace cellar {
namespace {

TEST(visitor_address, reduces_the_forwarded_value_or_the_peer) {
    struct row {
        const char* name;
        std::optional<std::string> forwarded;
        std::string peer;
        std::string expected;
    };
    const std::string peer = "192.0.2.10:51234";
    const row rows[] = {
        {"forwarded IPv4 - unchanged", "203.0.113.7", peer, "203.0.113.7"},
        {"forwarded IPv4 with port - port cut", "203.0.113.7:8080", peer, "203.0.113.7"},
        {"forwarded bracketed IPv6 with port - bare address", "[2001:db8::1]:443", peer, "2001:db8::1"},
        {"forwarded bracketed IPv6 without port - cut inside, then trimmed", "[2001:db8::1]", peer, "2001:db8:"},
        {"forwarded bare IPv6 - looked up whole", "2001:db8::1", peer, "2001:db8::1"},
        {"forwarded bare IPv4-mapped IPv6 - whole", "::ffff:203.0.113.7", peer, "::ffff:203.0.113.7"},
        {"forwarded IPv6 with zone - not an address, so cut", "fe80::1%eth0", peer, "fe80:"},
        {"forwarded colon alone - empty", ":", peer, ""},
        {"forwarded empty brackets - empty", "[]", peer, ""},
        {"forwarded brackets inside stay", "[[a]b]]:1", peer, "a]b"},
        {"no forwarded field - peer IPv4", std::nullopt, peer, "192.0.2.10"},
        {"no forwarded field - peer IPv6", std::nullopt, "[2001:db8::5]:51234", "2001:db8::5"},
        {"empty forwarded value - peer", "", peer, "192.0.2.10"},
        {"list - the last element", "198.51.100.9, 203.0.113.7", peer, "203.0.113.7"},
        {"list - last element with a port", "198.51.100.9,203.0.113.7:8080", peer, "203.0.113.7"},
        {"list - last element a bare IPv6 address", "198.51.100.9, 2001:db8::1", peer, "2001:db8::1"},
        {"list - empty elements skipped", "203.0.113.7, , ", peer, "203.0.113.7"},
        {"list of nothing - empty", " , ,", peer, ""},
        {"hostile path text - kept for escaping", "../x?y=1", peer, "../x?y=1"},
    };
    for (const row& r : rows) {
        std::optional<std::string_view> forwarded;
        if (r.forwarded) forwarded = *r.forwarded;
        EXPECT_EQ(visitor_address(forwarded, r.peer), r.expected) << r.name;
    }
}

TEST(escape_path_segment, keeps_address_text_and_escapes_everything_else) {
    struct row {
        const char* name;
        std::string text;
        std::string expected;
    };
    const row rows[] = {
        {"IPv4 - unchanged", "203.0.113.7", "203.0.113.7"},
        {"IPv6 - unchanged", "2001:db8::1", "2001:db8::1"},
        {"unreserved and colon - unchanged", "AZaz09-._~:", "AZaz09-._~:"},
        {"empty - empty", "", ""},
        {"dot segment - escaped", ".", "%2E"},
        {"dot-dot segment - escaped", "..", "%2E%2E"},
        {"three dots - no segment, unchanged", "...", "..."},
        {"slash, query and equals", "../x?y=1", "..%2Fx%3Fy%3D1"},
        {"percent - escaped itself", "%", "%25"},
        {"an escape stays text", "%2F", "%252F"},
        {"fragment mark", "#top", "%23top"},
        {"space and comma", "a b,c", "a%20b%2Cc"},
        {"CR LF - no header injection", "1\r\nHost: x", "1%0D%0AHost:%20x"},
        {"NUL and high bytes - upper-case hex", std::string("\0\x7f\x80\xff", 4), "%00%7F%80%FF"},
        {"brackets and at sign", "[u@h]", "%5Bu%40h%5D"},
    };
    for (const row& r : rows) EXPECT_EQ(escape_path_segment(r.text), r.expected) << r.name;
}

TEST(geo_lookup_url, never_leaves_the_service_address_space) {
    const std::string base = "https://ipapi.co";
    EXPECT_EQ(geo_lookup_url(base, "203.0.113.7"), "https://ipapi.co/203.0.113.7/json/");
    EXPECT_EQ(geo_lookup_url(base, ""), "https://ipapi.co//json/");
    EXPECT_EQ(geo_lookup_url(base, ".."), "https://ipapi.co/%2E%2E/json/");
    EXPECT_EQ(geo_lookup_url(base, "../x?y=1"), "https://ipapi.co/..%2Fx%3Fy%3D1/json/");

    // 8 KB of every byte value: one segment of kept characters and escapes only.
    std::string hostile;
    for (int i = 0; hostile.size() < 8192; ++i) hostile += static_cast<char>(i & 0xff);
    const std::string url = geo_lookup_url(base, visitor_address(hostile, "192.0.2.10:1"));
    const std::string segment = url.substr(base.size() + 1, url.size() - base.size() - 1 - 6);
    EXPECT_EQ(url.substr(url.size() - 6), "/json/");
    EXPECT_EQ(segment.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:%"),
              std::string::npos);
    for (std::size_t at = segment.find('%'); at != std::string::npos; at = segment.find('%', at + 1)) {
        ASSERT_LE(at + 2, segment.size() - 1);
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(segment[at + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(segment[at + 2])));
    }
}

TEST(geo_api_base, from_the_environment_with_a_default) {
    ::unsetenv("GEO_API_BASE");
    EXPECT_EQ(geo_api_base(), "https://ipapi.co");
    ::setenv("GEO_API_BASE", "", 1);
    EXPECT_EQ(geo_api_base(), "https://ipapi.co");
    ::setenv("GEO_API_BASE", "https://127.0.0.1:8443", 1);
    EXPECT_EQ(geo_api_base(), "https://127.0.0.1:8443");
    ::unsetenv("GEO_API_BASE");
}

}  // namespace
}  // namespace cellar
