// Requests that cannot be handed to a handler, and the one reply each gets
// before the connection is closed (these bytes exist only in wire_errors.cpp);
// and the reason phrases of the answers handlers give.
#pragma once

#include <string_view>

namespace cellar {

enum class wire_error {
    head_too_large,               // 431
    unsupported_version,          // 505
    missing_host,                 // 400 with reason
    malformed_host,               // 400 with reason
    invalid_header_name,          // 400 with reason
    invalid_header_value,         // 400 with reason
    unsupported_transfer_coding,  // 501
    bad_request,                  // plain 400
};

// The complete raw reply, status line to body.
std::string_view wire_reply(wire_error e) noexcept;

// The reason phrase of a status the routes answer with; empty for any other
// (its status line then reads "status code N").
std::string_view reason_phrase(int status) noexcept;

}  // namespace cellar
