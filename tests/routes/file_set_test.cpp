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
#include "http/file_mirror.hpp"
#include "scoped_env.hpp"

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

// The compiled-in files start on pages of their own, and where no file of
// the process's own can be made, large pieces of them go from the
// executable's own file, where the same bytes are.
TEST(StaticFiles, MirroredFromTheExecutablesFile) {
    const auto& set = cellar::static_files();
    std::vector<std::string_view> blocks;
    for (const auto& m : set.members()) blocks.push_back(m.bytes);
    {
        const cellar::testing::scoped_env tmpdir("TMPDIR", "/nonexistent-cellar-dir");
        cellar::file_mirror::mirror(blocks);
    }
    const int fd = cellar::file_mirror::descriptor();
    ASSERT_GE(fd, 0);
    char self[4096] = {}, sent_from[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), sent_from, sizeof sent_from - 1), 0);
    EXPECT_STREQ(sent_from, self);
    const long page = sysconf(_SC_PAGESIZE);
    bool any_large = false;
    for (const auto& m : set.members()) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.bytes.data()) % static_cast<std::uintptr_t>(page), 0u) << m.name;
        const std::int64_t at = cellar::file_mirror::offset_of(m.bytes);
        if (m.bytes.size() < cellar::file_mirror::min_piece) {
            EXPECT_EQ(at, -1) << m.name;
            continue;
        }
        any_large = true;
        ASSERT_GE(at, 0) << m.name;
        EXPECT_EQ(at % page, 0) << m.name;
        std::string back(m.bytes.size(), '\0');
        ASSERT_EQ(pread(fd, back.data(), back.size(), static_cast<off_t>(at)), static_cast<ssize_t>(back.size()));
        EXPECT_TRUE(back == m.bytes) << m.name;
    }
    EXPECT_TRUE(any_large) << "no member is large enough to be sent from the file";
    cellar::file_mirror::reset();
}

}  // namespace
