// One request and its answer as a connection serves them: the parsed head,
// the writer the handler answers through, where the request's body stands,
// and how the answer is framed on the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/answer_head.hpp"
#include "http/body_skip.hpp"
#include "http/output_queue.hpp"
#include "http/request_head.hpp"
#include "http/response.hpp"
#include "http/wire_errors.hpp"

namespace cellar {

// What the front of a connection's unparsed bytes holds.
struct request_step {
    enum kind_t { need_more, refused, head } kind = need_more;
    std::size_t skipped = 0;  // empty lines in front, to be dropped
    std::size_t length = 0;   // of the head, after the skipped lines
    wire_error error{};       // the reply, when refused
};

struct exchange {
    // Skips empty lines, finds the head's end within the limit (`scanned`:
    // how far an earlier look got), and parses the head or says which reply
    // refuses it.
    request_step read_head(std::string_view data, std::size_t& scanned);
    // The head moved to `head` (same bytes): the request's views follow it.
    void follow_head(std::string_view head);

    // A fresh answer for the head just read, from `peer`, flushed into `sink`.
    void begin(response_sink* sink, const boost::asio::ip::tcp::endpoint& peer);
    // What of the body is in `after_head`, the bytes read after the head;
    // the handler has set the limit by now.
    void take_body(std::string_view after_head);
    // The plain 400 in place of the answer, for a body whose framing broke.
    void refuse_body(output_queue& out);

    // The head, then the body as a handler that has returned left it.
    void append_whole(output_queue& out);
    void append_head(bool complete, output_queue& out);
    // The queued body bytes, as one chunk where the answer is chunked, then
    // the last chunk when `end`; the writer's queue is empty after.
    void append_body(bool end, output_queue& out);
    // Whether the connection must close after this answer.
    bool ends_connection() const noexcept;
    // Storage grown for one huge request is given back.
    void trim() noexcept;

    parsed_head head;
    std::vector<header_field> fields;
    response_writer writer;
    body_skip body;
    std::size_t head_length = 0;  // of the head in the connection's bytes
    std::size_t body_taken = 0;   // body bytes taken from them, after the head

private:
    head_parser parser_;
    answer_request asked_;
    framing frame_;
    std::optional<std::uint64_t> owed_;  // body bytes the head still promises
    bool close_after_ = false;
    static constexpr std::size_t peer_capacity = 64;
    char peer_[peer_capacity];
    std::size_t peer_length_ = 0;
    std::optional<boost::asio::ip::tcp::endpoint> peer_shown_;  // whose text peer_ holds
};

// Queues the raw reply for `error`; the connection closes after it.
void refuse(output_queue& out, wire_error error);

}  // namespace cellar
