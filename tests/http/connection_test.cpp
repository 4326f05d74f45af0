// The real server in-process on 127.0.0.1 port 0, spoken to over sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "eventually.hpp"
#include "fixture_files.hpp"
#include "http/head_budget.hpp"
#include "http/request_head.hpp"
#include "log.hpp"
#include "routes/router.hpp"
#include "server.hpp"
#include "wire_client.hpp"

namespace net = boost::asio;

namespace {

// A /geo stand-in that drives the writer the way a streaming handler does.
net::awaitable<void> writer_probe(const cellar::request& r, cellar::response_writer& w) {
    if (r.query == "stream") {
        w.set_header("Content-Type", "application/json");
        w.write_copy("{\"a\":");
        auto ec = co_await w.flush();
        if (ec) co_return;
        w.write_copy("1,");
        co_await w.flush();
        w.write("\"b\":2}");
        co_return;
    }
    if (r.query == "short") {
        w.set_header("Content-Type", "application/json");
        w.write_copy("{\"short\":true}");
        co_return;
    }
    if (r.query == "peer") {
        w.write_copy(r.peer);
        co_return;
    }
    if (r.query == "status") {
        // A status that allows no body: what is written must not go out.
        w.write_head(304);
        w.write_copy("not for the wire");
        co_return;
    }
    if (r.query == "length-kept") {
        // A length of its own: bytes past it never reach the wire.
        w.set_header("Content-Length", "3");
        w.write("abcdef");
        co_return;
    }
    if (r.query == "length-short") {
        // Promises more than it writes: the visitor cannot frame what follows.
        w.set_header("Content-Length", "10");
        w.write("abcde");
        co_return;
    }
    if (r.query == "hop-fields") {
        // The connection frames and dates answers: these are not the handler's.
        w.set_header("Transfer-Encoding", "gzip");
        w.set_header("Date", "yesterday");
        w.set_header("Connection", "keep-alive");
        w.set_header("Content-Length", "x");
        w.write("hop");
        co_return;
    }
    if (r.query == "echo-later") {
        // Reads the request only after a wait, while its loop reads others.
        net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(net::use_awaitable);
        w.write_copy(std::string(r.path) + " " + std::string(r.header("X-Echo").value_or("none")));
        co_return;
    }
    if (r.query == "throw") {
        w.write("half");
        co_await w.flush();
        throw std::logic_error("a bug in a handler");
    }
    // Anything else: nothing written at all.
}

// Tests that provoke an unexpected error on purpose count it here; any other
// one found at the end fails the run.
std::uint64_t provoked_unexpected = 0;

class NoUnexpectedErrors : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_EQ(cellar::unexpected_errors(), provoked_unexpected); }
};
const auto* const no_unexpected_errors = ::testing::AddGlobalTestEnvironment(new NoUnexpectedErrors);

class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        table_.files = &fixture::files();
        table_.geo = writer_probe;
        server_ = new cellar::server(cellar::dispatcher(table_), 2);
        auto error = server_->listen("0");
        ASSERT_FALSE(error) << *error;
        server_->start();
        port_ = server_->local_port();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static std::optional<wire::answer> get(std::string_view target, std::string_view extra = {}) {
        wire::client c(port_);
        std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
        c.send(req);
        return c.read_answer();
    }

    static inline cellar::routes table_;
    static inline cellar::server* server_ = nullptr;
    static inline unsigned short port_ = 0;
};

// The Date value replaced, so whole answers compare byte for byte.
std::string without_date(std::string raw) {
    static const std::regex date("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
    return std::regex_replace(raw, date, "Date: *\r\n");
}

TEST_F(Server, WholeAnswersByteForByte) {
    struct row {
        const char* name;
        std::string request;
        std::string reply;
    };
    const row rows[] = {
        {"error answer - 404", "GET /missing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n"},
        {"member - 200", "GET /site.css HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
         "Content-Length: 15\r\nDate: *\r\nConnection: close\r\n\r\nbody{margin:0}\n"},
        {"router redirect with html body",
         "GET /a/../pricing.html?x=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /pricing.html?x=1\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Date: *\r\nContent-Length: 52\r\nConnection: close\r\n\r\n"
         "<a href=\"/pricing.html?x=1\">Moved Permanently</a>.\n\n"},
        {"head redirect - type but no length", "HEAD //geo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /geo\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Date: *\r\nConnection: close\r\n\r\n"},
        {"index redirect - no body no type", "GET /index.html?a=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: ./?a=1\r\nDate: *\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n"},
        {"not modified - no length",
         "GET /site.css HTTP/1.1\r\nHost: t\r\nIf-None-Match: *\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\nDate: *\r\nConnection: close\r\n\r\n"},
        {"head of an error answer - length without body",
         "HEAD /missing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: *\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"},
        {"range without overlap - 416",
         "GET /blocks.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=1000-\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */355\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: *\r\nContent-Length: 33\r\nConnection: close\r\n\r\ninvalid range: failed to overlap\n"},
        {"one range - 206", "GET /blocks.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=-10\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: image/svg+xml\r\nContent-Range: bytes 345-354/355\r\n"
         "Accept-Ranges: bytes\r\nContent-Length: 10\r\nDate: *\r\nConnection: close\r\n\r\n349>\n[350]"},
        {"options asterisk", "OPTIONS * HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: *\r\nConnection: close\r\n\r\n"},
        {"get asterisk - 400 and close", "GET * HTTP/1.1\r\nHost: t\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"h2 preface - 400 and close", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"http/1.0 - own status line, closed without a header", "GET /site.css HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nAccept-Ranges: bytes\r\n"
         "Content-Length: 15\r\nDate: *\r\n\r\nbody{margin:0}\n"},
    };
    for (const auto& r : rows) {
        wire::client c(port_);
        ASSERT_TRUE(c.send(r.request));
        EXPECT_EQ(without_date(c.read_to_close()), r.reply) << r.name;
    }
}

TEST_F(Server, FailureReplies) {
    const std::string plain400 =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "400 Bad Request";
    struct row {
        const char* name;
        std::string request;
        std::string reply;
    };
    const row rows[] = {
        {"version 2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n505 HTTP Version Not Supported: unsupported protocol version"},
        {"no host", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
        {"bad host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request: malformed Host header"},
        {"bad name", "GET / HTTP/1.1\r\nHost: t\r\nA(b: 1\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request: invalid header name"},
        {"bad value", "GET / HTTP/1.1\r\nHost: t\r\nA: \x7f\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header value\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request: invalid header value"},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: br\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         "Unsupported transfer encoding"},
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), plain400},
        {"bad escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", plain400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", plain400},
        {"empty length", "POST /site.css HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\r\n", plain400},
    };
    for (const auto& r : rows) {
        wire::client c(port_);
        ASSERT_TRUE(c.send(r.request));
        EXPECT_EQ(c.read_to_close(), r.reply) << r.name;
    }
}

TEST_F(Server, MultipartRangesOverTheWire) {
    std::string boundaries[2];
    for (std::string& boundary : boundaries) {
        auto a = get("/blocks.svg", "Range: bytes=0-9,350-\r\n");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 206);
        const std::string type = a->header("Content-Type").value_or("");
        const std::string prefix = "multipart/byteranges; boundary=";
        ASSERT_EQ(type.substr(0, prefix.size()), prefix);
        boundary = type.substr(prefix.size());
        EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9a-f]{60}"))) << boundary;
        EXPECT_EQ(a->body, "--" + boundary +
                               "\r\nContent-Range: bytes 0-9/355\r\nContent-Type: image/svg+xml\r\n\r\n"
                               "<000-009>\n\r\n--" +
                               boundary +
                               "\r\nContent-Range: bytes 350-354/355\r\nContent-Type: image/svg+xml\r\n\r\n"
                               "[350]\r\n--" +
                               boundary + "--\r\n");
    }
    EXPECT_NE(boundaries[0], boundaries[1]) << "a fresh boundary for each answer";
}

TEST_F(Server, HeadLimitBoundary) {
    // A head of exactly the limit is read; one byte more gets the raw 431.
    auto head_of = [](std::size_t total) {
        std::string start = "GET /site.css HTTP/1.1\r\nHost: t\r\nX-Pad: ";
        std::string end = "\r\nConnection: close\r\n\r\n";
        return start + std::string(total - start.size() - end.size(), 'p') + end;
    };
    {
        wire::client c(port_);
        ASSERT_TRUE(c.send(head_of(cellar::max_head_size)));
        auto a = c.read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, fixture::site_css);
    }
    {
        wire::client c(port_);
        c.send(head_of(cellar::max_head_size + 1));
        EXPECT_EQ(c.read_to_close(),
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    }
    {
        // A head that never ends is cut off at the limit too.
        wire::client c(port_);
        c.send("GET / HTTP/1.1\r\nX: " + std::string(cellar::max_head_size + 100, 'x'));
        EXPECT_NE(c.read_to_close().find(" 431 "), std::string::npos);
    }
}

TEST_F(Server, PipelinedRequestsAnsweredInOrder) {
    wire::client c(port_);
    c.send(
        "GET /site.css HTTP/1.1\r\nHost: t\r\n\r\n"
        "HEAD /blocks.svg HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /pricing.html HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
        "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = c.read_answer();
    auto b = c.read_answer(true);
    auto p = c.read_answer();
    auto d = c.read_answer();
    auto e = c.read_answer();
    ASSERT_TRUE(a && b && p && d && e);
    EXPECT_EQ(a->body, fixture::site_css);
    EXPECT_EQ(b->header("Content-Length"), "355");
    EXPECT_EQ(p->body, fixture::pricing_html);
    EXPECT_EQ(d->status, 404);
    EXPECT_EQ(e->body, fixture::index_html);
}

TEST_F(Server, PipelinedHeadsOfEveryShapeAnsweredInOrder) {
    // Bare line feeds, a version other than 1.0 and 1.1, and fields read
    // past ones refused for their meaning, back to back in one buffer.
    wire::client c(port_);
    c.send(
        "GET /site.css HTTP/1.1\nHost: t\n\n"
        "GET /blocks.svg HTTP/1.9\r\nHost: t\r\nRange: bytes=-10\r\n\r\n"
        "POST /pricing.html HTTP/1.1\r\nConnection: a b\r\nHost: t\r\nContent-Length: 5\r\n"
        "Content-Length: 5\r\n\r\nhello"
        "GET /geo?short HTTP/1.1\nHost: t\n\n"
        "GET / HTTP/1.1\r\nConnection: a b\r\nConnection: close\r\nHost: t\r\n\r\n"
        "GET /never HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = c.read_answer();
    auto b = c.read_answer();
    auto p = c.read_answer();
    auto g = c.read_answer();
    auto e = c.read_answer();
    ASSERT_TRUE(a && b && p && g && e);
    EXPECT_EQ(a->body, fixture::site_css);
    EXPECT_EQ(b->status, 206);
    EXPECT_EQ(b->body, fixture::blocks().substr(345));
    EXPECT_EQ(p->body, fixture::pricing_html);
    EXPECT_EQ(g->body, "{\"short\":true}");
    EXPECT_EQ(e->body, fixture::index_html);
    EXPECT_EQ(e->header("Connection"), "close") << "the field after a refused one counts";
    EXPECT_EQ(c.read_to_close(), "");
}

TEST_F(Server, EveryTwoWaySplitOfARequest) {
    const std::string req = "GET /blocks.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=-10\r\n\r\n";
    wire::client c(port_);
    for (std::size_t cut = 1; cut < req.size(); ++cut) {
        ASSERT_TRUE(c.send(req.substr(0, cut)));
        ASSERT_TRUE(c.send(req.substr(cut)));
        auto a = c.read_answer();
        ASSERT_TRUE(a) << cut;
        EXPECT_EQ(a->body, fixture::blocks().substr(345)) << cut;
    }
}

TEST_F(Server, KeepAliveAcrossManyRequestsWithDates) {
    wire::client c(port_);
    const std::regex imf("[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT");
    for (int i = 0; i < 300; ++i) {
        const char* target = i % 3 == 0 ? "/" : i % 3 == 1 ? "/x" : "/geo";
        ASSERT_TRUE(c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n")) << i;
        auto a = c.read_answer();
        ASSERT_TRUE(a) << i;
        ASSERT_EQ(a->count("Date"), 1) << i;
        EXPECT_TRUE(std::regex_match(*a->header("Date"), imf)) << *a->header("Date");
        EXPECT_EQ(a->header("Connection"), std::nullopt);
    }
}

TEST_F(Server, Http10KeepAliveOnlyWhenAsked) {
    wire::client c(port_);
    for (int i = 0; i < 3; ++i) {
        c.send("GET /site.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        auto a = c.read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(a->header("Connection"), "keep-alive");
    }
    c.send("GET /site.css HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(c.read_answer());
    EXPECT_TRUE(c.closed());
}

TEST_F(Server, RequestBodiesDiscardedUpToTheLimit) {
    const std::size_t limit = 256 * 1024;
    struct row {
        const char* name;
        std::string head;
        std::string body;
        bool stays_open;
    };
    // A chunked body of exactly n bytes, framing included: every size line
    // is eight hex digits wide, so each chunk costs 12 bytes of framing.
    auto chunked = [](std::size_t n) {
        const std::string last = "0\r\n\r\n";
        std::string out;
        for (std::size_t left = n - last.size(); left > 0;) {
            std::size_t take = left >= 10000 + 12 + 13 ? 10000 : left - 12;
            char line[16];
            std::snprintf(line, sizeof line, "%08zx\r\n", take);
            out += line + std::string(take, 'c') + "\r\n";
            left -= take + 12;
        }
        return out + last;
    };
    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string chunked_post = "POST /site.css HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const row rows[] = {
        {"small length body", "POST /site.css HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n", std::string(10, 'b'),
         true},
        {"length body at the limit", "POST /site.css HTTP/1.1\r\nHost: t\r\nContent-Length: 262144\r\n\r\n",
         std::string(limit, 'b'), true},
        {"length body over the limit", "POST /site.css HTTP/1.1\r\nHost: t\r\nContent-Length: 262145\r\n\r\n",
         std::string(limit + 1, 'b'), false},
        {"small chunked body", "POST /site.css HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked(1000), true},
        {"chunked body at the limit", "POST /geo?short HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked(limit), true},
        {"chunked body over the limit", "POST /site.css HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunked(limit + 1), false},
        {"chunked body with extension and trailer", chunked_post, "5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", true},
        // Extensions and trailers count against the limit like payload.
        {"trailers past the limit", chunked_post,
         "0\r\n" + repeat("X-T: " + std::string(4000, 'a') + "\r\n", 70) + "\r\n", false},
        {"extensions past the limit", chunked_post,
         repeat("1;" + std::string(4000, 'e') + "\r\nz\r\n", 70) + "0\r\n\r\n", false},
        {"options asterisk over 4 KiB", "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n",
         std::string(5000, 'o'), false},
        {"options asterisk small body", "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n",
         std::string(4096, 'o'), true},
    };
    for (const auto& r : rows) {
        wire::client c(port_);
        // The body goes out while the answer is read: a big body must not stall either side.
        std::thread sender([&] { c.send(r.head + r.body); });
        auto a = c.read_answer();
        sender.join();
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(a->status, 200) << r.name;
        EXPECT_EQ(a->header("Connection") == "close", !r.stays_open) << r.name;
        if (r.stays_open) {
            c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
            auto next = c.read_answer();
            ASSERT_TRUE(next) << r.name;
            EXPECT_EQ(next->body, fixture::index_html) << r.name;
        } else {
            c.read_to_close();
        }
    }
}

// A chunked body is read by the strict grammar: where it ends is where a
// strict front server says it ends, or the request gets the plain 400.
TEST_F(Server, ChunkedBodiesAreReadStrictly) {
    const std::string head = "POST /site.css HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    struct row {
        const char* name;
        std::string body;
        bool valid;
    };
    const row rows[] = {
        {"plain chunks - answered", "5\r\nhello\r\n0\r\n\r\n", true},
        {"quoted extension and trailers - answered", "5;a=\"x;\\\"y\";b\r\nhello\r\n0;c=d\r\nT: 1\r\nU:\r\n\r\n", true},
        {"blanks before extensions - answered", "5 ; a = b\r\nhello\r\n0\r\n\r\n", true},
        {"bare line feeds - 400", "5\nhello\n0\n\n", false},
        {"data ended by a line feed - 400", "5\r\nhello\n0\r\n\r\n", false},
        {"text after a blank in the size - 400", "5 xyz\r\nhello\r\n0\r\n\r\n", false},
        {"nul in an extension - 400", std::string("5;\x00\r\nhello\r\n0\r\n\r\n", 16), false},
        {"not a size - 400", "zz\r\n", false},
        {"trailer without colon - 400", "0\r\nT\r\n\r\n", false},
    };
    const std::string plain_400 =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
        "400 Bad Request";
    for (const auto& r : rows) {
        // The next request rides in the same write, right behind the body.
        const std::string sent = head + r.body + next;
        if (r.valid) {
            wire::client c(port_);
            ASSERT_TRUE(c.send(sent));
            auto a = c.read_answer();
            ASSERT_TRUE(a) << r.name;
            EXPECT_EQ(a->body, fixture::site_css) << r.name;
            auto b = c.read_answer();
            ASSERT_TRUE(b) << r.name;
            EXPECT_EQ(b->body, fixture::index_html) << r.name;
        } else {
            EXPECT_EQ(wire::exchange(port_, sent), plain_400) << r.name;
        }
    }
}

TEST_F(Server, DoubtfulFramingIsAnsweredThenClosed) {
    struct row {
        const char* name;
        std::string request;  // a request, then one that must go unanswered
        std::string status_line;
        std::optional<std::string> connection;
    };
    const row rows[] = {
        {"chunked beside a length",
         "GET /site.css HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"
         "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK", "close"},
        {"1.0 with a transfer coding, keep-alive asked",
         "GET /site.css HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.0 200 OK", std::nullopt},
    };
    for (const auto& r : rows) {
        wire::client c(port_);
        ASSERT_TRUE(c.send(r.request));
        auto a = c.read_answer();
        ASSERT_TRUE(a) << r.name;
        EXPECT_EQ(a->status_line, r.status_line) << r.name;
        EXPECT_EQ(a->body, fixture::site_css) << r.name;
        EXPECT_EQ(a->header("Connection"), r.connection) << r.name;
        EXPECT_TRUE(c.closed()) << r.name;
    }
}

TEST_F(Server, ExpectContinueBodyIsNotWaitedFor) {
    wire::client c(port_);
    c.send("POST /site.css HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Connection"), "close");
}

TEST_F(Server, WriterFraming) {
    {
        auto a = get("/geo?stream");
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->chunked);
        EXPECT_EQ(a->header("Content-Length"), std::nullopt);
        EXPECT_EQ(a->header("Content-Type"), "application/json");
        EXPECT_EQ(a->body, "{\"a\":1,\"b\":2}");
    }
    {
        auto a = get("/geo?short");
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->chunked);
        EXPECT_EQ(a->header("Content-Length"), "14");
        EXPECT_EQ(a->body, "{\"short\":true}");
    }
    {
        auto a = get("/geo");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200) << "a handler that writes nothing";
        EXPECT_EQ(a->header("Content-Length"), "0");
    }
    {
        wire::client c(port_);
        c.send("GET /geo?status HTTP/1.1\r\nHost: t\r\n\r\nGET /site.css HTTP/1.1\r\nHost: t\r\n\r\n");
        auto a = c.read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 304);
        EXPECT_EQ(a->header("Content-Length"), std::nullopt);
        auto b = c.read_answer();
        ASSERT_TRUE(b) << "the connection carries on";
        EXPECT_EQ(b->body, fixture::site_css);
    }
    {
        // HTTP/1.0 visitors get the stream delimited by the close.
        wire::client c(port_);
        c.send("GET /geo?stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        std::string raw = without_date(c.read_to_close());
        EXPECT_EQ(raw, "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nDate: *\r\n\r\n{\"a\":1,\"b\":2}");
    }
    {
        wire::client c(port_);
        c.send("HEAD /geo?stream HTTP/1.1\r\nHost: t\r\n\r\nGET /site.css HTTP/1.1\r\nHost: t\r\n\r\n");
        auto a = c.read_answer(true);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->header("Transfer-Encoding"), std::nullopt) << "HEAD never carries a body";
        auto b = c.read_answer();
        ASSERT_TRUE(b);
        EXPECT_EQ(b->body, fixture::site_css);
    }
}

TEST_F(Server, PeerAddressText) {
    auto a = get("/geo?peer");
    ASSERT_TRUE(a);
    EXPECT_TRUE(std::regex_match(a->body, std::regex("127\\.0\\.0\\.1:\\d+"))) << a->body;
    wire::client c(port_, true);
    if (!c.ok()) GTEST_SKIP() << "no IPv6 loopback";
    c.send("GET /geo?peer HTTP/1.1\r\nHost: t\r\n\r\n");
    auto b = c.read_answer();
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::regex_match(b->body, std::regex("\\[::1\\]:\\d+"))) << b->body;
}

TEST_F(Server, BadInputLeavesOthersServed) {
    wire::client idle(port_);
    idle.send("GET / HTTP/1.1\r\n");  // a head left unfinished
    const std::string inputs[] = {
        std::string(5000, '\0'),
        "GET / HTTP/1.1\r\nHost: t\r\nRange: bytes=" + std::string(3000, '9') + "-\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: t\r\nRange: bytes=" +
            [] {
                std::string s;
                for (int i = 0; i < 2000; ++i) s += "0-0,";
                return s;
            }() +
            "\r\n\r\n",
        "\r\n\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 18446744073709551615\r\n\r\n",
    };
    for (const auto& in : inputs) wire::exchange(port_, in);
    {
        wire::client c(port_);
        c.send("GET /geo?short HTTP/1.1\r\nHost: t\r\n");
    }  // gone mid-head
    auto a = get("/blocks.svg");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, fixture::blocks());
    idle.send("Host: t\r\n\r\n");
    auto late = idle.read_answer();
    ASSERT_TRUE(late) << "an unfinished head waits as long as it takes";
    EXPECT_EQ(late->body, fixture::index_html);
}

TEST(ServerWithoutGeo, GeoAnswers501) {
    cellar::routes table;
    table.files = &fixture::files();
    cellar::server srv(cellar::dispatcher(table), 1);
    ASSERT_FALSE(srv.listen("0"));
    srv.start();
    wire::client c(srv.local_port());
    c.send("POST /geo?lat=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(without_date(c.read_to_close()),
              "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
              "not implemented\n");
}

// Handler-set framing: a length of the handler's own is kept and held to,
// hop-by-hop fields are the connection's.
TEST_F(Server, HandlerFramingFields) {
    {
        wire::client c(port_);
        c.send("GET /geo?length-kept HTTP/1.1\r\nHost: t\r\n\r\nGET /site.css HTTP/1.1\r\nHost: t\r\n\r\n");
        auto a = c.read_answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "abc");
        EXPECT_EQ(a->count("Content-Length"), 1);
        auto b = c.read_answer();
        ASSERT_TRUE(b) << "the length was met: the connection goes on";
        EXPECT_EQ(b->body, fixture::site_css);
    }
    {
        wire::client c(port_);
        c.send("GET /geo?length-short HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_EQ(without_date(c.read_to_close()), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: *\r\n\r\nabcde")
            << "what was written goes, then the connection closes";
    }
    {
        wire::client c(port_);
        c.send("GET /geo?hop-fields HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(without_date(c.read_to_close()),
                  "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 3\r\nConnection: close\r\n\r\nhop");
    }
}

// A chunked body that arrives after the head is walked from later reads; the
// request that rides behind it in the same read is served next.
TEST_F(Server, RequestPipelinedBehindALateChunkedBody) {
    wire::client c(port_);
    ASSERT_TRUE(c.send("POST /site.css HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.send("5\r\nhel"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.send("lo\r\n0\r\nT: 1\r\n\r\nGET /pricing.html HTTP/1.1\r\nHost: t\r\n\r\nGET / HTTP/1.1\r\nHo"));
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, fixture::site_css);
    auto b = c.read_answer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, fixture::pricing_html);
    ASSERT_TRUE(c.send("st: t\r\n\r\n"));
    auto d = c.read_answer();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, fixture::index_html);
}

// A buffer grown for a head near the limit is given back while the request
// pipelined behind it is still in it.
TEST_F(Server, PipelinedRequestSurvivesTheShrinkAfterAHugeHead) {
    const std::string huge = "GET /site.css HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(1'000'000, 'p') + "\r\n\r\n";
    wire::client c(port_);
    std::thread sender(
        [&] { c.send(huge + "GET /pricing.html HTTP/1.1\r\nHost: t\r\n\r\nGET /blocks.svg HTTP/1.1\r\n"); });
    auto a = c.read_answer();
    sender.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, fixture::site_css);
    auto b = c.read_answer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, fixture::pricing_html);
    ASSERT_TRUE(c.send("Host: t\r\n\r\n"));
    auto d = c.read_answer();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, fixture::blocks());
}

// A handler's exception ends its answer cut off; the server goes on.
TEST_F(Server, ThrowingHandlerEndsItsAnswerOnly) {
    const std::uint64_t before = cellar::unexpected_errors();
    wire::client c(port_);
    c.send("GET /geo?throw HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string raw = c.read_to_close();
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n4\r\nhalf\r\n")) << "no last chunk: never taken for whole";
    ++provoked_unexpected;
    EXPECT_EQ(cellar::unexpected_errors(), before + 1);
    auto a = get("/site.css");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, fixture::site_css);
}

// An exception out of the dispatch itself ends that connection only.
TEST(ServerWithThrowingDispatch, ConnectionEndsAndIsCounted) {
    cellar::server srv([](const cellar::request& r, cellar::response_writer& w) -> cellar::pending_answer {
        return [](const cellar::request& req, cellar::response_writer& writer) -> net::awaitable<void> {
            if (req.path == "/throw") throw std::runtime_error("a bug in the dispatch");
            writer.write("fine");
            co_return;
        }(r, w);
    },
                       1);
    ASSERT_FALSE(srv.listen("0"));
    srv.start();
    const std::uint64_t before = cellar::unexpected_errors();
    EXPECT_EQ(wire::exchange(srv.local_port(), "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"), "");
    ++provoked_unexpected;
    EXPECT_EQ(cellar::unexpected_errors(), before + 1);
    wire::client c(srv.local_port());
    c.send("GET /other HTTP/1.1\r\nHost: t\r\n\r\n");
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "fine");
}

// Every kind of answer in one pipelined write: what can be answered at once
// and what must wait, in order, each framed on its own.
TEST_F(Server, PipelinedBatchOfEveryKind) {
    wire::client c(port_);
    c.send(
        "HEAD /blocks.svg HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /blocks.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n\r\n"
        "GET /blocks.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9,350-\r\n\r\n"
        "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET //site.css?v=1 HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /site.css HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
        "GET /geo?short HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    auto head = c.read_answer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "355");
    auto one = c.read_answer();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->status, 206);
    EXPECT_EQ(one->body, "<000-009>\n");
    auto two = c.read_answer();
    ASSERT_TRUE(two);
    EXPECT_EQ(two->status, 206);
    EXPECT_NE(two->body.find("[350]"), std::string::npos);
    auto missing = c.read_answer();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");
    auto moved = c.read_answer();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);
    EXPECT_EQ(moved->header("Location"), "/site.css?v=1");
    auto posted = c.read_answer();
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, fixture::site_css);
    auto looked_up = c.read_answer();
    ASSERT_TRUE(looked_up);
    EXPECT_EQ(looked_up->body, "{\"short\":true}");
    auto index = c.read_answer();
    ASSERT_TRUE(index);
    EXPECT_EQ(index->header("Location"), "./");
    auto root = c.read_answer();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->body, fixture::index_html);
    c.send("GET /pricing.html HTTP/1.1\r\nHost: t\r\n\r\n");
    auto after = c.read_answer();
    ASSERT_TRUE(after) << "the connection is still open";
    EXPECT_EQ(after->body, fixture::pricing_html);
}

// Answers that wait find their requests as they came, while the loops read
// other visitors' bytes into the buffers those requests were read into; a
// visitor that half-closes behind its request still gets the answer.
TEST_F(Server, WaitingAnswersReadTheirRequestsAfterOthersWereRead) {
    constexpr int waiting = 6;
    std::vector<std::unique_ptr<wire::client>> clients;
    for (int i = 0; i < waiting; ++i) {
        clients.push_back(std::make_unique<wire::client>(port_));
        const std::string echo(40, static_cast<char>('a' + i));
        ASSERT_TRUE(clients.back()->send("GET /geo?echo-later HTTP/1.1\r\nHost: t\r\nX-Echo: " + echo +
                                         "\r\n\r\nGET /site.css HTTP/1.1\r\nHost: t\r\n\r\n"));
        if (i % 2 == 1) clients.back()->shutdown_send();
    }
    for (int i = 0; i < 20; ++i) {
        auto other = get("/pricing.html", "X-Other: " + std::string(300, 'z') + "\r\n");
        ASSERT_TRUE(other);
        EXPECT_EQ(other->body, fixture::pricing_html);
    }
    for (int i = 0; i < waiting; ++i) {
        auto a = clients[static_cast<std::size_t>(i)]->read_answer();
        ASSERT_TRUE(a) << i;
        EXPECT_EQ(a->body, "/geo " + std::string(40, static_cast<char>('a' + i))) << i;
        auto b = clients[static_cast<std::size_t>(i)]->read_answer();
        ASSERT_TRUE(b) << i;
        EXPECT_EQ(b->body, fixture::site_css) << i;
        if (i % 2 == 1) {
            EXPECT_EQ(clients[static_cast<std::size_t>(i)]->read_to_close(), "") << i;
        }
    }
}

// One byte a write, with pauses: many reads make one head.
TEST_F(Server, RequestSplitByteByByte) {
    wire::client c(port_);
    const std::string req = "GET /blocks.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=-5\r\n\r\n";
    for (char ch : req) {
        ASSERT_TRUE(c.send(std::string_view(&ch, 1)));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    auto a = c.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "[350]");
    c.send("GET /site.css HTTP/1.1\r\nHost: t\r\n\r\n");
    auto b = c.read_answer();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body, fixture::site_css);
}

// A member large enough to go from the file mirror, whole and in ranges, to
// a visitor that reads slowly through a small window.
TEST(ServerWithAMirroredMember, SentWholeAndInRangesToASlowReader) {
    static const cellar::file_member members[] = {{"big.svg", fixture::big()}};
    static const cellar::file_set set{members, cellar::file_set::source::file};
    ASSERT_TRUE(set.find("big.svg")->place.in_file()) << "neither a file of our own nor memfd_create on this host";
    cellar::routes table;
    table.files = &set;
    {
        cellar::server srv(cellar::dispatcher(table), 1);
        ASSERT_FALSE(srv.listen("0"));
        srv.start();
        wire::client c(srv.local_port(), false, 4096);
        // More than the socket takes at once (its send buffer is at most 4 MiB
        // here): the rest goes as the visitor drains it.
        std::string batch;
        for (int i = 0; i < 16; ++i) batch += "GET /big.svg HTTP/1.1\r\nHost: t\r\n\r\n";
        c.send(batch +
               "GET /big.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=100000-250015\r\n\r\n"
               "GET /big.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=0-15,-16\r\n\r\n"
               "HEAD /big.svg HTTP/1.1\r\nHost: t\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c.slow_reads(std::chrono::microseconds(20));
        for (int i = 0; i < 16; ++i) {
            auto whole = c.read_answer();
            ASSERT_TRUE(whole) << i;
            EXPECT_TRUE(whole->body == fixture::big()) << whole->body.size();
        }
        auto range = c.read_answer();
        ASSERT_TRUE(range);
        EXPECT_EQ(range->header("Content-Range"), "bytes 100000-250015/300000");
        EXPECT_TRUE(range->body == fixture::big().substr(100000, 150016)) << range->body.substr(0, 32);
        auto parts = c.read_answer();
        ASSERT_TRUE(parts);
        EXPECT_NE(parts->body.find("<000000-000015>\n"), std::string::npos);
        EXPECT_NE(parts->body.find("<299984-299999>\n"), std::string::npos);
        auto head = c.read_answer(true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->header("Content-Length"), "300000");
    }
}

}  // namespace

namespace {

// Two large members mirrored on pages of their own, and more whole answers
// pipelined than the socket's send buffer holds even at its largest (8 MiB):
// each answer's body goes by sendfile, many stop short and go on as the
// slow visitor drains them, and no answer takes bytes of the other member.
TEST(ServerWithMirroredMembers, MoreThanTheSendBufferHoldsGoesWholeToASlowReader) {
    static const std::string other = fixture::big().substr(1000, 150'001);
    static const cellar::file_member members[] = {{"big.svg", fixture::big()}, {"other.svg", other}};
    static const cellar::file_set set{members, cellar::file_set::source::file};
    ASSERT_TRUE(set.find("other.svg")->place.in_file()) << "neither a file of our own nor memfd_create on this host";
    cellar::routes table;
    table.files = &set;
    {
        cellar::server srv(cellar::dispatcher(table), 1);
        ASSERT_FALSE(srv.listen("0"));
        srv.start();
        wire::client c(srv.local_port(), false, 4096);
        struct wanted {
            std::string request;
            std::string body;
        };
        std::vector<wanted> order;
        for (int i = 0; i < 24; ++i) {
            order.push_back({"GET /big.svg HTTP/1.1\r\nHost: t\r\n\r\n", fixture::big()});
            order.push_back({"GET /other.svg HTTP/1.1\r\nHost: t\r\n\r\n", other});
        }
        order.push_back(
            {"GET /other.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=-20000\r\n\r\n", other.substr(other.size() - 20'000)});
        std::string batch;
        for (const auto& w : order) batch += w.request;
        ASSERT_TRUE(c.send(batch));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        c.slow_reads(std::chrono::microseconds(5));
        for (std::size_t i = 0; i < order.size(); ++i) {
            auto a = c.read_answer();
            ASSERT_TRUE(a) << i;
            EXPECT_EQ(a->body.size(), order[i].body.size()) << i;
            EXPECT_TRUE(a->body == order[i].body) << i;
        }
    }
}

// A raw client socket, for what wire::client does not do: segments shaped
// by hand, resets, many at once.
struct raw_socket {
    int fd = -1;
    explicit raw_socket(unsigned short port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd);
            fd = -1;
        }
        // A test that goes wrong fails instead of hanging.
        const timeval tv{10, 0};
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~raw_socket() {
        if (fd >= 0) ::close(fd);
    }
    raw_socket(const raw_socket&) = delete;
    raw_socket& operator=(const raw_socket&) = delete;

    bool send(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Bytes held back until uncorked or shut down, then sent as one segment
    // (the end of the stream rides on the last one).
    void cork(bool on) const {
        const int v = on ? 1 : 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }
    // Everything until the server closes; `closed` false when the wait for
    // it timed out instead.
    std::string read_to_close(bool& closed) const {
        std::string got;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = n == 0;
                return got;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Reads until the server ends the connection, by its orderly end or by a
    // reset (a close with bytes it never read); false when the wait timed out.
    bool ended() const {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }
    // Closes with a reset instead of the orderly end.
    void reset() {
        const linger abrupt{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
        ::close(fd);
        fd = -1;
    }
};

int count_of(std::string_view text, std::string_view what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sockets this process holds, its own and the server's.
int open_sockets() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with("socket:")) ++n;
    }
    return n;
}

using cellar::testing::eventually;

constexpr std::string_view small_get = "GET /site.css HTTP/1.1\r\nHost: t\r\n\r\n";

// The end of the stream in the same segment as the last request gives the
// server one edge only: it must answer, see the end, and close, whether the
// connection was new or waiting after an answer.
TEST_F(Server, EndOfStreamWithTheLastRequestClosesAfterTheAnswer) {
    struct shape {
        const char* name;
        int answered_before;  // requests answered, one at a time, before the last segment
        int in_last_segment;  // requests pipelined in the segment that ends the stream
    };
    const shape shapes[] = {
        {"new connection - one request and the end", 0, 1},
        {"new connection - three requests and the end", 0, 3},
        {"waiting after an answer - one request and the end", 1, 1},
        {"waiting after answers - two requests and the end", 5, 2},
    };
    for (const auto& sh : shapes) {
        for (int round = 0; round < 20; ++round) {
            raw_socket c(port_);
            ASSERT_GE(c.fd, 0) << sh.name;
            std::string before;
            for (int i = 0; i < sh.answered_before; ++i) {
                ASSERT_TRUE(c.send(small_get)) << sh.name;
                char buf[4096];
                while (count_of(before, fixture::site_css) < i + 1) {
                    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                    ASSERT_GT(n, 0) << sh.name;
                    before.append(buf, static_cast<std::size_t>(n));
                }
            }
            std::string last;
            for (int i = 0; i < sh.in_last_segment; ++i) last += small_get;
            c.cork(true);
            ASSERT_TRUE(c.send(last)) << sh.name;
            ::shutdown(c.fd, SHUT_WR);
            bool closed = false;
            const std::string after = c.read_to_close(closed);
            EXPECT_TRUE(closed) << sh.name << ": the server did not close";
            EXPECT_EQ(count_of(after, "HTTP/1.1 200 OK\r\n"), sh.in_last_segment) << sh.name;
            if (!closed) break;
        }
    }
}

// Many connections whose requests come in pieces while the loops are busy
// with the others: every answer comes, in order, none is left waiting.
TEST_F(Server, ManyConnectionsSendingWhileTheLoopsAreBusy) {
    constexpr int senders = 4;
    constexpr int per_sender = 40;
    constexpr int requests = 25;
    std::vector<std::thread> threads;
    std::atomic<int> complete{0};
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&complete, t] {
            std::vector<std::unique_ptr<raw_socket>> conns;
            for (int i = 0; i < per_sender; ++i) conns.push_back(std::make_unique<raw_socket>(port_));
            std::vector<std::string> got(conns.size());
            // Each request split at a point of its own, every piece sent to
            // every connection before the next: the server meets bytes that
            // came after its last read at every step.
            for (int r = 0; r < requests; ++r) {
                const std::size_t cut = 1 + static_cast<std::size_t>(r * 7 + t) % (small_get.size() - 1);
                for (auto& c : conns) c->send(small_get.substr(0, cut));
                for (auto& c : conns) c->send(small_get.substr(cut));
            }
            for (std::size_t i = 0; i < conns.size(); ++i) {
                ::shutdown(conns[i]->fd, SHUT_WR);
                bool closed = false;
                got[i] = conns[i]->read_to_close(closed);
                if (closed && count_of(got[i], fixture::site_css) == requests) ++complete;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(complete.load(), senders * per_sender);
}

// A connection that resets while it waits for bytes, idle or inside an
// unfinished head, is gone at once, with the budget its bytes held.
TEST_F(Server, ConnectionsResetWhileWaitingAreGone) {
    ASSERT_TRUE(eventually([] { return cellar::head_budget::in_use() == 0; }));
    const int before = open_sockets();
    std::vector<std::unique_ptr<raw_socket>> conns;
    for (int i = 0; i < 60; ++i) {
        auto c = std::make_unique<raw_socket>(port_);
        ASSERT_GE(c->fd, 0);
        if (i % 2 == 0) {
            // Answered, then idle.
            ASSERT_TRUE(c->send(small_get));
            char buf[4096];
            std::string got;
            while (count_of(got, fixture::site_css) < 1) {
                const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                got.append(buf, static_cast<std::size_t>(n));
            }
        } else {
            ASSERT_TRUE(c->send("GET /site.css HTTP/1.1\r\nHost: t\r\nX-Half: "));
        }
        conns.push_back(std::move(c));
    }
    ASSERT_TRUE(eventually([] { return cellar::head_budget::in_use() > 0; })) << "the unfinished heads are held";
    for (auto& c : conns) c->reset();
    EXPECT_TRUE(eventually([&] { return open_sockets() <= before; }))
        << open_sockets() << " sockets, " << before << " before";
    EXPECT_TRUE(eventually([] { return cellar::head_budget::in_use() == 0; }));
    EXPECT_EQ(get("/site.css")->body, fixture::site_css);
}

// Visitors whose heads wait unread for the budget, held by unfinished heads
// of others: one that half-closes behind a complete request gets its answer
// once the budget frees, then the end; one that resets is gone at once, its
// hold given back, and so is one that half-closes behind a head that does not
// end in what it sent.
TEST_F(Server, ParkedVisitorsThatHalfCloseOrReset) {
    ASSERT_TRUE(eventually([] { return cellar::head_budget::in_use() == 0; }));
    constexpr std::size_t hold = cellar::head_budget::small_head;  // what a short unfinished head holds
    constexpr std::size_t holders = 8;
    struct limit_restored {
        std::size_t before = cellar::head_budget::limit();
        ~limit_restored() { cellar::head_budget::set_limit(before); }
    } restore;
    cellar::head_budget::set_limit(holders * hold);
    const int sockets_before = open_sockets();

    std::vector<std::unique_ptr<raw_socket>> held;
    for (std::size_t i = 0; i < holders; ++i) {
        held.push_back(std::make_unique<raw_socket>(port_));
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nX-Hold: "));
    }
    ASSERT_TRUE(eventually([] { return cellar::head_budget::in_use() == holders * hold; }));

    // Longer than the one small read each may take past the budget.
    const std::string start = "GET /site.css HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(6000, 'p');
    raw_socket complete(port_), resetting(port_), unfinished(port_);
    ASSERT_TRUE(complete.send(start + "\r\n\r\n"));
    ASSERT_TRUE(resetting.send(start + "\r\n\r\n"));
    ASSERT_TRUE(unfinished.send(start));
    ASSERT_TRUE(eventually([] { return cellar::head_budget::in_use() == (holders + 3) * hold; }))
        << "each has read its small part and waits";
    ::shutdown(complete.fd, SHUT_WR);
    ::shutdown(unfinished.fd, SHUT_WR);
    resetting.reset();
    EXPECT_TRUE(eventually([] { return cellar::head_budget::in_use() == (holders + 1) * hold; }))
        << "the reset one, and the one whose head cannot end, are gone while the budget is still full";
    EXPECT_TRUE(unfinished.ended());
    // The waiting one looks at its visitor after 10 ms, then less often: time
    // for several looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cellar::head_budget::in_use(), (holders + 1) * hold) << "the half-closed one still waits";

    for (auto& c : held) c->reset();
    bool closed = false;
    const std::string answer = complete.read_to_close(closed);
    EXPECT_TRUE(closed) << "the end after the answer, not a reset";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 64);
    EXPECT_TRUE(answer.ends_with(fixture::site_css)) << answer.substr(0, 64);
    EXPECT_EQ(count_of(answer, "HTTP/1.1"), 1);
    EXPECT_TRUE(eventually([] { return cellar::head_budget::in_use() == 0; }));
    EXPECT_TRUE(eventually([&] { return open_sockets() <= sockets_before + 2; }))
        << "only the test's own ends of the two half-closed remain";
    ASSERT_TRUE(get("/site.css"));
}

// A server destroyed while its connections wait for bytes ends them all: each
// visitor sees the end (none is left waiting), and what their unfinished
// heads held comes back (no leak under the leak checker).
TEST(ServerShutDown, WithConnectionsWaitingEndsThemAll) {
    ASSERT_TRUE(eventually([] { return cellar::head_budget::in_use() == 0; }));
    std::vector<std::unique_ptr<raw_socket>> conns;
    {
        cellar::routes table;
        table.files = &fixture::files();
        cellar::server srv(cellar::dispatcher(table), 2);
        ASSERT_FALSE(srv.listen("0"));
        srv.start();
        for (int i = 0; i < 40; ++i) {
            auto c = std::make_unique<raw_socket>(srv.local_port());
            ASSERT_GE(c->fd, 0);
            ASSERT_TRUE(c->send(i % 2 == 0 ? small_get : std::string_view("GET /site.css HTTP/1.1\r\nX-Half: ")));
            conns.push_back(std::move(c));
        }
        // Every connection has been read: the answers came, the halves are held.
        for (std::size_t i = 0; i < conns.size(); i += 2) {
            char buf[4096];
            std::string got;
            while (count_of(got, fixture::site_css) < 1) {
                const ssize_t n = ::recv(conns[i]->fd, buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                got.append(buf, static_cast<std::size_t>(n));
            }
        }
        ASSERT_TRUE(eventually([] { return cellar::head_budget::in_use() > 0; }));
    }
    EXPECT_EQ(cellar::head_budget::in_use(), 0u);
    // A connection whose bytes were not read yet ends with a reset.
    for (std::size_t i = 0; i < conns.size(); ++i) EXPECT_TRUE(conns[i]->ended()) << "connection " << i;
}

// A connection accepted while its loop is busy waits for the loop in a queue;
// a server destroyed before the loop gets to it still closes it, so that the
// visitor sees the end instead of waiting on a descriptor nobody holds.
TEST(ServerShutDown, ConnectionsAcceptedButNotYetServedAreClosed) {
    std::atomic<bool> busy{false}, release{false};
    auto srv = std::make_unique<cellar::server>(
        [&](const cellar::request& r, cellar::response_writer& w) -> cellar::pending_answer {
            if (r.path == "/busy") {
                busy = true;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return [](cellar::response_writer& writer) -> net::awaitable<void> {
                writer.write("fine");
                co_return;
            }(w);
        },
        2);
    ASSERT_FALSE(srv->listen("0"));
    srv->start();
    const int before = open_sockets();
    // New connections go to the loops in turn: the second one's request
    // holds the second loop, and the fourth connection waits for it.
    std::vector<std::unique_ptr<raw_socket>> conns;
    for (int i = 0; i < 2; ++i) conns.push_back(std::make_unique<raw_socket>(srv->local_port()));
    ASSERT_TRUE(conns[1]->send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return busy.load(); }));
    for (int i = 0; i < 2; ++i) conns.push_back(std::make_unique<raw_socket>(srv->local_port()));
    for (const auto& c : conns) ASSERT_GE(c->fd, 0);
    // Both ends of all four are in this process once each is accepted.
    ASSERT_TRUE(eventually([&] { return open_sockets() == before + 8; })) << open_sockets() - before;

    // The loops are told to stop before the busy one is let go, so that it
    // stops without taking the waiting connection.
    std::thread ending([&] { srv.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
    ending.join();
    for (std::size_t i = 0; i < conns.size(); ++i) EXPECT_TRUE(conns[i]->ended()) << "connection " << i;
}

}  // namespace
