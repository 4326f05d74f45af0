/*
 * Pins down how an answer's end is marked on the wire and whether the connection stays open after
 * it. Small builders make the facts for a finished or a still streaming answer, `with` adjusts a
 * copy of them, and each row pairs the result with every field expected from decide_framing. The
 * single loop at the end compares them field by field, so a new rule needs only a new row.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using cellar::answer_facts;
using cellar::connection_field;

// A request of `version` and an answer of `status`, complete with `queued` bytes.
answer_facts complete(int version, int status, std::uint64_t queued) {
    answer_facts a;
    a.version = version;
    a.status = status;
    a.complete = true;
    a.queued = queued;
    return a;
}

// Leaves `complete` and `status` at their defaults; the rows using it expect no length, since the
// final size is not known when the head is framed.
answer_facts streaming(int version) {
    answer_facts a;
    a.version = version;
    return a;
}

template <class F>
answer_facts with(answer_facts a, F f) {
    f(a);
    return a;
}

TEST(Framing, Table) {
    struct row {
        const char* name;
        answer_facts facts;
        bool body_on_wire;
        bool keep_handler_length;
        // No row expects this together with `length_field`: an answer that keeps the handler's
        // length gets no second one.
        std::optional<std::uint64_t> length_field;
        bool chunked;
        // The number of body bytes that must go out. It is 0 for a body known to be empty, but
        // nullopt when no body is sent or its size is unknown. It follows the handler's length
        // over the queued count: a length of 10 with 3 bytes queued owes 10.
        std::optional<std::uint64_t> owed;
        bool keep_alive;
        // Named only where the outcome differs from the version's default: 1.1 stays open without
        // a field and says `close`, while 1.0 closes without a field and says `keep_alive`.
        connection_field field;
    };
    const auto none = connection_field::none;
    const auto close = connection_field::close;
    const auto keep = connection_field::keep_alive;
    const auto head = [](answer_facts& a) { a.head_request = true; };
    // A HEAD answer may still announce a length (7 queued bytes give a field of 7) though nothing
    // follows it, whereas 204 and 304 drop theirs. A 1.0 client cannot read chunks, so a streamed
    // answer ends by closing, even when keep-alive was asked for.
    const row rows[] = {
        {"1.1 complete - exact length, open", complete(11, 200, 15), true, false, 15, false, 15, true, none},
        {"1.1 complete empty - length 0", complete(11, 200, 0), true, false, 0, false, 0, true, none},
        {"HEAD with nothing queued - no length of ours", with(complete(11, 200, 0), head), false, false, std::nullopt,
         false, std::nullopt, true, none},
        {"HEAD with bytes queued - their length, none sent", with(complete(11, 200, 7), head), false, false, 7, false,
         std::nullopt, true, none},
        {"handler length - kept and owed", with(complete(11, 200, 3), [](answer_facts& a) { a.handler_length = 10; }),
         true, true, std::nullopt, false, 10, true, none},
        {"HEAD with handler length - kept, nothing owed",
         with(complete(11, 200, 0), [](answer_facts& a) { a.head_request = true, a.handler_length = 355; }), false,
         true, std::nullopt, false, std::nullopt, true, none},
        {"304 with handler length - dropped", with(complete(11, 304, 5), [](answer_facts& a) { a.handler_length = 5; }),
         false, false, std::nullopt, false, std::nullopt, true, none},
        {"204 - no body, no length", complete(11, 204, 4), false, false, std::nullopt, false, std::nullopt, true, none},
        {"1xx - no body, no length", complete(11, 103, 0), false, false, std::nullopt, false, std::nullopt, true, none},
        {"1.1 streaming - chunked, open", streaming(11), true, false, std::nullopt, true, std::nullopt, true, none},
        {"1.1 streaming HEAD - nothing framed", with(streaming(11), head), false, false, std::nullopt, false,
         std::nullopt, true, none},
        {"1.0 streaming - ends with the connection",
         with(streaming(10), [](answer_facts& a) { a.keep_alive_requested = true; }), true, false, std::nullopt, false,
         std::nullopt, false, none},
        {"1.0 complete, keep-alive asked - open, said so",
         with(complete(10, 200, 2), [](answer_facts& a) { a.keep_alive_requested = true; }), true, false, 2, false, 2,
         true, keep},
        {"1.0 complete - closed without a field", complete(10, 200, 2), true, false, 2, false, 2, false, none},
        {"1.1 close asked - close", with(complete(11, 200, 2), [](answer_facts& a) { a.close_requested = true; }), true,
         false, 2, false, 2, false, close},
        {"handler close - close", with(complete(11, 200, 2), [](answer_facts& a) { a.handler_close = true; }), true,
         false, 2, false, 2, false, close},
        {"must close - close", with(complete(11, 200, 2), [](answer_facts& a) { a.must_close = true; }), true, false, 2,
         false, 2, false, close},
        {"1.0 must close, keep-alive asked - closed without a field",
         with(complete(10, 200, 2), [](answer_facts& a) { a.keep_alive_requested = a.must_close = true; }), true, false,
         2, false, 2, false, none},
        {"version 2.0 refused - close field",
         with(complete(20, 400, 0), [](answer_facts& a) { a.handler_close = true; }), true, false, 0, false, 0, false,
         close},
    };
    for (const auto& r : rows) {
        const cellar::framing f = cellar::decide_framing(r.facts);
        EXPECT_EQ(f.body_on_wire, r.body_on_wire) << r.name;
        EXPECT_EQ(f.keep_handler_length, r.keep_handler_length) << r.name;
        EXPECT_EQ(f.length_field, r.length_field) << r.name;
        EXPECT_EQ(f.chunked, r.chunked) << r.name;
        EXPECT_EQ(f.owed, r.owed) << r.name;
        EXPECT_EQ(f.keep_alive, r.keep_alive) << r.name;
        EXPECT_EQ(f.field, r.field) << r.name;
    }
}

}  // namespace
