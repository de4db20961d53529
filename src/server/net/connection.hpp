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
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/socket.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/net/drain.hpp"
#include "server/net/shutdown.hpp"

namespace hearth::net {

// An accepted socket, bound to its worker's loop by the loop's own executor
// type: a polymorphic executor would cost every socket and every pending
// operation 40 bytes more, which thousands of idle connections add up.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Takes over `handle`, a connection that `platform::accept_now` gave (in
// non-blocking mode, and the only descriptor of its socket), for `loop`.
// Asio is told both, so that its first operation does not set the mode again
// and its close leaves the loop's poll set without a call of its own. On
// failure (`error` set) the descriptor is not taken.
Socket adopt_accepted(boost::asio::io_context& loop, const boost::asio::ip::tcp& protocol,
                      platform::SocketHandle handle, boost::system::error_code& error);

struct ConnectionSettings {
  std::uint32_t keep_alive =
      5;  // seconds; 0: one response per HTTP/1.1 connection, no HTTP/2 PINGs
  std::uint32_t grace = 2;
  std::uint32_t mercy = 3;
};

// What every connection shares; read-only but for the drain's lists and
// counts. The server makes them before its first accept and keeps them until
// the drain has seen the last connection go.
struct Services {
  const dispatch::Dispatcher& dispatcher;
  const ShutdownTrigger& trigger;
  ConnectionSettings settings;
  // Where each connection counts as open (from its accept until its socket
  // is gone) and is tripped.
  Drain& drain;
};

// The client's address as the request carries it: dotted decimal for IPv4,
// Asio's text for IPv6.
std::string address_text(const boost::asio::ip::address& address);

// Why a connection closes, in the words of the protocol layer's debug lines:
// "the client closed it" for the end of the stream, "shutdown" for a read
// ended by the shutdown, else the error's own text.
std::string closing_reason(const boost::system::error_code& error);

// From the first byte to the close; an HTTP/1.1 connection that goes idle
// between requests ends this task early and waits without one, and serving
// resumes on its own when the client sends again. Never throws.
// `peer` is the client's address as the accept gave it. For co_spawn with
// log_task_failure (or another handler that may run inside co_spawn's own
// call): a task that never waited calls its handler at once (see
// connection.cpp).
boost::asio::awaitable<void> serve_connection(Socket socket, boost::asio::ip::tcp::endpoint peer,
                                              const Services& services);

}  // namespace hearth::net
