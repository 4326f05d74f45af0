#include "http/response.hpp"

#include <algorithm>

#include "base/memory.hpp"

namespace cellar {

response_writer::span_ref response_writer::store(std::string_view s) {
    span_ref r{field_text_.size(), s.size()};
    field_text_.append(s);
    return r;
}

namespace {

bool is_length(std::string_view name) noexcept { return iequals(name, "Content-Length"); }

}  // namespace

void response_writer::set_header(std::string_view name, std::string_view value) {
    if (head_sent_) return;
    remove_header(name);
    add_header(name, value);
}

void response_writer::add_header(std::string_view name, std::string_view value) {
    if (head_sent_) return;
    if (is_length(name)) {
        // The first usable one counts.
        if (std::uint64_t n; !length_ && parse_decimal(value, n)) length_ = n;
        return;
    }
    field f{store(name), store(value)};
    fields_.push_back(f);
}

void response_writer::remove_header(std::string_view name) {
    if (head_sent_) return;
    if (is_length(name)) {
        length_.reset();
        return;
    }
    std::erase_if(fields_, [&](const field& f) { return iequals(text(f.name), name); });
}

std::optional<std::string> response_writer::header(std::string_view name) const {
    std::optional<std::string> found;
    for_each_header([&](std::string_view n, std::string_view v) {
        if (!found && iequals(n, name)) found = std::string(v);
    });
    return found;
}

void response_writer::write_head(int status) noexcept {
    if (status_ == 0) status_ = status;
}

void response_writer::write(std::string_view bytes, file_place from) {
    write_head(200);
    if (failed_ || bytes.empty()) return;
    pieces_.push_back(piece{0, bytes.size(), bytes.data(), from});
    queued_size_ += bytes.size();
}

void response_writer::write_copy(std::string_view bytes) {
    write_head(200);
    if (failed_ || bytes.empty()) return;
    pieces_.push_back(piece{copies_.size(), bytes.size(), nullptr, {}});
    copies_.append(bytes);
    queued_size_ += bytes.size();
}

boost::asio::awaitable<std::error_code> response_writer::flush() {
    if (failed_) co_return std::make_error_code(std::errc::broken_pipe);
    if (!sink_) co_return std::error_code{};
    co_return co_await sink_->flush(*this);
}

void response_writer::clear_queue() noexcept {
    pieces_.clear();
    copies_.clear();
    queued_size_ = 0;
}

void response_writer::reset(response_sink* sink) noexcept {
    sink_ = sink;
    status_ = 0;
    head_sent_ = false;
    failed_ = false;
    discard_limit_ = default_body_discard;
    wire_fields_ = {};
    wire_length_.reset();
    length_.reset();
    fields_.clear();
    field_text_.clear();
    clear_queue();
    // Storage grown for one huge answer is given back.
    memory::clear_and_trim(copies_);
    memory::clear_and_trim(pieces_);
}

void error_answer(response_writer& w, std::string_view message, int status) {
    w.remove_header("Content-Length");
    w.set_header("Content-Type", "text/plain; charset=utf-8");
    w.set_header("X-Content-Type-Options", "nosniff");
    w.write_head(status);
    w.write_copy(message);
    w.write("\n");
}

}  // namespace cellar
