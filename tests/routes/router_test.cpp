#include "routes/router.hpp"

#include <gtest/gtest.h>

#include "fixture_files.hpp"

using cellar::route_kind;

namespace {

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
        std::string location;
        EXPECT_EQ(cellar::decide_route(r.req, location), r.kind) << r.name;
        if (r.kind == route_kind::redirect) {
            EXPECT_EQ(location, r.location) << r.name;
        }
    }
}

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
    get.version = 11;
    cellar::answer_from_router(route_kind::asterisk_refused, get, {}, w);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.header("Connection"), "close");

    w.reset(nullptr);
    get.version = 10;
    cellar::answer_from_router(route_kind::asterisk_refused, get, {}, w);
    EXPECT_EQ(w.header("Connection"), std::nullopt) << "HTTP/1.0 closes without being told";

    w.reset(nullptr);
    cellar::answer_from_router(route_kind::geo, make("GET", "/geo", "/geo"), {}, w);
    EXPECT_EQ(w.status(), 501);
    EXPECT_EQ(w.queued_size(), std::string_view("not implemented\n").size());
}

}  // namespace
