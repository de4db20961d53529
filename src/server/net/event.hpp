#pragma once

// A wake-up on one loop, and a group of tasks that a connection joins before
// it goes away. Internal to net/: included only by its own .cpp files.
//
// Owns:     waking whoever waits on the loop; counting a connection's tasks
//           and letting the connection wait until the last has ended.
// Not here: what the tasks do (http1.cpp, http2.cpp).
// Threads:  both belong to one loop and are used only on its thread, so a
//           waiter that checks its condition before it waits cannot miss a
//           notification: nothing runs between the check and the wait.

#include <cassert>
#include <cstddef>
#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "server/net/task_failure.hpp"

namespace hearth::net {

// `wait` returns after the next `notify` (or when the loop stops). A waiter
// checks its condition in a loop around the wait:
//
//   while (!ready()) co_await event.wait();
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }

  // The timer's own wait, without a coroutine frame of its own.
  boost::asio::awaitable<std::tuple<boost::system::error_code>> wait() {
    return timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Wakes every waiter; the expiry stays where it is, so the next wait
  // sleeps again.
  void notify() noexcept {
    try {
      timer_.cancel();
    } catch (...) {
      // Cancelling a timer fails only when its reactor is gone, and then
      // no one waits.
    }
  }

 private:
  boost::asio::steady_timer timer_;
};

// The tasks of one connection. Each is started with `spawn`; `join` returns
// once none is running. The owner joins before it goes away, so a task may
// refer to it (and to the group) for as long as it runs.
class TaskGroup {
 public:
  explicit TaskGroup(const boost::asio::any_io_executor& executor) : ended_(executor) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { assert(running_ == 0 && "joined before it goes away"); }

  // Starts `task` on `executor` (the group's loop). A task that ends with
  // an exception is logged as `what`: a failure never vanishes. Called
  // from the loop's thread.
  template <class Executor>
  void spawn(const Executor& executor, boost::asio::awaitable<void> task, std::string_view what) {
    ++running_;
    try {
      boost::asio::co_spawn(executor, std::move(task),
                            [this, log = log_task_failure(what)](std::exception_ptr failure) {
                              log(failure);
                              if (--running_ == 0) ended_.notify();
                            });
    } catch (...) {
      // No memory for the task's start: it never runs, and `join` must not
      // wait for it.
      if (--running_ == 0) ended_.notify();
      throw;
    }
  }

  std::size_t running() const noexcept { return running_; }

  // Returns once no task of the group is running (at once when none is).
  boost::asio::awaitable<void> join() {
    while (running_ > 0) co_await ended_.wait();
  }

 private:
  std::size_t running_ = 0;
  Event ended_;
};

}  // namespace hearth::net
