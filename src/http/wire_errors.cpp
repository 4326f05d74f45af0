#include "http/wire_errors.hpp"

namespace cellar {

namespace {

#define CELLAR_REPLY_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
#define CELLAR_PLAIN(status) "HTTP/1.1 " status CELLAR_REPLY_HEADERS status
#define CELLAR_REASON(status, reason) "HTTP/1.1 " status ": " reason CELLAR_REPLY_HEADERS status ": " reason

constexpr std::string_view replies[] = {
    CELLAR_PLAIN("431 Request Header Fields Too Large"),
    CELLAR_REASON("505 HTTP Version Not Supported", "unsupported protocol version"),
    CELLAR_REASON("400 Bad Request", "missing required Host header"),
    CELLAR_REASON("400 Bad Request", "malformed Host header"),
    CELLAR_REASON("400 Bad Request", "invalid header name"),
    CELLAR_REASON("400 Bad Request", "invalid header value"),
    "HTTP/1.1 501 Not Implemented" CELLAR_REPLY_HEADERS "Unsupported transfer encoding",
    CELLAR_PLAIN("400 Bad Request"),
};

#undef CELLAR_REASON
#undef CELLAR_PLAIN
#undef CELLAR_REPLY_HEADERS

}  // namespace

std::string_view wire_reply(wire_error e) noexcept { return replies[static_cast<int>(e)]; }

std::string_view reason_phrase(int status) noexcept {
    struct phrase {
        int status;
        std::string_view text;
    };
    // Every status a route can answer with.
    static constexpr phrase phrases[] = {
        {200, "OK"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {412, "Precondition Failed"},
        {416, "Requested Range Not Satisfiable"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
    };
    for (const phrase& p : phrases)
        if (p.status == status) return p.text;
    return {};
}

}  // namespace cellar
