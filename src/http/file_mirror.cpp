#include "http/file_mirror.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/text.hpp"

namespace cellar {

namespace {

bool write_all(int fd, std::string_view bytes, std::uint64_t at) {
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
// written by one write padded to whole spans, and fills `at` with their
// offsets; blocks whose `at` is `skip` are left out.
bool write_blocks(int fd, std::span<const std::string_view> blocks, std::vector<std::uint64_t>& at,
                  std::uint64_t skip, std::size_t span) {
    std::uint64_t end = 0;
    std::string padded;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (at[i] == skip) continue;
        at[i] = end;
        padded.assign((blocks[i].size() + span - 1) / span * span, '\0');
        std::memcpy(padded.data(), blocks[i].data(), blocks[i].size());
        if (!write_all(fd, padded, end)) return false;
        end += padded.size();
    }
    return true;
}

// A file of our own on a disk filesystem, unlinked from the start
// (O_TMPFILE); -1 when there is none. Sendfile's cost per answer grows with
// the pages the page cache holds a piece in, and most with several loops
// sending the same pages at once (each page's count is shared): a block
// written at a 64 KiB boundary by one write padded to whole 64 KiB lets a
// filesystem with large folios cache it in folios of that size. Memory
// filesystems (tmpfs here, memfd below) cache in single pages; they are
// skipped.
int open_disk_file() {
    const char* tmpdir = std::getenv("TMPDIR");
    const std::initializer_list<const char*> chosen = {tmpdir};
    const std::initializer_list<const char*> defaults = {"/var/tmp", "/tmp"};
    for (const char* dir : tmpdir && *tmpdir ? chosen : defaults) {
        const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        struct statfs fs {};
        if (::fstatfs(fd, &fs) == 0 && fs.f_type != TMPFS_MAGIC && fs.f_type != RAMFS_MAGIC) return fd;
        ::close(fd);
    }
    return -1;
}

// The file the blocks are sent from, written and then closed to writing:
// the disk file reopened read-only, or the memory file sealed. -1 when
// neither can be made.
int make_file(std::span<const std::string_view> blocks, std::vector<std::uint64_t>& at, std::uint64_t skip) {
    constexpr std::size_t folio = std::size_t{64} * 1024;
    if (const int fd = open_disk_file(); fd >= 0) {
        const bool ok = write_blocks(fd, blocks, at, skip, folio);
        // Without a name, and read-only from here on.
        char path[32] = "/proc/self/fd/";
        *write_decimal(path + 14, static_cast<std::uint64_t>(fd)) = '\0';
        const int ro = ok ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
        ::close(fd);
        if (ro >= 0) return ro;
    }
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const int fd = ::memfd_create("cellar6310-web-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const bool ok = write_blocks(fd, blocks, at, skip, page_size > 0 ? static_cast<std::size_t>(page_size) : 4096);
    if (!ok || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

file_mirror::file_mirror(std::span<const std::string_view> blocks) noexcept {
    try {
        at_.assign(blocks.size(), not_mirrored);
        bool any = false;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (blocks[i].size() < min_file_piece) continue;
            at_[i] = 0;
            any = true;
        }
        if (any) fd_ = make_file(blocks, at_, not_mirrored);
    } catch (...) {
        // Out of memory for the table or a padded copy: nothing is mirrored.
    }
    if (fd_ < 0) at_.clear();
}

file_mirror::~file_mirror() {
    if (fd_ >= 0) ::close(fd_);
}

file_mirror::file_mirror(file_mirror&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), at_(std::move(other.at_)) {}

file_mirror& file_mirror::operator=(file_mirror&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        at_ = std::move(other.at_);
    }
    return *this;
}

file_place file_mirror::place(std::size_t i) const noexcept {
    if (i >= at_.size() || at_[i] == not_mirrored) return {};
    return {fd_, at_[i]};
}

}  // namespace cellar
