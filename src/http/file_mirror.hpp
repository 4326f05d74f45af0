// Read-only blocks of memory mirrored, once, in a sealed memory file, so
// that large pieces of them can go to a socket by sendfile instead of being
// copied through the process. The compiled-in files are such blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cellar {

class file_mirror {
public:
    // Pieces at least this long go by sendfile (smaller ones cost more in
    // system calls than the copy they save).
    static constexpr std::size_t min_piece = std::size_t{16} * 1024;

    // Mirrors each of `blocks`, every one starting on a page of its own in
    // the file, so that sending a whole block moves whole pages (a block
    // starting mid-page costs the kernel an extra, small segment per
    // answer). The blocks must not overlap, never change, and outlive the
    // process's serving. On failure (no memfd_create here, out of memory)
    // nothing is mirrored and every piece is written the ordinary way. Call
    // before serving starts.
    static void mirror(std::span<const std::string_view> blocks) noexcept;
    static void mirror(std::string_view block) noexcept { mirror(std::span<const std::string_view>(&block, 1)); }

    // The offset in the mirror of `piece`, when it lies in one block and is
    // long enough to be worth sending from the file; else -1.
    static std::int64_t offset_of(std::string_view piece) noexcept;
    static int descriptor() noexcept;

    // Forgets the mirror (tests).
    static void reset() noexcept;
};

}  // namespace cellar
