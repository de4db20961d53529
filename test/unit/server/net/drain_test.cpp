// The drain: counting each worker's connections once, tripping them on their
// own loops, and the main thread's wait for the end.

#include "server/net/drain.hpp"  // first: proves the header stands alone

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace hearth::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connection as the drain sees it: records its trips, and may run
// something of the test's when tripped.
class FakeConnection final : public Drain::Entry {
 public:
  FakeConnection(Drain& drain, asio::io_context& loop) : Entry(drain, loop) {}
  bool join() { return join_trip(); }
  void on_tripped() noexcept override {
    ++trips;
    if (then) then();
  }
  int trips = 0;
  std::function<void()> then;
};

TEST(Drain, CountsEachWorkersConnectionsFromTheAcceptUntilTheEntryIsGone) {
  asio::io_context first, second;
  ShutdownTrigger trigger;
  Drain drain({&first, &second}, trigger);
  drain.accepted(0);
  drain.accepted(0);
  drain.accepted(0);
  EXPECT_EQ(drain.open(0), 3u);
  EXPECT_EQ(drain.choose(0), 1u);  // the choice goes by the counts the accepts made
  {
    drain.accepted(1);
    FakeConnection served(drain, second);
    EXPECT_EQ(drain.open(1), 1u);  // the entry takes over the accept's count, adds none
    EXPECT_EQ(drain.open(), 4u);
  }
  EXPECT_EQ(drain.open(1), 0u);  // counted off on its own worker
  { FakeConnection served(drain, first); }
  drain.abandoned(first);  // a task that failed before its entry was made
  EXPECT_EQ(drain.open(0), 1u);
  EXPECT_EQ(drain.open(1), 0u);
  EXPECT_EQ(&drain.idle_list(1), &IdleConnections::of(second));  // each worker's own idle list
  drain.abandoned(first);
}

TEST(Drain, ATripReachesEveryJoinedConnectionOnceOnItsOwnLoop) {
  asio::io_context first, second;
  ShutdownTrigger trigger;
  Drain drain({&first, &second}, trigger);
  for (int i = 0; i < 5; ++i) drain.accepted(i % 2);
  auto a = std::make_unique<FakeConnection>(drain, first);
  auto b = std::make_unique<FakeConnection>(drain, first);
  auto c = std::make_unique<FakeConnection>(drain, second);
  auto unjoined = std::make_unique<FakeConnection>(drain, second);
  auto goes_away = std::make_unique<FakeConnection>(drain, first);
  for (FakeConnection* joined : {a.get(), b.get(), c.get(), goes_away.get()}) {
    EXPECT_FALSE(joined->join());  // not tripped yet: the trip will come
  }
  EXPECT_FALSE(a->join());  // joining twice lists it once
  // A connection whose trip makes another go (it closes it, say): the
  // other leaves the list and is never reached.
  a->then = [&] { goes_away.reset(); };

  std::thread([&] { trigger.trip(); }).join();
  EXPECT_EQ(a->trips + b->trips + c->trips, 0);  // nothing on the tripping thread
  first.poll();
  EXPECT_EQ(a->trips, 1);
  EXPECT_EQ(b->trips, 1);
  EXPECT_EQ(goes_away, nullptr);
  EXPECT_EQ(c->trips, 0);  // another worker's loop has not run yet
  second.poll();
  EXPECT_EQ(c->trips, 1);
  EXPECT_EQ(unjoined->trips, 0);

  // After its worker's trip a connection is told so, and wakes itself.
  drain.accepted(1);
  FakeConnection late(drain, second);
  EXPECT_TRUE(late.join());
  second.poll();
  EXPECT_EQ(late.trips, 0);
  a.reset();
  b.reset();
  c.reset();
  unjoined.reset();
}

// Two workers on threads of their own, as in the server.
class RunningLoops {
 public:
  RunningLoops() {
    for (auto& loop : loops_) threads_.emplace_back([&loop] { loop.run(); });
  }
  ~RunningLoops() {
    for (auto& guard : guards_) guard.reset();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& loop(std::size_t i) { return loops_[i]; }
  // Runs `work` on loop `i` and waits for it.
  void on(std::size_t i, std::function<void()> work) {
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    asio::post(loops_[i], [&task] { task(); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }

 private:
  asio::io_context loops_[2];
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  Guard guards_[2]{Guard(loops_[0].get_executor()), Guard(loops_[1].get_executor())};
  std::vector<std::thread> threads_;
};

TEST(Drain, TheMainThreadWaitsForTheTripTheLastConnectionAndTheLastTask) {
  RunningLoops loops;
  ShutdownTrigger trigger;
  auto drain = std::make_unique<Drain>(std::vector{&loops.loop(0), &loops.loop(1)}, trigger);
  std::unique_ptr<FakeConnection> connection;
  drain->accepted(1);
  loops.on(1, [&] {
    connection = std::make_unique<FakeConnection>(*drain, loops.loop(1));
    connection->join();
  });
  drain->task_started();  // an accept loop, say
  auto waited = std::async(std::launch::async, [&] { drain->wait_closed(); });

  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);  // no trip yet
  trigger.trip();
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);  // a connection is open
  loops.on(1, [&] {
    EXPECT_EQ(connection->trips, 1);
    connection.reset();
  });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);  // a task still runs
  drain->task_ended();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  drain.reset();  // waits no more: everything has ended
}

}  // namespace
}  // namespace hearth::net
