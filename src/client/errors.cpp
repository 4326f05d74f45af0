/*
 * Turns the int in an error_code back into text: the client's own failures through a switch,
 * curl's easy and multi codes through curl's strerror functions, with one category object for each
 * of the three.
 */
#include "client/errors.hpp"

#include <curl/curl.h>

#include <string>

namespace cellar {

namespace {

class client_category_impl final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_client"; }
    std::string message(int v) const override {
        switch (static_cast<http_client_errc>(v)) {
        case http_client_errc::too_many_redirects:
            return "too many redirects";
        case http_client_errc::head_timeout:
            return "no answer head in time";
        case http_client_errc::body_stalled:
            return "answer body stalled";
        case http_client_errc::proxy_refused:
            return "plain-HTTP proxy refused under CGI";
        }
        // Reached by an int outside the enum, 0 included, as its values start at 1.
        return "unknown http_client error";
    }
};

class curl_category_impl final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int v) const override { return curl_easy_strerror(static_cast<CURLcode>(v)); }
};

class curl_multi_category_impl final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "curl_multi"; }
    std::string message(int v) const override { return curl_multi_strerror(static_cast<CURLMcode>(v)); }
};

}  // namespace

const boost::system::error_category& http_client_category() {
    // An error_code keeps a pointer to its category and compares by its identity, so every call
    // must return this one object, built on the first call even when threads race.
    static const client_category_impl c;
    return c;
}

const boost::system::error_category& curl_category() {
    static const curl_category_impl c;
    return c;
}

const boost::system::error_category& curl_multi_category() {
    static const curl_multi_category_impl c;
    return c;
}

// Boost calls this when an http_client_errc converts to error_code: head_timeout becomes value 2,
// printed as "no answer head in time".
boost::system::error_code make_error_code(http_client_errc e) { return {static_cast<int>(e), http_client_category()}; }

}  // namespace cellar
