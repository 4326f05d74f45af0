// Percent-decoding (RFC 3986 section 2.1).
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace cellar {

// Decodes `text` whose escapes are known to be well formed (the request
// parser refuses a target with any other): each "%XY" becomes its byte.
inline std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace cellar
