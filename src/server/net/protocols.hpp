#pragma once

// The two protocol loops a connection may run. Internal to net/.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/net/guarded_socket.hpp"
#include "server/net/http_date.hpp"  // http_date(), for both protocols

namespace hearth::net {

// Serves HTTP/1.1 requests one after another; `received` holds the bytes
// already read while the protocol was detected.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<GuardedSocket> socket, std::string received,
                                         std::string remote);

// Serves HTTP/2 streams side by side; `received` starts with the client preface.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<GuardedSocket> socket, std::string received,
                                         std::string remote);

}  // namespace hearth::net
