// Request heads: the empty lines before a request, the search for the end of
// the head (at once and byte by byte, as the bytes trickle in), and parse_head
// over the head found. Every view it hands out lies inside the head or its
// CRLF copy, and parsing the same head again gives the same request.
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "http/request_parse.hpp"

namespace {

using namespace cellar;

bool inside(std::string_view v, std::string_view head, const std::string& copy) {
    return v.empty() || fuzz::within(v, head) || fuzz::within(v, copy);
}

// The request as text, to compare two parses of one head.
std::string describe(const std::optional<wire_error>& error, const parsed_head& h) {
    if (error) return "error " + std::to_string(static_cast<int>(*error));
    const request& r = h.req;
    std::string s;
    for (std::string_view v : {r.method, r.target, r.path, r.query}) s.append(v).push_back('\n');
    for (const header_field& f : r.fields()) s.append(f.name).append(": ").append(f.value).push_back('\n');
    s += std::to_string(r.version) + ' ' + std::to_string(static_cast<int>(h.body)) + ' ' +
         std::to_string(h.content_length) + ' ' + std::to_string(h.close_requested) +
         std::to_string(h.keep_alive_requested) + std::to_string(h.expect_continue) + std::to_string(h.close_after);
    return s;
}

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
    // Grown one byte at a time, the end shows at the same place.
    scanned = 0;
    for (std::size_t n = 1; n <= rest.size(); ++n) {
        const std::size_t found = find_head_end(rest.substr(0, n), scanned);
        FUZZ_CHECK(scanned <= n);
        if (found != 0 || n == rest.size()) {
            FUZZ_CHECK(found == end);
            break;
        }
    }
    if (end == 0) return 0;

    const std::string_view head = rest.substr(0, end);
    parsed_head parsed;
    std::vector<header_field> fields;
    const std::optional<wire_error> error = parse_head(head, parsed, fields);
    const request& r = parsed.req;
    for (std::string_view v : {r.method, r.target, r.path, r.query}) FUZZ_CHECK(inside(v, head, parsed.crlf_copy));
    for (const header_field& f : fields) {
        FUZZ_CHECK(inside(f.name, head, parsed.crlf_copy));
        FUZZ_CHECK(inside(f.value, head, parsed.crlf_copy));
    }
    if (!error) {
        FUZZ_CHECK(r.field_list.data() == fields.data() && r.field_list.size() == fields.size());
        FUZZ_CHECK(!r.method.empty() && !r.target.empty());
        FUZZ_CHECK((parsed.body == body_kind::length) == (parsed.content_length > 0));
        if (parsed.body == body_kind::chunked) FUZZ_CHECK(r.version >= 11);
    }

    // Again, into the same result (its CRLF copy reused) and fresh fields.
    const std::string first = describe(error, parsed);
    std::vector<header_field> again;
    const std::optional<wire_error> error_again = parse_head(head, parsed, again);
    FUZZ_CHECK(describe(error_again, parsed) == first);
    return 0;
}
