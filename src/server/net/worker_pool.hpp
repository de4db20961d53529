#pragma once

// The worker pool: `workers` threads that run all server work, and the extra
// threads for blocking file work. Every thread is named
// "hearth-worker-thread".
//
// Owns:     the event loops and their threads, their start and their stop.
// Not here: what runs on them.
// Threads:  created and stopped on the main thread. Each worker runs one
//           event loop of its own, so a connection and all its requests stay
//           on one thread and need no locks.

#include <cstddef>
#include <memory>
#include <optional>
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

class WorkerPool {
 public:
  // Starts `workers` workers (at least one) and a blocking pool. Throws
  // std::system_error when the system refuses a thread.
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const noexcept { return loops_.size(); }
  // The executor of worker `index` modulo the pool size.
  boost::asio::any_io_executor executor(std::size_t index) const;
  boost::asio::io_context& loop(std::size_t index) const;
  boost::asio::any_io_executor blocking_executor() const;
  // The index of the worker whose loop runs the calling thread, or nothing
  // on any other thread (the blocking pool's included).
  std::optional<std::size_t> current_worker() const noexcept;

  // Stops every loop and joins every thread. Idempotent.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Loop> blocking_;
  std::vector<std::thread> threads_;
};

}  // namespace hearth::net
