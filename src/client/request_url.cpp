#include "client/request_url.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "client/transfer_policy.hpp"

namespace cellar {

namespace {

// A path that may be set on its own: unreserved characters, ':' and '/',
// no dot segment. Anything else (a query, dot segments, percent escapes,
// which this libcurl writes in lower case when a path is set alone) goes
// through curl's whole-URL parse, which treats it as curl always has.
bool plain_path(std::string_view path) {
    if (path.find("/.") != std::string_view::npos) return false;
    return std::all_of(path.begin(), path.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '/';
    });
}

}  // namespace

CURLUcode request_url::set(const std::string& url) {
    if (!handle_) return CURLUE_OUT_OF_MEMORY;
    if (!origin_.empty() && url.size() > origin_.size() && url.compare(0, origin_.size(), origin_) == 0 &&
        url[origin_.size()] == '/' && plain_path(std::string_view(url).substr(origin_.size())))
        return curl_url_set(handle_, CURLUPART_PATH, url.c_str() + origin_.size(), 0);
    origin_.clear();
    // The flags curl itself parses CURLOPT_URL with, but for the path,
    // whose dot segments are resolved here and whose escapes stay.
    const CURLUcode parsed = curl_url_set(handle_, CURLUPART_URL, without_dot_segments(url).c_str(),
                                          CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (parsed != CURLUE_OK) return parsed;
    // "scheme://authority" when a plain path follows it: the handle then
    // holds no query nor fragment that a later path could be paired with.
    const auto authority = url.find("://");
    if (authority == std::string::npos) return parsed;
    const auto path = url.find_first_of("/?#", authority + 3);
    if (path != std::string::npos && url[path] == '/' && plain_path(std::string_view(url).substr(path)))
        origin_ = url.substr(0, path);
    return parsed;
}

}  // namespace cellar
