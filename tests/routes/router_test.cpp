/*
 * Follows a request from the choice of its route to the answer held in a response_writer, without
 * sockets or a parser. The first tests call decide_route and answer_from_router directly, while
 * the later ones go through dispatch, which either finishes the answer or hands back a coroutine
 * that run_dispatch runs to its end. Bodies are read back by joining the writer's queued pieces,
 * as an answer may be queued in several.
 */
#include "routes/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "fixture_files.hpp"
#include "log.hpp"

using cellar::route_kind;

namespace {

// Sets target, path and query separately and does not check that they agree, so a caller must
// split them as a parser would. The version keeps its default unless a test sets it.
cellar::request make(std::string_view method, std::string_view target, std::string_view path,
                     std::string_view query = {}) {
    cellar::request r;
    r.method = method;
    r.target = target;
    r.path = path;
    r.query = query;
    return r;
}

TEST(DecideRoute, Table) {
    struct row {
        const char* name;
        cellar::request req;
        route_kind kind;
        // Compared for redirects only; the other rows leave it empty.
        const char* location;
    };
    const row rows[] = {
        {"geo exact - geo", make("GET", "/geo", "/geo"), route_kind::geo, ""},
        {"geo with query - geo", make("GET", "/geo?lat=1&lon=2", "/geo", "lat=1&lon=2"), route_kind::geo, ""},
        {"geo by post - geo", make("POST", "/geo", "/geo"), route_kind::geo, ""},
        {"geo slash - files", make("GET", "/geo/", "/geo/"), route_kind::files, ""},
        {"upper-case geo - files", make("GET", "/GEO", "/GEO"), route_kind::files, ""},
        {"double slash geo - redirect", make("GET", "//geo", "//geo"), route_kind::redirect, "/geo"},
        {"dot segments - redirect with query", make("GET", "/a/../pricing.html?x=1", "/a/../pricing.html", "x=1"),
         route_kind::redirect, "/pricing.html?x=1"},
        {"empty query - no question mark", make("GET", "/a/..?", "/a/..", ""), route_kind::redirect, "/"},
        {"encoded dots - files", make("GET", "/%2e%2e/x", "/%2e%2e/x"), route_kind::files, ""},
        {"absolute form without path - redirect", make("GET", "http://h", ""), route_kind::redirect, "/"},
        {"options asterisk", make("OPTIONS", "*", "*"), route_kind::options_asterisk, ""},
        {"get asterisk - refused", make("GET", "*", "*"), route_kind::asterisk_refused, ""},
    };
    for (const auto& r : rows) {
        // Fresh for each row, so a location left from the row before cannot pass for a new one.
        std::string location;
        EXPECT_EQ(cellar::decide_route(r.req, location), r.kind) << r.name;
        if (r.kind == route_kind::redirect) {
            EXPECT_EQ(location, r.location) << r.name;
        }
    }
}

// The same target appears in two forms: the Location header carries it unchanged, while the body
// is HTML and has the ampersand and the angle brackets escaped. A POST gets the 301 and the
// Location, but neither type nor body.
TEST(RouterAnswers, RedirectBodyOnlyForGetTypeForGetAndHead) {
    struct row {
        const char* method;
        bool type;
        const char* body;
    };
    const row rows[] = {
        {"GET", true, "<a href=\"/a?x=1&amp;y=&lt;2&gt;\">Moved Permanently</a>.\n\n"},
        {"HEAD", true, ""},
        {"POST", false, ""},
    };
    for (const auto& r : rows) {
        cellar::response_writer w;
        cellar::request req = make(r.method, "//a?x=1&y=<2>", "//a", "x=1&y=<2>");
        std::string location;
        ASSERT_EQ(cellar::decide_route(req, location), route_kind::redirect);
        cellar::answer_from_router(route_kind::redirect, req, location, w);
        EXPECT_EQ(w.status(), 301) << r.method;
        EXPECT_EQ(w.header("Location"), "/a?x=1&y=<2>") << r.method;
        EXPECT_EQ(w.header("Content-Type").has_value(), r.type) << r.method;
        std::string body;
        for (const auto& p : w.queued_pieces()) body += w.queued(p);
        EXPECT_EQ(body, r.body) << r.method;
    }
}

TEST(RouterAnswers, AsteriskAndMissingGeo) {
    cellar::response_writer w;
    cellar::request get = make("GET", "*", "*");
    // 11 stands for HTTP/1.1 and 10 for HTTP/1.0.
    get.version = 11;
    cellar::answer_from_router(route_kind::asterisk_refused, get, {}, w);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.header("Connection"), "close");

    // Clears the first answer; otherwise its Connection header would still be there and the check
    // below would fail.
    w.reset(nullptr);
    get.version = 10;
    cellar::answer_from_router(route_kind::asterisk_refused, get, {}, w);
    EXPECT_EQ(w.header("Connection"), std::nullopt) << "HTTP/1.0 closes without being told";
}

std::string body_of(const cellar::response_writer& w) {
    std::string out;
    for (const auto& p : w.queued_pieces()) out += w.queued(p);
    return out;
}

// Runs the one dispatch to its end, as a connection would: what it hands
// back, if anything, is awaited.
void run_dispatch(const cellar::routes& table, const cellar::request& r, cellar::response_writer& w) {
    cellar::pending_answer pending = cellar::dispatch(table, r, w);
    // Nothing handed back means that the answer is already complete in the writer.
    if (!pending) return;
    boost::asio::io_context loop;
    // Only queues the coroutine; run() below carries it out and returns when it has ended, so the
    // references it holds stay valid throughout. An exception leaving it would be dropped by
    // detached, which is why failures are checked on the writer.
    boost::asio::co_spawn(loop, std::move(*pending), boost::asio::detached);
    loop.run();
}

TEST(Dispatch, AnswersEveryRoute) {
    cellar::routes table;
    table.files = &fixture::files();
    // Writes before its end without suspending, the simplest handler that still goes through the
    // coroutine path.
    table.geo = [](const cellar::request&, cellar::response_writer& w) -> boost::asio::awaitable<void> {
        w.write("geo");
        co_return;
    };
    struct row {
        const char* name;
        cellar::request req;
        int status;
        std::string body;
    };
    const row rows[] = {
        {"a member - the file route", make("GET", "/site.css", "/site.css"), 200, fixture::site_css},
        {"geo - its handler", make("GET", "/geo", "/geo"), 200, "geo"},
        {"not clean - 301 before any route", make("POST", "//geo", "//geo"), 301, ""},
        {"asterisk - refused", make("GET", "*", "*"), 400, ""},
    };
    for (const auto& r : rows) {
        cellar::response_writer w;
        run_dispatch(table, r.req, w);
        EXPECT_EQ(w.status(), r.status) << r.name;
        EXPECT_EQ(body_of(w), r.body) << r.name;
    }
}

TEST(Dispatch, MissingRoutesAndTheOptionsBodyLimit) {
    // Has neither files nor a geo handler. The two gaps are answered differently: a missing file
    // set gives 404, a missing handler 501.
    const cellar::routes empty;
    cellar::response_writer w;
    run_dispatch(empty, make("GET", "/site.css", "/site.css"), w);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(body_of(w), "404 page not found\n");

    w.reset(nullptr);
    run_dispatch(empty, make("GET", "/geo", "/geo"), w);
    EXPECT_EQ(w.status(), 501);
    EXPECT_EQ(body_of(w), "not implemented\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");

    w.reset(nullptr);
    // Checked after the reset and before the OPTIONS request, so the lower limit seen afterwards
    // must come from that request's own route.
    EXPECT_EQ(w.body_discard_limit(), 256u * 1024) << "any other request may have a body of 256 KiB dropped";
    run_dispatch(empty, make("OPTIONS", "*", "*"), w);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Length"), "0");
    EXPECT_EQ(w.body_discard_limit(), 4096u);
}

TEST(Dispatch, AThrowingHandlerEndsItsAnswerAndIsCounted) {
    cellar::routes table;
    table.geo = [](const cellar::request&, cellar::response_writer& w) -> boost::asio::awaitable<void> {
        w.write("half");
        // The co_return behind the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would come from the call itself and not while the answer is
        // awaited.
        throw std::logic_error("a bug");
        co_return;
    };
    // The counter is shared by the whole process, so the test measures the increase and not the
    // value.
    const std::uint64_t before = cellar::unexpected_errors();
    cellar::response_writer w;
    run_dispatch(table, make("GET", "/geo", "/geo"), w);
    EXPECT_TRUE(w.failed()) << "the answer is cut off, never taken for whole";
    EXPECT_EQ(cellar::unexpected_errors(), before + 1);
}

}  // namespace
