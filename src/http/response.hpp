// The writer through which a handler answers.
//
// Contract:
// - Header fields: set_header() replaces every field of that name
//   (case-insensitive), add_header() appends one, remove_header() drops them.
//   Names and values are copied. Changes after the head was sent are ignored.
//   Content-Length is held as a number: set_content_length() sets it, and a
//   value set as text is read once, as it is set (one that is no number is
//   dropped); it goes out after the other fields.
// - write_head(status) fixes the status line; the head (status line and the
//   fields as they are then) goes out at the next flush() or when the handler
//   returns. Only the first call counts.
// - write(bytes) queues body bytes BY REFERENCE: they must stay valid until
//   the next flush() has completed or, when no flush() follows, until the
//   connection has finished the answer after the handler returned (static
//   data, or data owned by something that outlives the request).
//   write(bytes, from) queues bytes that also lie at `from` in a file the
//   same way, to go to the socket from the file (by sendfile).
//   write_copy(bytes) queues a copy the writer owns; use it for anything
//   shorter-lived. The first write without write_head() means status 200.
// - flush() writes the head (if not yet sent) and every queued byte to the
//   socket now, as one gathered write, and completes when they are written.
//   A failure (the visitor went away) is returned as a value; from then on
//   the writer drops everything and the connection closes after the handler.
// - end_failed() ends the answer as cut off, for a body whose source broke
//   after the head went out: nothing more is sent (bytes still queued are
//   dropped), a chunked answer gets no last chunk, and the connection
//   closes after the handler, so the visitor cannot take the part for the
//   whole. Called before the head went out, it sends no answer at all.
// - Framing is the connection's job, after the handler returns: when nothing
//   was flushed, the answer gets an exact Content-Length (unless the handler
//   set one itself, as for HEAD); when the head went out early without a
//   Content-Length, the body is chunked for HTTP/1.1 visitors and delimited
//   by closing the connection for HTTP/1.0 visitors. HEAD answers never carry
//   body bytes. A handler that writes nothing gives an empty 200.
// - The connection adds Date and Connection itself; handlers never set them.
// - A writer belongs to one connection and may be used only from that
//   connection's own event loop: a handler that awaits work on another
//   executor must come back to its own before touching the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/text.hpp"
#include "http/file_place.hpp"
#include "http/request.hpp"

namespace cellar {

class response_writer;

// What a writer flushes into: implemented by the connection.
class response_sink {
public:
    virtual boost::asio::awaitable<std::error_code> flush(response_writer& w) = 0;

protected:
    ~response_sink() = default;
};

// An unread request body up to this size is read and dropped so the
// connection can carry the next request.
inline constexpr std::uint64_t default_body_discard = std::uint64_t{256} * 1024;

class response_writer {
public:
    explicit response_writer(response_sink* sink = nullptr) noexcept : sink_(sink) {}
    response_writer(const response_writer&) = delete;
    response_writer& operator=(const response_writer&) = delete;

    void set_header(std::string_view name, std::string_view value);
    void add_header(std::string_view name, std::string_view value);
    void remove_header(std::string_view name);
    void set_content_length(std::uint64_t bytes) noexcept {
        if (!head_sent_) length_ = bytes;
    }
    // The first field called `name` (for tests).
    std::optional<std::string> header(std::string_view name) const;

    // Header fields already in wire form ("Name: value\r\n" each, valid,
    // none the connection sets itself), sent as they are before any set the
    // usual way; `content_length` is the Content-Length among them, if any.
    // Held by reference: for heads made once, ahead of the requests.
    void set_wire_fields(std::string_view fields, std::optional<std::uint64_t> content_length) noexcept {
        if (head_sent_) return;
        wire_fields_ = fields;
        wire_length_ = content_length;
    }
    std::string_view wire_fields() const noexcept { return wire_fields_; }
    std::optional<std::uint64_t> wire_length() const noexcept { return wire_length_; }
    bool has_fields() const noexcept { return !wire_fields_.empty() || !fields_.empty() || length_; }
    // Fields made ahead are all the handler set: no field the usual way, no Content-Length.
    bool only_wire_fields() const noexcept { return fields_.empty() && !length_; }
    // The Content-Length the handler set the usual way.
    std::optional<std::uint64_t> content_length() const noexcept { return length_; }

    void write_head(int status) noexcept;
    void write(std::string_view bytes, file_place from = {});
    void write_copy(std::string_view bytes);

    boost::asio::awaitable<std::error_code> flush();
    void end_failed() noexcept { failed_ = true; }

    // At most this many bytes of the request's body are read and dropped so
    // the connection can carry on; a longer body closes it after the answer.
    void discard_body_up_to(std::uint64_t bytes) noexcept { discard_limit_ = bytes; }
    std::uint64_t body_discard_limit() const noexcept { return discard_limit_; }

    int status() const noexcept { return status_ == 0 ? 200 : status_; }
    bool head_written() const noexcept { return status_ != 0; }
    bool head_sent() const noexcept { return head_sent_; }
    bool failed() const noexcept { return failed_; }

    // Everything below is for the connection and for tests.
    struct piece {
        std::size_t offset;  // into copies_ when owned, else unused
        std::size_t size;
        const char* data;  // null when owned
        file_place place;  // where referenced bytes also lie in a file
    };
    // Calls f(name, value) for every field: the wire-form ones, then the
    // others in the order they were set, then Content-Length.
    template <class F>
    void for_each_header(F&& f) const {
        for (std::string_view rest = wire_fields_; !rest.empty();) {
            const std::size_t end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            const std::size_t colon = line.find(':');
            f(line.substr(0, colon), trim(line.substr(colon + 1)));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        }
        for_each_set_header(f);
        if (length_) {
            char digits[decimal_capacity];
            f(std::string_view("Content-Length"),
              std::string_view(digits, static_cast<std::size_t>(write_decimal(digits, *length_) - digits)));
        }
    }
    // The fields set the usual way, but for Content-Length.
    template <class F>
    void for_each_set_header(F&& f) const {
        for (const field& x : fields_) f(text(x.name), text(x.value));
    }
    std::size_t queued_size() const noexcept { return queued_size_; }
    std::string_view queued(const piece& p) const noexcept {
        return p.data ? std::string_view(p.data, p.size) : std::string_view(copies_.data() + p.offset, p.size);
    }
    const std::vector<piece>& queued_pieces() const noexcept { return pieces_; }
    void clear_queue() noexcept;
    void mark_head_sent() noexcept { head_sent_ = true; }
    // Back to a fresh answer, keeping the storage for the next request.
    void reset(response_sink* sink) noexcept;

private:
    struct span_ref {
        std::size_t offset, size;
    };
    struct field {
        span_ref name, value;
    };
    std::string_view text(span_ref r) const noexcept { return {field_text_.data() + r.offset, r.size}; }
    span_ref store(std::string_view s);

    response_sink* sink_;
    int status_ = 0;
    bool head_sent_ = false;
    bool failed_ = false;
    std::uint64_t discard_limit_ = default_body_discard;
    std::string_view wire_fields_;
    std::optional<std::uint64_t> wire_length_;
    std::optional<std::uint64_t> length_;
    std::vector<field> fields_;
    std::string field_text_;  // the bytes fields_ refer to
    std::vector<piece> pieces_;
    std::string copies_;
    std::size_t queued_size_ = 0;
};

// The plain-text error answer: drops Content-Length, sets the text type and
// nosniff, the status, and the body `message` plus a line feed.
void error_answer(response_writer& w, std::string_view message, int status);

// An async route handler. The request and writer outlive the coroutine.
using handler_fn = std::function<boost::asio::awaitable<void>(const request&, response_writer&)>;

// What a handler hands back: nothing once it has answered, or the part of
// its answer that must wait (an outgoing lookup), which the connection
// awaits before it finishes the answer. That part reaches the request and
// the writer only through the references it was made with; the connection
// keeps both where they are until it has finished.
using pending_answer = std::optional<boost::asio::awaitable<void>>;

// What the server hands each connection: one entry for every request. It
// must outlive the connections.
using request_handler = std::function<pending_answer(const request&, response_writer&)>;

}  // namespace cellar
