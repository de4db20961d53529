// The orderly shutdown as an operator and the clients see it: the signals
// and their messages, idle connections closed at once, a slow download kept
// going for the grace period and then cut, new connections refused, a second
// Ctrl-C, and `ctrlc` false.
//
// The safeguard cannot be made to fire over HTTP: when grace ends, the
// shutdown states cut every connection at its next operation, and the watch
// makes that operation happen. Its deadline and its exit are tested in
// test/unit/server/net/shutdown_test.cpp instead; here every cut shutdown
// must end with status 0 well inside the safeguard's deadline.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where the exact line `line` first appears in `text`, or -1.
long line_index(const std::string& text, std::string_view line) {
  const std::vector<std::string> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<long>(i);
  }
  return -1;
}

bool wait_until_catching(pid_t pid, int signal, std::chrono::milliseconds limit = 3s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (catches(pid, signal)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

constexpr std::size_t big_size = 64 << 20;

void add_big_file(const TempSite& site) {
  site.write("www/static/big.bin", std::string(big_size, 'z'));
}

// ---- Signals -------------------------------------------------------------------

struct ShutdownSignal {
  int number;
  const char* warning;
};

void PrintTo(const ShutdownSignal& signal, std::ostream* out) { *out << signal.warning; }

class SignalWithoutConnections : public ::testing::TestWithParam<ShutdownSignal> {};

TEST_P(SignalWithoutConnections, EndsAtOnceWithStatusZeroAndBothLines) {
  TempSite site(TempSite::standard());
  RunningServer server = RunningServer::start(site, {{"HEARTH_SHUTDOWN", "{grace=5,mercy=5}"}});
  ASSERT_TRUE(wait_until_catching(server.pid(), GetParam().number));
  const auto sent = Clock::now();
  server.signal(GetParam().number);
  const Exit exit = server.wait(5s);
  EXPECT_LT(Clock::now() - sent, scaled(1s));  // nothing to wait for: no grace period
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  const std::string output = server.output();
  const long warning = line_index(output, GetParam().warning);
  const long request = line_index(output, "Received shutdown request. Waiting for pending I/O...");
  EXPECT_GE(warning, 0) << output;
  EXPECT_GT(request, warning) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalWithoutConnections,
    ::testing::Values(ShutdownSignal{SIGINT, "Warning: Received SIGINT. Requesting shutdown."},
                      ShutdownSignal{SIGTERM, "Warning: Received SIGTERM. Requesting shutdown."}),
    [](const ::testing::TestParamInfo<ShutdownSignal>& info) {
      return info.param.number == SIGINT ? "sigint" : "sigterm";
    });

// The launch line promises a server that takes Ctrl-C as a shutdown request:
// a signal sent the moment it appears must not meet the default action.
TEST(Shutdown, SigintTheMomentTheLaunchLineAppearsIsAShutdownRequest) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const TempSite site(TempSite::standard());  // one each: the launch line is read from there
    RunningServer server = RunningServer::start(site, {});
    server.signal(SIGINT);  // no wait for the handler: the launch line is the promise
    const Exit exit = server.wait(scaled(5s));
    ASSERT_TRUE(exit.exited) << "ended by signal " << exit.status << "\n" << server.output();
    ASSERT_EQ(exit.status, 0) << server.errors();
  }
}

TEST(Shutdown, IdleConnectionsAreClosedWithoutWaitingForGrace) {
  TempSite site(TempSite::standard());
  RunningServer server = RunningServer::start(site, {{"HEARTH_SHUTDOWN", "{grace=5,mercy=5}"}});
  ASSERT_TRUE(wait_until_catching(server.pid(), SIGINT));
  RawClient answered(server.port());  // idle between requests on a kept-alive connection
  ASSERT_TRUE(answered.send(head_for("/")));
  ASSERT_NE(answered.receive(3s, "<h1>home</h1>").find("<h1>home</h1>"), std::string::npos);
  RawClient silent(server.port());  // connected, never sent a byte
  ASSERT_GE(silent.fd(), 0);
  std::this_thread::sleep_for(100ms);  // accepted by now

  const auto sent = Clock::now();
  server.signal(SIGINT);
  EXPECT_TRUE(answered.closed_by_server(2s));
  EXPECT_TRUE(silent.closed_by_server(2s));
  const Exit exit = server.wait(7s);
  EXPECT_LT(Clock::now() - sent, 1500ms);  // not the 5 s of grace
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
}

// ---- A slow download -------------------------------------------------------------

// Reads a response slowly on its own thread (64 KiB every 20 ms) until told
// to hurry, then to the end of the stream; notes how much had arrived when.
class SlowReader {
 public:
  explicit SlowReader(RawClient& client) : client_(client), thread_([this] { run(); }) {}
  ~SlowReader() {
    hurry();
    if (thread_.joinable()) thread_.join();
  }
  void hurry() { hurry_ = true; }
  // Waits for the end of the stream, up to 10 s.
  bool finish() {
    hurry();
    thread_.join();
    return ended_;
  }
  std::size_t total() const { return total_; }
  // Bytes received until `when`.
  std::size_t received_by(Clock::time_point when) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [at, total] : samples_) {
      if (at <= when) count = total;
    }
    return count;
  }

 private:
  void run() {
    std::vector<char> chunk(64 << 10);
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
      pollfd poll_fd{client_.fd(), POLLIN, 0};
      if (::poll(&poll_fd, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(client_.fd(), chunk.data(), chunk.size(), 0);
      if (got <= 0) {
        ended_ = true;
        return;
      }
      total_ += static_cast<std::size_t>(got);
      {
        std::lock_guard lock(mutex_);
        samples_.emplace_back(Clock::now(), total_.load());
      }
      if (!hurry_) std::this_thread::sleep_for(20ms);
    }
  }

  RawClient& client_;
  std::atomic<bool> hurry_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::size_t> total_{0};
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::size_t>> samples_;
  std::thread thread_;
};

struct Cut {
  unsigned grace;
  unsigned mercy;
  const char* failure;  // the console line of the cut response
};

void PrintTo(const Cut& cut, std::ostream* out) {
  *out << "{grace=" << cut.grace << ",mercy=" << cut.mercy << "}";
}

// The shutdown table for `cut`. In a slow build mercy is stretched so that
// the safeguard waits for the slower cut; a mercy of 0 (a path of its own)
// cannot be stretched, so there the safeguard is turned off instead and the
// bound on the end time below is what catches a late cut.
std::string shutdown_for(const Cut& cut) {
  std::string table = "{grace=" + std::to_string(cut.grace) +
                      ",mercy=" + std::to_string(cut.mercy == 0 ? 0 : scaled_seconds(cut.mercy));
  if (cut.mercy == 0 && time_scale() > 1) table += ",force=false";
  return table + "}";
}

class SlowDownload : public ::testing::TestWithParam<Cut> {};

TEST_P(SlowDownload, GoesOnForTheGracePeriodThenIsCut) {
  const Cut cut = GetParam();
  const TempSite site(TempSite::standard());
  add_big_file(site);
  RunningServer server = RunningServer::start(site, {{"HEARTH_SHUTDOWN", shutdown_for(cut)}});
  const std::chrono::milliseconds grace = std::chrono::seconds(cut.grace);
  ASSERT_TRUE(wait_until_catching(server.pid(), SIGINT));
  RawClient client(server.port());
  ASSERT_TRUE(client.send(head_for("/big.bin")));
  SlowReader reader(client);
  std::this_thread::sleep_for(300ms);

  const auto sent = Clock::now();
  server.signal(SIGINT);
  ASSERT_TRUE(
      server.wait_for_output("Received shutdown request. Waiting for pending I/O...", scaled(1s)));
  // The listener is closed: a new connection is refused.
  bool refused = false;
  for (const auto until = Clock::now() + scaled(500ms); !refused && Clock::now() < until;) {
    refused = !accepts_connections(server.port());
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);

  const Exit exit = server.wait(grace + scaled(5s));
  const auto ended = Clock::now();
  ASSERT_TRUE(reader.finish()) << "the client never saw the end of the stream";

  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);               // 1 would be the safeguard: the cut came too late
  EXPECT_GE(ended - sent, grace - 100ms);  // the transfer had its grace period
  EXPECT_LT(ended - sent, grace + scaled(1200ms));  // and was cut when it ended
  // Bytes kept coming during grace ...
  EXPECT_GT(reader.received_by(sent + grace - 200ms), reader.received_by(sent + 200ms));
  // ... but not all of them.
  EXPECT_LT(reader.total(), big_size);
  EXPECT_GE(line_index(server.output(), cut.failure), 0) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Mercy, SlowDownload,
                         ::testing::Values(
                             // Grace over, mercy shuts the sending side: the write fails as closed.
                             Cut{2, 1, "   >> Failed to write response: IO driver has terminated."},
                             // No mercy: the states expire at once and the write times out.
                             Cut{1, 0,
                                 "   >> Failed to write response: Shutdown grace timed out."}),
                         [](const ::testing::TestParamInfo<Cut>& info) {
                           return info.index == 0 ? "closed" : "expired";
                         });

// ---- Ending at once ------------------------------------------------------------

TEST(Shutdown, WithNoGraceAWritePendingAtTheSignalFailsAsClosedByTheStates) {
  // With grace = 0 the states shut the sending side at the trip itself,
  // under a write that waits for a client that reads nothing; that write
  // once failed with the system's "Broken pipe".
  const TempSite site(TempSite::standard());
  add_big_file(site);
  RunningServer server = RunningServer::start(site, {{"HEARTH_SHUTDOWN", "{grace=0,mercy=5}"}});
  ASSERT_TRUE(wait_until_catching(server.pid(), SIGINT));
  RawClient client(server.port());  // never reads: the write stays pending
  ASSERT_TRUE(client.send(head_for("/big.bin")));
  ASSERT_TRUE(server.wait_for_output("GET /big.bin", scaled(2s)));
  std::this_thread::sleep_for(300ms);  // the socket's buffers fill up
  server.signal(SIGINT);
  const Exit exit = server.wait(scaled(5s));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_GE(
      line_index(server.output(), "   >> Failed to write response: IO driver has terminated."), 0)
      << server.output();
}

TEST(Shutdown, SecondSigintDuringGraceEndsTheProcessAtOnce) {
  const TempSite site(TempSite::standard());
  add_big_file(site);
  RunningServer server = RunningServer::start(site, {{"HEARTH_SHUTDOWN", "{grace=10,mercy=10}"}});
  ASSERT_TRUE(wait_until_catching(server.pid(), SIGINT));
  RawClient client(server.port());  // never reads: the response cannot finish in grace
  ASSERT_TRUE(client.send(head_for("/big.bin")));
  std::this_thread::sleep_for(200ms);
  server.signal(SIGINT);
  ASSERT_TRUE(server.wait_for_output("Received shutdown request. Waiting for pending I/O...", 1s));
  const auto sent = Clock::now();
  server.signal(SIGINT);
  const Exit exit = server.wait(3s);
  EXPECT_LT(Clock::now() - sent, 1s);
  EXPECT_FALSE(exit.exited);  // the system's default treatment: killed by the signal
  EXPECT_EQ(exit.status, SIGINT);
}

TEST(Shutdown, WithoutCtrlcSigintEndsTheProcessAtOnceWithNoMessage) {
  TempSite site(TempSite::standard());
  RunningServer server = RunningServer::start(site, {{"HEARTH_SHUTDOWN", "{ctrlc=false}"}});
  std::this_thread::sleep_for(300ms);  // long enough for a listener to have been installed
  EXPECT_FALSE(catches(server.pid(), SIGINT));
  const auto sent = Clock::now();
  server.signal(SIGINT);
  const Exit exit = server.wait(3s);
  EXPECT_LT(Clock::now() - sent, 1s);
  EXPECT_FALSE(exit.exited);
  EXPECT_EQ(exit.status, SIGINT);
  EXPECT_EQ(server.output().find("Received"), std::string::npos) << server.output();
}

}  // namespace
}  // namespace hearth::testing
