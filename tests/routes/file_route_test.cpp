#include "routes/file_route.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fixture_files.hpp"

namespace {

struct answer {
    int status;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;

    std::optional<std::string> field(std::string_view name) const {
        for (const auto& [n, v] : fields)
            if (cellar::iequals(n, name)) return v;
        return std::nullopt;
    }
};

answer serve(std::string_view method, std::string_view path, std::string_view query = {},
             std::vector<cellar::header_field> headers = {}) {
    cellar::request r;
    r.method = method;
    r.path = path;
    r.query = query;
    r.field_list = headers;
    cellar::response_writer w;
    cellar::serve_file(fixture::files(), r, w);
    answer a{w.status(), {}, {}};
    w.for_each_header([&](std::string_view n, std::string_view v) { a.fields.emplace_back(n, v); });
    for (const auto& p : w.queued_pieces()) a.body += w.queued(p);
    return a;
}

constexpr const char* none = nullptr;

TEST(FileRoute, PathDecisions) {
    struct row {
        const char* name;
        const char* path;
        const char* query;
        int status;
        const char* location;     // none: no Location
        const std::string* body;  // none: the body is checked elsewhere
    };
    const std::string not_found = "404 page not found\n";
    const std::string traverse = "http: attempting to traverse a non-directory\n";
    const row rows[] = {
        {"root - index bytes", "/", "", 200, none, &fixture::index_html},
        {"member - its bytes", "/pricing.html", "", 200, none, &fixture::pricing_html},
        {"encoded dot - decoded and served", "/pricing%2Ehtml", "", 200, none, &fixture::pricing_html},
        {"index - to ./", "/index.html", "", 301, "./", nullptr},
        {"index with query - query kept", "/index.html", "a=1", 301, "./?a=1", nullptr},
        {"encoded index - to ./", "/index%2Ehtml", "", 301, "./", nullptr},
        {"index below a folder - to ./ before lookup", "/x/index.html", "", 301, "./", nullptr},
        {"member with slash - to ../name", "/pricing.html/", "", 301, "../pricing.html", nullptr},
        {"index with slash - to ../index.html", "/index.html/", "", 301, "../index.html", nullptr},
        {"slash redirect keeps query", "/site.css/", "v=2", 301, "../site.css?v=2", nullptr},
        {"dot after member - 500", "/index.html/%2e/", "", 500, none, &traverse},
        {"decoded dot-dot to root - to ../", "/a/%2e%2e", "", 301, "../", nullptr},
        {"decoded dot to root - to ./", "/%2e", "", 301, "./", nullptr},
        {"decoded slash root - index", "/%2e/", "", 200, none, &fixture::index_html},
        {"missing - 404", "/favicon.ico", "", 404, none, &not_found},
        {"case matters - 404", "/Index.html", "", 404, none, &not_found},
        {"extensionless - 404", "/hosted", "", 404, none, &not_found},
        {"geo with slash - 404", "/geo/", "", 404, none, &not_found},
        {"below a member - 404", "/index.html/x", "", 404, none, &not_found},
        {"encoded slash - two segments - 404", "/x%2Fsite.css", "", 404, none, &not_found},
    };
    for (const auto& r : rows) {
        answer a = serve("GET", r.path, r.query);
        EXPECT_EQ(a.status, r.status) << r.name;
        EXPECT_EQ(a.field("Location"), r.location ? std::optional<std::string>(r.location) : std::nullopt) << r.name;
        if (r.body) {
            EXPECT_EQ(a.body, *r.body) << r.name;
        }
        if (r.status == 301) {
            EXPECT_EQ(a.field("Content-Type"), std::nullopt) << r.name;
            EXPECT_EQ(a.body, "") << r.name;
        }
        if (r.status == 404 || r.status == 500) {
            EXPECT_EQ(a.field("Content-Type"), "text/plain; charset=utf-8") << r.name;
            EXPECT_EQ(a.field("X-Content-Type-Options"), "nosniff") << r.name;
        }
    }
}

TEST(FileRoute, ContentHeadersAndTypes) {
    const std::pair<const char*, const char*> rows[] = {
        {"/", "text/html; charset=utf-8"},
        {"/site.css", "text/css; charset=utf-8"},
        {"/blocks.svg", "image/svg+xml"},
    };
    for (const auto& [path, type] : rows) {
        answer a = serve("GET", path);
        EXPECT_EQ(a.field("Content-Type"), type) << path;
        EXPECT_EQ(a.field("Accept-Ranges"), "bytes") << path;
        EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size())) << path;
        for (const char* never : {"Last-Modified", "ETag", "Cache-Control", "Content-Encoding"})
            EXPECT_EQ(a.field(never), std::nullopt) << path << " " << never;
    }
    answer head = serve("HEAD", "/blocks.svg");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.field("Content-Length"), "355");
    EXPECT_EQ(head.body, "");
    answer post = serve("POST", "/site.css");
    EXPECT_EQ(post.status, 200);
    EXPECT_EQ(post.body, fixture::site_css);
}

TEST(FileRoute, Preconditions) {
    struct row {
        const char* name;
        const char* method;
        std::vector<cellar::header_field> headers;
        int status;
    };
    const row rows[] = {
        {"if-match star - normal", "GET", {{"If-Match", "*"}}, 200},
        {"if-match tag - 412", "GET", {{"If-Match", "\"abc\""}}, 412},
        {"if-match tag then star - normal", "GET", {{"If-Match", "\"abc\", *"}}, 200},
        {"if-match garbage before star - 412", "GET", {{"If-Match", "abc, *"}}, 412},
        {"if-match weak tag - 412", "GET", {{"If-Match", "W/\"x\""}}, 412},
        {"if-match empty - ignored", "GET", {{"If-Match", ""}}, 200},
        {"if-none-match star get - 304", "GET", {{"If-None-Match", "*"}}, 304},
        {"if-none-match star head - 304", "HEAD", {{"If-None-Match", "*"}}, 304},
        {"if-none-match star post - 412", "POST", {{"If-None-Match", "*"}}, 412},
        {"if-none-match tag then star - 304", "GET", {{"If-None-Match", "\"a\",W/\"b\", *"}}, 304},
        {"if-none-match tag - ignored", "GET", {{"If-None-Match", "\"a\""}}, 200},
        {"if-none-match malformed before star - ignored", "GET", {{"If-None-Match", "a, *"}}, 200},
        {"if-match wins over if-none-match", "GET", {{"If-None-Match", "*"}, {"If-Match", "\"x\""}}, 412},
        {"first if-match field counts", "GET", {{"If-Match", "*"}, {"If-Match", "\"x\""}}, 200},
        {"dates never matter",
         "GET",
         {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"},
          {"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         200},
    };
    for (const auto& r : rows) {
        answer a = serve(r.method, "/blocks.svg", "", r.headers);
        EXPECT_EQ(a.status, r.status) << r.name;
        if (r.status == 304 || r.status == 412) {
            EXPECT_EQ(a.body, "") << r.name;
            EXPECT_EQ(a.field("Content-Type"), std::nullopt) << r.name;
            EXPECT_EQ(a.field("Content-Length"), std::nullopt) << r.name;
            EXPECT_EQ(a.field("Accept-Ranges"), std::nullopt) << r.name;
        }
    }
}

TEST(FileRoute, RangesAnswers) {
    struct row {
        const char* name;
        const char* method;
        std::vector<cellar::header_field> headers;
        int status;
        const char* content_range;
        std::string body;
    };
    const std::string& b = fixture::blocks();
    const row rows[] = {
        {"first hundred", "GET", {{"Range", "bytes=0-99"}}, 206, "bytes 0-99/355", b.substr(0, 100)},
        {"last ten", "GET", {{"Range", "bytes=-10"}}, 206, "bytes 345-354/355", b.substr(345)},
        {"clamped", "GET", {{"Range", "bytes=300-999"}}, 206, "bytes 300-354/355", b.substr(300)},
        {"no overlap", "GET", {{"Range", "bytes=1000-"}}, 416, "bytes */355", "invalid range: failed to overlap\n"},
        {"backwards", "GET", {{"Range", "bytes=5-2"}}, 416, nullptr, "invalid range\n"},
        {"other unit", "GET", {{"Range", "items=0-1"}}, 416, nullptr, "invalid range\n"},
        {"sum too big - whole", "GET", {{"Range", "bytes=0-354,0-354"}}, 200, nullptr, b},
        {"empty set - whole", "GET", {{"Range", "bytes="}}, 200, nullptr, b},
        {"if-range drops range on get", "GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}}, 200, nullptr, b},
        {"if-range drops range on head",
         "HEAD",
         {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}},
         200,
         nullptr,
         ""},
        {"if-range ignored on post",
         "POST",
         {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}},
         206,
         "bytes 0-9/355",
         b.substr(0, 10)},
        {"head range - no body", "HEAD", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/355", ""},
    };
    for (const auto& r : rows) {
        answer a = serve(r.method, "/blocks.svg", "", r.headers);
        EXPECT_EQ(a.status, r.status) << r.name;
        EXPECT_EQ(a.field("Content-Range"),
                  r.content_range ? std::optional<std::string>(r.content_range) : std::nullopt)
            << r.name;
        EXPECT_EQ(a.body, r.body) << r.name;
        if (r.status == 416) {
            EXPECT_EQ(a.field("Content-Type"), "text/plain; charset=utf-8") << r.name;
        }
    }
}

TEST(FileRoute, SeveralRangesGiveMultipartWithExactLength) {
    std::vector<cellar::header_field> h = {{"Range", "bytes=0-99,200-299"}};
    answer a = serve("GET", "/blocks.svg", "", h);
    ASSERT_EQ(a.status, 206);
    auto type = a.field("Content-Type");
    ASSERT_TRUE(type);
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type->substr(0, prefix.size()), prefix);
    const std::string boundary = type->substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(a.field("Content-Length"), std::to_string(a.body.size()));
    const std::string& b = fixture::blocks();
    EXPECT_EQ(a.body, "--" + boundary + "\r\nContent-Range: bytes 0-99/355\r\nContent-Type: image/svg+xml\r\n\r\n" +
                          b.substr(0, 100) + "\r\n--" + boundary +
                          "\r\nContent-Range: bytes 200-299/355\r\nContent-Type: image/svg+xml\r\n\r\n" +
                          b.substr(200, 100) + "\r\n--" + boundary + "--\r\n");
    answer head = serve("HEAD", "/blocks.svg", "", h);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.field("Content-Length"), a.field("Content-Length")) << "same length, fresh boundary";
}

// Where each body piece is sent from is chosen here, once: a member the set
// placed in its file goes from the file for every piece long enough for
// sendfile (at the piece's own offset), from memory for shorter ones.
TEST(FileRoute, LargePiecesOfAPlacedMemberAreFileRegions) {
    static const cellar::file_member members[] = {{"big.svg", fixture::big()}, {"blocks.svg", fixture::blocks()}};
    static const cellar::file_set set{members, cellar::file_set::source::file};
    const cellar::file_place big = set.find("big.svg")->place;
    ASSERT_TRUE(big.in_file());
    ASSERT_FALSE(set.find("blocks.svg")->place.in_file()) << "too short to be placed";
    struct piece_want {
        std::uint64_t start, length;
        bool from_file;
    };
    struct row {
        const char* name;
        const char* path;
        const char* range;  // null: none
        std::vector<piece_want> pieces;  // body pieces from the member, in order
    };
    const std::uint64_t whole = fixture::big().size();
    const row rows[] = {
        {"whole - one region", "/big.svg", nullptr, {{0, whole, true}}},
        {"one long range - a region at its offset", "/big.svg", "bytes=100000-250015", {{100000, 150016, true}}},
        {"one short range - memory", "/big.svg", "bytes=0-99", {{0, 100, false}}},
        {"the shortest region", "/big.svg", "bytes=-16384", {{whole - 16384, 16384, true}}},
        {"one byte short of a region", "/big.svg", "bytes=-16383", {{whole - 16383, 16383, false}}},
        {"multipart - each part on its own", "/big.svg", "bytes=0-15,200000-", {{0, 16, false}, {200000, 100000, true}}},
        {"member not placed - memory", "/blocks.svg", nullptr, {{0, 355, false}}},
    };
    for (const auto& r : rows) {
        cellar::request q;
        q.method = "GET";
        q.path = r.path;
        std::vector<cellar::header_field> fields;
        if (r.range) fields.push_back({"Range", r.range});
        q.field_list = fields;
        cellar::response_writer w;
        cellar::serve_file(set, q, w);
        const std::string_view member = set.find(std::string_view(r.path).substr(1))->bytes;
        std::vector<piece_want> got;
        for (const auto& p : w.queued_pieces()) {
            const std::string_view bytes = w.queued(p);
            // Pieces pointing into the member are its body; the rest are frames.
            if (!p.data || bytes.data() < member.data() || bytes.data() >= member.data() + member.size()) continue;
            const auto start = static_cast<std::uint64_t>(bytes.data() - member.data());
            got.push_back({start, bytes.size(), p.place.in_file()});
            if (p.place.in_file()) {
                EXPECT_EQ(p.place.fd, big.fd) << r.name;
                EXPECT_EQ(p.place.offset, big.offset + start) << r.name;
            }
        }
        ASSERT_EQ(got.size(), r.pieces.size()) << r.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, r.pieces[i].start) << r.name << " piece " << i;
            EXPECT_EQ(got[i].length, r.pieces[i].length) << r.name << " piece " << i;
            EXPECT_EQ(got[i].from_file, r.pieces[i].from_file) << r.name << " piece " << i;
        }
    }
}

}  // namespace
