#include "routes/path.hpp"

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

}  // namespace cellar
