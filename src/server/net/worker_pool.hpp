#pragma once

// The worker pool: `workers` threads that run all server work, and the extra
// threads for blocking file work. Every thread is named
// "hearth-worker-thread".
//
// Owns:     the event loops and their threads, their start and their stop,
//           and the reasons the system refused them.
// Not here: what runs on them.
// Threads:  created and stopped on the main thread. Each worker runs one
//           event loop of its own, so a connection and all its requests stay
//           on one thread and need no locks.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace hearth::net {

inline constexpr std::string_view worker_thread_name = "hearth-worker-thread";
inline constexpr std::string_view worker_name_prefix = "hearth-worker";

// Why the pool could not be made: `what()` names what the system refused and
// gives its error, as in "the thread of worker 3: Resource temporarily
// unavailable (os error 11)".
class PoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WorkerPool {
 public:
  // Starts `workers` workers (at least one) and a blocking pool, each loop's
  // thread as soon as the loop is made, and every worker's loop with its
  // timers and network I/O ready (their descriptors made now, not at the
  // first use). Throws PoolError, having stopped whatever it had started,
  // when the system refuses a loop, a thread or memory, and at once, before
  // anything is made, when the count is more than the system's thread limit
  // could ever hold.
  //
  // With a `tidy` function, each worker calls it on its own thread once every
  // `tidy_interval`, busy or not (the executable gives its allocator's
  // collector, so that a worker gives back what a spike left free; see
  // allocator/allocator.hpp). Without one, no worker wakes for it. With a
  // `blocking_start` function, each thread of the blocking pool calls it
  // first thing on its own thread (the executable gives what its allocator
  // needs on a thread that never tidies).
  using Tidy = void (*)() noexcept;
  static constexpr std::chrono::milliseconds tidy_interval{1000};
  explicit WorkerPool(std::size_t workers, Tidy tidy = nullptr, Tidy blocking_start = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return loops_.size(); }
  // The executor of worker `index` modulo the pool size.
  boost::asio::any_io_executor executor(std::size_t index) const;
  boost::asio::io_context& loop(std::size_t index) const;
  // Every worker's loop, in the order of their indexes.
  std::vector<boost::asio::io_context*> loops() const;
  boost::asio::any_io_executor blocking_executor() const;

  // Runs `work` on worker `index`'s thread (modulo the pool size) and
  // returns once it has run, passing on what it threw; runs it at once when
  // called on that thread. For what must be made on a worker's own thread
  // (its sockets, see worker_pool.cpp), from a thread that no worker waits
  // for: the main thread at the launch.
  void run_on(std::size_t index, const std::function<void()>& work) const;

  // Stops every loop and joins every thread. Idempotent.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Loop> blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace hearth::net
