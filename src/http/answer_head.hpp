// The head of an answer as it goes on the wire: the status line, the
// handler's fields as they stand, Date, and the framing fields the
// connection decides (framing.hpp).
#pragma once

#include <string>

#include "http/framing.hpp"
#include "http/response.hpp"

namespace cellar {

// What of the request and the connection frames its answer.
struct answer_request {
    int version = 11;  // 10, 11 (any other 1.x reads as 11)
    bool head_request = false;
    bool close_requested = false;       // "Connection: close"
    bool keep_alive_requested = false;  // "Connection: keep-alive"
    bool must_close = false;            // the connection cannot go on, whatever the answer
};

// Puts the head of the answer in `w` in `out` (in place of what it held)
// and says how its body is framed. `complete`: the handler has returned with
// nothing flushed, so the whole body is queued.
framing append_answer_head(std::string& out, const answer_request& r, const response_writer& w, bool complete);
// The same, added after what `out` holds.
framing add_answer_head(std::string& out, const answer_request& r, const response_writer& w, bool complete);

}  // namespace cellar
