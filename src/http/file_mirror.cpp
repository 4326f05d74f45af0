#include "http/file_mirror.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Lays the blocks out one after another, each at a multiple of `span` and
// written by one write padded to whole spans, and fills `table`'s offsets.
bool write_blocks(int fd, std::vector<mirrored_block>& table, std::size_t span) {
    std::size_t end = 0;
    std::string padded;
    for (auto& b : table) {
        b.at = end;
        padded.assign((b.size + span - 1) / span * span, '\0');
        std::memcpy(padded.data(), reinterpret_cast<const char*>(b.base), b.size);
        if (!write_all(fd, padded, b.at)) return false;
        end += padded.size();
    }
    return true;
}

// A loaded part of the executable: where it lies in memory and in the file.
struct loaded_segment {
    std::uintptr_t begin;
    std::size_t size;  // bytes that come from the file
    std::size_t at;
};

int collect_segments(dl_phdr_info* info, std::size_t, void* out) {
    auto& list = *static_cast<std::vector<loaded_segment>*>(out);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_filesz > 0)
            list.push_back({info->dlpi_addr + ph.p_vaddr, ph.p_filesz, ph.p_offset});
    }
    return 1;  // the first object is the executable itself
}

// The executable's own file, when every block is a loaded part of it and
// its bytes there are the block's: the page cache already holds it, and
// sendfile reads a regular file's pages in batches where a memory file
// looks each page up alone. Fills `table` with the file offsets.
int open_executable(std::vector<mirrored_block>& table) {
    std::vector<loaded_segment> segments;
    ::dl_iterate_phdr(collect_segments, &segments);
    for (auto& b : table) {
        const auto seg = std::find_if(segments.begin(), segments.end(), [&](const loaded_segment& s) {
            return b.base >= s.begin && b.base - s.begin <= s.size && b.size <= s.size - (b.base - s.begin);
        });
        if (seg == segments.end()) return -1;
        b.at = seg->at + (b.base - seg->begin);
    }
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char chunk[16384];
    for (std::size_t i = 0; same && i < table.size(); ++i) {
        const auto* p = reinterpret_cast<const char*>(table[i].base);
        for (std::size_t done = 0; same && done < table[i].size;) {
            const std::size_t want = std::min(sizeof chunk, table[i].size - done);
            const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(table[i].at + done));
            same = n == static_cast<ssize_t>(want) && std::memcmp(chunk, p + done, want) == 0;
            done += want;
        }
    }
    if (!same) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A file of our own on a disk filesystem, unlinked from the start (O_TMPFILE)
// and reopened read-only. Sendfile's cost per answer grows with the pages
// the page cache holds a piece in, and most with several loops sending the
// same pages at once (each page's count is shared): each block is written
// at a 64 KiB boundary by one write padded to whole 64 KiB, which lets a
// filesystem with large folios cache it in folios of that size. How the
// executable's own file is cached is not ours to choose: the same binary
// measured a third slower once its pages had been cached small. Memory
// filesystems (tmpfs here, memfd below) cache in single pages; they are
// skipped. Only blocks that can go by sendfile are written. Fills `table`'s
// offsets; -1 when no such file can be made.
int open_own_file(std::vector<mirrored_block>& table) {
    constexpr std::size_t span = std::size_t{64} * 1024;
    const char* tmpdir = std::getenv("TMPDIR");
    const std::vector<std::string> dirs =
        tmpdir && *tmpdir ? std::vector<std::string>{tmpdir} : std::vector<std::string>{"/var/tmp", "/tmp"};
    std::erase_if(table, [](const mirrored_block& b) { return b.size < file_mirror::min_piece; });
    if (table.empty()) return -1;
    int fd = -1;
    for (const auto& dir : dirs) {
        fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        struct statfs fs {};
        if (::fstatfs(fd, &fs) == 0 && fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) break;
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return -1;
    const bool ok = write_blocks(fd, table, span);
    // Read-only from here on, and without a name: the bytes sockets are sent
    // from stay as written.
    const int ro = ok ? ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    ::close(fd);
    return ro;
}

}  // namespace

void file_mirror::mirror(std::span<const std::string_view> blocks) noexcept {
    reset();
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    try {
        std::vector<mirrored_block> table;
        table.reserve(blocks.size());
        for (const std::string_view b : blocks)
            if (!b.empty()) table.push_back({reinterpret_cast<std::uintptr_t>(b.data()), b.size(), 0});
        if (table.empty()) return;
        auto install = [](std::vector<mirrored_block>&& t, int fd) {
            std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
            blocks_table() = std::move(t);
            mirror_fd = fd;
        };
        std::vector<mirrored_block> own = table;
        if (const int fd = open_own_file(own); fd >= 0) return install(std::move(own), fd);
        if (const int exe = open_executable(table); exe >= 0) return install(std::move(table), exe);
        // Otherwise a memory file, each block on pages of its own.
        const int fd = ::memfd_create("cellar6310-web-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return;
        const bool ok = write_blocks(fd, table, page);
        // Sealed: nothing can change the bytes the sockets are sent from.
        if (!ok || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            ::close(fd);
            return;
        }
        install(std::move(table), fd);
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
