// Request heads: the empty lines before a request, the search for the end of
// the head, and the head machine over the same bytes, at once and as they
// trickle in. The machine ends the head where the search does, decides
// nothing before the head is through, reads the same request however the
// bytes were split (and wherever they moved in between), and every view it
// hands out lies inside the bytes it was fed.
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/request_head.hpp"

namespace {

using namespace cellar;

// The outcome as text, to compare two reads of one head.
std::string describe(const head_parser::result& r, const parsed_head& h) {
    if (r.state == head_parser::status::need_more) return "need more";
    std::string s = std::to_string(r.length) + ' ';
    if (r.state == head_parser::status::refused) return s + "refused " + std::to_string(static_cast<int>(r.error));
    const request& q = h.req;
    for (std::string_view v : {q.method, q.target, q.path, q.query}) s.append(v).push_back('\n');
    for (const header_field& f : q.fields()) s.append(f.name).append(": ").append(f.value).push_back('\n');
    s += std::to_string(q.version) + ' ' + std::to_string(static_cast<int>(h.body)) + ' ' +
         std::to_string(h.content_length) + ' ' + std::to_string(h.close_requested) +
         std::to_string(h.keep_alive_requested) + std::to_string(h.expect_continue) + std::to_string(h.close_after);
    return s;
}

bool inside(std::string_view v, std::string_view bytes) { return v.empty() || fuzz::within(v, bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);

    const std::size_t lead = leading_empty_lines(input);
    FUZZ_CHECK(lead <= input.size());
    FUZZ_CHECK(input.substr(0, lead).find_first_not_of("\r\n") == std::string_view::npos);
    const std::string_view rest = input.substr(lead);

    std::size_t scanned = 0;
    const std::size_t end = find_head_end(rest, scanned);
    FUZZ_CHECK(end <= rest.size());
    if (end > 0) FUZZ_CHECK(rest[end - 1] == '\n');

    // At once.
    head_parser whole;
    parsed_head parsed;
    std::vector<header_field> fields;
    const head_parser::result r = whole.feed(rest, parsed, fields);
    FUZZ_CHECK((r.state == head_parser::status::need_more) == (end == 0));
    if (end == 0) return 0;
    FUZZ_CHECK(r.length == end);
    for (const header_field& f : fields) FUZZ_CHECK(inside(f.name, rest) && inside(f.value, rest));
    const request& q = parsed.req;
    if (r.state == head_parser::status::complete) {
        for (std::string_view v : {q.method, q.target, q.path, q.query}) FUZZ_CHECK(inside(v, rest.substr(0, end)));
        FUZZ_CHECK(q.field_list.data() == fields.data() && q.field_list.size() == fields.size());
        FUZZ_CHECK(!q.method.empty() && !q.target.empty());
        FUZZ_CHECK((parsed.body == body_kind::length) == (parsed.content_length > 0));
        if (parsed.body == body_kind::chunked) FUZZ_CHECK(q.version >= 11);
    }
    const std::string expected = describe(r, parsed);

    // The complete head alone reads the same through the one-call form.
    {
        parsed_head again;
        std::vector<header_field> again_fields;
        const std::optional<wire_error> e = parse_head(rest.substr(0, end), again, again_fields);
        head_parser::result as_result{e ? head_parser::status::refused : head_parser::status::complete, end,
                                      e.value_or(wire_error{})};
        FUZZ_CHECK(describe(as_result, again) == expected);
    }

    // Byte by byte, each growing view in the other of two buffers, as a
    // buffer that moves its bytes on every read; the one left is spoilt.
    head_parser trickle;
    parsed_head out;
    std::vector<header_field> trickle_fields;
    std::string buffers[2];
    head_parser::result t;
    for (std::size_t n = 1; n <= rest.size() && t.state == head_parser::status::need_more; ++n) {
        std::string& now = buffers[n % 2];
        std::string& left = buffers[(n + 1) % 2];
        now.assign(rest.substr(0, n));
        t = trickle.feed(now, out, trickle_fields);
        left.assign(left.size(), '#');
        FUZZ_CHECK(t.state == head_parser::status::need_more || n == end);
    }
    FUZZ_CHECK(describe(t, out) == expected);
    return 0;
}
