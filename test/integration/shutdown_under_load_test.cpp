// Ctrl-C in the middle of a load: wrk over HTTP/1.1 and h2load over HTTP/2
// keep every connection busy when the signal comes. The shutdown must still
// be orderly: status 0 well before the safeguard, both console lines and not
// the safeguard's, the listener refusing new connections, and wrk seeing a
// broken read only where a connection was closed (responses in progress are
// only cut after grace, which this load never reaches).

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned grace_seconds = 2;
constexpr unsigned mercy_seconds = 1;
constexpr int wrk_connections = 32;

// The number that the first group of `pattern` matches in `text`, or nothing.
std::optional<long> count_in(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return std::nullopt;
  return std::stol(match[1]);
}

// What one run under load leaves behind for the checks.
struct Shutdown {
  Exit server;
  Clock::duration took{};  // from the signal to the end of the process
  bool refused = false;    // a new connection was refused after the signal
  std::string output;      // the server's standard output
  std::string errors;      // its standard error
  std::string load;        // the load generator's output
};

// Starts the server, starts the load program that `command` builds for its
// port, sends SIGINT 1.5 s into the load and gathers what happened.
template <typename Command>
Shutdown interrupt_load(Command command) {
  TempSite site(TempSite::standard());
  site.write("www/static/small.bin", std::string(1024, 's'));
  site.write("www/static/large.bin", std::string(1024 * 1024, 'l'));
  // Mercy is stretched for slow builds so that the safeguard only fires
  // when the shutdown really stalls; grace is what the responses get.
  const unsigned mercy = scaled_seconds(mercy_seconds);
  RunningServer server = RunningServer::start(
      site, {{"HEARTH_SHUTDOWN", "{grace=" + std::to_string(grace_seconds) +
                                     ",mercy=" + std::to_string(mercy) + "}"}});
  for (const auto until = Clock::now() + 3s;
       !catches(server.pid(), SIGINT) && Clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(catches(server.pid(), SIGINT));

  Shutdown result;
  ClientProgram load(command(server.port()));
  std::this_thread::sleep_for(1500ms);
  const auto sent = Clock::now();
  server.signal(SIGINT);
  EXPECT_TRUE(
      server.wait_for_output("Received shutdown request. Waiting for pending I/O...", scaled(2s)))
      << server.output().substr(0, 4096);
  for (const auto until = Clock::now() + scaled(500ms); !result.refused && Clock::now() < until;) {
    result.refused = !accepts_connections(server.port());
    if (!result.refused) std::this_thread::sleep_for(20ms);
  }
  result.server = server.wait(std::chrono::seconds(grace_seconds + mercy + 2));
  result.took = Clock::now() - sent;
  // The load runs 4 s: 2.5 s are left, plus its own ending.
  const Exit finished = load.wait(6s);
  EXPECT_TRUE(finished.exited) << "the load generator had to be killed:\n" << load.output();
  result.output = server.output();
  result.errors = server.errors();
  result.load = load.output();
  return result;
}

// The checks every run shares: an orderly shutdown in time.
void expect_orderly(const Shutdown& shutdown) {
  EXPECT_TRUE(shutdown.server.exited) << "ended by signal " << shutdown.server.status << "\n"
                                      << shutdown.errors;
  EXPECT_EQ(shutdown.server.status, 0) << shutdown.errors;  // 1 would be the safeguard
  EXPECT_LT(shutdown.took, std::chrono::seconds(grace_seconds + scaled_seconds(mercy_seconds) + 1));
  EXPECT_TRUE(shutdown.refused) << "the listener still accepted connections after the signal";
  EXPECT_NE(shutdown.output.find("Warning: Received SIGINT. Requesting shutdown.\n"),
            std::string::npos);
  EXPECT_NE(shutdown.output.find("Received shutdown request. Waiting for pending I/O...\n"),
            std::string::npos);
  EXPECT_EQ(shutdown.output.find("Server failed to shutdown cooperatively"), std::string::npos);
  EXPECT_EQ(shutdown.errors.find("Server failed to shutdown cooperatively"), std::string::npos);
}

// ---- HTTP/1.1 with wrk -----------------------------------------------------------

struct WrkLoad {
  const char* target;
};

void PrintTo(const WrkLoad& load, std::ostream* out) { *out << load.target; }

class ShutdownUnderWrk : public ::testing::TestWithParam<WrkLoad> {};

TEST_P(ShutdownUnderWrk, EndsInOrderAndBreaksAtMostOneReadPerConnection) {
  const std::optional<std::filesystem::path> wrk = find_program("wrk");
  if (!wrk) GTEST_SKIP() << "wrk is not installed (Debian package wrk)";
  const std::string target = GetParam().target;
  const Shutdown shutdown = interrupt_load([&](std::uint16_t port) {
    return std::vector<std::string>{wrk->string(), "-t2", "-c" + std::to_string(wrk_connections),
                                    "-d4s", url(port, target)};
  });
  expect_orderly(shutdown);

  const std::optional<long> requests = count_in(shutdown.load, R"(([0-9]+) requests in)");
  ASSERT_TRUE(requests.has_value()) << shutdown.load;
  EXPECT_GT(*requests, 0) << shutdown.load;  // the load really ran before the signal
  // No response is cut before grace ends, so a read breaks only where a
  // connection is closed between two responses: at most once for each of
  // wrk's connections. (When the listener still accepted for a moment after
  // the connections heard of the shutdown, wrk's reconnects broke more: 34 and
  // 52 for 32 connections; the listener now closes first.)
  const long reads = count_in(shutdown.load, R"(Socket errors:.* read ([0-9]+))").value_or(0);
  EXPECT_LE(reads, wrk_connections) << shutdown.load;
  std::cout << "[ figures  ] wrk " << target << ": " << *requests << " requests, " << reads
            << " read errors; exit "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shutdown.took).count()
            << " ms after SIGINT\n";
}

INSTANTIATE_TEST_SUITE_P(
    Http1, ShutdownUnderWrk,
    ::testing::Values(
        // Many short responses: connections between two requests most of the time.
        WrkLoad{"/small.bin"},
        // Long ones: most connections are inside a response at the signal.
        WrkLoad{"/large.bin"}),
    [](const ::testing::TestParamInfo<WrkLoad>& info) {
      return info.index == 0 ? "one_kib" : "one_mib";
    });

// ---- HTTP/2 with h2load ----------------------------------------------------------

TEST(ShutdownUnderH2load, EndsInOrderWithStreamsOpenOnEveryConnection) {
  const std::optional<std::filesystem::path> h2load = find_program("h2load");
  if (!h2load) GTEST_SKIP() << "h2load is not installed (Debian package nghttp2-client)";
  const Shutdown shutdown = interrupt_load([&](std::uint16_t port) {
    // Prior knowledge (h2load's default for http://), ten streams at a time
    // on each of 16 connections, alternating the two files.
    return std::vector<std::string>{
        h2load->string(),       "-c16", "-m10", "-D", "4", url(port, "/small.bin"),
        url(port, "/large.bin")};
  });
  expect_orderly(shutdown);

  const std::optional<long> succeeded = count_in(shutdown.load, R"(([0-9]+) succeeded)");
  ASSERT_TRUE(succeeded.has_value()) << shutdown.load;
  EXPECT_GT(*succeeded, 0) << shutdown.load;
  std::cout << "[ figures  ] h2load: " << *succeeded << " responses; exit "
            << std::chrono::duration_cast<std::chrono::milliseconds>(shutdown.took).count()
            << " ms after SIGINT\n";
}

}  // namespace
}  // namespace hearth::testing
