// A read-only set of named byte strings, such as the compiled-in `static`.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/file_mirror.hpp"

namespace cellar {

struct file_member {
    constexpr file_member(std::string_view n, std::string_view b, file_place p = {}) noexcept
        : name(n), bytes(b), place(p) {}

    std::string_view name;  // flat, case-sensitive, no slash
    std::string_view bytes;
    // Where the bytes also lie in a file, for sendfile: set by the file_set
    // for members it sends from its file, in memory only otherwise.
    file_place place;
};

// The media type sent for a member name, from its extension.
std::string_view media_type_for(std::string_view name) noexcept;

class file_set {
public:
    enum class source {
        memory,  // members are sent as the table places them: from memory, unless it names a file
        file,    // members long enough for sendfile go from a file of the set's own
    };

    // `sorted` must be ordered by name; the set keeps its own copy of the
    // table, and the bytes must outlive the set and never change. With
    // source::file the large members are copied into a file_mirror once,
    // here: make the set before serving starts.
    explicit file_set(std::span<const file_member> sorted, source from = source::memory);

    // Binary search; no allocation.
    const file_member* find(std::string_view name) const noexcept;
    std::span<const file_member> members() const noexcept { return members_; }

    // The fields of an answer with the whole member, in wire form and in
    // the order they go out ("Content-Type: T\r\nAccept-Ranges: bytes\r\n
    // Content-Length: N\r\n"), made once for every member.
    std::string_view whole_answer_fields(const file_member& m) const noexcept {
        return whole_fields_[static_cast<std::size_t>(&m - members_.data())];
    }

private:
    std::vector<file_member> members_;
    std::vector<std::string> whole_fields_;
    file_mirror mirror_;
};

// The set compiled from the repository's static/ folder (generated), its
// large members sent from a file.
const file_set& static_files() noexcept;

}  // namespace cellar
