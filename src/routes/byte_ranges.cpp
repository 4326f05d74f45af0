#include "routes/byte_ranges.hpp"

#include <cstdio>
#include <random>

namespace cellar {

namespace {

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only; false on anything else or on overflow.
bool parse_count(std::string_view s, std::uint64_t& out) noexcept {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

range_outcome parse_ranges(std::string_view value, std::uint64_t size, std::vector<byte_range>& ranges) {
    ranges.clear();
    constexpr std::string_view unit = "bytes=";
    if (!value.starts_with(unit)) return range_outcome::invalid;
    std::string_view rest = value.substr(unit.size());
    bool skipped = false;
    // Past the cap only validity and the total length still matter.
    std::size_t count = 0;
    std::uint64_t sum = 0;
    auto keep = [&](std::uint64_t start, std::uint64_t length) {
        ++count;
        sum += length;
        if (count <= max_ranges) ranges.push_back({start, length});
    };
    while (true) {
        std::size_t comma = rest.find(',');
        std::string_view element = trim(rest.substr(0, comma));
        if (!element.empty()) {
            std::size_t dash = element.find('-');
            if (dash == std::string_view::npos) return range_outcome::invalid;
            std::string_view first = trim(element.substr(0, dash));
            std::string_view second = trim(element.substr(dash + 1));
            if (first.empty()) {
                // "-n": the last n bytes.
                std::uint64_t n;
                if (!parse_count(second, n)) return range_outcome::invalid;
                if (n == 0) {
                    // The last zero bytes are no bytes at all: nothing overlaps.
                    skipped = true;
                } else {
                    if (n > size) n = size;
                    if (n > 0)
                        keep(size - n, n);
                    else
                        skipped = true;
                }
            } else {
                std::uint64_t a;
                if (!parse_count(first, a)) return range_outcome::invalid;
                if (second.empty()) {
                    if (a >= size)
                        skipped = true;
                    else
                        keep(a, size - a);
                } else {
                    std::uint64_t b;
                    if (!parse_count(second, b) || b < a) return range_outcome::invalid;
                    if (a >= size) {
                        skipped = true;
                    } else {
                        if (b >= size) b = size - 1;
                        keep(a, b - a + 1);
                    }
                }
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (count == 0) return skipped ? range_outcome::unsatisfiable : range_outcome::whole;
    // Ranges that add up past the whole body, or too many of them, are
    // answered with the whole body.
    if (sum > size || count > max_ranges) {
        ranges.clear();
        return range_outcome::whole;
    }
    return range_outcome::ranges;
}

std::string multipart_boundary() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(60, '0');
    for (std::size_t i = 0; i < 30; i += 8) {
        std::uint64_t bits = rng();
        for (std::size_t j = i; j < i + 8 && j < 30; ++j, bits >>= 8) {
            out[2 * j] = hex[(bits >> 4) & 15];
            out[2 * j + 1] = hex[bits & 15];
        }
    }
    return out;
}

multipart_layout layout_multipart(const std::vector<byte_range>& ranges, std::uint64_t size,
                                  std::string_view content_type, std::string_view boundary) {
    multipart_layout out;
    out.frames.reserve(ranges.size() + 1);
    char numbers[80];
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const byte_range& r = ranges[i];
        std::string frame;
        if (i > 0) frame += "\r\n";
        frame += "--";
        frame += boundary;
        std::snprintf(numbers, sizeof numbers, "%llu-%llu/%llu", static_cast<unsigned long long>(r.start),
                      static_cast<unsigned long long>(r.start + r.length - 1), static_cast<unsigned long long>(size));
        frame += "\r\nContent-Range: bytes ";
        frame += numbers;
        frame += "\r\nContent-Type: ";
        frame += content_type;
        frame += "\r\n\r\n";
        out.total += frame.size() + r.length;
        out.frames.push_back(std::move(frame));
    }
    std::string last = "\r\n--";
    last += boundary;
    last += "--\r\n";
    out.total += last.size();
    out.frames.push_back(std::move(last));
    return out;
}

}  // namespace cellar
