#include "routes/byte_ranges.hpp"

#include <algorithm>
#include <random>

#include "base/text.hpp"

namespace cellar {

namespace {

// A byte position past a signed 64-bit offset makes the value invalid
// rather than merely out of range.
constexpr std::uint64_t max_position = INT64_MAX;

}  // namespace

range_outcome parse_ranges(std::string_view value, std::uint64_t size, std::vector<byte_range>& ranges) {
    ranges.clear();
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) return range_outcome::invalid;
    bool skipped = false;
    // Past the cap only validity and the total length still matter.
    std::size_t count = 0;
    // The lengths so far, and whether they already add up past the size
    // (the sum is never carried past it, so it cannot wrap).
    std::uint64_t sum = 0;
    bool past_size = false;
    auto keep = [&](std::uint64_t start, std::uint64_t length) {
        ++count;
        if (past_size || length > size - sum)
            past_size = true;
        else
            sum += length;
        if (count <= max_ranges) ranges.push_back({start, length});
    };
    const bool invalid = for_each_list_element(value.substr(unit.size()), [&](std::string_view element) {
        if (element.empty()) return false;
        const std::size_t dash = element.find('-');
        if (dash == std::string_view::npos) return true;
        const std::string_view first = trim(element.substr(0, dash));
        const std::string_view second = trim(element.substr(dash + 1));
        if (first.empty()) {
            // "-n": the last n bytes; the last zero bytes overlap nothing.
            std::uint64_t n;
            if (!parse_decimal(second, n, max_position)) return true;
            if (n == 0 || size == 0)
                skipped = true;
            else
                keep(size - std::min(n, size), std::min(n, size));
            return false;
        }
        std::uint64_t a;
        if (!parse_decimal(first, a, max_position)) return true;
        std::uint64_t b = UINT64_MAX;  // "a-": to the end
        if (!second.empty() && (!parse_decimal(second, b, max_position) || b < a)) return true;
        if (a >= size)
            skipped = true;
        else
            keep(a, std::min(b, size - 1) - a + 1);
        return false;
    });
    if (invalid) {
        ranges.clear();
        return range_outcome::invalid;
    }
    if (count == 0) return skipped ? range_outcome::unsatisfiable : range_outcome::whole;
    // Ranges that add up past the whole body, or too many of them, are
    // answered with the whole body.
    if (past_size || count > max_ranges) {
        ranges.clear();
        return range_outcome::whole;
    }
    return range_outcome::ranges;
}

std::string multipart_boundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string out(60, '0');
    for (std::size_t i = 0; i < 30; i += 8) {
        std::uint64_t bits = rng();
        for (std::size_t j = i; j < i + 8 && j < 30; ++j, bits >>= 8) {
            out[2 * j] = hex_digit(static_cast<unsigned>(bits >> 4));
            out[2 * j + 1] = hex_digit(static_cast<unsigned>(bits));
        }
    }
    return out;
}

multipart_layout layout_multipart(const std::vector<byte_range>& ranges, std::uint64_t size,
                                  std::string_view content_type, std::string_view boundary) {
    multipart_layout out;
    auto add = [&](std::uint64_t n) {
        if (n > UINT64_MAX - out.total)
            out.too_long = true;
        else
            out.total += n;
    };
    out.frames.reserve(ranges.size() + 1);
    char numbers[content_range_capacity];
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const byte_range& r = ranges[i];
        std::string frame;
        if (i > 0) frame += "\r\n";
        frame += "--";
        frame += boundary;
        frame += "\r\nContent-Range: ";
        frame.append(numbers, format_content_range(numbers, r.start, r.start + r.length - 1, size));
        frame += "\r\nContent-Type: ";
        frame += content_type;
        frame += "\r\n\r\n";
        add(frame.size());
        add(r.length);
        out.frames.push_back(std::move(frame));
    }
    std::string last = "\r\n--";
    last += boundary;
    last += "--\r\n";
    add(last.size());
    out.frames.push_back(std::move(last));
    return out;
}

}  // namespace cellar
