#pragma once

// The two protocol loops a connection may run. Internal to net/.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "server/net/guarded_socket.hpp"
#include "server/net/http_date.hpp"  // http_date(), for both protocols

namespace hearth::net {

// Serves HTTP/1.1 requests one after another; `received` holds the bytes
// already read while the protocol was detected, and becomes the
// connection's read buffer as it is. Takes over the connection's one
// `Serving`, and hands it to the idle wait when the connection goes idle.
boost::asio::awaitable<void> serve_http1(GuardedSocket::Serving socket,
                                         boost::beast::flat_buffer received, std::string remote);

// Serves HTTP/2 streams side by side; `received` starts with the client
// preface. The connection ends when this task does.
boost::asio::awaitable<void> serve_http2(GuardedSocket::Serving socket, std::string received,
                                         std::string remote);

}  // namespace hearth::net
