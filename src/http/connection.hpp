// One connection: reads request heads within the limits, hands each request
// to the handler it was given, frames the answers and keeps the connection
// alive between requests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/response.hpp"

namespace cellar {

// A socket of one event loop: its operations run on that loop only.
using loop_socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Serves `socket`, from `peer`, on its own loop until the connection ends.
// `handler` answers every request and must outlive the connection.
void start_connection(loop_socket socket, const boost::asio::ip::tcp::endpoint& peer, const request_handler& handler);

}  // namespace cellar
