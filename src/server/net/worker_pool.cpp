#include "server/net/worker_pool.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "server/log/log.hpp"

namespace hearth::net {
namespace asio = boost::asio;

// Whether a loop does network I/O and keeps timers (a worker's) or only runs
// what is posted to it (the blocking pool's).
enum class Io : bool { none, network };

struct WorkerPool::Loop {
  Loop(int concurrency_hint, Io io, Tidy tidy = nullptr)
      : context(concurrency_hint), guard(context.get_executor()), tidy(tidy) {
    // Asio makes a loop's reactor (an epoll, an eventfd and a timerfd
    // descriptor) when its first timer or socket needs it. Made here, a
    // system short of descriptors refuses the pool, where it would otherwise
    // end the launch later with an exception nothing catches.
    if (io == Io::network) asio::steady_timer{context};
    // Armed before the loop's thread starts, so that the timer is touched
    // only by that thread from then on.
    if (tidy != nullptr) {
      tidy_timer.emplace(context);
      arm_tidy();
    }
  }
  // Ticks until the loop stops: a stopped loop runs no handler, and the
  // pending wait goes with the loop.
  void arm_tidy() {
    tidy_timer->expires_after(tidy_interval);
    tidy_timer->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      tidy();
      arm_tidy();
    });
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  Tidy tidy;
  std::optional<asio::steady_timer> tidy_timer;  // destroyed before the loop
};

namespace {
std::string system_text(const std::string& message, int value) {
  return fmt::format("{} (os error {})", message, value);
}

// Runs `make`, turning whatever the system refused into a PoolError for the
// part that `describe` names ("the thread of worker 3").
template <class Make, class Describe>
void make_or_refuse(Make&& make, Describe&& describe) {
  const auto refused = [&](const std::string& text) { return PoolError(describe() + ": " + text); };
  try {
    make();
  } catch (const boost::system::system_error& failure) {
    throw refused(system_text(failure.code().message(), failure.code().value()));
  } catch (const std::system_error& failure) {
    throw refused(system_text(failure.code().message(), failure.code().value()));
  } catch (const std::bad_alloc&) {
    const std::error_code no_memory = std::make_error_code(std::errc::not_enough_memory);
    throw refused(system_text(no_memory.message(), no_memory.value()));
  }
}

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

// What a worker's loop is told about its threads. One thread runs it, as a
// hint of 1 says: its scheduler then queues the completions this thread
// posts without taking its lock (its lock stays for the posts of other
// threads: the blocking pool's completions, the trip, a listener's close).
//
// On POSIX the hint also leaves out the reactor's lock per socket
// (BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO, which keeps the scheduler's lock and
// the reactor's registration lock; its scheduler works as with a hint of 1).
// That lock guards one descriptor's queues of operations, which the loop's
// thread reads whenever epoll reports the descriptor ready, against a start,
// cancel or close of an operation from another thread. It costs every read,
// write, readiness wait and close a lock and an unlock (about 550 of a new
// connection's instructions), and leaving it out holds only because every
// such call on a worker's sockets and acceptors, the making of each (its
// registration with the reactor) included, runs on that worker's thread:
// - Connections: the accept (platform::accept_now) takes a bare descriptor,
//   which becomes a socket of the chosen worker's loop on that loop's thread
//   (start_connection in listener_set.cpp, posted there when the accepting
//   worker is another). From then on everything that touches it runs in the
//   connection's tasks and handlers on its loop: GuardedSocket's reads,
//   writes, cancels and close, the period timer's handler, the idle
//   readiness wait and its wake-up (http1_idle.cpp), HTTP/1.1's watch task,
//   HTTP/2's reader, writer and stream tasks (each spawned on the
//   connection's executor), file sends (file_send.cpp). The shutdown reaches
//   a connection by a post to its loop (Drain::Worker::on_tripped), and the
//   idle list that closes connections to make room for new ones is its
//   loop's own, used only on that loop's thread: by its accept loop, or by
//   a post from another worker's when that one is short of room
//   (listener_set.cpp).
// - Listeners: each worker's acceptor is opened, bound or given its
//   duplicate descriptor on that worker's thread (ListenerSet::bind waits
//   for it with run_on), accepts and waits there, and is closed there
//   (ListenerSet::close, which the set's destructor calls too).
// - Signals: their set is made on worker 0's thread (Asio's signal service
//   registers its pipe with that loop then) and waited for there.
// - The blocking pool touches no socket: it opens and reads files, and its
//   completions come back as posts to the worker's loop.
// Timers need none of this: their queues stay under the registration lock.
// Windows' completion port has no such lock (platform::socket_locking), and
// there the hint stays 1.
constexpr int worker_hint = platform::socket_locking == platform::SocketLocking::owner_thread
                                ? BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO
                                : 1;

// Enough threads that slow disks or many large files do not queue behind
// each other, while staying a small fixed number.
std::size_t blocking_threads_for(std::size_t workers) {
  return std::clamp<std::size_t>(workers * 2, 4, 64);
}
}  // namespace

WorkerPool::WorkerPool(std::size_t workers, Tidy tidy, Tidy blocking_start) {
  workers = std::max<std::size_t>(workers, 1);
  const std::size_t blocking = blocking_threads_for(workers);
  // A count the system could never hold is refused before anything is made:
  // making loops and threads until the system says no would take the
  // machine's memory or threads first.
  if (const std::optional<std::size_t> limit = platform::thread_limit();
      limit && (workers > *limit || blocking > *limit - workers)) {
    const std::error_code refused = std::make_error_code(std::errc::resource_unavailable_try_again);
    throw PoolError(
        fmt::format("{} workers and {} threads for blocking work are more than the {} threads "
                    "the system allows: {}",
                    workers, blocking, *limit, system_text(refused.message(), refused.value())));
  }
  const auto start = [this](asio::io_context& context, Tidy first = nullptr) {
    threads_.emplace_back([&context, first] {
      platform::name_this_thread(worker_thread_name);
      if (first != nullptr) first();
      run_guarded(context);
    });
  };
  try {
    // Each loop's thread starts as soon as the loop is made, so that a count
    // the system cannot hold fails at the first refusal, with little made.
    for (std::size_t i = 0; i < workers; ++i) {
      make_or_refuse(
          [&] { loops_.push_back(std::make_unique<Loop>(worker_hint, Io::network, tidy)); },
          [i] { return fmt::format("the event loop of worker {}", i); });
      make_or_refuse([&] { start(loops_.back()->context); },
                     [i] { return fmt::format("the thread of worker {}", i); });
    }
    make_or_refuse(
        [&] { blocking_ = std::make_unique<Loop>(static_cast<int>(blocking), Io::none); },
        [] { return std::string("the event loop for blocking work"); });
    for (std::size_t i = 0; i < blocking; ++i) {
      make_or_refuse([&] { start(blocking_->context, blocking_start); },
                     [i] { return fmt::format("thread {} for blocking work", i); });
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

asio::io_context& WorkerPool::loop(std::size_t index) const {
  return loops_[index % loops_.size()]->context;
}

std::vector<asio::io_context*> WorkerPool::loops() const {
  std::vector<asio::io_context*> loops;
  for (const auto& loop : loops_) loops.push_back(&loop->context);
  return loops;
}

asio::any_io_executor WorkerPool::blocking_executor() const {
  return blocking_->context.get_executor();
}

void WorkerPool::run_on(std::size_t index, const std::function<void()>& work) const {
  asio::io_context& context = loop(index);
  if (context.get_executor().running_in_this_thread()) {
    work();
    return;
  }
  asio::post(context, asio::use_future([&work] { work(); })).get();
}

void WorkerPool::stop() {
  for (auto& loop : loops_) loop->context.stop();
  if (blocking_) blocking_->context.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace hearth::net
