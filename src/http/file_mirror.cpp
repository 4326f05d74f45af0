#include "http/file_mirror.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace cellar {

namespace {

// Written once before serving starts, read by every loop after.
const char* mirrored_base = nullptr;
std::size_t mirrored_size = 0;
int mirror_fd = -1;

}  // namespace

void file_mirror::mirror(std::string_view block) noexcept {
    reset();
    if (block.empty()) return;
    const int fd = ::memfd_create("cellar6310-web-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < block.size()) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
    // Sealed: nothing can change the bytes the sockets are sent from.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return;
    }
    mirrored_base = block.data();
    mirrored_size = block.size();
    mirror_fd = fd;
}

std::int64_t file_mirror::offset_of(std::string_view piece) noexcept {
    if (mirror_fd < 0 || piece.size() < min_piece) return -1;
    const auto at = [](const char* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const std::uintptr_t base = at(mirrored_base), p = at(piece.data());
    if (p < base || p - base > mirrored_size || piece.size() > mirrored_size - (p - base)) return -1;
    return static_cast<std::int64_t>(p - base);
}

int file_mirror::descriptor() noexcept { return mirror_fd; }

void file_mirror::reset() noexcept {
    if (mirror_fd >= 0) ::close(mirror_fd);
    mirror_fd = -1;
    mirrored_base = nullptr;
    mirrored_size = 0;
}

}  // namespace cellar
