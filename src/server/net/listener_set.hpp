#pragma once

// The listening socket and how accepted connections reach the workers: bind,
// the listener policy of the system (a descriptor of the listener per worker,
// or one acceptor for all), the accept loops with their retry and their log
// lines, and the balancing by WorkerLoads' rule. Internal to net/.
//
// Owns:     binding (backlog 1024, the platform's listener options: see
//           platform/socket.hpp), the listeners and their retry timers,
//           which loop reports a persistent accept error, making room by
//           closing idle connections when descriptors run out (or, with a
//           descriptor per loop, are about to), and closing every listener
//           at shutdown.
// Not here: serving a connection (connection.hpp), counting and tripping
//           connections (drain.hpp), when to close (server.cpp).
// Threads:  bound on the main thread; each listener is used and closed on its
//           own worker's loop.
//
// The policy seam, chosen by platform::listener_sharing, in listener_set.cpp
// and nowhere else: `open_worker_listeners`, the accept of each policy
// (`accept_now`, `accept_onto_chosen`) and the branch of the accept loop that
// calls one of them:
// - a descriptor per loop (POSIX): every worker takes connections from a
//   descriptor of its own for the one listening socket without waiting
//   (accept4), each made at once on the loop of the worker that WorkerLoads
//   chooses;
// - one acceptor (Windows, where a socket belongs to one completion port):
//   worker 0's loop accepts every connection straight onto the executor of
//   the worker whose turn it is, as WorkerLoads passes the turns on.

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
  // `port`, and, with a descriptor per loop, gives every worker of `pool`
  // (which outlives the set) a listener of its own for it. An address that does not parse is an I/O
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

  // Starts every listener's accept loop, each counted as a task of
  // `services.drain`; they run until the listeners are closed. `services`
  // and this set outlive the drain's wait.
  void start(const Services& services);

  // Closes every listener on its worker's loop and returns once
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

  WorkerPool& pool_;  // outlives the set (see bind)
  // One per worker, in worker order; with one acceptor, worker 0's alone.
  std::vector<std::unique_ptr<Listener>> listeners_;
  AcceptReports reports_;
};

}  // namespace hearth::net
