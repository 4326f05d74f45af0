/*
 * Checks that large memory blocks can be copied into one sealed in-memory file, and that a piece
 * of such a block can then be turned into its offset in that file. The mirror is state shared by
 * the whole process: mirror() sets it up, descriptor() and offset_of() read it, and the first test
 * calls reset() before it ends. A piece that cannot be served from the file answers -1.
 */
#include "http/file_mirror.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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
    // pread leaves the file position of the shared descriptor alone. An error gives an empty
    // string and a short read a shorter one, so either fails the comparison with the piece.
    const ssize_t got = ::pread(cellar::file_mirror::descriptor(), out.data(), n, static_cast<off_t>(at));
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

TEST(FileMirror, PiecesOfEachBlockAreFoundWhereTheirBytesAre) {
    blocks k;
    const std::vector<std::string_view> list = {k.c, {}, k.a, k.b};  // not in address order; one empty
    cellar::file_mirror::mirror(list);
    ASSERT_GE(cellar::file_mirror::descriptor(), 0) << "memfd_create failed on this host";
    const long page = ::sysconf(_SC_PAGESIZE);

    struct piece_case {
        const char* what;
        std::string_view piece;
        bool found;
    };
    const std::string_view a = k.a, c = k.c;
    const std::string outside = blocks::pattern(20'000, 'x');
    // `c` holds 70,001 bytes, so the piece past the end starts at 53,617 and stops at 70,002. Its
    // extra byte is the string's terminator, which keeps the view readable.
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
    // Sealed: the bytes sockets are sent from cannot change.
    errno = 0;
    // EPERM shows that a seal refused the write; a descriptor merely opened for reading would give
    // EBADF.
    EXPECT_LT(::pwrite(cellar::file_mirror::descriptor(), "z", 1, 0), 0);
    EXPECT_EQ(errno, EPERM);
    cellar::file_mirror::reset();
    EXPECT_EQ(cellar::file_mirror::offset_of(a), -1);
}

TEST(FileMirror, NothingToMirrorLeavesNoFile) {
    const std::vector<std::string_view> none = {{}, {}};
    cellar::file_mirror::mirror(none);
    EXPECT_LT(cellar::file_mirror::descriptor(), 0);
    const std::string big(100'000, 'q');
    EXPECT_EQ(cellar::file_mirror::offset_of(big), -1);
}

}  // namespace
