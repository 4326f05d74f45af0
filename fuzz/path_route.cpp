// Path cleaning and the choice of route, over a request target (the input).
// A cleaned path is clean and cleaning it again changes nothing; a path that
// is clean is left as it is; the route redirects exactly the paths that are
// not clean, to the cleaned path with the query. Paths with escapes are also
// decoded and cleaned as the file route does.
#include <algorithm>
#include <string>

#include "base/percent.hpp"
#include "check.hpp"
#include "routes/file_route.hpp"
#include "routes/path.hpp"
#include "routes/router.hpp"

namespace {

using namespace cellar;

void check_clean(std::string_view path) {
    const std::string cleaned = clean_path(path);
    FUZZ_CHECK(path_is_clean(cleaned));
    FUZZ_CHECK(clean_path(cleaned) == cleaned);
    if (path_is_clean(path)) FUZZ_CHECK(cleaned == path);
    // A trailing slash stays, unless nothing but the root is left.
    if (cleaned.size() > 1) FUZZ_CHECK((cleaned.back() == '/') == (!path.empty() && path.back() == '/'));
}

// As the request parser lets a path through: every "%" starts an escape.
bool escapes_well_formed(std::string_view path) {
    for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 3))
        if (i + 2 >= path.size() || !is_hex_digit(path[i + 1]) || !is_hex_digit(path[i + 2])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target = fuzz::text(data, size);
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

    check_clean(path);
    if (escapes_well_formed(path)) {
        const std::string decoded = percent_decode(path);
        FUZZ_CHECK(decoded.size() ==
                   path.size() - 2 * static_cast<std::size_t>(std::count(path.begin(), path.end(), '%')));
        if (path.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == path);
        check_clean(decoded);
    }

    for (std::string_view method : {"GET", "HEAD", "OPTIONS", "POST"}) {
        request r;
        r.method = method;
        r.target = target;
        r.path = path;
        r.query = query;
        std::string location;
        const route_kind kind = decide_route(r, location);
        if (target == "*") {
            FUZZ_CHECK(kind == (method == "OPTIONS" ? route_kind::options_asterisk : route_kind::asterisk_refused));
        } else if (!path_is_clean(path)) {
            FUZZ_CHECK(kind == route_kind::redirect);
            FUZZ_CHECK(location == clean_path(path) + (query.empty() ? "" : "?" + std::string(query)));
        } else {
            FUZZ_CHECK(kind == (path == "/geo" ? route_kind::geo : route_kind::files));
        }
    }
    return 0;
}
