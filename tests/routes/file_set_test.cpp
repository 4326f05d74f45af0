#include "routes/file_set.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_files.hpp"

namespace {

TEST(FileSet, FindsExactNamesOnly) {
    const auto& set = fixture::files();
    for (const char* name : {"blocks.svg", "index.html", "pricing.html", "site.css"}) {
        const auto* m = set.find(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(m->name, name);
    }
    for (const char* name : {"", "Index.html", "index.htm", "index.html ", "a", "zzz", "site.css/", "/site.css"})
        EXPECT_EQ(set.find(name), nullptr) << name;
    EXPECT_EQ(set.find("blocks.svg")->bytes, fixture::blocks());
}

TEST(FileSet, MediaTypesByExtension) {
    EXPECT_EQ(cellar::media_type_for("a.html"), "text/html; charset=utf-8");
    EXPECT_EQ(cellar::media_type_for("tailwind.min.css"), "text/css; charset=utf-8");
    EXPECT_EQ(cellar::media_type_for("worldmap.svg"), "image/svg+xml");
    EXPECT_EQ(cellar::media_type_for("inter.woff2"), "font/woff2");
    // The whole extension decides: a near miss is no font.
    EXPECT_EQ(cellar::media_type_for("inter.woff"), "application/octet-stream");
    EXPECT_EQ(cellar::media_type_for("inter.woff2.bak"), "application/octet-stream");
}

// The compiled-in set is exactly the flat files of static/, byte for byte.
TEST(StaticFiles, MatchTheFolder) {
    std::set<std::string> on_disk;
    if (DIR* d = opendir(CELLAR_STATIC_DIR)) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] != '.' && e->d_type == DT_REG) on_disk.insert(name);
        }
        closedir(d);
    }
    const auto& set = cellar::static_files();
    std::set<std::string> compiled;
    std::string previous;
    for (const auto& m : set.members()) {
        compiled.insert(std::string(m.name));
        EXPECT_LT(previous, m.name) << "sorted for the binary search";
        previous = m.name;
        std::ifstream in(std::string(CELLAR_STATIC_DIR) + "/" + std::string(m.name), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str(), m.bytes) << m.name;
        EXPECT_EQ(set.find(m.name), &m);
    }
    EXPECT_EQ(compiled, on_disk);
}

// The compiled-in set sends its large members from a file of its own: each
// carries its place there, where its bytes are; the small ones stay in
// memory only.
TEST(StaticFiles, LargeMembersCarryTheirPlaceInTheSetsFile) {
    const auto& set = cellar::static_files();
    bool any_large = false;
    for (const auto& m : set.members()) {
        if (m.bytes.size() < cellar::min_file_piece) {
            EXPECT_FALSE(m.place.in_file()) << m.name;
            continue;
        }
        any_large = true;
        ASSERT_TRUE(m.place.in_file()) << m.name;
        std::string back(m.bytes.size(), '\0');
        ASSERT_EQ(pread(m.place.fd, back.data(), back.size(), static_cast<off_t>(m.place.offset)),
                  static_cast<ssize_t>(back.size()));
        EXPECT_TRUE(back == m.bytes) << m.name;
    }
    EXPECT_TRUE(any_large) << "no member is large enough to be sent from the file";
}

// A set made for memory alone (the default) places nothing in a file.
TEST(FileSet, FromMemoryPlacesNothing) {
    static const cellar::file_member members[] = {{"big.svg", fixture::big()}};
    const cellar::file_set in_memory{members};
    EXPECT_FALSE(in_memory.find("big.svg")->place.in_file());
    const cellar::file_set from_file{members, cellar::file_set::source::file};
    EXPECT_TRUE(from_file.find("big.svg")->place.in_file());
    EXPECT_EQ(from_file.find("big.svg")->bytes.data(), fixture::big().data()) << "the bytes are not copied in memory";
}

}  // namespace
