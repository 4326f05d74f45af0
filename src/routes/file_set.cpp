/*
 * Copies a table of named byte strings and prepares each one for sending. The constructor can hand
 * the bytes to a file mirror and note each member's place, then builds the header fields. Lookups
 * afterwards only read.
 */
#include "routes/file_set.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace cellar {

std::string_view media_type_for(std::string_view name) noexcept {
    auto ends = [&](std::string_view ext) {
        // The size test comes first: for "a.css" against ".woff2", 5 - 6 would wrap and substr
        // would throw.
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

file_set::file_set(std::span<const file_member> sorted, source from) : members_(sorted.begin(), sorted.end()) {
    if (from == source::file) {
        std::vector<std::string_view> blocks;
        blocks.reserve(members_.size());
        for (const file_member& m : members_) blocks.push_back(m.bytes);
        mirror_ = file_mirror(blocks);
        for (std::size_t i = 0; i < members_.size(); ++i) members_[i].place = mirror_.place(i);
    }
    whole_fields_.reserve(members_.size());
    // One entry per member, in table order: whole_answer_fields finds the fields by the member's
    // index in members_.
    for (const file_member& m : members_) {
        char length[decimal_capacity];
        std::string& f = whole_fields_.emplace_back();
        f.append("Content-Type: ").append(media_type_for(m.name)).append("\r\n");
        f.append("Accept-Ranges: bytes\r\n");
        f.append("Content-Length: ").append(length, write_decimal(length, m.bytes.size())).append("\r\n");
    }
}

const file_member* file_set::find(std::string_view name) const noexcept {
    auto it = std::lower_bound(members_.begin(), members_.end(), name,
                               [](const file_member& m, std::string_view n) { return m.name < n; });
    // A missing name lands on its successor or the end, hence both tests.
    if (it == members_.end() || it->name != name) return nullptr;
    return &*it;
}

}  // namespace cellar
