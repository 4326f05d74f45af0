/*
 * Runs cellar::chunked_skipper over chunked request bodies and checks whether it accepts them and
 * where it stops. A body can end three ways: done, failed, or neither, which means more bytes are
 * needed. Each table row is fed whole and then in two pieces at every cut, with a new skipper each
 * time, since a skipper carries its place in the framing from one feed to the next. A last test
 * checks that bytes behind the body are left alone.
 */
#include "http/request_body.hpp"

#include <gtest/gtest.h>

#include <string>

using cellar::chunked_skipper;

namespace {

// Makes the rows that pass the limit by many short lines: four trailers of 305 bytes are 1220, and
// four chunks of 307 bytes are 1228 although each holds one byte of data.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Both flags are false for a body that is fine so far but cut short. No row sets both.
struct chunk_case {
    const char* name;
    std::string body;
    bool done;
    bool failed;
};

// The limit is 1024 bytes and sizes are hexadecimal, so 401 announces 1025 and fails on its size
// line alone. In the limit rows 3f4 is 1012 bytes of data, with 5 bytes of size line before and 7
// bytes of line ends and last chunk behind, 1024 in all; 3f5 makes it 1025.
TEST(ChunkedSkipper, FramingTable) {
    const chunk_case cases[] = {
        {"two chunks - done", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, false},
        {"extension and trailer - done", "5;x=y\r\nhello\r\n0\r\nT: 1\r\n\r\n", true, false},
        {"upper-case hex - done", "A\r\n0123456789\r\n0\r\n\r\n", true, false},
        {"leading zeros - done", "005\r\nhello\r\n000\r\n\r\n", true, false},
        {"extension without value - done", "5;a\r\nhello\r\n0;b\r\n\r\n", true, false},
        {"blanks around extension parts - done", "5 \t; a = b ;c\t=\td\r\nhello\r\n0\r\n\r\n", true, false},
        {"quoted extension value - done", "5;a=\"x; y\\\"z\\\\\"\r\nhello\r\n0\r\n\r\n", true, false},
        {"quoted value with tab and obs-text - done", "5;a=\"\t\xc3\xa9\"\r\nhello\r\n0\r\n\r\n", true, false},
        {"two trailers - done", "1\r\nz\r\n0\r\nA: 1\r\nB-c:\r\n\r\n", true, false},
        {"no size - fails", "\r\nabc\r\n0\r\n\r\n", false, true},
        {"missing crlf after data - fails", "3\r\nabcX\r\n0\r\n\r\n", false, true},
        {"size overflow - fails", "fffffffffffffffffff\r\n", false, true},
        {"over the limit - fails", "401\r\n", false, true},
        {"unfinished - waits", "5\r\nhel", false, false},
        // Lenient forms a strict front server reads otherwise.
        {"bare line feeds - fails", "5\nhello\n0\n\n", false, true},
        {"data ended by a line feed - fails", "5\r\nhello\n0\r\n\r\n", false, true},
        {"data ended by a carriage return - fails", "5\r\nhello\r0\r\n\r\n", false, true},
        {"size line ended by a line feed - fails", "5\nhello\r\n0\r\n\r\n", false, true},
        {"last chunk ended by a line feed - fails", "0\n\r\n", false, true},
        {"final line a bare line feed - fails", "0\r\n\n", false, true},
        {"trailer ended by a line feed - fails", "0\r\nT: 1\n\r\n", false, true},
        {"text after a blank in the size line - fails", "5 xyz\r\nhello\r\n0\r\n\r\n", false, true},
        {"blank before the line end - fails", "5 \r\nhello\r\n0\r\n\r\n", false, true},
        {"blank after an extension - fails", "5;a \r\nhello\r\n0\r\n\r\n", false, true},
        {"nul in an extension - fails", std::string("5;\x00\r\nhello\r\n0\r\n\r\n", 16), false, true},
        {"control in an extension name - fails", "5;a\x01\r\nhello\r\n0\r\n\r\n", false, true},
        {"empty extension name - fails", "5;=b\r\nhello\r\n0\r\n\r\n", false, true},
        {"empty extension value - fails", "5;a=\r\nhello\r\n0\r\n\r\n", false, true},
        {"separator in a token value - fails", "5;a=b/c\r\nhello\r\n0\r\n\r\n", false, true},
        {"control in a quoted value - fails", "5;a=\"\x7f\"\r\nhello\r\n0\r\n\r\n", false, true},
        {"unclosed quoted value - fails", "5;a=\"b\r\nhello\r\n0\r\n\r\n", false, true},
        {"sign before the size - fails", "+5\r\nhello\r\n0\r\n\r\n", false, true},
        {"hex prefix - fails", "0x5\r\nhello\r\n0\r\n\r\n", false, true},
        {"trailer without colon - fails", "0\r\nT 1\r\n\r\n", false, true},
        {"trailer folded - fails", "0\r\nT: 1\r\n 2\r\n\r\n", false, true},
        {"control in a trailer - fails", "0\r\nT: \x01\r\n\r\n", false, true},
        // The limit covers the whole framing, not just the payload.
        {"framing at the limit - done", "3f4\r\n" + std::string(0x3f4, 'p') + "\r\n0\r\n\r\n", true, false},
        {"framing one over the limit - fails", "3f5\r\n" + std::string(0x3f5, 'p') + "\r\n0\r\n\r\n", false, true},
        {"trailers past the limit - fails", "0\r\n" + repeat("T: " + std::string(300, 't') + "\r\n", 4) + "\r\n", false,
         true},
        {"extensions past the limit - fails", repeat("1;" + std::string(300, 'e') + "\r\nz\r\n", 4) + "0\r\n\r\n",
         false, true},
    };
    for (const auto& c : cases) {
        chunked_skipper whole(1024);
        auto r = whole.feed(c.body);
        EXPECT_EQ(r.done, c.done) << c.name;
        EXPECT_EQ(r.failed, c.failed) << c.name;
        // How far a failed or waiting body was consumed is left open; only a finished one must
        // reach its last byte.
        if (c.done) {
            EXPECT_EQ(r.consumed, c.body.size()) << c.name;
        }
        // Fed in two pieces at every cut, the walk ends the same way.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            chunked_skipper split(1024);
            auto a = split.feed(std::string_view(c.body).substr(0, cut));
            // The second piece starts at a.consumed, not at cut, so bytes the first feed did not
            // take are offered again. If the first piece already settled the outcome, that result
            // stands and nothing more is fed.
            auto b = a.done || a.failed ? a : split.feed(std::string_view(c.body).substr(a.consumed));
            EXPECT_EQ(b.done, c.done) << c.name << " cut " << cut;
            EXPECT_EQ(b.failed, c.failed) << c.name << " cut " << cut;
        }
    }
}

TEST(ChunkedSkipper, StopsAtTheBodyEnd) {
    chunked_skipper s(1024);
    auto r = s.feed("1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n");
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.consumed, 11u);
}

}  // namespace
