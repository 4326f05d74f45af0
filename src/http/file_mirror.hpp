// A read-only block of memory mirrored, once, in a sealed memory file, so
// that large pieces of it can go to a socket by sendfile instead of being
// copied through the process. The compiled-in files are such a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cellar {

class file_mirror {
public:
    // Pieces at least this long go by sendfile (smaller ones cost more in
    // system calls than the copy they save).
    static constexpr std::size_t min_piece = std::size_t{16} * 1024;

    // Mirrors [block.data(), block.data() + block.size()); the block must
    // never change and must outlive the process's serving. On failure (no
    // memfd_create here, out of memory) nothing is mirrored and every
    // piece is written the ordinary way. Call before serving starts.
    static void mirror(std::string_view block) noexcept;

    // The offset in the mirror of `piece`, when it lies in the block and is
    // long enough to be worth sending from the file; else -1.
    static std::int64_t offset_of(std::string_view piece) noexcept;
    static int descriptor() noexcept;

    // Forgets the mirror (tests).
    static void reset() noexcept;
};

}  // namespace cellar
