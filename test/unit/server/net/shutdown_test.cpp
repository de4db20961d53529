// The shutdown trigger, the connection shutdown states (on a clock the tests
// move by hand), the safeguard, and a guarded socket woken on time by its
// watch, with its reads that never wait.

#include "server/net/shutdown.hpp"  // first: proves the header stands alone

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/log/log.hpp"
#include "server/net/guarded_socket.hpp"
#include "server/net/worker_pool.hpp"

namespace hearth::net {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using platform::Peek;
using namespace std::chrono_literals;
using State = ConnectionShutdown::State;
using Clock = ConnectionShutdown::Clock;

// ---- Trigger -----------------------------------------------------------------

// A waiter that runs a function when the trigger trips.
struct CallingLink final : ShutdownTrigger::Link {
  explicit CallingLink(std::function<void()> call) : call(std::move(call)) {}
  void on_tripped() noexcept override { call(); }
  std::function<void()> call;
};

TEST(ShutdownTrigger, WakesEveryWaiterOnceAndLaterWaitersAtOnce) {
  ShutdownTrigger trigger;
  int first = 0, second = 0, forgotten = 0, late = 0;
  CallingLink first_link([&] { ++first; }), second_link([&] { ++second; }),
      forgotten_link([&] { ++forgotten; });
  trigger.link(first_link);
  trigger.link(second_link);
  trigger.link(forgotten_link);
  trigger.unlink(forgotten_link);
  EXPECT_FALSE(trigger.tripped());
  EXPECT_EQ(first, 0);  // nothing before the trip

  std::thread([&] { trigger.trip(); }).join();  // any thread may trip
  EXPECT_TRUE(trigger.tripped());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(forgotten, 0);  // a forgotten waiter is never called

  trigger.trip();  // never reset, never repeated
  EXPECT_EQ(first, 1);

  CallingLink late_link([&] { ++late; });
  trigger.link(late_link);
  EXPECT_EQ(late, 1);         // waiting on a tripped trigger completes at once
  trigger.unlink(late_link);  // and forgetting it afterwards is harmless
}

TEST(ShutdownTrigger, WaitersMayComeAndGoWhileAnotherThreadTrips) {
  // Run under the sanitizers, this catches a waiter list that is walked
  // while it changes.
  for (int round = 0; round < 50; ++round) {
    ShutdownTrigger trigger;
    std::vector<std::atomic<int>> churned(200);
    std::atomic<int> kept{0};
    CallingLink kept_link([&] { ++kept; });
    std::thread churn([&] {
      for (auto& count : churned) {
        CallingLink link([&count] { ++count; });
        trigger.link(link);
        trigger.unlink(link);
      }
    });
    std::thread keeper([&] { trigger.link(kept_link); });
    trigger.trip();
    churn.join();
    keeper.join();
    EXPECT_EQ(kept.load(), 1);  // exactly once, whether it came before or after the trip
    for (const auto& count : churned) EXPECT_LE(count.load(), 1);  // never twice
  }
}

// A waiter that lives in its owner, as a connection's socket does.
struct CountingLink final : ShutdownTrigger::Link {
  std::atomic<int> calls{0};
  void on_tripped() noexcept override { ++calls; }
};

TEST(ShutdownTrigger, WakesEveryLinkOnceAndLaterLinksAtOnce) {
  ShutdownTrigger trigger;
  CountingLink first, middle, last, unlinked, late;
  trigger.link(first);
  trigger.link(middle);
  trigger.link(last);
  trigger.link(unlinked);
  trigger.unlink(middle);    // from the middle of the list
  trigger.unlink(unlinked);  // from its head
  trigger.unlink(unlinked);  // twice is harmless
  EXPECT_EQ(first.calls, 0);

  std::thread([&] { trigger.trip(); }).join();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(last.calls, 1);
  EXPECT_EQ(middle.calls, 0);
  EXPECT_EQ(unlinked.calls, 0);
  trigger.trip();
  EXPECT_EQ(first.calls, 1);
  trigger.unlink(first);  // after the trip: harmless

  trigger.link(late);
  EXPECT_EQ(late.calls, 1);
  trigger.unlink(late);
}

TEST(ShutdownTrigger, LinksMayComeAndGoWhileAnotherThreadTrips) {
  for (int round = 0; round < 50; ++round) {
    ShutdownTrigger trigger;
    std::vector<CountingLink> churned(200);
    CountingLink kept;
    std::thread churn([&] {
      for (auto& link : churned) {
        trigger.link(link);
        trigger.unlink(link);
      }
    });
    std::thread keeper([&] { trigger.link(kept); });
    trigger.trip();
    churn.join();
    keeper.join();
    EXPECT_EQ(kept.calls.load(), 1);
    for (const auto& link : churned) EXPECT_LE(link.calls.load(), 1);
  }
}

// ---- States --------------------------------------------------------------------

// The clock the states read in these tests.
Clock::time_point fake_now = Clock::time_point{} + 1000s;
Clock::time_point read_fake_clock() noexcept { return fake_now; }

// A socket's sending side as the states see it: counts the shutdowns and
// gives the prepared failure.
struct FakeSend {
  int calls = 0;
  std::error_code failure;
  std::function<std::error_code()> shutdown() {
    return [this] {
      ++calls;
      return failure;
    };
  }
};

const std::error_code broken_pipe = NetError::io_driver_terminated;
const std::error_code timed_out = NetError::grace_timed_out;

TEST(ConnectionShutdown, MovesActiveGraceMercyClosedOnTime) {
  fake_now = Clock::time_point{} + 1000s;
  ShutdownTrigger trigger;
  const ConnectionShutdown::Periods periods{trigger, 2, 3, &read_fake_clock};
  ConnectionShutdown states;
  FakeSend send;

  EXPECT_EQ(states.admit(periods, send.shutdown()), std::error_code{});
  EXPECT_EQ(states.state(), State::active);  // no trip: operations proceed untouched

  trigger.trip();
  fake_now += 10s;  // the grace clock starts at the first admit after the trip, not before
  EXPECT_EQ(states.admit(periods, send.shutdown()), std::error_code{});
  EXPECT_EQ(states.state(), State::grace);
  EXPECT_EQ(states.deadline(), fake_now + 2s);

  fake_now += 1999ms;  // still in grace: operations go on normally
  EXPECT_EQ(states.admit(periods, send.shutdown()), std::error_code{});
  EXPECT_EQ(send.calls, 0);

  fake_now += 1ms;  // grace is over: mercy shuts the sending side and fails the operation
  EXPECT_EQ(states.admit(periods, send.shutdown()), broken_pipe);
  EXPECT_EQ(states.state(), State::closed);
  EXPECT_EQ(send.calls, 1);

  fake_now += 1h;  // closed stays closed, without shutting down again
  EXPECT_EQ(states.admit(periods, send.shutdown()), broken_pipe);
  EXPECT_EQ(states.state(), State::closed);
  EXPECT_EQ(send.calls, 1);
}

TEST(ConnectionShutdown, EndsInExpiredWhenMercyIsMissedOrTheShutdownFails) {
  struct Case {
    const char* name;
    std::uint32_t mercy;
    std::chrono::milliseconds after_grace;  // when the next operation comes, from the end of grace
    std::error_code refusal;                // what shutting down the sending side gives
    std::error_code first;                  // the error of that operation
    int shutdowns;                          // how often the socket was shut down by then
  };
  const std::error_code refused = std::make_error_code(std::errc::not_connected);
  const Case cases[] = {
      // The first operation after grace and mercy: expired, timed out, shut anyway.
      {"mercy missed", 3, 3000ms, {}, timed_out, 1},
      // mercy 0: the mercy deadline has passed as soon as grace ends.
      {"mercy zero", 0, 0ms, {}, timed_out, 1},
      // Inside mercy, a refused shutdown is the operation's own error.
      {"shutdown refused", 3, 10ms, refused, refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_now = Clock::time_point{} + 1000s;
    ShutdownTrigger trigger;
    trigger.trip();
    const ConnectionShutdown::Periods periods{trigger, 1, c.mercy, &read_fake_clock};
    ConnectionShutdown states;
    FakeSend send;
    send.failure = c.refusal;
    ASSERT_EQ(states.admit(periods, send.shutdown()), std::error_code{});  // into grace
    fake_now += 1s + c.after_grace;
    EXPECT_EQ(states.admit(periods, send.shutdown()), c.first);
    EXPECT_EQ(states.state(), State::expired);
    EXPECT_EQ(send.calls, c.shutdowns);
    // Expired: every later operation shuts down again and times out.
    EXPECT_EQ(states.admit(periods, send.shutdown()), timed_out);
    EXPECT_EQ(send.calls, c.shutdowns + 1);
  }
}

TEST(ConnectionShutdown, ErrorsCarryTheirTexts) {
  EXPECT_EQ(broken_pipe.message(), "IO driver has terminated");
  EXPECT_EQ(timed_out.message(), "Shutdown grace timed out");
  EXPECT_NE(broken_pipe, timed_out);
  // Through Boost's error code, as the guarded socket hands them on.
  EXPECT_EQ(boost::system::error_code(timed_out).message(), "Shutdown grace timed out");
}

// ---- Safeguard -----------------------------------------------------------------

TEST(Safeguard, DeadlineIsGracePlusMercyPlusHalfASecond) {
  EXPECT_EQ(safeguard_delay(0, 0), 500ms);
  EXPECT_EQ(safeguard_delay(2, 3), 5500ms);
  // No wrap-around in 32 bits: the sum of the largest values still counts.
  EXPECT_EQ(safeguard_delay(4294967295u, 4294967295u), std::chrono::seconds(8589934590) + 500ms);
}

TEST(Safeguard, FiresAfterItsDelayWithStatusOneAndTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
        log::start(log::Setting::normal, log::Colors::off);
        platform::name_this_thread(worker_thread_name);
        const auto armed = Clock::now();
        if (!arm_safeguard(300ms)) std::_Exit(2);
        std::this_thread::sleep_for(200ms);
        std::fprintf(stderr, "still alive at %lld ms\n",
                     static_cast<long long>((Clock::now() - armed) / 1ms));
        std::this_thread::sleep_for(5s);
        std::_Exit(0);  // the safeguard never fired
      },
      testing::ExitedWithCode(1),
      "still alive at 2[0-9][0-9] ms\n(.|\n)*Server failed to shutdown cooperatively\\. "
      "Terminating\\.");
}

TEST(Safeguard, IsArmedOnlyFromAWorkerThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::name_this_thread("main");
        const bool armed = arm_safeguard(10ms);
        std::this_thread::sleep_for(300ms);
        std::_Exit(armed ? 3 : 0);  // not armed, and the process was left alone
      },
      testing::ExitedWithCode(0), "");
}

// ---- Guarded socket ------------------------------------------------------------

// A connected loopback pair on one loop, with the services a guarded socket
// needs. The test thread runs the loop.
class GuardedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    server_side_ = acceptor.accept(io_.get_executor());
  }

  void TearDown() override {
    // Lets a trip the test made reach the drain's worker, which the drain
    // waits for before it goes.
    io_.restart();
    io_.run_for(20ms);
  }

  Services services(std::uint32_t grace, std::uint32_t mercy) {
    return Services{.dispatcher = dispatcher_,
                    .trigger = trigger_,
                    .settings = {.keep_alive = 5, .grace = grace, .mercy = mercy},
                    .drain = drain_};
  }

  // A guarded socket for `socket`, counted as open as the accept counts it.
  GuardedSocket::Serving guard(Socket socket, const Services& shared) {
    drain_.accepted(0);
    return GuardedSocket::open(std::move(socket), shared);
  }

  // Runs the loop until `done` or `limit`.
  void run_until(const bool& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done && Clock::now() < deadline) io_.run_for(10ms);
  }

  asio::io_context io_;
  tcp::socket client_{io_};
  Socket server_side_{io_.get_executor()};
  ShutdownTrigger trigger_;
  Drain drain_{{&io_}, trigger_};
  dispatch::Blocking blocking_{io_.get_executor()};
  dispatch::Dispatcher dispatcher_{
      std::make_shared<const dispatch::RouteTable>(std::vector<dispatch::Route>{},
                                                   std::vector<dispatch::Catcher>{}),
      {},
      std::nullopt,
      blocking_};
};

// A trip handler that calls `F`, declared after the socket it is set on
// (which forgets it at its close).
template <class F>
class TripCall final : public GuardedSocket::TripHandler {
 public:
  explicit TripCall(F call) : call_(std::move(call)) {}
  void on_trip(GuardedSocket&) override { call_(); }

 private:
  F call_;
};

struct GraceEnd {
  std::uint32_t mercy;
  const char* error;  // what the pending read fails with when grace ends
};

void PrintTo(const GraceEnd& end, std::ostream* out) { *out << "mercy " << end.mercy; }

class SilentConnection : public GuardedSocketTest,
                         public ::testing::WithParamInterface<GraceEnd> {};

TEST_P(SilentConnection, IsCutWhenGraceEnds) {
  const Services shared = services(1, GetParam().mercy);
  auto guarded = guard(std::move(server_side_), shared);
  guarded->watch_trigger();
  int on_trip_calls = 0;
  TripCall counting([&] { ++on_trip_calls; });
  guarded->set_on_trip(&counting);

  bool done = false;
  boost::system::error_code read_error, write_error;
  Clock::time_point tripped_at{}, failed_at{};
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io_);
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
        tripped_at = Clock::now();
        std::thread([&] {
          trigger_.trip();
        }).join();  // from another thread, as the signal task does
        co_await pause.async_wait(
            asio::as_tuple(asio::use_awaitable));  // lets the posted wake-up run
        // A write during grace goes out as usual.
        const std::string text = "during grace";
        const std::array buffers{asio::const_buffer(text.data(), text.size())};
        write_error = co_await guarded->write(buffers);
        // The client stays silent: only the watch can end this read.
        char byte = 0;
        read_error = (co_await guarded->read_some(asio::buffer(&byte, 1))).error;
        failed_at = Clock::now();
        done = true;
      },
      asio::detached);
  run_until(done, 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(on_trip_calls, 1);
  EXPECT_FALSE(write_error) << write_error.message();
  EXPECT_EQ(read_error.message(), GetParam().error);
  const auto waited = failed_at - tripped_at;
  EXPECT_GE(waited, 950ms);   // not before grace is over
  EXPECT_LT(waited, 1500ms);  // and woken on time, not at some later operation

  // The client got the write and then the end of the stream: the sending
  // side was shut.
  std::string received(64, '\0');
  boost::system::error_code client_error;
  const std::size_t got = asio::read(client_, asio::buffer(received), client_error);
  EXPECT_EQ(received.substr(0, got), "during grace");
  EXPECT_EQ(client_error, asio::error::eof);

  EXPECT_EQ(drain_.open(), 1u);
  guarded.reset();
  EXPECT_EQ(drain_.open(), 0u);  // the connection counts as open until its socket is gone
  io_.restart();
  io_.run_for(20ms);  // the cancelled watch timer finds nothing to touch
}

INSTANTIATE_TEST_SUITE_P(
    Mercy, SilentConnection,
    ::testing::Values(GraceEnd{1,
                               "IO driver has terminated"},  // mercy shuts the sending side: closed
                      GraceEnd{0, "Shutdown grace timed out"}),  // no mercy: expired at once
    [](const ::testing::TestParamInfo<GraceEnd>& info) {
      return "mercy" + std::to_string(info.param.mercy);
    });

TEST_F(GuardedSocketTest, SocketGoneBeforeTheTripIsNeverTouched) {
  const Services shared = services(1, 1);
  auto guarded = guard(std::move(server_side_), shared);
  guarded->watch_trigger();
  TripCall never([] { ADD_FAILURE() << "on_trip of a socket that is gone"; });
  guarded->set_on_trip(&never);
  guarded.reset();
  EXPECT_EQ(drain_.open(), 0u);
  trigger_.trip();  // under the sanitizers, a wake-up into freed memory fails here
  io_.run_for(20ms);
}

TEST_F(GuardedSocketTest, SocketGoneBetweenTripAndWakeUpIsNeverTouched) {
  const Services shared = services(1, 1);
  auto guarded = guard(std::move(server_side_), shared);
  guarded->watch_trigger();
  TripCall never([] { ADD_FAILURE() << "on_trip of a socket that is gone"; });
  guarded->set_on_trip(&never);
  trigger_.trip();  // the wake-up is posted, not yet run
  guarded.reset();
  EXPECT_EQ(drain_.open(), 0u);
  io_.run_for(20ms);
}

TEST_F(GuardedSocketTest, SocketGoneBeforeItsLateTripRunsIsNeverTouched) {
  const Services shared = services(1, 1);
  trigger_.trip();
  io_.run_for(20ms);  // the worker's trip: a connection made now wakes itself
  auto guarded = guard(std::move(server_side_), shared);
  guarded->watch_trigger();  // posts its own trip, which refers to it
  TripCall never([] { ADD_FAILURE() << "on_trip of a socket that is gone"; });
  guarded->set_on_trip(&never);
  guarded.reset();
  EXPECT_EQ(drain_.open(), 0u);  // counted off with its serving, the post still queued
  io_.restart();
  io_.run_for(20ms);  // under the sanitizers, a post into freed memory fails here
}

TEST_F(GuardedSocketTest, SocketGoneDuringGraceIsNeverTouchedByItsTimer) {
  const Services shared = services(1, 1);
  auto guarded = guard(std::move(server_side_), shared);
  guarded->watch_trigger();
  trigger_.trip();
  io_.run_for(20ms);  // the trip: grace begins and its timer waits
  ASSERT_EQ(guarded->shutdown_state(), ConnectionShutdown::State::grace);
  guarded.reset();               // closes, which cancels the timer's wait
  EXPECT_EQ(drain_.open(), 0u);  // counted off at once, its cancelled wait still queued
  io_.restart();
  io_.run_for(20ms);  // under the sanitizers, the completion into freed memory fails here
}

// The reads that never wait, which an idle HTTP/1.1 connection makes before
// it waits for readiness: what has arrived, nothing, or the end, and the
// shutdown states in front of them as in front of every read.
TEST_F(GuardedSocketTest, ReadNowTakesWhatHasArrivedWithoutWaiting) {
  enum class Then { stays, shuts, resets };  // what the client does after sending
  struct Case {
    const char* what;
    std::string sent;  // by the client before it looks
    Then then;
    Peek look;          // what peek_now finds before the read
    std::string first;  // what the first read_now takes
    Peek first_what;
    Peek second_what;  // the read after it
  };
  const Case cases[] = {
      {"nothing yet", "", Then::stays, Peek::none_yet, "", Peek::none_yet, Peek::none_yet},
      {"bytes", "GET", Then::stays, Peek::bytes, "GET", Peek::bytes, Peek::none_yet},
      {"the end", "", Then::shuts, Peek::closed, "", Peek::closed, Peek::closed},
      {"bytes, then the end: the bytes first", "GET", Then::shuts, Peek::bytes, "GET", Peek::bytes,
       Peek::closed},
      // The system reports a reset once (a look takes it), then the end.
      {"a reset", "", Then::resets, Peek::reset, "", Peek::closed, Peek::closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    const Services shared = services(1, 1);
    auto guarded = guard(acceptor.accept(io_.get_executor()), shared);
    if (!c.sent.empty()) asio::write(client, asio::buffer(c.sent));
    if (c.then == Then::shuts) client.shutdown(tcp::socket::shutdown_send);
    if (c.then == Then::resets) {
      client.set_option(asio::socket_base::linger(true, 0));  // the close sends a reset
      client.close();
    }
    // Wait until the loopback has delivered (nothing to wait for when nothing was sent).
    if (!c.sent.empty() || c.then != Then::stays) guarded->socket().wait(tcp::socket::wait_read);

    EXPECT_EQ(guarded->peek_now(), c.look);
    std::array<char, 16> into{};
    const GuardedSocket::Taken first = guarded->read_now(asio::buffer(into));
    EXPECT_EQ(first.what, c.first_what);
    EXPECT_EQ(std::string(into.data(), first.count), c.first);
    EXPECT_FALSE(first.error) << first.error.message();
    const GuardedSocket::Taken second = guarded->read_now(asio::buffer(into));
    EXPECT_EQ(second.what, c.second_what);
    EXPECT_EQ(second.count, 0u);
  }
}

TEST_F(GuardedSocketTest, ReadNowMeetsTheShutdownStates) {
  // No grace and no mercy: the first operation after the trip has expired.
  const Services shared = services(0, 0);
  auto guarded = guard(std::move(server_side_), shared);
  asio::write(client_, asio::buffer(std::string("GET")));
  guarded->socket().wait(tcp::socket::wait_read);
  trigger_.trip();
  std::array<char, 16> into{};
  const GuardedSocket::Taken taken = guarded->read_now(asio::buffer(into));
  EXPECT_EQ(taken.count, 0u);  // the bytes are not taken
  EXPECT_EQ(taken.what, Peek::failed);
  EXPECT_EQ(taken.error.message(), "Shutdown grace timed out");
  EXPECT_EQ(guarded->shutdown_state(), ConnectionShutdown::State::expired);
}

// A write whose bytes fit in the socket's buffer, as nearly every response
// does, goes out at once where the system can send without waiting: the
// coroutine that writes never leaves the one turn of the loop it runs in.
TEST_F(GuardedSocketTest, WriteThatFitsIsDoneWithinOneTurnOfTheLoop) {
  if constexpr (platform::send_now_support == platform::SendNow::unsupported) {
    GTEST_SKIP() << "every write goes through the loop on this system";
  }
  const Services shared = services(1, 1);
  auto guarded = guard(std::move(server_side_), shared);
  bool done = false;
  boost::system::error_code write_error;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body = "<h1>home</h1>";
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        const std::array buffers{asio::const_buffer(head.data(), head.size()),
                                 asio::const_buffer(body.data(), body.size())};
        write_error = co_await guarded->write(buffers);
        done = true;
      },
      asio::detached);
  io_.run_one();  // the spawned coroutine's start, and nothing after it
  EXPECT_TRUE(done) << "the write waited for a turn of the loop";
  EXPECT_FALSE(write_error) << write_error.message();
  std::string received(head.size() + body.size(), '\0');
  asio::read(client_, asio::buffer(received));
  EXPECT_EQ(received, head + body);
}

// More than the socket takes at once, in more pieces than one send of the
// system is given: what is sent at once and what follows as the client reads
// make the whole stream, in order, each byte once.
TEST_F(GuardedSocketTest, WriteLargerThanTheSocketTakesGoesOutWholeAndInOrder) {
  const Services shared = services(1, 1);
  auto guarded = guard(std::move(server_side_), shared);
  std::string bytes(8 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  // 20 pieces of uneven sizes, one of them empty.
  std::vector<asio::const_buffer> buffers;
  std::size_t at = 0;
  for (int i = 0; i < 20; ++i) {
    const std::size_t size = i == 19 ? bytes.size() - at : (i == 3 ? 0 : 1000 + i * 37'001);
    buffers.emplace_back(bytes.data() + at, size);
    at += size;
  }
  bool written = false;
  bool read = false;
  boost::system::error_code write_error, read_error;
  std::string received(bytes.size(), '\0');
  asio::async_read(client_, asio::buffer(received),
                   [&](const boost::system::error_code& error, std::size_t) {
                     read_error = error;
                     read = true;
                   });
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        write_error = co_await guarded->write(buffers);
        written = true;
      },
      asio::detached);
  const auto deadline = Clock::now() + 20s;
  while (!(written && read) && Clock::now() < deadline) io_.run_for(10ms);
  ASSERT_TRUE(written && read);
  EXPECT_FALSE(write_error) << write_error.message();
  EXPECT_FALSE(read_error) << read_error.message();
  EXPECT_TRUE(received == bytes)
      << "the stream differs at byte "
      << (std::mismatch(received.begin(), received.end(), bytes.begin()).first - received.begin());
}

}  // namespace
}  // namespace hearth::net
