#include "http/response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> fields_of(const cellar::response_writer& w) {
    std::vector<std::pair<std::string, std::string>> out;
    w.for_each_header([&](std::string_view n, std::string_view v) { out.emplace_back(n, v); });
    return out;
}

std::string body_of(const cellar::response_writer& w) {
    std::string out;
    for (const auto& p : w.queued_pieces()) out += w.queued(p);
    return out;
}

TEST(ResponseWriter, HeaderFieldsSetAddRemove) {
    cellar::response_writer w;
    w.set_header("Content-Type", "a");
    w.add_header("Vary", "x");
    w.add_header("vary", "y");
    w.set_header("content-type", "b");  // replaces, whatever the case
    EXPECT_EQ(w.header("CONTENT-TYPE"), "b");
    EXPECT_EQ(w.header("Vary"), "x") << "the first of a name";
    w.remove_header("VARY");
    using fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(fields_of(w), (fields{{"content-type", "b"}}));
}

TEST(ResponseWriter, StatusDefaultsAndFirstCallWins) {
    cellar::response_writer w;
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.head_written());
    w.write("x");
    EXPECT_TRUE(w.head_written()) << "a write without a status means 200";
    w.write_head(404);
    EXPECT_EQ(w.status(), 200);
}

TEST(ResponseWriter, CopiesOutliveTheirSourceReferencesDoNot) {
    cellar::response_writer w;
    static const std::string kept = "static ";
    w.write(kept);
    {
        std::string temporary = "copied";
        w.write_copy(temporary);
        temporary.assign("XXXXXX");
    }
    w.write("");  // nothing to queue
    EXPECT_EQ(body_of(w), "static copied");
    EXPECT_EQ(w.queued_size(), 13u);
    w.reset(nullptr);
    EXPECT_EQ(body_of(w), "");
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(fields_of(w).empty());
}

// Content-Length is held as a number whichever way it is set: the first
// usable one counts, one that is no number is dropped, and it is listed last.
TEST(ResponseWriter, ContentLengthIsANumber) {
    struct row {
        const char* name;
        void (*set)(cellar::response_writer&);
        std::optional<std::uint64_t> length;
    };
    const row rows[] = {
        {"set as a number", [](cellar::response_writer& w) { w.set_content_length(355); }, 355},
        {"set as text", [](cellar::response_writer& w) { w.set_header("content-LENGTH", "42"); }, 42},
        {"text that is no number - none", [](cellar::response_writer& w) { w.set_header("Content-Length", "4x"); },
         std::nullopt},
        {"set again as no number - none",
         [](cellar::response_writer& w) {
             w.set_content_length(7);
             w.set_header("Content-Length", "");
         },
         std::nullopt},
        {"added twice - the first usable",
         [](cellar::response_writer& w) {
             w.add_header("Content-Length", "x");
             w.add_header("Content-Length", "5");
             w.add_header("Content-Length", "6");
         },
         5},
        {"removed", [](cellar::response_writer& w) {
             w.set_content_length(9);
             w.remove_header("CONTENT-LENGTH");
         },
         std::nullopt},
    };
    for (const auto& r : rows) {
        cellar::response_writer w;
        w.set_header("X-A", "1");
        r.set(w);
        EXPECT_EQ(w.content_length(), r.length) << r.name;
        using fields = std::vector<std::pair<std::string, std::string>>;
        fields want{{"X-A", "1"}};
        if (r.length) want.emplace_back("Content-Length", std::to_string(*r.length));
        EXPECT_EQ(fields_of(w), want) << r.name;
    }
}

TEST(ErrorAnswer, ReplacesTypeDropsLengthAddsNosniff) {
    cellar::response_writer w;
    w.set_header("Content-Length", "999");
    w.set_header("Content-Type", "image/svg+xml");
    w.set_header("Content-Range", "bytes */355");
    cellar::error_answer(w, "invalid range: failed to overlap", 416);
    EXPECT_EQ(w.status(), 416);
    EXPECT_EQ(w.header("Content-Length"), std::nullopt);
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.header("Content-Range"), "bytes */355") << "other fields stay";
    EXPECT_EQ(body_of(w), "invalid range: failed to overlap\n");
}

}  // namespace
