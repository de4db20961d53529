#pragma once

// A connection's socket with the shutdown states in front of every read and
// write, and the watch that wakes the connection when the trigger trips and
// when its grace and mercy periods end. Internal to net/.
//
// Threads:  everything here runs on the connection's own loop.

#include <memory>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "server/net/connection.hpp"
#include "server/net/shutdown.hpp"

namespace hearth::net {

class GuardedSocket : public std::enable_shared_from_this<GuardedSocket> {
 public:
  GuardedSocket(boost::asio::ip::tcp::socket socket, const Services& services);
  ~GuardedSocket();
  GuardedSocket(const GuardedSocket&) = delete;
  GuardedSocket& operator=(const GuardedSocket&) = delete;

  // Registers with the trigger. Call once, right after construction.
  void watch_trigger();

  // `on_trip` runs on the connection's loop when the trigger trips (for
  // example to close an idle connection).
  void set_on_trip(std::function<void()> on_trip) { on_trip_ = std::move(on_trip); }

  boost::asio::ip::tcp::socket& socket() noexcept { return socket_; }
  const Services& services() const noexcept { return services_; }
  bool tripped() const noexcept { return services_.trigger.tripped(); }

  // The shutdown states' verdict for the next operation.
  boost::system::error_code admit();

  // One read of at least one byte, or an error (end of stream included).
  boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer into,
                                               boost::system::error_code& error);
  // Writes all of `buffers`.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const boost::asio::const_buffer> buffers);

  // Shuts the sending side, then closes. Idempotent.
  void close() noexcept;

 private:
  boost::asio::awaitable<void> watch_periods();

  boost::asio::ip::tcp::socket socket_;
  const Services& services_;
  ConnectionShutdown shutdown_;
  boost::asio::steady_timer timer_;
  ShutdownTrigger::Waiter waiter_{};
  bool waiting_ = false;
  std::function<void()> on_trip_;
};

}  // namespace hearth::net
