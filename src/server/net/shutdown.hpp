#pragma once

// The shutdown trigger, the shutdown states every connection's I/O passes
// through once it has tripped, and the safeguard against a shutdown that
// never completes.
//
// Owns:     tripping and waking waiters; the states active, grace, mercy,
//           closed, expired (the two errors they raise are NetError's);
//           the safeguard's deadline and its thread.
// Not here: when the server trips (server.cpp, shut_down), reaching every
//           connection (drain.hpp), waking a connection on time
//           (guarded_socket.hpp).
// Threads:  the trigger may be tripped from any thread (one atomic store,
//           then every waiter is called). A ConnectionShutdown belongs to its
//           connection's thread. The safeguard runs on a thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>

#include "server/net/net_error.hpp"

namespace hearth::net {

// Wakes its waiters once when the shutdown begins. Each waiter is a link
// that lives inside its owner (a worker's drain, a test's counter), so that
// waiting costs no allocation.
class ShutdownTrigger {
 public:
  bool tripped() const noexcept { return tripped_.load(std::memory_order_acquire); }

  // Sets the flag and calls every linked waiter once, on the calling thread.
  // Never reset; a second trip does nothing.
  void trip();

  // A waiter. `on_tripped` runs once: on the tripping thread with the
  // trigger's lock held (so the owner cannot go away meanwhile; it should
  // only post work), or at once on the linking thread when the trigger has
  // already tripped. The owner unlinks before it goes away; unlinking after
  // the trip, or twice, is harmless.
  class Link {
   public:
    virtual void on_tripped() noexcept = 0;

   protected:
    Link() = default;
    ~Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

   private:
    friend class ShutdownTrigger;
    // Linked while it is the list's head or has a previous link.
    Link* previous_ = nullptr;
    Link* next_ = nullptr;
  };
  void link(Link& link);
  void unlink(Link& link) noexcept;

 private:
  std::atomic<bool> tripped_{false};
  std::mutex mutex_;
  Link* links_ = nullptr;  // the most recently linked first
};

// The shutdown states of one connection, applied before each of its reads
// and writes. They keep only where the connection is (16 bytes): the trigger
// and the periods, which every connection shares, come with each admit.
class ConnectionShutdown {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the states read the time; tests pass a clock of their own.
  using Now = Clock::time_point (*)() noexcept;
  enum class State : std::uint8_t { active, grace, mercy, closed, expired };

  // What the states move by: the trigger, and the lengths of grace and mercy.
  struct Periods {
    const ShutdownTrigger& trigger;
    std::uint32_t grace_seconds;
    std::uint32_t mercy_seconds;
    Now now = &Clock::now;
  };

  // What the next operation may do: nothing (go ahead), or fail with the
  // returned error. `shutdown_send` shuts the sending side of the socket and
  // gives the system's error, or nothing when that worked. In mercy a failed
  // shutdown is the operation's error and moves the states to expired. Every
  // call of one connection passes the same `periods`.
  std::error_code admit(const Periods& periods,
                        const std::function<std::error_code()>& shutdown_send);

  State state() const noexcept { return state_; }
  // When the current period ends; only meaningful in grace and mercy.
  Clock::time_point deadline() const noexcept { return deadline_; }

 private:
  // The deadline first: a connection that holds these states with
  // [[no_unique_address]] puts its own flags in the padding after the state.
  Clock::time_point deadline_{};
  State state_ = State::active;
};

// How long the safeguard lets a shutdown run: `grace` + `mercy` seconds and a
// further 500 milliseconds. Never overflows for 32-bit seconds.
std::chrono::milliseconds safeguard_delay(std::uint32_t grace_seconds,
                                          std::uint32_t mercy_seconds) noexcept;

// Arms the safeguard when called on a worker thread (its name starts with the
// worker prefix; elsewhere nothing happens and the result is false): a
// detached thread sleeps `delay`, then logs "Server failed to shutdown
// cooperatively. Terminating." and ends the process with exit status 1. A
// process that ends first takes the thread with it.
bool arm_safeguard(std::chrono::milliseconds delay);

}  // namespace hearth::net
