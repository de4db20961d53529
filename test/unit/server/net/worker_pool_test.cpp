#include "server/net/worker_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "loopback.hpp"

namespace {

using hearth::net::WorkerPool;
using hearth::net::testing::scaled;
using namespace std::chrono_literals;

// What the tidy function saw: the threads it was called on. A plain function
// (the pool takes a function pointer), so its record is a static.
struct TidyCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<std::thread::id> threads;
};
TidyCalls& tidy_calls() {
  static TidyCalls calls;
  return calls;
}
void record_tidy() noexcept {
  TidyCalls& calls = tidy_calls();
  {
    const std::lock_guard lock(calls.mutex);
    calls.threads.insert(std::this_thread::get_id());
  }
  calls.changed.notify_all();
}

// The same for the blocking pool's start function.
TidyCalls& start_calls() {
  static TidyCalls calls;
  return calls;
}
void record_start() noexcept {
  TidyCalls& calls = start_calls();
  {
    const std::lock_guard lock(calls.mutex);
    calls.threads.insert(std::this_thread::get_id());
  }
  calls.changed.notify_all();
}

std::thread::id thread_of(const WorkerPool& pool, std::size_t index) {
  std::promise<std::thread::id> id;
  boost::asio::post(pool.executor(index), [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// A worker that never called it would keep what a spike left free; one
// that called it for another would collect the wrong thread's heap (each
// thread has its own); one that called it only once would give back the
// first spike's memory and not the next.
TEST(WorkerPoolTidy, EveryWorkerCallsItOnItsOwnThreadAgainAndAgain) {
  constexpr std::size_t workers = 3;
  TidyCalls& calls = tidy_calls();
  {
    const std::lock_guard lock(calls.mutex);
    calls.threads.clear();  // a repeated run starts afresh
  }
  WorkerPool pool(workers, record_tidy);
  std::vector<std::thread::id> worker_threads;
  for (std::size_t i = 0; i < workers; ++i) worker_threads.push_back(thread_of(pool, i));

  std::unique_lock lock(calls.mutex);
  const bool twice_each =
      calls.changed.wait_for(lock, scaled(3 * WorkerPool::tidy_interval + 2s), [&] {
        for (const std::thread::id id : worker_threads)
          if (calls.threads.count(id) < 2) return false;
        return true;
      });
  EXPECT_TRUE(twice_each) << calls.threads.size() << " calls in all";
  for (const std::thread::id id : calls.threads) {
    EXPECT_NE(std::find(worker_threads.begin(), worker_threads.end(), id), worker_threads.end())
        << "called on a thread that is no worker";
  }
  lock.unlock();
  pool.stop();
}

// A blocking thread that skipped it would take over memory that a worker's
// tidy step handed over, and keep what the worker frees there; one that ran
// it on a worker, or more than once, would hold more than it needs.
TEST(WorkerPoolBlockingStart, EveryBlockingThreadCallsItOnceOnItsOwnThread) {
  constexpr std::size_t workers = 2;
  constexpr std::size_t blocking_threads = 4;  // the pool's least
  TidyCalls& calls = start_calls();
  {
    const std::lock_guard lock(calls.mutex);
    calls.threads.clear();  // a repeated run starts afresh
  }
  WorkerPool pool(workers, nullptr, record_start);
  std::vector<std::thread::id> worker_threads;
  for (std::size_t i = 0; i < workers; ++i) worker_threads.push_back(thread_of(pool, i));

  std::unique_lock lock(calls.mutex);
  EXPECT_TRUE(calls.changed.wait_for(lock, scaled(5s),
                                     [&] { return calls.threads.size() >= blocking_threads; }))
      << calls.threads.size() << " calls";
  lock.unlock();
  // Blocking work runs on the threads that made the calls.
  std::promise<std::thread::id> ran_on;
  boost::asio::post(pool.blocking_executor(),
                    [&] { ran_on.set_value(std::this_thread::get_id()); });
  const std::thread::id blocking_thread = ran_on.get_future().get();
  std::this_thread::sleep_for(100ms);  // a second call would come now
  lock.lock();
  EXPECT_EQ(calls.threads.size(), blocking_threads);
  EXPECT_EQ(std::set<std::thread::id>(calls.threads.begin(), calls.threads.end()).size(),
            calls.threads.size())
      << "a thread called it twice";
  EXPECT_EQ(calls.threads.count(blocking_thread), 1u);
  for (const std::thread::id id : worker_threads) EXPECT_EQ(calls.threads.count(id), 0u);
  lock.unlock();
  pool.stop();
}

}  // namespace
