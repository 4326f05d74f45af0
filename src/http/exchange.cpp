#include "http/exchange.hpp"

#include <algorithm>

#include "base/memory.hpp"
#include "base/text.hpp"

namespace cellar {

namespace {

namespace net = boost::asio;

// "host:port", an IPv6 host in square brackets, an IPv4-mapped one as IPv4.
std::size_t format_peer(const net::ip::tcp::endpoint& ep, char* out, std::size_t capacity) {
    net::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
    char* p = out;
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0) *p++ = '.';
            p = write_decimal(p, bytes[i]);
        }
    } else {
        const std::string text = a.to_v6().to_string();
        if (text.size() + 8 > capacity) return 0;
        *p++ = '[';
        p = std::copy(text.begin(), text.end(), p);
        *p++ = ']';
    }
    *p++ = ':';
    p = write_decimal(p, ep.port());
    return static_cast<std::size_t>(p - out);
}

}  // namespace

void refuse(output_queue& out, wire_error error) { out.reference(wire_reply(error)); }

request_step exchange::read_head(std::string_view data, std::size_t& scanned) {
    request_step step;
    step.skipped = leading_empty_lines(data);
    if (step.skipped > 0) {
        data.remove_prefix(step.skipped);
        scanned = 0;
    }
    if (scanned == 0) {
        // A head met from its start is read in the one pass of the machine,
        // which also finds its end; only one that arrives in parts is
        // searched for its end first, so that each part is looked at once.
        parser_.reset();
        const head_parser::result r = parser_.feed(data, head, fields);
        if (r.state == head_parser::status::complete) {
            step.kind = request_step::head;
            step.length = head_length = r.length;
            return step;
        }
        if (r.state == head_parser::status::refused) {
            step.kind = request_step::refused;
            step.length = r.length;
            step.error = r.error;
            return step;
        }
    }
    step.length = find_head_end(data.substr(0, std::min(data.size(), max_head_size)), scanned);
    if (step.length == 0) {
        if (data.size() > max_head_size) {
            step.kind = request_step::refused;
            step.error = wire_error::head_too_large;
        }
        return step;
    }
    if (const auto err = parse_head(data.substr(0, step.length), head, fields)) {
        step.kind = request_step::refused;
        step.error = *err;
        return step;
    }
    step.kind = request_step::head;
    head_length = step.length;
    return step;
}

void exchange::follow_head(std::string_view moved) {
    // The same bytes parse the same way; only where the views point changes.
    parse_head(moved, head, fields);
    head.req.peer = std::string_view(peer_, peer_length_);
}

void exchange::begin(response_sink* sink, const net::ip::tcp::endpoint& peer) {
    // Pipelined requests come from the visitor of the one before.
    if (peer != peer_shown_) {
        peer_length_ = format_peer(peer, peer_, peer_capacity);
        peer_shown_ = peer;
    }
    head.req.peer = std::string_view(peer_, peer_length_);
    asked_ = {head.req.version, head.req.is_head(), head.close_requested, head.keep_alive_requested, false};
    close_after_ = head.close_after;
    body.start(body_kind::none, 0, false, 0);
    body_taken = 0;
    frame_ = {};
    owed_.reset();
    writer.reset(sink);
}

void exchange::take_body(std::string_view after_head) {
    if (head.body == body_kind::none) return;
    body.start(head.body, head.content_length, head.expect_continue && head.req.version >= 11,
               writer.body_discard_limit());
    body_taken = body.feed(after_head);
}

void exchange::refuse_body(output_queue& out) {
    writer.end_failed();
    close_after_ = true;
    refuse(out, wire_error::bad_request);
}

void exchange::append_whole(output_queue& out) {
    // Cut off, or no answer at all: nothing more goes.
    if (writer.failed()) {
        close_after_ = true;
        return;
    }
    if (!writer.head_sent()) append_head(true, out);
    append_body(true, out);
}

void exchange::append_head(bool complete, output_queue& out) {
    asked_.must_close = close_after_ || body.where() == body_skip::state::left;
    frame_ = out.copy_written([&](std::string& text) { return add_answer_head(text, asked_, writer, complete); });
    owed_ = frame_.owed;
    if (!frame_.keep_alive) close_after_ = true;
    writer.mark_head_sent();
}

void exchange::append_body(bool end, output_queue& out) {
    const bool chunk = frame_.chunked;
    std::uint64_t body_bytes = 0;
    if (frame_.body_on_wire && !writer.failed()) {
        // Bytes past a promised length would be read as the next answer.
        const std::uint64_t allowed = owed_ ? std::min(*owed_, writer.queued_size()) : writer.queued_size();
        if (chunk && allowed > 0) {
            char line[hex_capacity + 2];
            char* p = write_hex(line, allowed);
            *p++ = '\r';
            *p++ = '\n';
            out.copy(std::string_view(line, static_cast<std::size_t>(p - line)));
        }
        for (const auto& piece : writer.queued_pieces()) {
            std::string_view bytes = writer.queued(piece);
            if (bytes.size() > allowed - body_bytes) bytes = bytes.substr(0, static_cast<std::size_t>(allowed - body_bytes));
            if (bytes.empty()) break;
            if (piece.data)
                out.reference(bytes, piece.place);
            else
                out.copy(bytes);
            body_bytes += bytes.size();
        }
        if (owed_) *owed_ -= body_bytes;
        if (chunk && body_bytes > 0) out.copy("\r\n");
    }
    if (end && chunk) out.copy("0\r\n\r\n");
    writer.clear_queue();
}

bool exchange::ends_connection() const noexcept {
    // A promised length that was not met leaves the visitor unable to frame
    // what follows; a body not read through leaves us unable to.
    return close_after_ || writer.failed() || (owed_ && *owed_ > 0) || body.where() != body_skip::state::done;
}

void exchange::trim() noexcept {
    memory::clear_and_trim(fields);
}

}  // namespace cellar
