// Where bytes held in memory also lie in a file, so that they can go to a
// socket by sendfile instead of through a copy (a buffer that is "in file",
// as the file route asks the writer for it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace cellar {

struct file_place {
    int fd = -1;  // -1: in memory only
    std::uint64_t offset = 0;

    bool in_file() const noexcept { return fd >= 0; }
    // The place of the byte `n` further on.
    file_place advanced(std::uint64_t n) const noexcept { return in_file() ? file_place{fd, offset + n} : file_place{}; }
};

// Shorter pieces are better copied: their sendfile costs more in system
// calls than the copy it saves.
inline constexpr std::size_t min_file_piece = std::size_t{16} * 1024;

}  // namespace cellar
