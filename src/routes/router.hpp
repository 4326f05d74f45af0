// The route table and the one dispatch every request goes through: the
// asterisk form, path cleaning with its 301, the choice of route, the 404
// when there are no files, the answer when "/geo" has no handler, and the
// guard around handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/file_set.hpp"

namespace cellar {

// The two routes: "/geo" exactly, and everything else to the file route.
// Immutable once serving starts.
struct routes {
    const file_set* files = nullptr;
    handler_fn geo;  // empty: "/geo" answers 501 "not implemented"
};

enum class route_kind {
    options_asterisk,  // OPTIONS *: 200, Content-Length 0
    asterisk_refused,  // any other method for *: 400
    redirect,          // path not clean: 301 to the cleaned path
    geo,
    files,
};

// The route for a request; for redirect, `location` receives the target.
route_kind decide_route(const request& r, std::string& location);

// Answers a request the router handles itself (every kind but files, and
// geo only when it has no handler).
void answer_from_router(route_kind kind, const request& r, std::string_view location, response_writer& w);

// OPTIONS * reads less of a body before it gives up on the connection.
inline constexpr std::uint64_t max_discard_options = std::uint64_t{4} * 1024;

// The one dispatch: answers `r` through `w` at once, whatever the route,
// or hands back the part that must wait ("/geo" with a handler). An
// exception out of that part is a bug: it is logged, and the answer ends as
// cut off.
pending_answer dispatch(const routes& table, const request& r, response_writer& w);

// The dispatch over `table` (which must outlive it), as the server's handler.
request_handler dispatcher(const routes& table);

}  // namespace cellar
