// A file that large read-only blocks of memory are copied into once, so that
// they go to sockets by sendfile instead of through the process: a file of
// the process's own on a disk filesystem (in $TMPDIR, else /var/tmp or
// /tmp), without a name, else a sealed memory file. Where neither can be
// made, nothing is mirrored and the blocks are written from memory.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "http/file_place.hpp"

namespace cellar {

class file_mirror {
public:
    // Nothing mirrored.
    file_mirror() noexcept = default;
    // Copies each of `blocks` at least min_file_piece long (shorter ones
    // never go by sendfile). Each starts on a page of its own, so that
    // sending a whole block moves whole pages (a block starting mid-page
    // costs the kernel an extra, small segment per answer). The blocks must
    // not change while the mirror is used. On failure (no place for a file,
    // out of memory) nothing is mirrored.
    explicit file_mirror(std::span<const std::string_view> blocks) noexcept;
    ~file_mirror();
    file_mirror(file_mirror&& other) noexcept;
    file_mirror& operator=(file_mirror&& other) noexcept;

    // Where block `i` lies in the file; in memory only when it is not mirrored.
    file_place place(std::size_t i) const noexcept;
    // The file, read-only or sealed; -1 when nothing is mirrored.
    int descriptor() const noexcept { return fd_; }

private:
    static constexpr std::uint64_t not_mirrored = UINT64_MAX;

    int fd_ = -1;
    std::vector<std::uint64_t> at_;  // each block's offset in the file, or not_mirrored
};

}  // namespace cellar
