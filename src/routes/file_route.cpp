#include "routes/file_route.hpp"

#include <vector>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "routes/byte_ranges.hpp"
#include "routes/path.hpp"

namespace cellar {

namespace {

// Scans one entity-tag (RFC 9110: [W/] DQUOTE *etagc DQUOTE) off the front
// of s; false when s does not start with one.
bool skip_entity_tag(std::string_view& s) noexcept {
    std::size_t i = s.starts_with("W/") ? 2 : 0;
    if (s.size() < i + 2 || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return false;
    }
    return false;
}

// Does "*" occur in the list before any malformed element? The member has
// no entity tag, so no listed tag can match it.
bool list_has_star(std::string_view list) noexcept {
    while (true) {
        list = trim(list);
        if (list.empty()) return false;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return true;
        if (!skip_entity_tag(list)) return false;
    }
}

// The last non-empty segment: "/" for the root.
std::string_view last_segment(std::string_view p) noexcept {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty()) return "/";
    std::size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The 404 error answer, with fields made once.
void not_found(response_writer& w) {
    static constexpr std::string_view fields =
        "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
    static constexpr std::string_view body = "404 page not found\n";
    static_assert(body.substr(0, body.size() - 1) == not_found_message);
    if (w.has_fields()) return error_answer(w, not_found_message, 404);
    w.set_wire_fields(fields, std::nullopt);
    w.write_head(404);
    w.write(body);
}

void local_redirect(const request& r, response_writer& w, std::string_view a, std::string_view b) {
    std::string location;
    location.reserve(a.size() + b.size() + 1 + r.query.size());
    location.append(a).append(b);
    append_query(location, r.query);
    w.set_header("Location", location);
    w.write_head(301);
}

// The member's bytes [start, start + length): from its file when it has one
// and the piece is long enough for sendfile to pay, else from memory.
void write_part(response_writer& w, const file_member& m, std::uint64_t start, std::uint64_t length) {
    const std::string_view bytes = m.bytes.substr(start, length);
    if (m.place.in_file() && bytes.size() >= min_file_piece)
        w.write(bytes, m.place.advanced(start));
    else
        w.write(bytes);
}

// All of the member with 200: its fields were made with the set.
void send_whole(const file_set& files, const file_member& m, bool head, response_writer& w) {
    w.set_wire_fields(files.whole_answer_fields(m), m.bytes.size());
    w.write_head(200);
    if (!head) write_part(w, m, 0, m.bytes.size());
}

void send_member(const file_set& files, const file_member& m, const request& r, response_writer& w) {
    // Preconditions come first: 412 and 304 carry neither type nor length.
    switch (check_preconditions(r)) {
    case precondition::failed:
        w.write_head(412);
        return;
    case precondition::not_modified:
        w.write_head(304);
        return;
    case precondition::proceed:
        break;
    }
    const std::string_view type = media_type_for(m.name);
    const std::uint64_t size = m.bytes.size();
    const bool head = r.is_head();

    std::string_view range = effective_range(r);
    thread_local std::vector<byte_range> ranges;
    range_outcome outcome = range.empty() ? range_outcome::whole : parse_ranges(range, size, ranges);
    switch (outcome) {
    case range_outcome::invalid:
        error_answer(w, "invalid range", 416);
        return;
    case range_outcome::unsatisfiable: {
        char buf[content_range_capacity];
        w.set_header("Content-Range", std::string_view(buf, format_unsatisfied_range(buf, size)));
        error_answer(w, "invalid range: failed to overlap", 416);
        return;
    }
    case range_outcome::whole:
        return send_whole(files, m, head, w);
    case range_outcome::ranges:
        break;
    }

    if (ranges.size() == 1) {
        const byte_range& one = ranges.front();
        char buf[content_range_capacity];
        const std::size_t n = format_content_range(buf, one.start, one.start + one.length - 1, size);
        w.set_header("Content-Type", type);
        w.set_header("Content-Range", std::string_view(buf, n));
        w.set_header("Accept-Ranges", "bytes");
        w.set_content_length(one.length);
        w.write_head(206);
        if (!head) write_part(w, m, one.start, one.length);
        return;
    }

    const std::string boundary = multipart_boundary();
    multipart_layout layout = layout_multipart(ranges, size, type, boundary);
    // A body no length can say goes whole, like ranges that add up past the size.
    if (layout.too_long) return send_whole(files, m, head, w);
    w.set_header("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.set_header("Accept-Ranges", "bytes");
    w.set_content_length(layout.total);
    w.write_head(206);
    if (head) return;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        w.write_copy(layout.frames[i]);
        write_part(w, m, ranges[i].start, ranges[i].length);
    }
    w.write_copy(layout.frames.back());
}

}  // namespace

precondition check_preconditions(const request& r) noexcept {
    // If-Match: only "*" can match a member without an entity tag.
    if (auto v = r.header("If-Match"); v && !v->empty() && !list_has_star(*v)) return precondition::failed;
    // If-Unmodified-Since: ignored, the member has no modification time.
    // If-None-Match: "*" matches any member; no listed tag can.
    if (auto v = r.header("If-None-Match"); v && !v->empty() && list_has_star(*v)) {
        return r.method == "GET" || r.method == "HEAD" ? precondition::not_modified : precondition::failed;
    }
    // If-Modified-Since: ignored as well.
    return precondition::proceed;
}

std::string_view effective_range(const request& r) noexcept {
    auto range = r.header("Range");
    if (!range) return {};
    // If-Range cannot match (no tag, no date), so for GET and HEAD it drops the range.
    if (r.method == "GET" || r.method == "HEAD") {
        if (auto ir = r.header("If-Range"); ir && !ir->empty()) return {};
    }
    return *range;
}

void serve_file(const file_set& files, const request& r, response_writer& w) {
    // P: the decoded path, rooted. Only paths with escapes need a copy.
    std::string decoded;
    std::string_view p = r.path;
    if (p.find('%') != std::string_view::npos || p.empty() || p[0] != '/') {
        decoded = percent_decode(p);
        if (decoded.empty() || decoded[0] != '/') decoded.insert(0, 1, '/');
        p = decoded;
    }
    // N: P cleaned, without a trailing slash.
    std::string cleaned;
    std::string_view n = p;
    if (!path_is_clean(p)) {
        cleaned = clean_path(p);
        n = cleaned;
    }
    if (n.size() > 1 && n.back() == '/') n.remove_suffix(1);

    if (p.ends_with("/index.html")) {
        local_redirect(r, w, "./", {});
        return;
    }

    const bool root = n == "/";
    const file_member* member = nullptr;
    if (!root) {
        std::string_view name = n.substr(1);
        if (name.find('/') == std::string_view::npos) member = files.find(name);
        if (!member) {
            not_found(w);
            return;
        }
    }

    const bool slash = p.back() == '/';
    if (root && !slash) {
        local_redirect(r, w, last_segment(p), "/");
        return;
    }
    if (!root && slash) {
        std::string_view last = last_segment(p);
        if (last == ".") {
            error_answer(w, "http: attempting to traverse a non-directory", 500);
            return;
        }
        local_redirect(r, w, "../", last);
        return;
    }

    if (root) {
        member = files.find("index.html");
        if (!member) {
            not_found(w);
            return;
        }
    }
    send_member(files, *member, r, w);
}

}  // namespace cellar
