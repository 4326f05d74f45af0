// The preconditions and the Range to honour, over a request given as lines:
// the method, then header fields "Name: value". A member without entity tag
// or date: only "*" can match, If-Range never does.
#include <vector>

#include "base/text.hpp"
#include "check.hpp"
#include "routes/file_route.hpp"

namespace {

using namespace cellar;

bool present(const request& r, std::string_view name) {
    auto v = r.header(name);
    return v && !v->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    std::vector<header_field> fields;
    request r;
    std::size_t lf = input.find('\n');
    r.method = input.substr(0, lf);
    while (lf != std::string_view::npos) {
        input.remove_prefix(lf + 1);
        lf = input.find('\n');
        const std::string_view line = input.substr(0, lf);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        fields.push_back({line.substr(0, colon), trim(line.substr(colon + 1))});
    }
    r.field_list = fields;
    const bool get_or_head = r.method == "GET" || r.method == "HEAD";

    const precondition p = check_preconditions(r);
    if (p == precondition::not_modified) FUZZ_CHECK(get_or_head);
    if (!present(r, "If-Match") && !present(r, "If-None-Match")) FUZZ_CHECK(p == precondition::proceed);
    if (!present(r, "If-None-Match")) FUZZ_CHECK(p != precondition::not_modified);
    const auto if_match = r.header("If-Match"), if_none_match = r.header("If-None-Match");
    if (if_match == "*" && !present(r, "If-None-Match")) FUZZ_CHECK(p == precondition::proceed);
    if (if_match == "\"x\"") FUZZ_CHECK(p == precondition::failed);
    if (!present(r, "If-Match") && if_none_match == "*")
        FUZZ_CHECK(p == (get_or_head ? precondition::not_modified : precondition::failed));
    if (!present(r, "If-Match") && if_none_match == "\"x\"") FUZZ_CHECK(p == precondition::proceed);

    const std::string_view range = effective_range(r);
    const auto field = r.header("Range");
    if (!field || (get_or_head && present(r, "If-Range"))) {
        FUZZ_CHECK(range.empty());
    } else {
        FUZZ_CHECK(range.data() == field->data() && range.size() == field->size());
    }
    return 0;
}
