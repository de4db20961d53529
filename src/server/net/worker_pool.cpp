#include "server/net/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/thread.hpp"
#include "server/log/log.hpp"

namespace hearth::net {
namespace asio = boost::asio;

struct WorkerPool::Loop {
  explicit Loop(int concurrency_hint) : context(concurrency_hint), guard(context.get_executor()) {}
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

namespace {
// Runs `context` until it is stopped. Every task has a completion handler of
// its own that logs a failure; should anything still escape a handler, it is
// logged and the loop goes on, because a worker that ended would take its
// connections with it (and an exception leaving the thread ends the process).
void run_guarded(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& failure) {
      log::error(std::string("worker task failed: ") + failure.what());
    } catch (...) {
      log::error("worker task failed");
    }
  }
}

// Enough threads that slow disks or many large files do not queue behind
// each other, while staying a small fixed number.
std::size_t blocking_threads_for(std::size_t workers) { return std::clamp<std::size_t>(workers * 2, 4, 64); }
}  // namespace

WorkerPool::WorkerPool(std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  // One thread per loop: the hint lets Asio drop its internal locking.
  for (std::size_t i = 0; i < workers; ++i) loops_.push_back(std::make_unique<Loop>(1));
  blocking_ = std::make_unique<Loop>(static_cast<int>(blocking_threads_for(workers)));
  try {
    for (auto& loop : loops_) {
      threads_.emplace_back([context = &loop->context] {
        platform::name_this_thread(worker_thread_name);
        run_guarded(*context);
      });
    }
    for (std::size_t i = 0; i < blocking_threads_for(workers); ++i) {
      threads_.emplace_back([context = &blocking_->context] {
        platform::name_this_thread(worker_thread_name);
        run_guarded(*context);
      });
    }
  } catch (...) {
    stop();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop(); }

asio::any_io_executor WorkerPool::executor(std::size_t index) const {
  return loops_[index % loops_.size()]->context.get_executor();
}

asio::io_context& WorkerPool::loop(std::size_t index) const { return loops_[index % loops_.size()]->context; }

std::optional<std::size_t> WorkerPool::current_worker() const noexcept {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i]->context.get_executor().running_in_this_thread()) return i;
  }
  return std::nullopt;
}

asio::any_io_executor WorkerPool::blocking_executor() const { return blocking_->context.get_executor(); }

void WorkerPool::stop() {
  for (auto& loop : loops_) loop->context.stop();
  if (blocking_) blocking_->context.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace hearth::net
