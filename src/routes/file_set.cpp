/*
 * Looks up members of a name-sorted set by binary search, picks media types by extension and
 * prepares the header fields for whole-body answers ahead of requests. Members are only viewed, so
 * names and bytes must outlive the set.
 */
#include "routes/file_set.hpp"

#include <algorithm>

namespace cellar {

std::string_view media_type_for(std::string_view name) noexcept {
    auto ends = [&](std::string_view ext) {
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    // Suffixes match case-sensitively, so "A.CSS" gets the fallback type.
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

file_set::file_set(std::span<const file_member> sorted) : members_(sorted) {
    whole_fields_.reserve(members_.size());
    // Entries follow the member order, so entry i belongs to member i.
    for (const file_member& m : members_) {
        std::string& f = whole_fields_.emplace_back();
        f.append("Content-Type: ").append(media_type_for(m.name)).append("\r\n");
        f.append("Accept-Ranges: bytes\r\n");
        f.append("Content-Length: ").append(std::to_string(m.bytes.size())).append("\r\n");
    }
}

const file_member* file_set::find(std::string_view name) const noexcept {
    auto it = std::lower_bound(members_.begin(), members_.end(), name,
                               [](const file_member& m, std::string_view n) { return m.name < n; });
    // lower_bound gives the first name not below the wanted one, which may be the end or a
    // different name.
    if (it == members_.end() || it->name != name) return nullptr;
    return &*it;
}

std::string_view file_set::block() const noexcept {
    const char* first = nullptr;
    const char* last = nullptr;
    for (const file_member& m : members_) {
        // An empty member's pointer may be null or lie elsewhere and would stretch the block.
        if (m.bytes.empty()) continue;
        if (!first || m.bytes.data() < first) first = m.bytes.data();
        if (!last || m.bytes.data() + m.bytes.size() > last) last = m.bytes.data() + m.bytes.size();
    }
    return first ? std::string_view(first, static_cast<std::size_t>(last - first)) : std::string_view{};
}

}  // namespace cellar
