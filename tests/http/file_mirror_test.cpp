#include "http/file_mirror.hpp"

#include <fcntl.h>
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

std::string read_back(const cellar::file_place& at, std::size_t n) {
    std::string out(n, '\0');
    const ssize_t got = ::pread(at.fd, out.data(), n, static_cast<off_t>(at.offset));
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

TEST(FileMirror, EachLargeBlockIsPlacedWhereItsBytesAre) {
    blocks k;
    const std::vector<std::string_view> list = {k.c, {}, k.a, k.b};  // not in address order; one empty
    const cellar::file_mirror mirror(list);
    ASSERT_GE(mirror.descriptor(), 0) << "neither a file of our own nor memfd_create on this host";
    const long page = ::sysconf(_SC_PAGESIZE);

    struct block_case {
        const char* what;
        std::size_t index;
        bool placed;
    };
    const block_case cases[] = {
        {"a large block", 0, true},
        {"an empty block", 1, false},
        {"another large block", 2, true},
        {"a block too short to be worth a sendfile", 3, false},
        {"past the list", 4, false},
    };
    for (const auto& t : cases) {
        const cellar::file_place at = mirror.place(t.index);
        if (!t.placed) {
            EXPECT_FALSE(at.in_file()) << t.what;
            continue;
        }
        ASSERT_TRUE(at.in_file()) << t.what;
        EXPECT_EQ(at.fd, mirror.descriptor()) << t.what;
        // On a page of its own, and the bytes there are the block's.
        EXPECT_EQ(at.offset % static_cast<std::uint64_t>(page), 0u) << t.what;
        EXPECT_TRUE(read_back(at, list[t.index].size()) == list[t.index]) << t.what;
        // A range inside starts where its first byte is.
        const std::string_view inside = list[t.index].substr(12'345, 3'000);
        EXPECT_TRUE(read_back(at.advanced(12'345), inside.size()) == inside) << t.what;
    }
    EXPECT_GE(cellar::min_file_piece, k.b.size() + 1) << "the short block must be short";
    // Read-only (a file of our own) or sealed (the memory file): the bytes
    // sockets are sent from cannot change.
    errno = 0;
    EXPECT_LT(::pwrite(mirror.descriptor(), "z", 1, 0), 0);
    EXPECT_TRUE(errno == EBADF || errno == EPERM) << errno;
}

// The mirror owns its file: moved, the file goes with it; gone, it is closed.
TEST(FileMirror, OwnsItsFile) {
    blocks k;
    const std::vector<std::string_view> list = {k.a};
    int fd = -1;
    {
        cellar::file_mirror first(list);
        fd = first.descriptor();
        ASSERT_GE(fd, 0);
        cellar::file_mirror second = std::move(first);
        EXPECT_EQ(second.descriptor(), fd);
        EXPECT_LT(first.descriptor(), 0);  // NOLINT(bugprone-use-after-move): moved from on purpose
        EXPECT_FALSE(first.place(0).in_file());
        EXPECT_EQ(second.place(0).fd, fd);
    }
    errno = 0;
    EXPECT_LT(::fcntl(fd, F_GETFD), 0);
    EXPECT_EQ(errno, EBADF);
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
        const cellar::file_mirror mirror(list);
        const int fd = mirror.descriptor();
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
            // Each block at a 64 KiB boundary, for the page cache's large folios.
            EXPECT_EQ(mirror.place(1).offset % (64 * 1024), 0u);
        } else {
            EXPECT_TRUE(memory_file) << target;
        }
        EXPECT_TRUE(read_back(mirror.place(1), k.c.size()) == k.c);
    }
}

TEST(FileMirror, NothingToMirrorLeavesNoFile) {
    const std::string small(cellar::min_file_piece - 1, 'q');
    const std::vector<std::string_view> none = {{}, small};
    const cellar::file_mirror mirror(none);
    EXPECT_LT(mirror.descriptor(), 0);
    EXPECT_FALSE(mirror.place(0).in_file());
    EXPECT_FALSE(mirror.place(1).in_file());
    EXPECT_FALSE(cellar::file_mirror().place(0).in_file());
}

}  // namespace
