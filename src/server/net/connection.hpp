#pragma once

// Serving one accepted connection: the first bytes choose HTTP/2 (the client
// preface, by prior knowledge) or HTTP/1.1; every request goes to dispatch.
//
// Owns:     protocol detection, the per-connection settings and services.
// Not here: the framing of each protocol (http1.cpp, http2.cpp).
// Threads:  a connection and all its requests run on one worker's loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/dispatch/dispatcher.hpp"
#include "server/net/shutdown.hpp"

namespace hearth::net {

struct ConnectionSettings {
  std::uint32_t keep_alive = 5;  // seconds; 0: one response per HTTP/1.1 connection, no HTTP/2 PINGs
  std::uint32_t grace = 2;
  std::uint32_t mercy = 3;
};

// What every connection shares; read-only but for the trigger's waiters and
// the connection count.
struct Services {
  const dispatch::Dispatcher& dispatcher;
  ShutdownTrigger& trigger;
  ConnectionSettings settings;
  // Called when a connection ends, on its own thread.
  std::function<void()> connection_closed;
};

// From the first byte to the close; an HTTP/1.1 connection that goes idle
// between requests ends this task early and waits without one, and serving
// resumes on its own when the client sends again. Never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, const Services& services);

}  // namespace hearth::net
