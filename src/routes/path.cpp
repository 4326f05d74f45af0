#include "routes/path.hpp"

namespace cellar {

bool path_is_clean(std::string_view p) noexcept {
    if (p.empty() || p[0] != '/') return false;
    // What follows each slash: another slash, or a "." or ".." segment.
    for (std::size_t i = 0; i != std::string_view::npos; i = p.find('/', i + 1)) {
        const std::string_view rest = p.substr(i + 1);
        if (rest.empty() || (rest[0] != '/' && rest[0] != '.')) continue;
        if (rest[0] == '/') return false;
        const std::size_t dots = rest.size() > 1 && rest[1] == '.' ? 2 : 1;
        if (rest.size() == dots || rest[dots] == '/') return false;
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
    // The root, or a trailing slash the path had.
    if (out.empty() || p.back() == '/') out.push_back('/');
}

std::string clean_path(std::string_view p) {
    std::string out;
    clean_path(p, out);
    return out;
}

}  // namespace cellar
