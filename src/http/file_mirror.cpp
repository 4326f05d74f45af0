#include "http/file_mirror.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace cellar {

namespace {

struct mirrored_block {
    std::uintptr_t base;
    std::size_t size;
    std::size_t at;  // offset in the file
};

// Written once before serving starts, read by every loop after; sorted by base.
std::vector<mirrored_block>& blocks_table() {
    static std::vector<mirrored_block> table;
    return table;
}
int mirror_fd = -1;

bool write_all(int fd, std::string_view bytes, std::size_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void file_mirror::mirror(std::span<const std::string_view> blocks) noexcept {
    reset();
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    try {
        std::vector<mirrored_block> table;
        table.reserve(blocks.size());
        std::size_t end = 0;
        for (const std::string_view b : blocks) {
            if (b.empty()) continue;
            table.push_back({reinterpret_cast<std::uintptr_t>(b.data()), b.size(), end});
            end += (b.size() + page - 1) / page * page;
        }
        if (table.empty()) return;
        const int fd = ::memfd_create("cellar6310-web-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return;
        bool ok = true;
        for (std::size_t i = 0; ok && i < table.size(); ++i) {
            const auto* p = reinterpret_cast<const char*>(table[i].base);
            ok = write_all(fd, std::string_view(p, table[i].size), table[i].at);
        }
        // Sealed: nothing can change the bytes the sockets are sent from.
        if (!ok || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            ::close(fd);
            return;
        }
        std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
        blocks_table() = std::move(table);
        mirror_fd = fd;
    } catch (...) {
        // Out of memory for the table: nothing is mirrored.
    }
}

std::int64_t file_mirror::offset_of(std::string_view piece) noexcept {
    if (mirror_fd < 0 || piece.size() < min_piece) return -1;
    const auto& table = blocks_table();
    const auto p = reinterpret_cast<std::uintptr_t>(piece.data());
    // The last block starting at or before the piece.
    auto it =
        std::upper_bound(table.begin(), table.end(), p, [](std::uintptr_t v, const auto& b) { return v < b.base; });
    if (it == table.begin()) return -1;
    --it;
    const std::uintptr_t into = p - it->base;
    if (into > it->size || piece.size() > it->size - into) return -1;
    return static_cast<std::int64_t>(it->at + into);
}

int file_mirror::descriptor() noexcept { return mirror_fd; }

void file_mirror::reset() noexcept {
    if (mirror_fd >= 0) ::close(mirror_fd);
    mirror_fd = -1;
    blocks_table().clear();
}

}  // namespace cellar
