#include "routes/router.hpp"

#include <vector>

namespace cellar {

bool path_is_clean(std::string_view p) noexcept {
    if (p.empty() || p[0] != '/') return false;
    // Look at every segment start: "//", "/./", "/../", or a final "/." "/..".
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        std::string_view rest = p.substr(i + 1);
        if (!rest.empty() && rest[0] == '/') return false;
        if (rest == "." || rest.starts_with("./")) return false;
        if (rest == ".." || rest.starts_with("../")) return false;
    }
    return true;
}

std::string clean_path(std::string_view p) {
    std::vector<std::string_view> segments;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t slash = p.find('/', i);
        if (slash == std::string_view::npos) slash = p.size();
        std::string_view seg = p.substr(i, slash - i);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        i = slash + 1;
    }
    std::string out;
    out.reserve(p.size() + 1);
    for (std::string_view seg : segments) {
        out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) return "/";
    if (!p.empty() && p.back() == '/') out.push_back('/');
    return out;
}

route_kind decide_route(const request& r, std::string& location) {
    if (r.target == "*") return r.method == "OPTIONS" ? route_kind::options_asterisk : route_kind::asterisk_refused;
    if (!path_is_clean(r.path)) {
        location = clean_path(r.path);
        if (!r.query.empty()) {
            location.push_back('?');
            location.append(r.query);
        }
        return route_kind::redirect;
    }
    return r.path == "/geo" ? route_kind::geo : route_kind::files;
}

namespace {

void append_html_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
}

}  // namespace

void answer_from_router(route_kind kind, const request& r, std::string_view location, response_writer& w) {
    switch (kind) {
    case route_kind::options_asterisk:
        w.set_header("Content-Length", "0");
        w.write_head(200);
        return;
    case route_kind::asterisk_refused:
        if (r.version >= 11) w.set_header("Connection", "close");
        w.write_head(400);
        return;
    case route_kind::redirect: {
        bool get = r.method == "GET";
        w.set_header("Location", location);
        if (get || r.method == "HEAD") w.set_header("Content-Type", "text/html; charset=utf-8");
        w.write_head(301);
        if (get) {
            std::string body = "<a href=\"";
            append_html_escaped(body, location);
            body += "\">Moved Permanently</a>.\n\n";
            w.write_copy(body);
        }
        return;
    }
    case route_kind::geo:
        error_answer(w, "not implemented", 501);
        return;
    case route_kind::files:
        return;
    }
}

}  // namespace cellar
