/*
 * Carries a shutdown from one trip to the I/O of each connection. Tripping and linking share a
 * mutex, so a waiter that links meanwhile is either in the list or sees the flag. A connection's
 * state moves only when admit is called, as no timer runs here. The safeguard stands apart, on a
 * thread of its own.
 */
#include "server/net/shutdown.hpp"

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "platform/thread.hpp"
#include "server/log/log.hpp"
#include "server/net/worker_pool.hpp"

namespace hearth::net {

void ShutdownTrigger::trip() {
  std::lock_guard lock(mutex_);
  if (tripped()) return;
  tripped_.store(true, std::memory_order_release);
  // Each link is cleared before its call, so a later unlink finds nothing to do. The mutex is not
  // recursive: on_tripped must not call link or unlink.
  for (Link* link = std::exchange(links_, nullptr); link != nullptr;) {
    Link* const next = link->next_;
    link->previous_ = link->next_ = nullptr;
    link->on_tripped();
    link = next;
  }
}

void ShutdownTrigger::link(Link& link) {
  std::unique_lock lock(mutex_);
  if (tripped()) {
    lock.unlock();
    link.on_tripped();
    return;
  }
  link.previous_ = nullptr;
  link.next_ = links_;
  if (links_ != nullptr) links_->previous_ = &link;
  links_ = &link;
}

void ShutdownTrigger::unlink(Link& link) noexcept {
  std::lock_guard lock(mutex_);
  // A lone link has no previous one either; being the head tells it from an unlinked one.
  if (links_ != &link && link.previous_ == nullptr) return;  // not linked
  if (link.previous_ != nullptr) {
    link.previous_->next_ = link.next_;
  } else {
    links_ = link.next_;
  }
  if (link.next_ != nullptr) link.next_->previous_ = link.previous_;
  link.previous_ = link.next_ = nullptr;
}

std::error_code ConnectionShutdown::admit(const Periods& periods,
                                          const std::function<std::error_code()>& shutdown_send) {
  for (;;) {
    switch (state_) {
      case State::active:
        if (!periods.trigger.tripped()) return {};
        // Grace runs from the first admit after the trip. With grace 2 and mercy 3, an admit at
        // second 10 sets the deadline to 12, and mercy extends it to 15; if the next admit comes
        // at 16, it passes through mercy straight to expired.
        deadline_ = periods.now() + std::chrono::seconds(periods.grace_seconds);
        state_ = State::grace;
        continue;
      case State::grace:
        if (periods.now() < deadline_) return {};
        // Compared by subtraction, because the sum could overflow the clock's range.
        if (deadline_ > Clock::time_point::max() - std::chrono::seconds(periods.mercy_seconds)) {
          state_ = State::expired;
          continue;
        }
        deadline_ += std::chrono::seconds(periods.mercy_seconds);
        state_ = State::mercy;
        continue;
      case State::mercy:
        if (periods.now() >= deadline_) {
          state_ = State::expired;
          continue;
        }
        if (const std::error_code failure = shutdown_send()) {
          state_ = State::expired;
          return failure;
        }
        state_ = State::closed;
        return NetError::io_driver_terminated;
      case State::closed:
        return NetError::io_driver_terminated;
      case State::expired:
        (void)
            shutdown_send();  // again, for a socket that refused before; the result changes nothing
        return NetError::grace_timed_out;
    }
  }
}

std::chrono::milliseconds safeguard_delay(std::uint32_t grace_seconds,
                                          std::uint32_t mercy_seconds) noexcept {
  // Two 32-bit second counts add up to far less than the 64-bit milliseconds hold.
  return std::chrono::seconds(std::uint64_t{grace_seconds} + mercy_seconds) +
         std::chrono::milliseconds(500);
}

bool arm_safeguard(std::chrono::milliseconds delay) {
  if (!platform::this_thread_name().starts_with(worker_name_prefix)) return false;
  // A plain thread, outside the pool, so that it fires even when every worker
  // is stuck. Detached: the normal end of the process ends it mid-sleep.
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    log::error("Server failed to shutdown cooperatively. Terminating.");
    // Ends the process without running destructors or exit handlers, which could wait on stuck
    // workers.
    std::_Exit(1);
  }).detach();
  return true;
}

}  // namespace hearth::net
