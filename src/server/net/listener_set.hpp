#pragma once

// The listening socket and how accepted connections reach the workers: bind,
// one descriptor of the listener per worker, every worker's accept loop with
// its retry and its log lines, and the balancing by WorkerLoads' rule.
// Internal to net/.
//
// Owns:     binding (backlog 1024, SO_REUSEADDR on POSIX systems, no other
//           option), the per-worker listeners and their retry timers, which
//           loop reports a persistent accept error, making room by closing
//           idle connections when descriptors run out, and closing every
//           listener at shutdown.
// Not here: serving a connection (connection.hpp), counting and tripping
//           connections (drain.hpp), when to close (server.cpp).
// Threads:  bound on the main thread; each listener is used and closed on its
//           own worker's loop.
//
// The policy seam: today every worker accepts on a descriptor of its own for
// the one listening socket and hands a connection to another worker when
// WorkerLoads says so. A second policy (one acceptor that accepts onto the
// chosen worker's executor, for systems that cannot share a listening socket
// between event loops) replaces `open_worker_listeners` and `accept_now` in
// listener_set.cpp, and nothing else.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "server/net/connection.hpp"
#include "server/net/launch_error.hpp"
#include "server/net/worker_pool.hpp"

namespace hearth::net {

class ListenerSet {
 public:
  // Binds a listener for `address` (an IP address, no host name) and
  // `port`, and gives every worker of `pool` (which outlives the set) a
  // listener of its own for it. An address that does not parse is an I/O
  // error; no socket at all, or a worker's descriptor that the system
  // refuses, an I/O error that names the part; a refused bind or listen a
  // bind error.
  static boost::system::result<std::unique_ptr<ListenerSet>, LaunchError> bind(
      WorkerPool& pool, std::string_view address, std::uint16_t port);

  ~ListenerSet();
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;

  // The address the system bound (port 0 becomes the port it chose), or
  // nothing when it cannot say.
  std::optional<boost::asio::ip::tcp::endpoint> local_endpoint() const;

  // Starts every worker's accept loop, each counted as a task of
  // `services.drain`; they run until the listeners are closed. `services`
  // and this set outlive the drain's wait.
  void start(const Services& services);

  // Closes every worker's listener on that worker's loop and returns once
  // all are closed. Called on a worker's thread; the other loops never wait
  // for it, so the wait is short.
  void close();

  struct Listener;  // one worker's, in listener_set.cpp

 private:
  explicit ListenerSet(WorkerPool& pool);

  // Which loop tells the operator about an accept error that reaches every
  // loop at once (see listener_set.cpp).
  class AcceptReports {
   public:
    bool claim(std::size_t index);
    void release(std::size_t index);

   private:
    std::mutex mutex_;
    std::optional<std::size_t> reporter_;
  };

  WorkerPool& pool_;                                  // outlives the set (see bind)
  std::vector<std::unique_ptr<Listener>> listeners_;  // one per worker, in worker order
  AcceptReports reports_;
};

}  // namespace hearth::net
