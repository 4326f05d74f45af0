// Range values over a member size: the input is the size in decimal on the
// first line and the Range value after it (no line: the value alone, over a
// 10,000-byte member). Ranges handed out lie inside the member and add up to
// no more than it; the multipart layout over them adds up to its total.
#include <string>
#include <vector>

#include "base/text.hpp"
#include "check.hpp"
#include "routes/byte_ranges.hpp"

namespace {

using namespace cellar;
using wide = unsigned __int128;

void check_layout(const std::vector<byte_range>& ranges, std::uint64_t size, std::string_view boundary) {
    constexpr std::string_view type = "text/html; charset=utf-8";
    const multipart_layout layout = layout_multipart(ranges, size, type, boundary);
    FUZZ_CHECK(layout.frames.size() == ranges.size() + 1);
    wide total = 0;
    for (const std::string& frame : layout.frames) total += frame.size();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        total += ranges[i].length;
        const std::string& frame = layout.frames[i];
        const std::string opening = (i > 0 ? "\r\n--" : "--") + std::string(boundary) + "\r\n";
        FUZZ_CHECK(frame.starts_with(opening));
        const std::string fields = "Content-Range: bytes " + std::to_string(ranges[i].start) + "-" +
                                   std::to_string(ranges[i].start + ranges[i].length - 1) + "/" + std::to_string(size) +
                                   "\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
        FUZZ_CHECK(frame.substr(opening.size()) == fields);
    }
    FUZZ_CHECK(layout.frames.back() == "\r\n--" + std::string(boundary) + "--\r\n");
    // Exact, or said to be too long for any 64-bit length.
    if (total > UINT64_MAX)
        FUZZ_CHECK(layout.too_long);
    else
        FUZZ_CHECK(!layout.too_long && total == layout.total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string boundary = [] {
        const std::string b = multipart_boundary();
        FUZZ_CHECK(b.size() == 60 && b.find_first_not_of("0123456789abcdef") == std::string::npos);
        FUZZ_CHECK(multipart_boundary() != b);
        return b;
    }();

    std::string_view value = fuzz::text(data, size);
    std::uint64_t member_size = 10'000;
    if (const std::size_t lf = value.find('\n'); lf != std::string_view::npos) {
        if (!parse_decimal(value.substr(0, lf), member_size)) return 0;
        value.remove_prefix(lf + 1);
    }

    std::vector<byte_range> ranges{{1, 1}};  // the parser must clear what it is given
    const range_outcome outcome = parse_ranges(value, member_size, ranges);
    if (!value.starts_with("bytes=")) FUZZ_CHECK(outcome == range_outcome::invalid);
    if (outcome != range_outcome::ranges) {
        FUZZ_CHECK(ranges.empty());
        return 0;
    }
    FUZZ_CHECK(!ranges.empty() && ranges.size() <= max_ranges);
    wide sum = 0;
    for (const byte_range& r : ranges) {
        FUZZ_CHECK(r.length >= 1);
        FUZZ_CHECK(r.start < member_size && r.length <= member_size - r.start);
        sum += r.length;
    }
    FUZZ_CHECK(sum <= member_size);
    check_layout(ranges, member_size, boundary);
    return 0;
}
