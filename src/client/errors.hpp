// The client's error vocabulary: its own failures, and curl's two result
// codes as error categories, so that a failed lookup carries curl's own code
// and message to whoever compares or prints it.
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace cellar {

// Failures of the client itself.
enum class http_client_errc {
    too_many_redirects = 1,  // the last allowed request answered with a redirect again
    head_timeout,            // no answer head within the head bound
    body_stalled,            // no body bytes within the stall bound
    proxy_refused,           // a proxied plain-HTTP request under a CGI environment
};

const boost::system::error_category& http_client_category();
const boost::system::error_category& curl_category();        // CURLcode values: one transfer
const boost::system::error_category& curl_multi_category();  // CURLMcode values: the multi handle
boost::system::error_code make_error_code(http_client_errc e);

}  // namespace cellar

template <>
struct boost::system::is_error_code_enum<cellar::http_client_errc> : std::true_type {};
