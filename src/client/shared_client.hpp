// The process's one client.
#pragma once

#include "client/client_limits.hpp"
#include "client/http_client.hpp"

namespace cellar {

// Made at the first call, with the limits of that call, and never
// destroyed: lookups may be in flight on the server's loops at any moment,
// up to the process's end.
http_client& shared_http_client(const http_client_limits& limits = {});

}  // namespace cellar
