#include "server/net/shutdown.hpp"

#include <string>

namespace hearth::net {

void ShutdownTrigger::trip() {
  std::list<std::function<void()>> waiters;
  {
    std::lock_guard lock(mutex_);
    tripped_.store(true, std::memory_order_release);
    waiters.swap(waiters_);
  }
  for (auto& wake : waiters) wake();
}

ShutdownTrigger::Waiter ShutdownTrigger::on_trip(std::function<void()> wake) {
  std::unique_lock lock(mutex_);
  if (tripped()) {
    lock.unlock();
    wake();
    return waiters_.end();
  }
  waiters_.push_back(std::move(wake));
  return std::prev(waiters_.end());
}

void ShutdownTrigger::forget(Waiter waiter) {
  std::lock_guard lock(mutex_);
  // After a trip the list was handed out whole; the handle is stale then.
  if (!tripped() && waiter != waiters_.end()) waiters_.erase(waiter);
}

namespace {
class ShutdownCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hearth.shutdown"; }
  std::string message(int value) const override {
    switch (static_cast<ShutdownError>(value)) {
      case ShutdownError::io_driver_terminated: return "IO driver has terminated";
      case ShutdownError::grace_timed_out: return "Shutdown grace timed out";
    }
    return "unknown shutdown error";
  }
};
}  // namespace

const std::error_category& shutdown_category() noexcept {
  static const ShutdownCategory category;
  return category;
}

std::error_code make_error_code(ShutdownError error) noexcept {
  return {static_cast<int>(error), shutdown_category()};
}

std::error_code ConnectionShutdown::admit(const std::function<bool()>& shutdown_send) {
  for (;;) {
    switch (state_) {
      case State::active:
        if (!trigger_.tripped()) return {};
        deadline_ = Clock::now() + grace_;
        state_ = State::grace;
        continue;
      case State::grace:
        if (Clock::now() < deadline_) return {};
        if (deadline_ > Clock::time_point::max() - mercy_) {
          state_ = State::expired;
          continue;
        }
        deadline_ += mercy_;
        state_ = State::mercy;
        continue;
      case State::mercy:
        if (Clock::now() >= deadline_) {
          state_ = State::expired;
          continue;
        }
        if (shutdown_send()) {
          state_ = State::closed;
          return ShutdownError::io_driver_terminated;
        }
        state_ = State::expired;
        return ShutdownError::grace_timed_out;
      case State::closed:
        return ShutdownError::io_driver_terminated;
      case State::expired:
        shutdown_send();
        return ShutdownError::grace_timed_out;
    }
  }
}

}  // namespace hearth::net
