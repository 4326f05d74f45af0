// One connection: reads request heads within the limits, hands each request
// to the one dispatch it was given, frames the answers and keeps the
// connection alive between requests.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "http/response.hpp"

namespace cellar {

// Serves `socket` on its own executor until the connection ends. `dispatch`
// answers every request and must outlive the connection.
void start_connection(boost::asio::ip::tcp::socket socket, const handler_fn& dispatch);

}  // namespace cellar
