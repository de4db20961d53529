#include "server/net/listener_set.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/socket.hpp"
#include "server/log/log.hpp"
#include "server/net/drain.hpp"
#include "server/net/task_failure.hpp"

namespace hearth::net {
namespace asio = boost::asio;
using asio::ip::tcp;

// One worker's descriptor of the listening socket and its accept loop's
// retry timer, both on that worker's loop, where they are used and closed.
struct ListenerSet::Listener {
  Listener(asio::io_context& loop, tcp protocol)
      : acceptor(loop), retry(loop), protocol(protocol) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  tcp protocol;
  // With one acceptor: the worker whose turn comes next (see accept_onto_chosen).
  std::size_t next_turn = 0;
  // With a descriptor per worker: the process's limit of descriptors, read
  // when the listener was bound (see descriptors_kept_free).
  std::size_t descriptor_limit = 0;
};

namespace {

using Listener = ListenerSet::Listener;

std::string system_text(const boost::system::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// ---- The policies ---------------------------------------------------------------
//
// platform::listener_sharing picks one: a descriptor per worker (POSIX), or
// one acceptor that accepts onto the chosen worker (Windows). Each function
// below has a branch per policy; the other system's branch is discarded.

constexpr bool one_acceptor = platform::listener_sharing == platform::ListenerSharing::one_acceptor;

// With a descriptor per worker, the other workers accept on descriptors of
// their own for the same socket. A system that refuses one is out of
// descriptors at launch, and would be at the first connections too: that
// ends the launch. With one acceptor there is nothing to open.
std::optional<LaunchError> open_worker_listeners(
    WorkerPool& pool, std::vector<std::unique_ptr<Listener>>& listeners) {
  if constexpr (one_acceptor) {
    return std::nullopt;
  } else {
    tcp::acceptor& first = listeners.front()->acceptor;
    const tcp protocol = listeners.front()->protocol;
    for (std::size_t i = 1; i < pool.size(); ++i) {
      const std::string part = "the listening socket of worker " + std::to_string(i);
      std::error_code refused;
      const platform::SocketHandle copy =
          platform::duplicate_socket(first.native_handle(), refused);
      if (refused) {
        return LaunchError::io(
            refused.message() + " (os error " + std::to_string(refused.value()) + ")", part);
      }
      auto listener = std::make_unique<Listener>(pool.loop(i), protocol);
      listener->descriptor_limit = listeners.front()->descriptor_limit;
      boost::system::error_code error;
      // On the worker's thread, as everything done to its sockets (see
      // worker_pool.cpp).
      pool.run_on(i, [&] { listener->acceptor.assign(protocol, copy, error); });
      if (error) {
        platform::close_socket(copy);
        return LaunchError::io(system_text(error), part);
      }
      listeners.push_back(std::move(listener));
    }
    return std::nullopt;
  }
}

// A connection's descriptor that no socket object owns yet; closed when it
// goes unused (its post dropped by a loop that stopped, say).
class PendingSocket {
 public:
  explicit PendingSocket(platform::SocketHandle handle) noexcept : handle_(handle) {}
  PendingSocket(PendingSocket&& other) noexcept
      : handle_(std::exchange(other.handle_, std::nullopt)) {}
  PendingSocket& operator=(PendingSocket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, std::nullopt);
    }
    return *this;
  }
  ~PendingSocket() { close(); }
  // The descriptor, which the caller owns from now on.
  platform::SocketHandle release() noexcept { return *std::exchange(handle_, std::nullopt); }

 private:
  void close() noexcept {
    // Only that policy has descriptors to close (platform::close_socket).
    if constexpr (!one_acceptor) {
      if (handle_) platform::close_socket(*std::exchange(handle_, std::nullopt));
    }
  }

  std::optional<platform::SocketHandle> handle_;
};

struct Accepted {
  boost::system::error_code error;
  tcp::endpoint peer;
  std::size_t worker;
  // With one acceptor: the socket, made on the chosen worker's loop.
  std::optional<Socket> socket;
  // With a descriptor per worker: the descriptor, which becomes a socket on
  // the chosen worker's thread (start_connection).
  std::optional<PendingSocket> pending;
  // The connection may have left fewer than descriptors_kept_free
  // descriptors (with a descriptor per worker).
  bool short_of_descriptors = false;
};

// A connection needs descriptors beyond its socket: one for the file it asks
// for, one more for an error page, a few for an HTTP/2 connection's streams.
// When an accepted one may have left fewer than this many free, the oldest
// idle connections are closed before it is served, so that it does not find
// the last descriptor taken and answer with a 500 (its accept succeeded, so
// the room that a failed accept makes would come only for the next client).
// Seen only with a descriptor per worker, where an accept tells how many can
// be left at most: those taken above its number (by connections that stayed
// while older ones were closed) do not show, and then the room is made when
// an accept fails.
constexpr std::size_t descriptors_kept_free = 8;

// With a descriptor per worker: the next connection from the listen queue,
// with the worker that is to serve it, or nothing when none is waiting. The worker is chosen once
// the connection is there, by the counts of that moment (a choice made before the wait would go by
// counts from before it, and a burst would pile onto the workers that were idle then). One system
// call: the accept gives the client's address and a descriptor that is already non-blocking.
[[maybe_unused]] std::optional<Accepted> accept_now(Listener& listener, std::size_t index,
                                                    const Drain& drain) {
  if constexpr (one_acceptor) {
    return std::nullopt;  // never called: that policy's accept waits (accept_onto_chosen)
  } else {
    tcp::endpoint peer;
    const platform::Accepted taken = platform::accept_now(
        listener.acceptor.native_handle(), peer.data(), peer.capacity(), listener.descriptor_limit);
    if (taken.what == platform::Accept::none_yet) return std::nullopt;
    if (taken.what == platform::Accept::failed) {
      const boost::system::error_code error(taken.failure.value(),
                                            boost::system::system_category());
      return Accepted{.error = error, .peer = peer, .worker = index};
    }
    // An address longer than the room is cut short by the system (never so for
    // TCP over IPv4 or IPv6); the endpoint would refuse the longer size.
    peer.resize(std::min(taken.address_size, peer.capacity()));
    return Accepted{.peer = peer,
                    .worker = drain.choose(index),
                    .pending = PendingSocket(taken.socket),
                    .short_of_descriptors = taken.descriptors_left < descriptors_kept_free};
  }
}

// With a descriptor per worker, on the thread of the worker `loop` that is to
// serve it: makes the accepted descriptor a socket of that loop (so that no
// other thread ever touches it, see worker_pool.cpp) and starts its task. A
// descriptor that the loop refuses is closed and counted off again, as a
// connection that errored before it was served.
[[maybe_unused]] void start_connection(asio::io_context& loop, const tcp& protocol,
                                       PendingSocket pending, const tcp::endpoint& peer,
                                       const Services& services) {
  if constexpr (!one_acceptor) {  // that policy's accept makes the socket itself
    boost::system::error_code refused;
    const platform::SocketHandle handle = pending.release();
    Socket socket = adopt_accepted(loop, protocol, handle, refused);
    if (refused) {
      platform::close_socket(handle);
      log::debug("accepted connection already errored: " + refused.message());
      services.drain.abandoned(loop);
      return;
    }
    asio::co_spawn(loop, serve_connection(std::move(socket), peer, services),
                   log_task_failure("task failed"));
  }
}

// With one acceptor: the next connection, accepted straight onto the loop of
// the worker that is to serve it, where its socket belongs from the start.
// The workers take their turns, and WorkerLoads' rule passes a turn on to a
// worker that serves fewer (a burst of long-lived connections spreads over
// every worker). The choice is made before the wait, as the socket is made
// on the chosen loop; the counts it goes by are the ones the last accept
// left.
// Each policy's accept is named only in its branch of the accept loop, and
// the other system's branch is discarded: hence [[maybe_unused]].
[[maybe_unused]] asio::awaitable<Accepted> accept_onto_chosen(Listener& listener, WorkerPool& pool,
                                                              const Drain& drain) {
  const std::size_t worker = drain.choose(listener.next_turn);
  listener.next_turn = (worker + 1) % pool.size();
  tcp::endpoint peer;
  auto [error, socket] = co_await listener.acceptor.async_accept(
      pool.loop(worker).get_executor(), peer, asio::as_tuple(asio::use_awaitable));
  co_return Accepted{.error = error, .peer = peer, .worker = worker, .socket = std::move(socket)};
}

// How many connections an accept loop takes one after another before it lets
// the rest of its loop's work run: a stream of new clients must not hold back
// the connections already open on that worker for long. While a response
// still waited for a turn of the loop, more than one let a worker's count of
// open connections climb within a turn, so that WorkerLoads handed more of
// them to other workers, across threads (8 gave half the requests per second
// of 1 in the new-connection benchmark). Now a small response goes out at
// once and its connection is closed and counted off before the next accept,
// and each turn given up costs a pass through the loop's queue: 4 saves
// about 1,300 of a new connection's 24,000 instructions and gave 9 % more
// requests per second than 1 in the same benchmark.
constexpr std::size_t accepts_per_turn = 4;

// ---- The accept loop -----------------------------------------------------------

// Whether an accept failed for want of a descriptor or of the kernel's
// memory for a socket: what closing idle connections gives back.
bool is_out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// How many idle connections each worker closes when an accept fails for want
// of descriptors. More than one: a new connection needs a descriptor for its
// socket and then one for the file it asks for, and a batch spares a stream
// of new clients an accept error each. Few enough that a busy site at its
// limit loses only its oldest idle connections, which their clients reopen.
constexpr std::size_t idle_closed_per_failure = 8;

// Makes room for new connections on behalf of every worker: this worker's
// oldest idle connections are closed at once. Should it have too few (its
// connections were handed to the others), the other workers close theirs
// too, each on its own loop, moments later: before the last descriptors are
// taken (see descriptors_kept_free), the descriptors still free serve the
// connections accepted meanwhile; after a failed accept, the retry after the
// delay finds the room.
void make_room(std::size_t index, WorkerPool& pool, const Drain& drain) {
  if (drain.idle_list(index).close_oldest(idle_closed_per_failure) == idle_closed_per_failure)
    return;
  for (std::size_t other = 0; other < pool.size(); ++other) {
    if (other == index) continue;
    // The list is a service of that loop, which runs this only while it runs.
    asio::post(pool.loop(other),
               [&idle = drain.idle_list(other)] { idle.close_oldest(idle_closed_per_failure); });
  }
}

}  // namespace

// A failure that persists (out of descriptors, say) reaches every loop at
// once; one of them, the reporter, tells the operator about it as a single
// accept loop would, and the others wait out the same delays in silence. The
// reporter gives the part up with its first accept that succeeds.
//
// Whether the loop `index` reports the failure it just had: it already does,
// or no loop does.
bool ListenerSet::AcceptReports::claim(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (!reporter_) reporter_ = index;
  return *reporter_ == index;
}

void ListenerSet::AcceptReports::release(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (reporter_ == index) reporter_.reset();
}

namespace {

// Accepts until the listener is closed at shutdown; every accepted socket
// gets its own task, on this worker's loop or on a less busy one.
template <class Reports>
asio::awaitable<void> accept_connections(Listener& listener, std::size_t index, WorkerPool& pool,
                                         Reports& reports, const Services& services) {
  constexpr auto retry_delay = std::chrono::milliseconds(250);
  Drain& drain = services.drain;
  // Found with the drain, while there were descriptors: the lookup is not
  // worth making when they have run out (a sanitizer's checks of it would
  // need some).
  IdleConnections& idle = drain.idle_list(index);
  bool delay_pending = false;
  bool reporting = false;
  std::size_t accepted_in_turn = 0;
  while (listener.acceptor.is_open() && !services.trigger.tripped()) {
    // Every ask for a connection, and every resumption after a wait, begins
    // with a first pass.
    bool first_pass = true;
    for (;;) {
      if (delay_pending && first_pass) {
        if (reporting) log::error("optimistically retrying now");
        delay_pending = false;
      } else if (delay_pending) {
        if (reporting) log::error("retrying in 250ms");
        listener.retry.expires_after(retry_delay);
        co_await listener.retry.async_wait(asio::as_tuple(asio::use_awaitable));
        break;  // resumed after a wait: a first pass again, the delay still set
      }
      first_pass = false;
      std::optional<Accepted> next;
      if constexpr (one_acceptor) {
        next = co_await accept_onto_chosen(listener, pool, drain);
      } else {
        if (accepted_in_turn == accepts_per_turn) {
          accepted_in_turn = 0;
          co_await asio::post(listener.acceptor.get_executor(), asio::use_awaitable);
        }
        next = accept_now(listener, index, drain);
        while (!next) {
          accepted_in_turn = 0;
          auto [waited] = co_await listener.acceptor.async_wait(
              tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
          if (waited) {
            next = Accepted{.error = waited, .worker = index};
          } else {
            next = accept_now(listener, index, drain);
          }
        }
      }
      const boost::system::error_code error = next->error;
      if (!error) {
        ++accepted_in_turn;
        if (next->short_of_descriptors) make_room(index, pool, drain);
        // Counted before its task starts, so that the next choice and the
        // drain see it. A connection accepted just as the trigger trips is
        // served like any other and meets the shutdown states at its first
        // operation.
        drain.accepted(next->worker);
        if (reporting) {
          reports.release(index);
          reporting = false;
        }
        const std::size_t worker = next->worker;
        if constexpr (one_acceptor) {
          const auto executor = next->socket->get_executor();
          asio::co_spawn(executor, serve_connection(std::move(*next->socket), next->peer, services),
                         log_task_failure("task failed"));
        } else if (worker == index) {
          start_connection(pool.loop(worker), listener.protocol, std::move(*next->pending),
                           next->peer, services);
        } else {
          asio::post(pool.loop(worker),
                     [&loop = pool.loop(worker), protocol = listener.protocol,
                      pending = std::move(*next->pending), peer = next->peer, &services]() mutable {
                       start_connection(loop, protocol, std::move(pending), peer, services);
                     });
        }
        break;
      }
      if (!listener.acceptor.is_open()) co_return;  // closed at shutdown
      if (error == asio::error::connection_refused || error == asio::error::connection_reset ||
          error == asio::error::connection_aborted) {
        log::debug("accepted connection already errored: " + error.message());
        continue;
      }
      // Anything else (out of file descriptors, say) may persist: back off.
      reporting = reporting || reports.claim(index);
      if (reporting) log::error("connection accept error: " + error.message());
      // Idle connections have no time limit: make room by closing the oldest,
      // so that clients holding many cannot lock new ones out; the next pass
      // retries at once. With a descriptor per worker every worker's accept
      // meets the failure and closes its own, and the retry finds the room.
      // With one acceptor only worker 0's loop sees the failure: the others
      // are asked too (the room is theirs by the retry after the delay), or
      // their idle connections would keep it once worker 0 has none left.
      if (is_out_of_descriptors(error)) {
        if constexpr (one_acceptor) {
          make_room(index, pool, drain);
        } else {
          idle.close_oldest(idle_closed_per_failure);
        }
      }
      delay_pending = true;
    }
  }
}

}  // namespace

// ---- The set ---------------------------------------------------------------------

ListenerSet::ListenerSet(WorkerPool& pool) : pool_(pool) {}

// Closed on their loops, like every socket of a worker (see worker_pool.cpp),
// also when the launch fails after the bind.
ListenerSet::~ListenerSet() { close(); }

boost::system::result<std::unique_ptr<ListenerSet>, LaunchError> ListenerSet::bind(
    WorkerPool& pool, std::string_view address_text, std::uint16_t port) {
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(address_text, error);
  if (error) return LaunchError::io(system_text(error));
  const tcp::endpoint endpoint(address, port);
  std::unique_ptr<ListenerSet> set(new ListenerSet(pool));
  set->listeners_.push_back(std::make_unique<Listener>(pool.loop(0), endpoint.protocol()));
  tcp::acceptor& acceptor = set->listeners_.front()->acceptor;
  // On worker 0's thread, whose loop the socket belongs to (see worker_pool.cpp).
  std::optional<LaunchError> failed;
  pool.run_on(0, [&] {
    acceptor.open(endpoint.protocol(), error);
    // No socket at all is the system short of descriptors, not a refused address.
    if (error) {
      failed = LaunchError::io(system_text(error), "the listening socket");
      return;
    }
    // A port in use by a listener is refused, one that only closed
    // connections hold is bound at once, and no other socket can take the
    // port while Hearth listens (the platform's options, see socket.hpp).
    if (const std::error_code refused = platform::prepare_listener(
            acceptor.native_handle(),
            endpoint.protocol() == tcp::v6() ? platform::Family::ipv6 : platform::Family::ipv4)) {
      error.assign(refused.value(), boost::system::system_category());
    }
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(1024, error);
    if (error) {
      failed = LaunchError::bind(system_text(error));
      return;
    }
    if constexpr (!one_acceptor) {
      // The accept loops take connections without waiting (platform::accept_now);
      // the workers' descriptors share the mode.
      acceptor.non_blocking(true, error);
      if (error) failed = LaunchError::io(system_text(error), "the listening socket");
      set->listeners_.front()->descriptor_limit = platform::descriptor_limit();
    }
  });
  if (failed) return std::move(*failed);
  if (std::optional<LaunchError> refused = open_worker_listeners(pool, set->listeners_)) {
    return std::move(*refused);
  }
  return set;
}

std::optional<tcp::endpoint> ListenerSet::local_endpoint() const {
  boost::system::error_code error;
  const tcp::endpoint bound = listeners_.front()->acceptor.local_endpoint(error);
  if (error) return std::nullopt;
  return bound;
}

void ListenerSet::start(const Services& services) {
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    services.drain.task_started();
    asio::co_spawn(pool_.executor(i),
                   accept_connections(*listeners_[i], i, pool_, reports_, services),
                   [&drain = services.drain](std::exception_ptr failure) {
                     log_task_failure("task failed")(failure);
                     drain.task_ended();  // the drain waits for this call
                   });
  }
}

void ListenerSet::close() {
  const auto close_one = [](Listener& listener) {
    boost::system::error_code ignored;
    listener.acceptor.close(ignored);
    listener.retry.cancel();
  };
  // Each on its own loop; this waits for every one, so the posted work may
  // refer to the listeners and to `close_one`.
  std::vector<std::future<void>> closed;
  for (std::size_t i = 0; i < listeners_.size(); ++i) {
    asio::io_context& loop = pool_.loop(i);
    // A stopped loop runs nothing more: no other thread touches its sockets.
    if (loop.get_executor().running_in_this_thread() || loop.stopped()) {
      close_one(*listeners_[i]);
      continue;
    }
    closed.push_back(asio::post(
        loop, asio::use_future([&close_one, &listener = *listeners_[i]] { close_one(listener); })));
  }
  for (std::future<void>& done : closed) done.get();
}

}  // namespace hearth::net
