#pragma once

// The open connections of every worker: one intrusive list per worker, used
// to count them (for the choice of a worker and for the end of the
// shutdown), to trip them when the shutdown begins and to reach the worker's
// idle ones, and what the main thread waits for at the end. Internal to net/.
//
// Owns:     the count of open connections per worker (kept once, in
//           WorkerLoads), each worker's list of connections and its trip, the
//           count of the server's own tasks (accept loops, the signal task),
//           and the main thread's wait for all of them.
// Not here: what a connection does when it is tripped (guarded_socket.hpp),
//           the choice rule (worker_loads.hpp), the idle order
//           (idle_connections.hpp).
// Threads:  a worker's list and its trip flag are used only on that worker's
//           loop, so they need no lock; the counts are atomics. Before the
//           trip a connection costs no lock at all; after it, each close
//           takes the drain's one lock to wake the main thread.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/intrusive/list.hpp>

#include "server/net/idle_connections.hpp"
#include "server/net/shutdown.hpp"
#include "server/net/worker_loads.hpp"

namespace hearth::net {

class Drain {
 private:
  struct Worker;

 public:
  // A connection's place in its worker's list. It counts as open from its
  // accept (`accepted`) until it leaves: by `leave`, or else at the end of
  // this object's destructor, which comes after every member of the
  // connection has gone (the destructor of a base class runs after those of
  // the derived class's members). Made, left and destroyed on its worker's
  // loop.
  class Entry : public boost::intrusive::list_base_hook<
                    boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
   public:
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Called on the worker's loop when the shutdown trips; never twice.
    virtual void on_tripped() noexcept = 0;

   protected:
    // Finds the worker whose loop is `loop`; the drain outlives the entry
    // (its wait ends only when this entry has gone).
    Entry(Drain& drain, const boost::asio::io_context& loop) noexcept;
    ~Entry();

    // Joins the worker's list, so that the trip reaches this entry; it stays
    // listed until it leaves. Gives true when the worker has already been
    // tripped: the caller then wakes itself (the trip will not come).
    // Idempotent.
    bool join_trip() noexcept;

    // The worker's idle connections, oldest first; not after `leave`.
    IdleConnections& idle_list() const noexcept;

    // Leaves the worker's list and counts the connection off, for one whose
    // memory outlives its end (a completion of its own still queued): once
    // the count is down after the trip the drain may be gone, and nothing of
    // the drain is touched again. Idempotent; the destructor does it too.
    void leave() noexcept;

   private:
    // A worker of the drain, which outlives this entry until it leaves (see
    // above); null after `leave`.
    Worker* worker_;
  };

  // `loops` are the workers' loops, in the order of their indexes. Links to
  // `trigger` (which outlives the drain) and finds each loop's idle list.
  Drain(std::vector<boost::asio::io_context*> loops, ShutdownTrigger& trigger);
  // Waits as `wait_closed` does when the trigger has tripped, so that no
  // task or connection that refers to the drain (or to what was made before
  // it) can outlive it; then leaves the trigger.
  ~Drain();
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  std::size_t workers() const noexcept { return workers_.size(); }

  // The worker to serve a connection that worker `index` has just accepted
  // (WorkerLoads' rule), and counting it as open there: called by the
  // accept loop before the connection's task starts, so that the next choice
  // and the shutdown's wait see it at once.
  std::size_t choose(std::size_t index) const noexcept { return loads_.choose(index); }
  void accepted(std::size_t worker) noexcept { loads_.opened(worker); }
  // A connection that was counted by `accepted` but never got its entry
  // (its task failed before); on the connection's loop.
  void abandoned(const boost::asio::io_context& loop) noexcept;

  // The open connections of `worker`, or of all workers.
  std::size_t open(std::size_t worker) const noexcept { return loads_.open(worker); }
  std::size_t open() const noexcept;

  // The idle list of worker `index`, found when the drain was made.
  IdleConnections& idle_list(std::size_t index) const noexcept { return workers_[index]->idle; }

  // One of the server's own tasks (an accept loop, the signal task) starts
  // or has ended; each refers to the drain and to what was made before it,
  // so the wait waits for them too.
  void task_started() noexcept;
  void task_ended() noexcept;

  // On the main thread: returns once the trigger has tripped and every
  // worker has tripped its connections, the last connection has closed and
  // the last of the server's tasks has ended.
  void wait_closed();

 private:
  // One per worker; tripped through the trigger's link, on its own loop.
  struct Worker final : ShutdownTrigger::Link {
    Worker(Drain& drain, std::size_t index, boost::asio::io_context& loop);
    void on_tripped() noexcept override;  // on the tripping thread: posts trip_connections
    void trip_connections() noexcept;

    Drain& drain;  // owns this worker
    const std::size_t index;
    boost::asio::io_context& loop;  // one of the pool's, which outlives the drain
    IdleConnections& idle;          // the loop's service, as long-lived as the loop
    boost::intrusive::list<Entry, boost::intrusive::constant_time_size<false>> connections;
    bool tripped = false;  // set on the loop, by trip_connections
  };

  void closed(Worker& worker) noexcept;
  bool drained() const noexcept;  // with the lock held

  ShutdownTrigger& trigger_;  // outlives the drain (see the constructor)
  WorkerLoads loads_;
  std::vector<std::unique_ptr<Worker>> workers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t workers_tripped_ = 0;  // with the lock held
  std::size_t tasks_ = 0;            // with the lock held
};

}  // namespace hearth::net
