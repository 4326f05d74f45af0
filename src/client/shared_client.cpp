#include "client/shared_client.hpp"

namespace cellar {

http_client& shared_http_client() {
    // A bad value is the start-up's to report; here it keeps the default.
    static http_client* const client = [] {
        http_client_limits limits;
        limits_from_environment(limits);
        return new http_client(limits);
    }();
    return *client;
}

}  // namespace cellar
