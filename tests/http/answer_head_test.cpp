/*
 * Pins down, byte for byte, the response head that append_answer_head makes from three inputs: the
 * facts of the request, a response_writer the handler has filled, and whether the body is already
 * complete. Both tests walk a table, giving each row a fresh writer, masking the date in the
 * result and comparing it with a literal head. Rows of the first test stand alone. Those of the
 * second share one field buffer and depend on their order, since they look for a head wrongly
 * carried over from the row before.
 */
#include "http/answer_head.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

namespace {

using cellar::answer_request;
using cellar::response_writer;

// Only the value is masked, as it changes with the clock. The line itself stays, so the expected
// heads still fix where Date stands and that it occurs once: a handler's "Date: yesterday" let
// through would show up as a second "Date: *" line.
std::string without_date(const std::string& head) {
    static const std::regex date("Date: [^\r]*\r\n");
    return std::regex_replace(head, date, "Date: *\r\n");
}

// The exact heads: the handler's fields in order, a Content-Length of its
// own as a number after them, the framing fields after Date.
TEST(AnswerHead, ExactHeads) {
    struct row {
        const char* name;
        answer_request request;
        // True lets the head state a Content-Length counted from what was written; false means
        // more may follow, so the HTTP/1.1 row expects chunked coding instead.
        bool complete;
        std::function<void(response_writer&)> answer;
        std::string head;
    };
    const answer_request get{};
    // The initialisers are positional: version as 10 or 11, HEAD request, close asked, keep-alive
    // asked, connection must close. Reordering the struct's members would silently change what the
    // rows mean.
    const answer_request head_request{11, true, false, false, false};
    const answer_request http10_keep{10, false, false, true, false};
    const answer_request must_close{11, false, false, false, true};
    const row rows[] = {
        {"nothing written - empty 200 with its length", get, true, [](response_writer&) {},
         "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
        {"fields in order, length of our own after Date", get, true,
         [](response_writer& w) {
             w.set_header("Content-Type", "text/plain");
             w.set_header("X-A", "1");
             w.write("hello");
         },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\nDate: *\r\nContent-Length: 5\r\n\r\n"},
        {"the handler's length, a number, after its fields", get, true,
         [](response_writer& w) {
             // Set before Content-Range yet expected after it, because a length given as a number
             // is printed behind the handler's fields whatever the order of the calls. Nothing is
             // written here, and the head still says 3, not 0.
             w.set_content_length(3);
             w.set_header("Content-Range", "bytes 0-2/9");
             w.write_head(206);
         },
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-2/9\r\nContent-Length: 3\r\nDate: *\r\n\r\n"},
        {"a length set as text is read as it is set", head_request, true,
         [](response_writer& w) { w.set_header("content-length", "355"); },
         "HTTP/1.1 200 OK\r\nContent-Length: 355\r\nDate: *\r\n\r\n"},
        {"a length that is no number - ours instead", get, true,
         [](response_writer& w) {
             // Text that does not parse as a number is dropped rather than sent, so the length
             // comes from the three bytes written and stands after Date.
             w.set_header("Content-Length", "x");
             w.write("abc");
         },
         "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\n\r\n"},
        {"no body allowed - the handler's length goes", get, true,
         [](response_writer& w) {
             // A 304 carries no body, so the 10 is dropped and no "Content-Length: 0" takes its
             // place.
             w.set_content_length(10);
             w.write_head(304);
         },
         "HTTP/1.1 304 Not Modified\r\nDate: *\r\n\r\n"},
        {"no body allowed - the length among fields made ahead goes", get, true,
         [](response_writer& w) {
             // Here the length sits in the middle of ready-made text, so it has to be cut out with
             // its line end while the fields on both sides stay intact and in order.
             w.set_wire_fields("Content-Type: a/b\r\nContent-Length: 10\r\nX-B: 2\r\n", 10);
             w.write_head(304);
         },
         "HTTP/1.1 304 Not Modified\r\nContent-Type: a/b\r\nX-B: 2\r\nDate: *\r\n\r\n"},
        {"fields made ahead keep their length", get, true,
         [](response_writer& w) {
             // The length stands before Date because it belongs to the ready-made fields; a second
             // one counted from "ab" would appear after Date.
             w.set_wire_fields("Content-Length: 2\r\n", 2);
             w.write("ab");
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nDate: *\r\n\r\n"},
        {"hop-by-hop fields are the connection's", get, true,
         [](response_writer& w) {
             // Of these three only the close has an effect, and it is said in the connection's own
             // place at the end. The coding and the date are dropped; gzip beside a Content-Length
             // would leave the framing ambiguous.
             w.set_header("Connection", "close");
             w.set_header("Transfer-Encoding", "gzip");
             w.set_header("Date", "yesterday");
         },
         "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"head before the body - chunked", get, false, [](response_writer& w) { w.write("x"); },
         "HTTP/1.1 200 OK\r\nDate: *\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"http/1.0 keep-alive asked - kept and said", http10_keep, true, [](response_writer&) {},
         "HTTP/1.0 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        {"the connection cannot go on - close said", must_close, true, [](response_writer&) {},
         "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"a status without a phrase", get, true, [](response_writer& w) { w.write_head(299); },
         "HTTP/1.1 299 status code 299\r\nDate: *\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& r : rows) {
        response_writer w;
        r.answer(w);
        // Starts non-empty to show that the call replaces the string's contents, despite its name:
        // the old text must not appear in front of the status line.
        std::string head = "left over from the last answer";
        cellar::append_answer_head(head, r.request, w, r.complete);
        EXPECT_EQ(without_date(head), r.head) << r.name;
    }
}

}  // namespace

namespace {

// Heads from fields made ahead are made once and then copied while nothing
// they are made of changes: answers in a row that differ in one fact each
// (the request, the status, the body, the fields' bytes in the same
// storage) each get the head a lone answer would.
TEST(AnswerHead, FieldsMadeAheadInARow) {
    struct row {
        const char* name;
        answer_request request;
        int status;
        const char* fields;  // written into one buffer, which keeps its address
        // The same length as in the text of the fields, handed over as a number beside it.
        std::uint64_t length;
        std::string head;
    };
    const answer_request get{};
    const answer_request head_request{11, true, false, false, false};
    const answer_request http10{10, false, false, false, false};
    const answer_request close{11, false, true, false, false};
    // The order matters: a head reused from the row above would differ from the one expected,
    // except in the second row, where reuse is right.
    const row rows[] = {
        {"first", get, 200, "Content-Type: a/b\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 2\r\nDate: *\r\n\r\n"},
        {"the same again", get, 200, "Content-Type: a/b\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 2\r\nDate: *\r\n\r\n"},
        {"other bytes in the same place", get, 200, "Content-Type: c/d\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.1 200 OK\r\nContent-Type: c/d\r\nContent-Length: 2\r\nDate: *\r\n\r\n"},
        {"a HEAD request", head_request, 200, "Content-Type: c/d\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.1 200 OK\r\nContent-Type: c/d\r\nContent-Length: 2\r\nDate: *\r\n\r\n"},
        {"an HTTP/1.0 request", http10, 200, "Content-Type: c/d\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.0 200 OK\r\nContent-Type: c/d\r\nContent-Length: 2\r\nDate: *\r\n\r\n"},
        {"close asked", close, 200, "Content-Type: c/d\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.1 200 OK\r\nContent-Type: c/d\r\nContent-Length: 2\r\nDate: *\r\nConnection: close\r\n\r\n"},
        {"another status", get, 304, "Content-Type: c/d\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.1 304 Not Modified\r\nContent-Type: c/d\r\nDate: *\r\n\r\n"},
        {"back to the first", get, 200, "Content-Type: a/b\r\nContent-Length: 2\r\n", 2,
         "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 2\r\nDate: *\r\n\r\n"},
    };
    // The longest fields are 38 bytes, so 64 up front lets each assign write in place without
    // moving the storage. The a/b and c/d texts are also equally long, so address and size match
    // and only the bytes tell them apart.
    std::string fields(64, ' ');
    for (const auto& r : rows) {
        fields.assign(r.fields);
        response_writer w;
        w.set_wire_fields(fields, r.length);
        w.write_head(r.status);
        // The HEAD and 304 rows write no body. The HEAD head still states the 2 from its fields,
        // while the 304 loses it.
        if (r.status == 200 && !r.request.head_request) w.write("ab");
        std::string head;
        cellar::append_answer_head(head, r.request, w, true);
        EXPECT_EQ(without_date(head), r.head) << r.name;
    }
}

}  // namespace
