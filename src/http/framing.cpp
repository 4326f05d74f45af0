#include "http/framing.hpp"

namespace cellar {

framing decide_framing(const answer_facts& a) noexcept {
    framing f;
    // RFC 9110 section 6.4.1: these statuses never carry content.
    const bool body_allowed = !(a.status < 200 || a.status == 204 || a.status == 304);
    f.body_on_wire = body_allowed && !a.head_request;

    // The visitor can tell where the answer ends.
    bool delimited = true;
    if (body_allowed && a.handler_length) {
        f.keep_handler_length = true;
        if (f.body_on_wire) f.owed = a.handler_length;
    } else if (a.complete) {
        // A HEAD answer with nothing queued leaves the length unsaid rather
        // than claim zero: the handler would have set the GET's length.
        if (body_allowed && (!a.head_request || a.queued > 0)) f.length_field = a.queued;
        if (f.body_on_wire) f.owed = a.queued;
    } else if (f.body_on_wire) {
        // The head goes before the body is known: chunks for 1.1, and for
        // 1.0 the end of the connection marks the end of the body.
        if (a.version >= 11)
            f.chunked = true;
        else
            delimited = false;
    }

    if (a.version == 10)
        f.keep_alive = a.keep_alive_requested && delimited;
    else
        f.keep_alive = !a.close_requested && delimited;
    if (a.handler_close || a.must_close) f.keep_alive = false;

    if (!f.keep_alive && a.version >= 11)
        f.field = connection_field::close;
    else if (f.keep_alive && a.version == 10)
        f.field = connection_field::keep_alive;
    return f;
}

}  // namespace cellar
