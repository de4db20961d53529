#pragma once

// The shutdown trigger, and the shutdown states every connection's I/O
// passes through once it has tripped.
//
// Owns:     tripping and waking waiters; the states active, grace, mercy,
//           closed, expired with their two errors.
// Threads:  the trigger may be tripped from any thread (one atomic store,
//           then every waiter is woken on its own executor). A
//           ConnectionShutdown belongs to its connection's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>

namespace hearth::net {

class ShutdownTrigger {
 public:
  using Waiter = std::list<std::function<void()>>::iterator;

  bool tripped() const noexcept { return tripped_.load(std::memory_order_acquire); }

  // Sets the flag and calls every waiter once. Never reset.
  void trip();

  // Calls `wake` once when the trigger trips (at once, on this thread, when it
  // already has). `wake` must only post work to an executor. The handle is
  // given back to `forget` before the waiter goes away.
  Waiter on_trip(std::function<void()> wake);
  void forget(Waiter waiter);

 private:
  std::atomic<bool> tripped_{false};
  std::mutex mutex_;
  std::list<std::function<void()>> waiters_;
};

// The errors of the shutdown states.
enum class ShutdownError { io_driver_terminated = 1, grace_timed_out };
const std::error_category& shutdown_category() noexcept;
std::error_code make_error_code(ShutdownError error) noexcept;

// The shutdown states of one connection, applied before each of its reads
// and writes.
class ConnectionShutdown {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t { active, grace, mercy, closed, expired };

  ConnectionShutdown(const ShutdownTrigger& trigger, std::uint32_t grace_seconds, std::uint32_t mercy_seconds)
      : trigger_(trigger), grace_(grace_seconds), mercy_(mercy_seconds) {}

  // What the next operation may do: nothing (go ahead), or fail with the
  // returned error. `shutdown_send` shuts the sending side of the socket and
  // reports whether that worked.
  std::error_code admit(const std::function<bool()>& shutdown_send);

  State state() const noexcept { return state_; }
  // When the current period ends; only meaningful in grace and mercy.
  Clock::time_point deadline() const noexcept { return deadline_; }

 private:
  const ShutdownTrigger& trigger_;
  std::chrono::seconds grace_;
  std::chrono::seconds mercy_;
  State state_ = State::active;
  Clock::time_point deadline_{};
};

}  // namespace hearth::net

template <>
struct std::is_error_code_enum<hearth::net::ShutdownError> : std::true_type {};
