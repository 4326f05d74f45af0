/*
 * Exercises the walker that reads past a request's body so that the connection knows where the
 * next request begins. start gives it the kind of body, its length, whether the client awaits a
 * 100 continue, and a limit; feed then takes bytes and returns how many belonged to the body, and
 * where tells whether to go on. Feeding goes on only while the state is walking.
 */
#include "http/body_skip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using cellar::body_kind;
using state = cellar::body_skip::state;

struct fed {
    std::size_t taken;
    state where;
};

// Feeds `bytes` cut at `cut` (none: whole), as a connection feeds what it
// read with the head and then each later read.
fed feed(cellar::body_skip& b, const std::string& bytes, std::size_t cut = std::string::npos) {
    // The default npos lands here too, as does a cut at the very end.
    if (cut >= bytes.size()) {
        const std::size_t n = b.feed(bytes);
        return {n, b.where()};
    }
    std::size_t n = b.feed(std::string_view(bytes).substr(0, cut));
    // Once the body is through, the remaining bytes are the next request's and must not be fed.
    // With "hello" and a request behind it, a cut at 3 adds 3 and 2, while a cut at 7 takes 5 from
    // the first piece and stops.
    if (b.where() == state::walking) n += b.feed(std::string_view(bytes).substr(cut));
    return {n, b.where()};
}

TEST(BodySkip, WhatEachBodyLeavesTheConnection) {
    struct row {
        const char* name;
        body_kind kind;
        std::uint64_t length;
        bool awaits_continue;
        // Inclusive: a length of 10 passes a limit of 10 and 11 does not. For chunked bodies the
        // framing counts too, so five bytes of payload cost 15.
        std::uint64_t limit;
        std::string bytes;  // the body, then the next request's first bytes
        std::size_t taken;
        state where;
    };
    const std::string next = "GET / HTTP/1.1\r\n";
    const row rows[] = {
        {"no body - done at once", body_kind::none, 0, false, 10, next, 0, state::done},
        {"length within the limit - done, next request kept", body_kind::length, 5, false, 10, "hello" + next, 5,
         state::done},
        {"length at the limit - done", body_kind::length, 10, false, 10, std::string(10, 'b') + next, 10, state::done},
        {"length over the limit - left unread", body_kind::length, 11, false, 10, std::string(11, 'b'), 0,
         state::left},
        {"length still arriving - walking", body_kind::length, 8, false, 10, "hell", 4, state::walking},
        {"awaiting 100 continue - left unread", body_kind::length, 5, true, 10, "hello", 0, state::left},
        {"chunked - done, next request kept", body_kind::chunked, 0, false, 100, "5\r\nhello\r\n0\r\n\r\n" + next, 15,
         state::done},
        {"chunked still arriving - walking", body_kind::chunked, 0, false, 100, "5\r\nhel", 6, state::walking},
        {"chunked with a bare line feed - malformed", body_kind::chunked, 0, false, 100, "5\nhello\n0\n\n",
         1, state::malformed},
        {"chunked past the limit - left", body_kind::chunked, 0, false, 8, "5\r\nhello\r\n0\r\n\r\n", 8,
         state::left},
    };
    for (const auto& r : rows) {
        // Whole, and cut at every byte: where the reads fall changes nothing.
        for (std::size_t cut = 0; cut <= r.bytes.size(); ++cut) {
            cellar::body_skip b;
            b.start(r.kind, r.length, r.awaits_continue, r.limit);
            const fed f = feed(b, r.bytes, cut == r.bytes.size() ? std::string::npos : cut);
            EXPECT_EQ(f.where, r.where) << r.name << ", cut at " << cut;
            // For bodies given up as left or malformed only the state is compared, so the taken
            // values in those rows are not checked.
            if (f.where != state::malformed && f.where != state::left) {
                EXPECT_EQ(f.taken, r.taken) << r.name << ", cut at " << cut;
            }
        }
    }
}

TEST(BodySkip, AVisitorWhoLeavesMidBodyLeavesItUnread) {
    cellar::body_skip b;
    b.start(body_kind::length, 10, false, 100);
    EXPECT_EQ(b.feed("abc"), 3u);
    b.abandon();
    EXPECT_EQ(b.where(), state::left);
    // Seven bytes of the promised ten are outstanding, yet after abandon feed refuses them.
    EXPECT_EQ(b.feed("defghij"), 0u) << "nothing more is taken";

    // Starting again clears the abandoned state. With no body the walker is done before any feed,
    // and abandon must not turn that into left.
    b.start(body_kind::none, 0, false, 100);
    b.abandon();
    EXPECT_EQ(b.where(), state::done) << "a body that was through stays through";
}

}  // namespace
