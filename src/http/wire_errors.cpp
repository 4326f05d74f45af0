#include "http/wire_errors.hpp"

namespace cellar {

namespace {

// Each reply whole, as it goes on the wire: status line, the two fields, the
// blank line and the body, which repeats the status and its reason.
constexpr std::string_view head_too_large =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "431 Request Header Fields Too Large";
constexpr std::string_view unsupported_version =
    "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "505 HTTP Version Not Supported: unsupported protocol version";
constexpr std::string_view missing_host =
    "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: missing required Host header";
constexpr std::string_view malformed_host =
    "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: malformed Host header";
constexpr std::string_view invalid_header_name =
    "HTTP/1.1 400 Bad Request: invalid header name\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: invalid header name";
constexpr std::string_view invalid_header_value =
    "HTTP/1.1 400 Bad Request: invalid header value\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request: invalid header value";
constexpr std::string_view unsupported_transfer_coding =
    "HTTP/1.1 501 Not Implemented\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";
constexpr std::string_view bad_request =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

}  // namespace

std::string_view wire_reply(wire_error e) noexcept {
    switch (e) {
    case wire_error::head_too_large:
        return head_too_large;
    case wire_error::unsupported_version:
        return unsupported_version;
    case wire_error::missing_host:
        return missing_host;
    case wire_error::malformed_host:
        return malformed_host;
    case wire_error::invalid_header_name:
        return invalid_header_name;
    case wire_error::invalid_header_value:
        return invalid_header_value;
    case wire_error::unsupported_transfer_coding:
        return unsupported_transfer_coding;
    case wire_error::bad_request:
        break;
    }
    return bad_request;
}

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
