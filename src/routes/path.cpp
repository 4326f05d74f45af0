#include "routes/path.hpp"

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

void clean_path(std::string_view p, std::string& out) {
    // Segments are written as they come; ".." takes back the last one.
    out.clear();
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t slash = p.find('/', i);
        if (slash == std::string_view::npos) slash = p.size();
        const std::string_view seg = p.substr(i, slash - i);
        if (seg == "..") {
            const std::size_t last = out.rfind('/');
            out.resize(last == std::string::npos ? 0 : last);
        } else if (!seg.empty() && seg != ".") {
            out.push_back('/');
            out.append(seg);
        }
        i = slash + 1;
    }
    if (out.empty())
        out.push_back('/');
    else if (p.back() == '/')
        out.push_back('/');
}

std::string clean_path(std::string_view p) {
    std::string out;
    clean_path(p, out);
    return out;
}

}  // namespace cellar
