// Read-only blocks of memory that large pieces of go to a socket by sendfile
// instead of being copied through the process: from a file of the process's
// own on a disk filesystem that the large blocks are copied into once (in
// $TMPDIR, else /var/tmp or /tmp), else from the executable's own file when
// the blocks are loaded parts of it (the compiled-in files are), else from a
// sealed memory file.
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

    // Mirrors each of `blocks`. Sending a whole block should move whole
    // pages (a block starting mid-page costs the kernel an extra, small
    // segment per answer): in the files of our own every block starts on a
    // page of its own; in the executable the compiled-in files are laid out so.
    // The executable's file is used only when its bytes there are the
    // blocks' (checked once); like any running program it is replaced on
    // disk by a new file, never rewritten in place, which would change the
    // mapped blocks as much as the file. The blocks must not overlap, never
    // change, and outlive the process's serving. On failure (no
    // memfd_create here, out of memory) nothing is mirrored and every
    // piece is written the ordinary way. Call before serving starts.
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
