#include "http/file_mirror.hpp"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "scoped_env.hpp"

namespace {

// Three blocks of distinct bytes, each in its own allocation.
struct blocks {
    std::string a = pattern(40'000, 'a');
    std::string b = pattern(5'000, 'b');
    std::string c = pattern(70'001, 'c');

    static std::string pattern(std::size_t n, char base) {
        std::string s(n, base);
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(base + static_cast<char>(i % 7));
        return s;
    }
};

std::string read_back(std::int64_t at, std::size_t n) {
    std::string out(n, '\0');
    const ssize_t got = ::pread(cellar::file_mirror::descriptor(), out.data(), n, static_cast<off_t>(at));
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

TEST(FileMirror, PiecesOfEachBlockAreFoundWhereTheirBytesAre) {
    blocks k;
    const std::vector<std::string_view> list = {k.c, {}, k.a, k.b};  // not in address order; one empty
    cellar::file_mirror::mirror(list);
    ASSERT_GE(cellar::file_mirror::descriptor(), 0) << "neither a file of our own nor memfd_create on this host";
    const long page = ::sysconf(_SC_PAGESIZE);

    struct piece_case {
        const char* what;
        std::string_view piece;
        bool found;
    };
    const std::string_view a = k.a, c = k.c;
    const std::string outside = blocks::pattern(20'000, 'x');
    const piece_case cases[] = {
        {"a whole block", a, true},
        {"another whole block", c, true},
        {"a range inside", c.substr(12'345, 20'000), true},
        {"a range ending at the block's end", c.substr(c.size() - 16'384), true},
        {"too short to be worth a sendfile", a.substr(0, cellar::file_mirror::min_piece - 1), false},
        {"a short block", k.b, false},
        {"past the block's end", std::string_view(c.data() + c.size() - 16'384, 16'385), false},
        {"memory that was never mirrored", outside, false},
    };
    for (const auto& t : cases) {
        const std::int64_t at = cellar::file_mirror::offset_of(t.piece);
        if (!t.found) {
            EXPECT_EQ(at, -1) << t.what;
            continue;
        }
        ASSERT_GE(at, 0) << t.what;
        EXPECT_TRUE(read_back(at, t.piece.size()) == t.piece) << t.what;
    }
    // Whole blocks start on pages of their own.
    EXPECT_EQ(cellar::file_mirror::offset_of(a) % page, 0);
    EXPECT_EQ(cellar::file_mirror::offset_of(c) % page, 0);
    // Read-only (a file of our own) or sealed (the memory file): the bytes
    // sockets are sent from cannot change.
    errno = 0;
    EXPECT_LT(::pwrite(cellar::file_mirror::descriptor(), "z", 1, 0), 0);
    EXPECT_TRUE(errno == EBADF || errno == EPERM) << errno;
    cellar::file_mirror::reset();
    EXPECT_EQ(cellar::file_mirror::offset_of(a), -1);
}

// Where the bytes go: a file of our own, without a name, on a disk
// filesystem; never one on a memory filesystem (it caches in single pages),
// and the memory file when no such file can be made.
TEST(FileMirror, LargeBlocksGoToAnUnnamedFileOnADiskFilesystem) {
    blocks k;
    const std::vector<std::string_view> list = {k.a, k.c};
    struct place_case {
        const char* tmpdir;  // null: the default places
        bool own_file;
    };
    const place_case cases[] = {
        {nullptr, true},
        {"/dev/shm", false},
        {"/nonexistent-cellar-dir", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.tmpdir ? t.tmpdir : "default");
        const cellar::testing::scoped_env tmpdir("TMPDIR", t.tmpdir);
        cellar::file_mirror::mirror(list);
        const int fd = cellar::file_mirror::descriptor();
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        struct statfs fs {};
        ASSERT_EQ(::fstatfs(fd, &fs), 0);
        char target[4096] = {};
        ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1), 0);
        const bool memory_file = std::string_view(target).starts_with("/memfd:");
        // A host whose /var/tmp and /tmp are both memory filesystems has no
        // default place for the file.
        auto on_memory = [](const char* dir) {
            struct statfs d {};
            return ::statfs(dir, &d) != 0 || d.f_type == TMPFS_MAGIC || d.f_type == RAMFS_MAGIC;
        };
        if (t.own_file && on_memory("/var/tmp") && on_memory("/tmp")) {
            EXPECT_TRUE(memory_file) << target;
        } else if (t.own_file) {
            EXPECT_FALSE(memory_file) << target;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 0u) << target;
            EXPECT_NE(fs.f_type, TMPFS_MAGIC);
        } else {
            EXPECT_TRUE(memory_file) << target;
        }
        EXPECT_TRUE(read_back(cellar::file_mirror::offset_of(k.c), k.c.size()) == k.c);
        cellar::file_mirror::reset();
    }
}

TEST(FileMirror, NothingToMirrorLeavesNoFile) {
    const std::vector<std::string_view> none = {{}, {}};
    cellar::file_mirror::mirror(none);
    EXPECT_LT(cellar::file_mirror::descriptor(), 0);
    const std::string big(100'000, 'q');
    EXPECT_EQ(cellar::file_mirror::offset_of(big), -1);
}

}  // namespace
