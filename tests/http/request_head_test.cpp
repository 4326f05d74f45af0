/*
 * Checks how a request head is read up to its empty line: by parse_head on a whole head, by
 * head_parser on a head that arrives in pieces, and by find_head_end, which only reports where the
 * head ends. One table of heads and expected replies serves both parsers, so the two must agree.
 * The split tests read a head whole first, then demand the same outcome from every other cut.
 * Names, values and targets are views into the head's own bytes, so a head has to stay alive and
 * unchanged while its result is read.
 */
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cellar::body_kind;
using cellar::find_head_end;
using cellar::head_parser;
using cellar::parse_head;
using cellar::parsed_head;
using cellar::wire_error;

namespace {

// The field vector is static so that it outlives the call and out can still be read afterwards.
// All callers share it, so a result has to be checked before the next parse. The head comes by
// reference and out holds views into it, so pass a variable that lives as long as out is read, not
// a temporary.
std::optional<wire_error> parse(const std::string& head, parsed_head& out) {
    static std::vector<cellar::header_field> fields;
    return parse_head(head, out, fields);
}

struct error_case {
    const char* name;
    std::string head;
    std::optional<wire_error> expected;
};

// Every outcome a head can have, each beside its neighbours that differ by a
// byte; the machine is fed these whole and split.
const std::vector<error_case>& outcome_cases() {
    // Built once and handed by reference to two tests. The split test takes the size of the head
    // as the expected length, so a new row must end exactly at its first empty line, refused rows
    // included.
    static const std::vector<error_case> cases = {
        {"plain get - ok", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"http/1.0 without host - ok", "GET / HTTP/1.0\r\n\r\n", std::nullopt},
        {"bare line feeds - ok", "GET / HTTP/1.1\nHost: a\n\n", std::nullopt},
        {"minor version 1.9 - ok", "GET / HTTP/1.9\r\nHost: a\r\n\r\n", std::nullopt},
        {"absolute form - ok", "GET http://a/x?y HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"empty host value - ok", "GET / HTTP/1.1\r\nHost:\r\n\r\n", std::nullopt},
        {"h2 preface - ok", "PRI * HTTP/2.0\r\n\r\n", std::nullopt},
        {"obs-text in value - ok", "GET / HTTP/1.1\r\nHost: a\r\nX: caf\xc3\xa9\r\n\r\n", std::nullopt},
        {"version 2.0 - 505", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", wire_error::unsupported_version},
        {"version 0.9 - 505", "GET / HTTP/0.9\r\n\r\n", wire_error::unsupported_version},
        {"version 3.0 with bad header - 505 first", "GET / HTTP/3.0\r\nbad\r\n\r\n", wire_error::unsupported_version},
        {"version without dot - 400", "GET / HTTP/11\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"version two digits - 400", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"lower-case protocol - 400", "GET / http/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"missing version - 400", "GET /\r\n\r\n", wire_error::bad_request},
        {"extra space - 400", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"bad method - 400", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"relative target - 400", "GET x HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"bad escape - 400", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"cut escape - 400", "GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"control byte in target - 400", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"field without colon - 400", "GET / HTTP/1.1\r\nHost: a\r\nnocolon\r\n\r\n", wire_error::bad_request},
        {"folded field - 400", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", wire_error::bad_request},
        {"no host on 1.1 - 400 reason", "GET / HTTP/1.1\r\n\r\n", wire_error::missing_host},
        {"host with space - 400 reason", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", wire_error::malformed_host},
        {"host with slash - 400 reason", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", wire_error::malformed_host},
        {"space in field name - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\n\r\n",
         wire_error::invalid_header_name},
        {"empty field name - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", wire_error::invalid_header_name},
        {"control in value - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
         wire_error::invalid_header_value},
        {"bare cr in value - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n",
         wire_error::invalid_header_value},
        {"gzip coding - 501", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         wire_error::unsupported_transfer_coding},
        {"chunked after gzip - 501", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         wire_error::unsupported_transfer_coding},
        {"two coding fields - 400",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         wire_error::bad_request},
        {"coding on 1.0 ignored - ok", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", std::nullopt},
        {"length not a number - 400", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
         wire_error::bad_request},
        {"length overflow - 400", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         wire_error::bad_request},
        {"lengths differ - 400", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         wire_error::bad_request},
        {"lengths agree - ok", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
         std::nullopt},
        {"empty length - 400", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", wire_error::bad_request},
        {"blank length - 400", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \t \r\n\r\n", wire_error::bad_request},
        {"two host fields - 400", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", wire_error::bad_request},
        {"two equal host fields - 400", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", wire_error::bad_request},
        {"two host fields on 1.0 - 400", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", wire_error::bad_request},
        {"length list - 400", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2, 2\r\n\r\n", wire_error::bad_request},
        {"version 0.0 - 505", "GET / HTTP/0.0\r\n\r\n", wire_error::unsupported_version},
        {"version 1.9 with bare line feeds - ok", "GET / HTTP/1.9\nHost: a\n\n", std::nullopt},
        {"bad version after bare line feed - 400", "GET / HTTP/1.1 \nHost: a\n\n", wire_error::bad_request},
        // A refused line does not end the reading: later lines still decide.
        {"bad name then bad host - host first", "GET / HTTP/1.1\r\nX Y: 1\r\nHost: a b\r\n\r\n",
         wire_error::malformed_host},
        {"bad value then no host - host first", "GET / HTTP/1.1\r\nX: \x01\r\n\r\n", wire_error::missing_host},
        {"bad name then lengths differ - 400",
         "POST / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         wire_error::bad_request},
        {"bad name then bad value - name first", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\nZ: \x01\r\n\r\n",
         wire_error::invalid_header_name},
        {"bad name then folded line - 400", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\nZ: 1\r\n 2\r\n\r\n",
         wire_error::bad_request},
        {"bad name then no colon - 400", "GET / HTTP/1.1\r\nHost: a\r\nX Y: 1\r\nnocolon\r\n\r\n",
         wire_error::bad_request},
        {"carriage return opening a line - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\n\rX: 1\r\n\r\n",
         wire_error::invalid_header_name},
        {"fold after an empty value - 400", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n 2\r\n\r\n", wire_error::bad_request},
        {"fold of blanks only - 400", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n \t\r\n\r\n", wire_error::bad_request},
        {"fold of a long value - 400", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n " + std::string(5000, 'v') + "\r\n\r\n",
         wire_error::bad_request},
        {"fold as first field - 400", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", wire_error::bad_request},
        // Line ends: bare LF anywhere, CR only before LF.
        {"bare lf ending one field - ok", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\n\r\n", std::nullopt},
        {"bare lf ending the request line only - ok", "GET / HTTP/1.1\nHost: a\r\nX: 1\r\n\n", std::nullopt},
        {"tab fold - 400", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n\t2\r\n\r\n", wire_error::bad_request},
        {"fold after bare lf - 400", "GET / HTTP/1.1\nHost: a\nX: 1\n 2\n\n", wire_error::bad_request},
        {"cr before crlf in a value - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\r\n\r\n",
         wire_error::invalid_header_value},
        {"cr then bare lf in a value - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\nY: 2\n\n",
         wire_error::invalid_header_value},
        {"cr as the field name - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\n\r: 1\r\n\r\n",
         wire_error::invalid_header_name},
        {"line of two crs - 400", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n\r\n", wire_error::bad_request},
        {"colon alone - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\n:\r\n\r\n", wire_error::invalid_header_name},
        {"value of blanks only - ok", "GET / HTTP/1.1\r\nHost: a\r\nX:\t \r\n\r\n", std::nullopt},
        {"cr cr lf after the request line - 400", "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"blank opening the request line - 400", " GET / HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"cr opening the request line - 400", "\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"control in a name - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\nX\x01Y: 1\r\n\r\n",
         wire_error::invalid_header_name},
        {"del in a value - 400 reason", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n",
         wire_error::invalid_header_value},
        {"control in host - 400 reason", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", wire_error::malformed_host},
        {"bad name then two hosts - 400", "GET / HTTP/1.1\r\nX Y: 1\r\nHost: a\r\nHost: b\r\n\r\n",
         wire_error::bad_request},
        {"bad host then no colon - 400", "GET / HTTP/1.1\r\nHost: a b\r\nnocolon\r\n\r\n", wire_error::bad_request},
        {"bad value then gzip - value first", "GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\nTransfer-Encoding: gzip\r\n\r\n",
         wire_error::invalid_header_value},
        // Versions: 505 needs a well-formed line; anything else is a 400.
        {"version 9.9 - 505", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", wire_error::unsupported_version},
        {"version 2.0 after bare lf - 505", "GET / HTTP/2.0\nHost: a\n\n", wire_error::unsupported_version},
        {"version 1.9 with gzip - 501", "GET / HTTP/1.9\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         wire_error::unsupported_transfer_coding},
        {"version with a letter after - 400", "GET / HTTP/1.1x\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"letter for a major - 400", "GET / HTTP/a.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"letter for a minor - 400", "GET / HTTP/1.x\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"major only - 400", "GET / HTTP/1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"preface with a path - 505", "PRI / HTTP/2.0\r\n\r\n", wire_error::unsupported_version},
        {"asterisk on 2.0 by get - 505", "GET * HTTP/2.0\r\n\r\n", wire_error::unsupported_version},
        {"preface with a bad host - 400 reason", "PRI * HTTP/2.0\r\nHost: a b\r\n\r\n", wire_error::malformed_host},
        {"cut escape on 2.0 - 505 first", "GET /a%2 HTTP/2.0\r\nHost: a\r\n\r\n", wire_error::unsupported_version},
        {"relative target on 3.0 - 505 first", "GET x HTTP/3.0\r\nHost: a\r\n\r\n", wire_error::unsupported_version},
        // Targets: escapes are checked in the path only.
        {"bad escape in the query - ok", "GET /a?%zz HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"bad escape in an authority - ok", "GET http://a%zz/x HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"bad escape in an absolute path - 400", "GET http://a/x%zz HTTP/1.1\r\nHost: a\r\n\r\n",
         wire_error::bad_request},
        {"authority form - 400", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"asterisk on 1.1 - ok", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"del in the target - 400", "GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
        {"obs-text in the target - ok", "GET /\xff HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"escapes back to back - ok", "GET /a%41%2f HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"percent after percent - 400", "GET /a%%41 HTTP/1.1\r\nHost: a\r\n\r\n", wire_error::bad_request},
    };
    return cases;
}

TEST(ParseHead, OutcomesTable) {
    for (const auto& c : outcome_cases()) {
        parsed_head out;
        EXPECT_EQ(parse(c.head, out), c.expected) << c.name;
    }
}

// Every head here is accepted; what differs is the framing of the body and whether the connection
// closes after it. Chunked wins over a length in either order, but the pair sets close_after. On
// HTTP/1.0 a Transfer-Encoding field means no body and close_after, even beside a Content-Length
// of 3, while a length alone is honoured and leaves close_after false.
TEST(ParseHead, BodyFramingTable) {
    struct row {
        const char* name;
        std::string head;
        body_kind body;
        bool close_after;
    };
    const row rows[] = {
        {"no body - open", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", body_kind::none, false},
        {"length - open", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", body_kind::length, false},
        {"chunked - open", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", body_kind::chunked,
         false},
        {"chunked with length - chunked, then close",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", body_kind::chunked,
         true},
        {"length before chunked - chunked, then close",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", body_kind::chunked,
         true},
        {"1.0 length - open", "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n", body_kind::length, false},
        {"1.0 chunked - no body, then close", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", body_kind::none,
         true},
        {"1.0 unknown coding - no body, then close", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
         body_kind::none, true},
        {"1.0 coding with length - no body, then close",
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", body_kind::none, true},
    };
    for (const auto& r : rows) {
        parsed_head out;
        // An ASSERT, because body and close_after are worth comparing only for an accepted head. A
        // refusal ends the test, so the rows behind it are not run.
        ASSERT_EQ(parse(r.head, out), std::nullopt) << r.name;
        EXPECT_EQ(out.body, r.body) << r.name;
        EXPECT_EQ(out.close_after, r.close_after) << r.name;
    }
}

// One result is filled by three heads in turn. The checks of each head stand before the next
// parse, because that parse overwrites both out and the shared field vector.
TEST(ParseHead, SplitsTargetAndReadsFields) {
    parsed_head out;
    const std::string first =
        "POST /a%20b/c?x=1&y HTTP/1.0\r\nhost:  h:80 \r\nX-Forwarded-For: 1.2.3.4\r\n"
        "x-forwarded-for: 5.6.7.8\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\n\r\n";
    ASSERT_FALSE(parse(first, out));
    EXPECT_EQ(out.req.method, "POST");
    EXPECT_EQ(out.req.target, "/a%20b/c?x=1&y");
    EXPECT_EQ(out.req.path, "/a%20b/c");
    EXPECT_EQ(out.req.query, "x=1&y");
    // The version is the major digit times ten plus the minor one, so 1.0 is 10 and 1.7 would be
    // 17.
    EXPECT_EQ(out.req.version, 10);
    // Sent as host and looked up as HOST, so case does not count. The two blanks before h:80 and
    // the one behind it are not part of the value.
    EXPECT_EQ(out.req.header("HOST"), "h:80");
    EXPECT_EQ(out.req.header("X-Forwarded-For"), "1.2.3.4") << "the first field of a name";
    EXPECT_EQ(out.req.header("Cookie"), std::nullopt);
    // Both forwarded fields are kept although header() answers with the first: with host,
    // Connection and Content-Length they make five.
    EXPECT_EQ(out.req.fields().size(), 5u);
    EXPECT_TRUE(out.keep_alive_requested);
    EXPECT_EQ(out.body, body_kind::length);
    EXPECT_EQ(out.content_length, 12u);

    // An absolute target may have no path. The path is then empty rather than a slash, and the
    // /a%20b/c of the first head must not linger in out. The close option counts although it comes
    // second in its list.
    const std::string second = "GET http://example.com HTTP/1.1\r\nHost: a\r\nConnection: x, close\r\n\r\n";
    ASSERT_FALSE(parse(second, out));
    EXPECT_EQ(out.req.path, "");
    EXPECT_TRUE(out.close_requested);

    const std::string third =
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5\r\n"
        "Expect: 100-continue\r\n\r\n";
    ASSERT_FALSE(parse(third, out));
    EXPECT_EQ(out.body, body_kind::chunked) << "chunked wins over a length";
    EXPECT_TRUE(out.expect_continue);
}

TEST(ParseHead, FieldsAfterOnesTheTokeniserRefusesAreRead) {
    // Lists and codings the tokeniser refuses for their meaning are plain
    // fields here; what follows them still counts.
    parsed_head out;
    // This head repeats the coding field and is refused; the next one drops the repeat and is read
    // to its end. Together they pin the refusal on the repeat and not on the odd Connection list
    // before it.
    std::string head =
        "POST / HTTP/1.1\r\nConnection: a b\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\nHost: h\r\n\r\n";
    EXPECT_EQ(parse(head, out), wire_error::bad_request) << "two coding fields";
    head =
        "POST / HTTP/1.1\r\nConnection: a b\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\nHost: h\r\n\r\n";
    ASSERT_FALSE(parse(head, out));
    EXPECT_EQ(out.req.fields().size(), 5u);
    EXPECT_EQ(out.req.header("Connection"), "a b");
    EXPECT_EQ(out.req.header("Host"), "h");
    // The lookup above answers with the first Connection field, which does not ask to close. The
    // flag therefore cannot rest on that lookup: the later Connection field counts too.
    EXPECT_TRUE(out.close_requested);
    EXPECT_EQ(out.body, body_kind::chunked) << "a coding after a length";

    // Many refused lines in a row: each is read once.
    head = "GET / HTTP/1.1\r\n";
    // Each line is 17 bytes, 85,000 in all, so work that started over at every refused line would
    // grow with the square of their number. All 5000 stay as fields, and Host makes 5001.
    for (int i = 0; i < 5000; ++i) head += "Connection: a b\r\n";
    head += "Host: h\r\n\r\n";
    ASSERT_FALSE(parse(head, out));
    EXPECT_EQ(out.req.fields().size(), 5001u);
    EXPECT_EQ(out.req.fields().back().value, "h");
}

// Compares addresses as well as text: a parser that copied the head to even out its line ends or
// its version could pass the text checks but not these. The bare line feed head and the 1.7 head
// are the forms where such a rewrite would show.
TEST(ParseHead, ViewsPointIntoTheHeadWhateverItsLineEndsOrVersion) {
    const std::pair<std::string, int> heads[] = {
        {"GET /a?b HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n", 11},
        {"GET /a?b HTTP/1.1\nHost: h\nX: 1\r\n\n", 11},
        {"GET /a?b HTTP/1.7\r\nHost: h\r\nX: 1\r\n\r\n", 17},
    };
    const auto inside = [](std::string_view v, const std::string& head) {
        return v.data() >= head.data() && v.data() + v.size() <= head.data() + head.size();
    };
    for (const auto& [head, version] : heads) {
        parsed_head out;
        ASSERT_FALSE(parse(head, out)) << head;
        // The target starts behind "GET ", which is 4 bytes, and the first value behind "Host: ",
        // which is 6.
        EXPECT_EQ(out.req.target.data(), head.data() + 4) << head;
        EXPECT_EQ(out.req.fields()[0].value.data(), head.data() + head.find("Host: ") + 6) << head;
        for (const auto& f : out.req.fields()) {
            EXPECT_TRUE(inside(f.name, head) && inside(f.value, head)) << head;
        }
        EXPECT_EQ(out.req.method, "GET");
        EXPECT_EQ(out.req.path, "/a");
        EXPECT_EQ(out.req.query, "b");
        EXPECT_EQ(out.req.version, version);
        EXPECT_EQ(out.req.header("Host"), "h");
        EXPECT_EQ(out.req.header("X"), "1");
    }
}

// The machine's outcome as text: the reply, or all it read.
std::string describe(const head_parser::result& r, const parsed_head& h) {
    if (r.state == head_parser::status::need_more) return "need more";
    std::string s = std::to_string(r.length) + ' ';
    // A refused head is described by its length and error alone, so whatever out holds after a
    // refusal is not compared.
    if (r.state == head_parser::status::refused) return s + "refused " + std::to_string(static_cast<int>(r.error));
    const cellar::request& q = h.req;
    // Each piece ends in a newline, so a byte that slips from one piece into its neighbour changes
    // the text: path ab with query c cannot look like path a with query bc.
    for (std::string_view v : {q.method, q.target, q.path, q.query}) s.append(v).push_back('\n');
    for (const auto& f : q.fields()) s.append(f.name).append(": ").append(f.value).push_back('\n');
    // The content length and the flags are written even when there is no body, so a value that
    // depends on where the head was cut shows up as a difference.
    s += std::to_string(q.version) + ' ' + std::to_string(static_cast<int>(h.body)) + ' ' +
         std::to_string(h.content_length) + ' ' + std::to_string(h.close_requested) +
         std::to_string(h.keep_alive_requested) + std::to_string(h.expect_continue) + std::to_string(h.close_after);
    return s;
}

// Gives a result the shape of parse_head's return value, so the same expected reply can judge
// both. A complete head and an unfinished one both come out empty, so callers have to check the
// state as well.
std::optional<wire_error> reply_of(const head_parser::result& r) {
    if (r.state == head_parser::status::refused) return r.error;
    return std::nullopt;
}

// The outcome of a single feed becomes the yardstick for all cuts and for the byte by byte run.
// Each later feed passes the data from its first byte again, not just the new part.
TEST(HeadParser, EveryTwoWaySplitReadsAsTheWholeHead) {
    for (const auto& c : outcome_cases()) {
        // A pipelined request behind: the head ends where its empty line does.
        const std::string data = c.head + "GET /next HTTP/1.1\r\n";
        head_parser whole;
        parsed_head whole_out;
        std::vector<cellar::header_field> whole_fields;
        const head_parser::result w = whole.feed(data, whole_out, whole_fields);
        ASSERT_NE(w.state, head_parser::status::need_more) << c.name;
        // This holds for refused rows too: the length covers the head through its empty line,
        // wherever the fault lies, and leaves out the request behind it.
        EXPECT_EQ(w.length, c.head.size()) << c.name;
        EXPECT_EQ(reply_of(w), c.expected) << c.name;
        const std::string expected = describe(w, whole_out);

        // Stops one byte short of the whole head: with all of it the first feed would already
        // decide, and the check for need_more would fail.
        for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
            head_parser split;
            parsed_head out;
            std::vector<cellar::header_field> fields;
            // The second feed sees the bytes elsewhere, as after a buffer
            // moves them; the first copy is then spoilt.
            std::string first = data.substr(0, cut);
            ASSERT_EQ(split.feed(first, out, fields).state, head_parser::status::need_more)
                << c.name << " cut " << cut << ": nothing is decided before the head is through";
            const std::string moved = data;
            const head_parser::result r = split.feed(moved, out, fields);
            // Must come before describe reads out: a view still pointing into the first piece
            // would now give # signs and miss the expected text. The copy in moved has to live
            // until then for the same reason.
            first.assign(first.size(), '#');
            EXPECT_EQ(describe(r, out), expected) << c.name << " cut " << cut;
        }

        // Byte by byte, in place.
        head_parser trickle;
        parsed_head out;
        std::vector<cellar::header_field> fields;
        head_parser::result r;
        // The loop is entered only if a new result starts as need_more. It stops at the first feed
        // that decides, so r keeps that outcome and the next request is not fed to a finished
        // parser.
        for (std::size_t n = 1; n <= data.size() && r.state == head_parser::status::need_more; ++n)
            r = trickle.feed(std::string_view(data).substr(0, n), out, fields);
        EXPECT_EQ(describe(r, out), expected) << c.name << " byte by byte";
    }
}

// A head of exactly `size` bytes, through its empty line `end`.
std::string head_of_size(std::size_t size, std::string_view start = "GET / HTTP/1.1\r\nHost: a\r\nX: ",
                         std::string_view end = "\r\n\r\n") {
    std::string h(start);
    // size must be at least start and end together, or the unsigned subtraction wraps round. The
    // default start has 28 bytes and the default end 4, so a head of 100 bytes gets 68 times x.
    h.append(size - h.size() - end.size(), 'x');
    h += end;
    return h;
}

// The limit covers the head with its empty line: max bytes are read, max + 1 are refused as
// head_too_large. Bytes behind the head do not count, as the rows followed by the start of another
// request show. With max bytes and no end yet the parser still waits; one more byte settles it.
TEST(HeadParser, TheLimitIsExact) {
    using st = head_parser::status;
    constexpr std::size_t max = cellar::max_head_size;
    struct row {
        const char* name;
        std::string data;
        st state;
        std::optional<wire_error> reply;
    };
    // Past the limit the size outranks other faults: the broken request line and the fold would be
    // bad_request in a shorter head. A head of exactly the limit keeps its own reply, here
    // unsupported_version. In the row with the empty line across the limit, the first line feed is
    // byte max and the second is byte max + 1.
    const row rows[] = {
        {"crlf head of the limit - read", head_of_size(max) + "GET", st::complete, std::nullopt},
        {"bare lf head of the limit - read", head_of_size(max, "GET / HTTP/1.1\nHost: a\nX: ", "\n\n") + "G",
         st::complete, std::nullopt},
        {"refused head of the limit - its own reply", head_of_size(max, "GET / HTTP/2.0\r\nX: "), st::refused,
         wire_error::unsupported_version},
        {"one byte over - 431", head_of_size(max + 1), st::refused, wire_error::head_too_large},
        {"empty line across the limit - 431", head_of_size(max + 1, "GET / HTTP/1.1\r\nHost: a\r\nX: ", "\n\n"),
         st::refused, wire_error::head_too_large},
        {"the limit without an end - waits", head_of_size(max + 1).substr(0, max), st::need_more, std::nullopt},
        {"broken request line past the limit - 431", head_of_size(max + 1, "G(T / HTTP/1.1\r\nX: "), st::refused,
         wire_error::head_too_large},
        {"fold past the limit - 431", head_of_size(max + 1, "GET / HTTP/1.1\r\nHost: a\r\n x"), st::refused,
         wire_error::head_too_large},
    };
    for (const auto& r : rows) {
        // Whole, and split just before the limit, at it and just after it.
        for (std::size_t cut : {r.data.size(), max - 1, max, max + 1}) {
            if (cut > r.data.size()) continue;
            head_parser p;
            parsed_head out;
            std::vector<cellar::header_field> fields;
            head_parser::result got = p.feed(std::string_view(r.data).substr(0, cut), out, fields);
            // Passes all of the data again. If the cut was the whole data and the parser still
            // waits, it sees the same bytes twice and must go on waiting.
            if (got.state == st::need_more) got = p.feed(r.data, out, fields);
            EXPECT_EQ(got.state, r.state) << r.name << " cut " << cut;
            EXPECT_EQ(reply_of(got), r.reply) << r.name << " cut " << cut;
            if (r.state == st::complete) {
                EXPECT_EQ(got.length, max) << r.name;
                // The last field is X, filled with x, so its value has to end right behind the
                // last x in r.data. A later end would take in part of the line end, and an address
                // elsewhere would mean a copy. Both feeds use the same string, so this holds at
                // every cut.
                const std::string_view last = out.req.fields().back().value;
                EXPECT_EQ(last.data() + last.size(), r.data.data() + r.data.find_last_of('x') + 1) << r.name;
            }
        }
    }
}

// The data goes on behind the head, so the end found must be that of the empty line and not of the
// input. The three heads end their lines with CR LF, with bare LF and with a mix of both.
TEST(FindHeadEnd, EveryTwoWaySplitFindsTheSameEnd) {
    const std::string heads[] = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\nHost: a\n\n",
        "GET / HTTP/1.1\r\nHost: a\n\r\n",
    };
    for (const std::string& head : heads) {
        const std::string data = head + "GET /next";
        for (std::size_t cut = 0; cut <= data.size(); ++cut) {
            // Carries the progress of the first call into the second, so it starts at 0 for every
            // cut and both calls must share it. An empty line divided by the cut, CR before it and
            // LF behind, still has to be found.
            std::size_t scanned = 0;
            std::size_t end = find_head_end(std::string_view(data).substr(0, cut), scanned);
            // 0 means no end yet. A real end lies behind an empty line and is therefore greater
            // than 0.
            if (end == 0) end = find_head_end(data, scanned);
            EXPECT_EQ(end, head.size()) << "cut at " << cut << " of " << head;
        }
    }
}

TEST(FindHeadEnd, IncompleteHeads) {
    for (std::string data : {"", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: a\r\n\r"}) {
        std::size_t scanned = 0;
        EXPECT_EQ(find_head_end(data, scanned), 0u) << data;
    }
    // CR LF, LF and CR LF are 2 + 1 + 2 = 5 bytes in front of GET. A CR alone counts 0, as it is
    // no empty line until its LF has come.
    EXPECT_EQ(cellar::leading_empty_lines("\r\n\n\r\nGET"), 5u);
    EXPECT_EQ(cellar::leading_empty_lines("\r"), 0u);
}

}  // namespace
