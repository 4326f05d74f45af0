// A small file set for tests, independent of the site's pages. The range
// member is built of self-labelled blocks: byte i sits in the block that
// names its offsets, so a wrong slice shows where it came from.
#pragma once

#include <cstdio>
#include <string>

#include "routes/file_set.hpp"

namespace fixture {

// 35 blocks "<000-009>\n" ... "<340-349>\n", then "[350]": 355 bytes.
inline const std::string& blocks() {
    static const std::string text = [] {
        std::string s;
        char block[16];
        for (int i = 0; i < 350; i += 10) {
            std::snprintf(block, sizeof block, "<%03d-%03d>\n", i, i + 9);
            s += block;
        }
        s += "[350]";
        return s;
    }();
    return text;
}

// 300,000 bytes of 16-byte self-labelled blocks "<000000-000015>\n": large
// enough to go out from the file mirror.
inline const std::string& big() {
    static const std::string text = [] {
        std::string s;
        char block[32];
        for (int i = 0; i < 300'000; i += 16) {
            std::snprintf(block, sizeof block, "<%06d-%06d>\n", i, i + 15);
            s += block;
        }
        return s;
    }();
    return text;
}

inline const std::string index_html = "<h1>index</h1>\n";
inline const std::string pricing_html = "<h1>pricing</h1>\n";
inline const std::string site_css = "body{margin:0}\n";

inline const cellar::file_set& files() {
    static const cellar::file_member members[] = {
        {"blocks.svg", blocks()},
        {"index.html", index_html},
        {"pricing.html", pricing_html},
        {"site.css", site_css},
    };
    static const cellar::file_set set{members};
    return set;
}

}  // namespace fixture
