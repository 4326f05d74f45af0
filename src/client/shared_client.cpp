/*
 * Builds the client in a function-local static, so concurrent first calls construct one.
 */
#include "client/shared_client.hpp"

namespace cellar {

http_client& shared_http_client(const http_client_limits& limits) {
    static http_client* const client = new http_client(limits);
    return *client;
}

}  // namespace cellar
