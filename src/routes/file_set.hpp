// A read-only set of named byte strings, such as the compiled-in `static`.
#pragma once

#include <span>
#include <string_view>

namespace cellar {

struct file_member {
    std::string_view name;  // flat, case-sensitive, no slash
    std::string_view bytes;
};

// The media type sent for a member name, from its extension.
std::string_view media_type_for(std::string_view name) noexcept;

class file_set {
public:
    // `sorted` must be ordered by name and outlive the set.
    explicit constexpr file_set(std::span<const file_member> sorted) noexcept : members_(sorted) {}

    // Binary search; no allocation.
    const file_member* find(std::string_view name) const noexcept;
    std::span<const file_member> members() const noexcept { return members_; }
    // The smallest block of memory holding every member's bytes (the
    // compiled-in members lie end to end in one).
    std::string_view block() const noexcept;

private:
    std::span<const file_member> members_;
};

// The set compiled from the repository's static/ folder (generated).
const file_set& static_files() noexcept;

}  // namespace cellar
