#include "server/net/event.hpp"  // first: proves the header stands alone

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "server/net/net_error.hpp"

namespace asio = boost::asio;
using hearth::net::Event;
using hearth::net::NetError;
using hearth::net::TaskGroup;

namespace {

// Yields to the loop once, so that other tasks run in between.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

TEST(Event, AWaiterThatChecksBeforeItWaitsWakesAtTheNotify) {
  asio::io_context loop;
  Event event(loop.get_executor());
  bool ready = false;
  bool woke = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        while (!ready) co_await event.wait();
        woke = true;
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await yield_once();
        co_await yield_once();
        EXPECT_FALSE(woke);  // nothing wakes the waiter before the notify
        ready = true;
        event.notify();
      },
      asio::detached);
  loop.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(woke);
}

TEST(TaskGroup, JoinReturnsOnceTheLastTaskHasEndedEvenWhenOneFails) {
  asio::io_context loop;
  TaskGroup group(loop.get_executor());
  std::vector<std::string> order;
  const auto task = [&](int steps, bool fail) -> asio::awaitable<void> {
    for (int i = 0; i < steps; ++i) co_await yield_once();
    order.push_back("task " + std::to_string(steps));
    if (fail) throw std::runtime_error("failed on purpose");
  };
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        group.spawn(loop.get_executor(), task(3, false), "test task");
        group.spawn(loop.get_executor(), task(1, true), "test task");
        group.spawn(loop.get_executor(), task(5, false), "test task");
        EXPECT_EQ(group.running(), 3u);
        co_await group.join();
        order.push_back("joined");
        co_await group.join();  // an empty group joins at once
        order.push_back("joined again");
      },
      asio::detached);
  loop.run_for(std::chrono::seconds(5));
  EXPECT_EQ(order,
            (std::vector<std::string>{"task 1", "task 3", "task 5", "joined", "joined again"}));
  EXPECT_EQ(group.running(), 0u);
}

TEST(NetError, KindsKeepTheTextsTheConsoleShows) {
  // The console prints these in "Failed to write response: …."; the two of
  // the shutdown states are Hearth's own, the others the words Linux gives
  // the system errors they replaced.
  EXPECT_EQ(make_error_code(NetError::io_driver_terminated).message(), "IO driver has terminated");
  EXPECT_EQ(make_error_code(NetError::grace_timed_out).message(), "Shutdown grace timed out");
  EXPECT_EQ(make_error_code(NetError::client_gone).message(), "Broken pipe");
  EXPECT_EQ(make_error_code(NetError::stream_reset).message(), "Connection reset by peer");
  EXPECT_EQ(make_error_code(NetError::connection_ended).message(), "Connection reset by peer");
  EXPECT_EQ(make_error_code(NetError::protocol_error).message(), "Protocol error");
  EXPECT_EQ(make_error_code(NetError::ping_unanswered).message(), "Connection timed out");
  // Asio's and Beast's error_code carries it and still compares equal.
  const boost::system::error_code carried(make_error_code(NetError::client_gone));
  EXPECT_TRUE(carried == NetError::client_gone);
  EXPECT_EQ(carried.message(), "Broken pipe");
}
