// The environment the outgoing client reads, as the tests set it: one list of
// the proxy variables, and the clean start every client suite makes.
#pragma once

#include <cstdlib>
#include <string>

namespace cellar::testing {

// Every variable that chooses or refuses a proxy.
inline constexpr const char* proxy_variables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",    "http_proxy",
                                                  "NO_PROXY",    "no_proxy",    "REQUEST_METHOD"};

inline void unset_proxy_variables() {
    for (const char* name : proxy_variables) ::unsetenv(name);
}

// No proxy, and `cert_file` as the only trusted certificates.
inline void trust_only(const std::string& cert_file) {
    unset_proxy_variables();
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
}

}  // namespace cellar::testing
