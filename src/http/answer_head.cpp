#include "http/answer_head.hpp"

#include <string_view>

#include "base/text.hpp"
#include "http/http_date.hpp"
#include "http/wire_errors.hpp"

namespace cellar {

namespace {

using namespace std::string_view_literals;

// "HTTP/1.x <status> <phrase>\r\n".
void append_status_line(std::string& h, int version, int status) {
    h.append(version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    char num[decimal_capacity];
    const std::string_view digits(num, static_cast<std::size_t>(write_decimal(num, static_cast<std::uint64_t>(status)) - num));
    h.append(digits);
    h.push_back(' ');
    if (const std::string_view phrase = reason_phrase(status); !phrase.empty()) {
        h.append(phrase);
    } else {
        h.append("status code "sv);
        h.append(digits);
    }
    h.append("\r\n"sv);
}

void append_length(std::string& h, std::uint64_t n) {
    h.append("Content-Length: "sv);
    append_decimal(h, n);
    h.append("\r\n"sv);
}

// Fields made ahead are whole and hold none of the connection's own; where
// no body is allowed, the Content-Length among them goes.
void append_wire_fields(std::string& h, const response_writer& w, bool keep_length) {
    const std::string_view wire = w.wire_fields();
    if (keep_length || !w.wire_length()) {
        h.append(wire);
        return;
    }
    for (std::string_view rest = wire; !rest.empty();) {
        const std::size_t end = rest.find("\r\n"sv);
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
        if (!istarts_with(line, "Content-Length:"sv)) h.append(line);
        rest.remove_prefix(line.size());
    }
}

framing make_answer_head(std::string& h, const answer_request& r, const response_writer& w, bool complete) {
    answer_facts facts;
    facts.version = r.version;
    facts.head_request = r.head_request;
    facts.status = w.status();
    facts.complete = complete;
    facts.queued = w.queued_size();
    facts.close_requested = r.close_requested;
    facts.keep_alive_requested = r.keep_alive_requested;
    facts.must_close = r.must_close;
    facts.handler_length = w.wire_length() ? w.wire_length() : w.content_length();
    w.for_each_set_header([&](std::string_view name, std::string_view value) {
        if (iequals(name, "Connection")) facts.handler_close = facts.handler_close || has_token(value, "close");
    });
    const framing frame = decide_framing(facts);

    append_status_line(h, r.version, facts.status);
    append_wire_fields(h, w, frame.keep_handler_length);
    // The connection frames and dates the answer: what the handler set of
    // these goes.
    w.for_each_set_header([&](std::string_view name, std::string_view value) {
        if (iequals(name, "Connection") || iequals(name, "Transfer-Encoding") || iequals(name, "Date")) return;
        h.append(name);
        h.append(": "sv);
        h.append(value);
        h.append("\r\n"sv);
    });
    if (frame.keep_handler_length && !w.wire_length()) append_length(h, *w.content_length());
    h.append("Date: "sv);
    h.append(current_http_date());
    h.append("\r\n"sv);
    if (frame.length_field) append_length(h, *frame.length_field);
    if (frame.chunked) h.append("Transfer-Encoding: chunked\r\n"sv);
    if (frame.field == connection_field::close) h.append("Connection: close\r\n"sv);
    if (frame.field == connection_field::keep_alive) h.append("Connection: keep-alive\r\n"sv);
    h.append("\r\n"sv);
    return frame;
}

// What an answer whose fields were all made ahead is made of: equal facts
// make an equal head.
struct ahead_facts {
    std::string_view wire;
    std::optional<std::uint64_t> wire_length;
    int status = 0;
    std::size_t queued = 0;
    bool complete = false;
    answer_request r;
    std::string_view date;

    // Member by member, straight from the writer: a set of facts built for
    // the comparison alone costs more than the comparison.
    bool same(const answer_request& o, const response_writer& w, bool c, std::string_view d) const noexcept {
        return status == w.status() && queued == w.queued_size() && complete == c && r.version == o.version &&
               r.head_request == o.head_request && r.close_requested == o.close_requested &&
               r.keep_alive_requested == o.keep_alive_requested && r.must_close == o.must_close &&
               wire_length == w.wire_length() && wire == w.wire_fields() && date == d;
    }
};

// The last such head this loop made, with copies of what it was made of:
// a run of answers of one kind (a page's files, pipelined requests, the
// same file asked again and again) gets its head as one copy.
struct last_ahead_head {
    std::string wire, date;
    ahead_facts facts;  // its views point into wire and date
    std::string text;
    framing frame;
};

}  // namespace

framing append_answer_head(std::string& h, const answer_request& r, const response_writer& w, bool complete) {
    h.clear();
    return add_answer_head(h, r, w, complete);
}

framing add_answer_head(std::string& h, const answer_request& r, const response_writer& w, bool complete) {
    if (!w.only_wire_fields() || w.wire_fields().empty()) return make_answer_head(h, r, w, complete);
    const std::string_view date = current_http_date();
    thread_local last_ahead_head last;
    if (!last.facts.same(r, w, complete, date)) {
        last.wire.assign(w.wire_fields());
        last.date.assign(date);
        last.facts = {last.wire, w.wire_length(), w.status(), w.queued_size(), complete, r, last.date};
        last.text.clear();
        last.frame = make_answer_head(last.text, r, w, complete);
    }
    h.append(last.text);
    return last.frame;
}

}  // namespace cellar
