#include "server/net/drain.hpp"

#include <cassert>
#include <utility>

#include <boost/asio/post.hpp>

namespace hearth::net {
namespace asio = boost::asio;

// ---- Entries ---------------------------------------------------------------

Drain::Entry::Entry(Drain& drain, const asio::io_context& loop) noexcept : worker_(nullptr) {
  // A scan of a few pointers: no lookup in the loop's service registry,
  // which takes a lock.
  for (const std::unique_ptr<Worker>& worker : drain.workers_) {
    if (&worker->loop == &loop) worker_ = worker.get();
  }
  assert(worker_ != nullptr && "made on one of the drain's loops");
}

Drain::Entry::~Entry() { leave(); }

void Drain::Entry::leave() noexcept {
  if (worker_ == nullptr) return;
  // Out of the list before the count goes down: once it reaches zero after
  // the trip, the drain may be gone.
  unlink();
  Worker& worker = *std::exchange(worker_, nullptr);
  worker.drain.closed(worker);
}

bool Drain::Entry::join_trip() noexcept {
  // Listed even when the trip has passed: the list holds every connection
  // of the worker that has joined, until it leaves.
  if (!is_linked()) worker_->connections.push_back(*this);
  return worker_->tripped;
}

IdleConnections& Drain::Entry::idle_list() const noexcept { return worker_->idle; }

// ---- Workers ---------------------------------------------------------------

Drain::Worker::Worker(Drain& drain, std::size_t index, asio::io_context& loop)
    : drain(drain), index(index), loop(loop), idle(IdleConnections::of(loop)) {}

void Drain::Worker::on_tripped() noexcept {
  // With the trigger's lock held; the drain waits for this worker's trip
  // before it goes, so the posted work may refer to it.
  asio::post(loop, [this] { trip_connections(); });
}

void Drain::Worker::trip_connections() noexcept {
  tripped = true;
  // Each entry goes back to the list before it hears of the trip, so that
  // one that goes away meanwhile (or makes another go) leaves whichever list
  // it is in.
  decltype(connections) pending;
  pending.swap(connections);
  while (!pending.empty()) {
    Entry& entry = pending.front();
    pending.pop_front();
    connections.push_back(entry);
    entry.on_tripped();
  }
  std::lock_guard lock(drain.mutex_);
  ++drain.workers_tripped_;
  drain.changed_.notify_all();
}

// ---- The drain -------------------------------------------------------------

Drain::Drain(std::vector<asio::io_context*> loops, ShutdownTrigger& trigger)
    : trigger_(trigger), loads_(loops.size()) {
  workers_.reserve(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    workers_.push_back(std::make_unique<Worker>(*this, i, *loops[i]));
  }
  for (const std::unique_ptr<Worker>& worker : workers_) trigger_.link(*worker);
}

Drain::~Drain() {
  if (trigger_.tripped()) wait_closed();
  for (const std::unique_ptr<Worker>& worker : workers_) trigger_.unlink(*worker);
}

void Drain::abandoned(const asio::io_context& loop) noexcept {
  for (const std::unique_ptr<Worker>& worker : workers_) {
    if (&worker->loop == &loop) closed(*worker);
  }
}

void Drain::closed(Worker& worker) noexcept {
  // Until its worker is tripped the main thread waits for the trip alone:
  // waking it for every connection would cost a lock and a context switch
  // each. `tripped` is set on this same loop, so it needs no lock.
  if (!worker.tripped) {
    loads_.closed(worker.index);
    return;
  }
  // Under the lock: the main thread, woken or not, may end the drain as soon
  // as the count is down and the lock is free.
  std::lock_guard lock(mutex_);
  loads_.closed(worker.index);
  changed_.notify_all();
}

std::size_t Drain::open() const noexcept {
  std::size_t total = 0;
  for (std::size_t i = 0; i < workers_.size(); ++i) total += loads_.open(i);
  return total;
}

void Drain::task_started() noexcept {
  std::lock_guard lock(mutex_);
  ++tasks_;
}

void Drain::task_ended() noexcept {
  std::lock_guard lock(mutex_);
  --tasks_;
  changed_.notify_all();
}

bool Drain::drained() const noexcept {
  return workers_tripped_ == workers_.size() && tasks_ == 0 && open() == 0;
}

void Drain::wait_closed() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return drained(); });
}

}  // namespace hearth::net
