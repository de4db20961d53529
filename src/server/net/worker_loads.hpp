#pragma once
// How many connections each worker serves, and which worker a newly accepted
// connection goes to. Internal to net/: the drain keeps the one instance.
//
// Owns:     the per-worker counts of open connections (the only count of
//           them: the drain's wait reads them too) and the choice rule.
// Not here: accepting and moving the socket (listener_set.cpp), when a
//           connection counts as open or closed (drain.hpp).
// Threads:  shared by every accept loop; a count is raised by the loop that
//           accepted the connection and lowered by the worker that served it,
//           and read by all (relaxed: a choice made on a count a moment old
//           is still a fair choice).

#include <atomic>
#include <cstddef>
#include <vector>

namespace hearth::net {

// Whichever worker's loop wakes first may take a whole burst of new
// connections from the listen queue. A connection is handed to another worker
// when that one serves two fewer, or none at all while this one serves some:
// a burst of long-lived connections spreads over every worker (four large
// downloads keep four workers busy, not three), while connections that come
// and go one at a time mostly stay on the worker that accepted them, where
// they cost no hop between threads.
class WorkerLoads {
 public:
  explicit WorkerLoads(std::size_t workers) : open_(workers) {}

  // The worker to serve the connection that worker `index` has just accepted.
  std::size_t choose(std::size_t index) const noexcept {
    std::size_t chosen = index;
    const std::size_t own = open_[index].load(std::memory_order_relaxed);
    std::size_t least = own;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const std::size_t load = open_[i].load(std::memory_order_relaxed);
      const bool better = load + 1 < least || (load == 0 && own > 0 && least > 0);
      if (better) {
        chosen = i;
        least = load;
      }
    }
    return chosen;
  }

  void opened(std::size_t worker) noexcept {
    open_[worker].fetch_add(1, std::memory_order_relaxed);
  }
  void closed(std::size_t worker) noexcept {
    open_[worker].fetch_sub(1, std::memory_order_relaxed);
  }
  std::size_t open(std::size_t worker) const noexcept {
    return open_[worker].load(std::memory_order_relaxed);
  }

 private:
  std::vector<std::atomic<std::size_t>> open_;
};

}  // namespace hearth::net
