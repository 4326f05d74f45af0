// The small text rules of HTTP, written once: blanks, comma lists, tokens
// compared without regard to case, decimal and hex digits read and written,
// Content-Range.
// All of them are locale-free, and allocate nothing but the text they are
// asked to append to or make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cellar {

// Optional white space (RFC 9110 section 5.6.3): spaces and tabs.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ASCII case-insensitive equality, for field names and tokens.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

constexpr bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Calls f(element) for every element of a comma-separated list, trimmed of
// blanks, empty ones included, in order. Stops at the first element for
// which f returns true, and says whether it did.
template <class F>
constexpr bool for_each_list_element(std::string_view list, F&& f) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (f(trim(list.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

// Does a comma-separated list hold `token` (case-insensitive)?
constexpr bool has_token(std::string_view list, std::string_view token) noexcept {
    return for_each_list_element(list, [&](std::string_view e) { return iequals(e, token); });
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_hex_digit(char c) noexcept { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }

// The value of a hex digit (is_hex_digit must hold).
constexpr unsigned hex_value(char c) noexcept {
    return is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
}

enum class hex_case { lower, upper };

// The hex digit of the low four bits of v: lower case, unless a rule asks for
// upper (percent-encoding, RFC 3986 section 2.1). The one hex table.
constexpr char hex_digit(unsigned v, hex_case c = hex_case::lower) noexcept {
    constexpr std::string_view digits = "0123456789abcdef0123456789ABCDEF";
    return digits[(v & 15u) + (c == hex_case::upper ? 16u : 0u)];
}

// The most digits write_hex writes.
inline constexpr std::size_t hex_capacity = 16;

// Writes v in lower-case hex at p, without leading zeros (a chunk size);
// returns the end.
constexpr char* write_hex(char* p, std::uint64_t v) noexcept {
    int shift = 60;
    while (shift > 0 && (v >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) *p++ = hex_digit(static_cast<unsigned>(v >> shift));
    return p;
}

// Digits only, at least one, and no more than `max`: each caller states the
// largest value its field can mean (a body length any 64-bit count, a byte
// position a signed 64-bit offset, a port 65535). False on anything else.
constexpr bool parse_decimal(std::string_view s, std::uint64_t& out, std::uint64_t max = UINT64_MAX) noexcept {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        const auto d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// The most digits write_decimal writes.
inline constexpr std::size_t decimal_capacity = 20;

// Writes v in decimal at p (at most decimal_capacity bytes); returns the end.
// The one decimal writer: lengths, statuses, ports and ranges all go through it.
constexpr char* write_decimal(char* p, std::uint64_t v) noexcept {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// Appends v in decimal to a string: a length in a head, a number in a line.
template <class String>
void append_decimal(String& s, std::uint64_t v) {
    char digits[decimal_capacity];
    s.append(digits, write_decimal(digits, v));
}

// v in decimal as a text of its own, for log and error lines.
inline std::string decimal_text(std::uint64_t v) {
    std::string s;
    append_decimal(s, v);
    return s;
}

// Room for "bytes " and three 20-digit numbers with their separators.
inline constexpr std::size_t content_range_capacity = 72;

// "bytes first-last/size" into `out` (content_range_capacity bytes); its length.
inline std::size_t format_content_range(char* out, std::uint64_t first, std::uint64_t last,
                                        std::uint64_t size) noexcept {
    constexpr std::string_view unit = "bytes ";
    char* p = unit.copy(out, unit.size()) + out;
    p = write_decimal(p, first);
    *p++ = '-';
    p = write_decimal(p, last);
    *p++ = '/';
    p = write_decimal(p, size);
    return static_cast<std::size_t>(p - out);
}

// "bytes */size", for a range that does not overlap; its length.
inline std::size_t format_unsatisfied_range(char* out, std::uint64_t size) noexcept {
    constexpr std::string_view unit = "bytes */";
    char* p = unit.copy(out, unit.size()) + out;
    return static_cast<std::size_t>(write_decimal(p, size) - out);
}

}  // namespace cellar
