// Byte classes of the HTTP grammar, shared by the head and body parsers:
// each a table looked up in one step.
#pragma once

#include <string_view>

namespace cellar {

// A set of bytes: digits, letters and `extra`.
struct byte_set {
    bool in[256] = {};
    constexpr byte_set(std::string_view extra) {
        for (int c = '0'; c <= '9'; ++c) in[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) in[c] = in[c - 32] = true;
        for (char c : extra) in[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool operator()(unsigned char c) const noexcept { return in[c]; }
};

// RFC 9110 tchar.
inline constexpr byte_set is_tchar("!#$%&'*+-.^_`|~");

// RFC 5234 CTL: the C0 controls and DEL.
constexpr bool is_ctl(unsigned char c) noexcept { return c < 0x20 || c == 0x7f; }

}  // namespace cellar
