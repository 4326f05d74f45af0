// The URL handle of a reused easy handle (CURLOPT_CURLU).
#pragma once

#include <curl/curl.h>

#include <string>

namespace cellar {

// The URL of a reused easy handle (CURLOPT_CURLU). Curl parses a URL string
// again for every transfer; a handle that already holds the scheme and host
// of the next URL takes only its new path.
class request_url {
public:
    request_url() : handle_(curl_url()) {}
    ~request_url() { curl_url_cleanup(handle_); }
    request_url(const request_url&) = delete;
    request_url& operator=(const request_url&) = delete;

    CURLU* native() const noexcept { return handle_; }

    // `url` for the next transfer: its path alone when the handle holds its
    // scheme and authority already.
    CURLUcode set(const std::string& url);

private:
    CURLU* handle_;
    std::string origin_;  // "scheme://authority" of the URL the handle holds, when plain
};

}  // namespace cellar
