#pragma once

// The blocking pool: extra threads for work that may wait on the disk, so
// that a worker thread never does.
//
// Owns:     running one blocking call off the worker and resuming on it.
// Threads:  `run` may be called from any worker; the pool outlives all requests.

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace hearth::dispatch {

class Blocking {
 public:
  explicit Blocking(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Runs `work` on a blocking thread; the awaiting task resumes on its own
  // executor afterwards. Exceptions from `work` reach the awaiting task.
  boost::asio::awaitable<void> run(std::function<void()> work) const;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace hearth::dispatch
