/*
 * Sorts each request into a route and sees that it is answered. The dispatch decides first, then
 * serves files or hands back a guarded coroutine for "/geo"; what remains gets a fixed answer from
 * the router itself. A redirect target travels from the decision to the answer in a string that
 * each thread reuses.
 */
#include "routes/router.hpp"

#include <exception>

#include "log.hpp"
#include "routes/file_route.hpp"
#include "routes/path.hpp"

namespace cellar {

route_kind decide_route(const request& r, std::string& location) {
    // Tested before the path, since path_is_clean refuses anything without a leading slash and
    // would make this a redirect.
    if (r.target == "*") return r.method == "OPTIONS" ? route_kind::options_asterisk : route_kind::asterisk_refused;
    if (!path_is_clean(r.path)) {
        // Path "/a//b/../c" with query "x=1" gives "/a/c?x=1". For the other routes `location` is
        // left untouched and may hold an earlier target.
        clean_path(r.path, location);
        append_query(location, r.query);
        return route_kind::redirect;
    }
    return r.path == "/geo" ? route_kind::geo : route_kind::files;
}

namespace {

// Works byte by byte from the source, so the "&" of an entity just written is not escaped again.
// Quotes are covered because the result stands inside an href attribute.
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
        w.discard_body_up_to(max_discard_options);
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
        // HEAD gets the same Content-Type as GET, but only GET gets the body.
        if (get || r.method == "HEAD") w.set_header("Content-Type", "text/html; charset=utf-8");
        w.write_head(301);
        if (get) {
            thread_local std::string body;
            body = "<a href=\"";
            append_html_escaped(body, location);
            body += "\">Moved Permanently</a>.\n\n";
            w.write_copy(body);
        }
        return;
    }
    case route_kind::geo:
        error_answer(w, "not implemented", 501);
        return;
    // Nothing to write: dispatch has dealt with files before it calls this.
    case route_kind::files:
        return;
    }
}

namespace {

boost::asio::awaitable<void> guarded(const handler_fn& handler, const request& r, response_writer& w) {
    std::exception_ptr error;
    try {
        co_await handler(r, w);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    // Ended before the logging, so the answer is marked as failed even if building the log text
    // throws.
    w.end_failed();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_unexpected(std::string("http: handler for ") + std::string(r.path) + ": " + e.what());
    } catch (...) {
        log_unexpected(std::string("http: handler for ") + std::string(r.path) + ": unknown exception");
    }
}

}  // namespace

pending_answer dispatch(const routes& table, const request& r, response_writer& w) {
    // Kept between requests, so a redirect allocates nothing once warm.
    thread_local std::string location;
    const route_kind kind = decide_route(r, location);
    if (kind == route_kind::files) {
        if (table.files)
            serve_file(*table.files, r, w);
        else
            error_answer(w, not_found_message, 404);
        return std::nullopt;
    }
    // The coroutine holds references only, so the table, the request and the writer must live
    // until it finishes. It does not use `location`, which the thread's next request may
    // overwrite.
    if (kind == route_kind::geo && table.geo) return guarded(table.geo, r, w);
    answer_from_router(kind, r, location, w);
    return std::nullopt;
}

request_handler dispatcher(const routes& table) {
    return [&table](const request& r, response_writer& w) { return dispatch(table, r, w); };
}

}  // namespace cellar
