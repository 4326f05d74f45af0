// One connection: reads request heads within the limits, routes them,
// frames the answers and keeps the connection alive between requests.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "routes/router.hpp"

namespace cellar {

// Serves `socket` on its own executor until the connection ends.
void start_connection(boost::asio::ip::tcp::socket socket, const routes& table);

}  // namespace cellar
