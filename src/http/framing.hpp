// How an answer is framed and whether the connection carries on after it:
// a pure decision over what the request asked and what the handler did.
#pragma once

#include <cstdint>
#include <optional>

namespace cellar {

struct answer_facts {
    int version = 11;  // of the request: 10, 11 (any other 1.x reads as 11)
    bool head_request = false;
    int status = 200;
    // The handler has returned with nothing flushed: the whole body is known.
    bool complete = false;
    std::uint64_t queued = 0;  // body bytes queued, when complete
    // A Content-Length the handler set itself (the first usable one).
    std::optional<std::uint64_t> handler_length;
    bool close_requested = false;       // the request said "Connection: close"
    bool keep_alive_requested = false;  // the request said "Connection: keep-alive"
    bool handler_close = false;         // the handler set "Connection: close"
    bool must_close = false;            // the connection cannot go on, whatever the answer
};

enum class connection_field { none, close, keep_alive };

struct framing {
    bool body_on_wire = false;                  // body bytes go out at all (never for HEAD, 1xx, 204, 304)
    bool keep_handler_length = false;           // the handler's Content-Length stays in the head
    std::optional<std::uint64_t> length_field;  // a Content-Length we write ourselves
    bool chunked = false;                       // Transfer-Encoding: chunked, and chunk the body
    std::optional<std::uint64_t> owed;          // body bytes the head promises, when it does
    bool keep_alive = false;
    connection_field field = connection_field::none;
};

framing decide_framing(const answer_facts& a) noexcept;

}  // namespace cellar
