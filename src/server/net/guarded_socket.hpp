#pragma once

// A connection's socket with the shutdown states in front of every read and
// write, and the watch that wakes the connection when the trigger trips and
// when its grace and mercy periods end. Internal to net/.
//
// Owns:     the accepted socket, its shutdown states, the period timer and
//           the connection's place in its worker's drain (where it counts as
//           open and is tripped) and idle list.
// Not here: what the protocols do at the trip (they say so with `set_on_trip`).
// Threads:  everything here runs on the connection's own loop; only the
//           trigger's wake-up crosses threads, and it merely posts.
//
// Lifetime: a connection is made by `open`, on its worker's loop, and is in
// that worker's drain list until the protocol side lets go of it (the one
// `Serving` there is: a serving task's, or an idle connection's pending
// readiness wait's). Then, on the same loop and exactly once, it is closed,
// leaves the list and is counted off; it is destroyed then too, or, when a
// completion of its own is still queued (the late trip's post, the period
// timer's wait, cancelled by the close), by the last of those, which touch
// nothing else. The protocols' connection objects, the trip callbacks and
// the drain's and idle list's entries refer to it by reference, guaranteed
// by the `Serving` their owner holds. No shared_ptr keeps it alive.

#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "platform/socket.hpp"
#include "server/net/connection.hpp"
#include "server/net/idle_connections.hpp"
#include "server/net/shutdown.hpp"

namespace hearth::net {

class GuardedSocket final : private Drain::Entry, private IdleConnections::Entry {
 public:
  // The protocol side's claim on the connection: there is exactly one, held
  // by the serving task's frame or by the idle connection's readiness wait,
  // and moved from one to the other. Letting go of it closes the socket and
  // ends the connection (see Lifetime above). A plain pointer: as small as
  // the idle wait needs.
  class Serving {
   public:
    Serving() noexcept = default;
    Serving(Serving&& other) noexcept : socket_(std::exchange(other.socket_, nullptr)) {}
    Serving& operator=(Serving&& other) noexcept {
      if (this != &other) {
        reset();
        socket_ = std::exchange(other.socket_, nullptr);
      }
      return *this;
    }
    ~Serving() { reset(); }

    GuardedSocket& operator*() const noexcept { return *socket_; }
    GuardedSocket* operator->() const noexcept { return socket_; }
    explicit operator bool() const noexcept { return socket_ != nullptr; }
    // Lets go now; nothing when already let go.
    void reset() noexcept {
      if (GuardedSocket* socket = std::exchange(socket_, nullptr)) socket->end_serving();
    }

   private:
    friend class GuardedSocket;
    explicit Serving(GuardedSocket& socket) noexcept : socket_(&socket) {}
    GuardedSocket* socket_ = nullptr;  // alive until this claim lets go (see Lifetime)
  };

  // Takes over `socket`, which the accept counted as open in
  // `services.drain`; on the socket's loop. The connection counts as open
  // until its `Serving` lets go, so whatever holds the `Serving` may use
  // `services()` until then. One allocation, as the shared_ptr's single
  // block was.
  static Serving open(Socket socket, const Services& services);
  GuardedSocket(const GuardedSocket&) = delete;
  GuardedSocket& operator=(const GuardedSocket&) = delete;

  // Joins its worker's drain, so that the trip reaches it (at once, through
  // the loop, when the worker has already been tripped). Call once, right
  // after `open`.
  void watch_trigger();

  // What a connection does when the shutdown trips, for example close itself
  // when idle: the protocol object (or a test) implements it.
  class TripHandler {
   public:
    virtual void on_trip(GuardedSocket& socket) = 0;

   protected:
    TripHandler() = default;
    ~TripHandler() = default;
    TripHandler(const TripHandler&) = delete;
    TripHandler& operator=(const TripHandler&) = delete;
  };
  // `handler` runs once on the connection's loop when the trigger trips,
  // after the states have entered grace; null: nothing runs. `close`
  // forgets it, so it may be the protocol object that closes the socket at
  // its end; it must outlive the connection otherwise, or be replaced first.
  // A plain pointer rather than a std::function: a quarter of the size, and
  // every idle connection keeps one.
  void set_on_trip(TripHandler* handler) noexcept { on_trip_ = handler; }
  // The trip closes the socket: for a connection with no request under way.
  void close_on_trip() noexcept;

  Socket& socket() noexcept { return socket_; }
  const Services& services() const noexcept { return services_; }
  bool tripped() const noexcept { return services_.trigger.tripped(); }
  ConnectionShutdown::State shutdown_state() const noexcept { return shutdown_.state(); }

  // The shutdown states' verdict for the next operation.
  boost::system::error_code admit();

  // What one read gave: at least one byte, or an error (end of stream
  // included) and none.
  struct Read {
    std::size_t count = 0;
    boost::system::error_code error;
  };
  // One read. A read woken by the watch is tried again, so the states decide.
  boost::asio::awaitable<Read> read_some(boost::asio::mutable_buffer into);
  // Ends a pending read_some at once with `operation_aborted`, where a
  // wake-up by the watch would have it tried again: for a read that nobody
  // needs any more. A read that has already completed keeps its result.
  // Only while no write is pending: the system's cancel stops every
  // operation of the socket, and on Windows a write it had already taken.
  void cancel_read() noexcept;
  // What a read that never waits found.
  struct Taken {
    platform::Peek what = platform::Peek::none_yet;
    std::size_t count = 0;  // with Peek::bytes
    boost::system::error_code
        error;  // with Peek::failed: the states' verdict or the system's error
  };
  // One read that never waits, through the states like every read: the bytes
  // that have already arrived (Peek::bytes), none yet, the end of the stream
  // (closed), a reset, or a failure (the states refusing included). Costs one
  // system call and no wake-up of the loop.
  Taken read_now(boost::asio::mutable_buffer into);
  // What a look at the socket finds, without waiting and without taking a
  // byte: bytes still unread (a pipelined request), none yet, or the client
  // having ended its side (closed) or reset. Peek::none_yet on a closed socket.
  platform::Peek peek_now() noexcept;
  // Writes all of `buffers`, resuming after a wake-up by the watch. Once the
  // states shut the sending side (at the trip with a grace of 0, at the end
  // of grace), a write still waiting for the client ends with their error,
  // on every system.
  boost::asio::awaitable<boost::system::error_code> write(
      std::span<const boost::asio::const_buffer> buffers);

  // Closes the socket (one close call, which ends the sending side as a
  // shutdown would, so no shutdown call comes first); pending reads and
  // writes end with an error, the period timer's wait is cancelled. Leaves
  // the list of idle connections. Idempotent. The connection itself lives
  // on until its `Serving` lets go.
  void close() noexcept;

  // For the wait between two HTTP/1.1 requests: joins its worker's list of idle
  // connections as the newest, where the accept loop may close it when the
  // system has no descriptor left (see idle_connections.hpp); `unpark`, the
  // first thing a wake-up does, leaves the list. On the connection's loop.
  void park();
  void unpark() noexcept;

 private:
  GuardedSocket(Socket socket, const Services& services);
  ~GuardedSocket() = default;

  // The `Serving` let go: closes, and destroys the connection unless one of
  // its own handlers is still queued (that handler finishes the job).
  void end_serving() noexcept;
  // Destroys this connection when nothing refers to it any more.
  void end_if_unreferenced() noexcept;
  struct Completion;

  // On the connection's loop, from its worker's trip.
  void on_tripped() noexcept override;
  // For the list of idle connections.
  static const IdleConnections::Entry::Actions idle_actions;
  static bool nothing_arrived(IdleConnections::Entry& entry) noexcept;
  static void close_idle(IdleConnections::Entry& entry) noexcept;
  void tripped_now();
  // After the states have shut the sending side: ends a write still pending
  // where the system's shutdown does not (platform::send_shutdown).
  void end_pending_write() noexcept;
  // Wakes the connection when the current grace or mercy period ends.
  void watch_period();
  void period_ended();

  // The periods of the shutdown states, from what the connection shares.
  ConnectionShutdown::Periods periods() const noexcept;

  // 128 bytes on Linux, in mimalloc's 128-byte size class: every idle
  // connection keeps one, so the members are laid out with no padding (the
  // flags share the shutdown states' last word).
  Socket socket_;
  const Services& services_;
  // Made when the first period starts: most connections never see one, and
  // an idle connection should cost little.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  TripHandler* on_trip_ = nullptr;
  [[no_unique_address]] ConnectionShutdown shutdown_;
  bool read_cancelled_ = false;  // see cancel_read
  bool writing_ = false;         // a write is pending (see cancel_read)
  // What still refers to this connection besides the drain and idle lists
  // (whose entries leave when the serving ends): the protocol side's
  // `Serving`; the late trip's post (watch_trigger); the period timer's wait.
  // Each is cleared on the loop, by the one that ends; the last one destroys
  // the connection.
  bool serving_ = true;
  bool trip_posted_ = false;
  bool timer_waiting_ = false;
};

}  // namespace hearth::net
