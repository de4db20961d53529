// What an operator sees at launch: the report in order, plain in a file and
// coloured on a terminal, the log levels, the identity, and launch failures.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

// A listening socket on a port the system chose, to make Hearth's bind fail.
class OccupiedPort {
 public:
  OccupiedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 1);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~OccupiedPort() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(LaunchOutput, PipedReportIsPlainAndInOrder) {
  TempSite site{TempSite::standard()};
  RunningServer server = RunningServer::start(site);
  ASSERT_TRUE(server.wait_for_output("has launched from"));
  const std::string out = server.output();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape character when piped";
  const std::vector<std::string> lines = lines_of(out);
  const std::vector<std::string> expected_start = {
      "Configured for debug.",
      "   >> address: 127.0.0.1",
      "   >> port: 0",
      "   >> workers: 2",
      "   >> ident: Hearth",
      "   >> keep-alive: 5s",
      "   >> limits: bytes = 8KiB, data-form = 2MiB, file = 1MiB, form = 32KiB, json = 1MiB, "
      "msgpack = 1MiB, "
      "string = 8KiB",
      "   >> tls: disabled",
      "   >> temp dir: /tmp",
      "   >> log level: normal",
      "   >> cli colors: true",
      "   >> shutdown: ctrlc = true, force = true, grace = 2s, mercy = 3s",
      "Routes:",
      "   >> (Static: www/static/) GET /<path..> [10]",
      "Catchers:",
      "   >> (not_found) 404",
      "   >> (default_error) default",
      "   >> (error_500) 500",
      "Fairings:",
      "   >> Shield (liftoff, response, singleton)",
      "Shield:",
  };
  ASSERT_GE(lines.size(), expected_start.size() + 4) << out;
  for (std::size_t i = 0; i < expected_start.size(); ++i)
    EXPECT_EQ(lines[i], expected_start[i]) << "line " << i;
  std::vector<std::string> shield(lines.begin() + 21, lines.begin() + 24);
  std::sort(shield.begin(), shield.end());
  EXPECT_EQ(shield, (std::vector<std::string>{"   >> Permissions-Policy: interest-cohort=()",
                                              "   >> X-Content-Type-Options: nosniff",
                                              "   >> X-Frame-Options: SAMEORIGIN"}));
  EXPECT_EQ(lines[24],
            "Hearth has launched from http://127.0.0.1:" + std::to_string(server.port()));

  // The Shield block lists the headers in the order every response carries them.
  const std::string reply =
      exchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::vector<std::size_t> positions;
  for (std::size_t i = 21; i < 24; ++i) {
    std::string name = lines[i].substr(6, lines[i].find(':') - 6);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    positions.push_back(reply.find("\r\n" + name + ": "));
    ASSERT_NE(positions.back(), std::string::npos) << reply;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << reply;
}

TEST(LaunchOutput, TerminalGetsColours) {
  TempSite site{TempSite::standard()};
  const ServerExec command({"HEARTH_PORT=0", "HEARTH_WORKERS=1"});
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(site.dir().c_str()) != 0) _exit(127);
    command.exec();
    _exit(127);
  }
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (out.find("http://127.0.0.1:") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd poll_fd{master, POLLIN, 0};
    if (poll(&poll_fd, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  std::this_thread::sleep_for(200ms);
  kill(pid, SIGINT);
  int status = 0;
  const auto exit_deadline = std::chrono::steady_clock::now() + 10s;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > exit_deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  close(master);
  // The heading, a sub-message with its marker and bold value, the launch line.
  EXPECT_NE(out.find("\x1b[34mConfigured for debug.\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("   \x1b[1;49;39m>>\x1b[0m "), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[35mRoutes\x1b[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("has launched from"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[1;4;49;39mhttp://127.0.0.1:"), std::string::npos) << out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LaunchOutput, LogLevelsFilterTheReportAndRequestLines) {
  {
    SCOPED_TRACE("critical");
    TempSite site{TempSite::standard()};
    RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
    get(server.port(), Protocol::http1, "/missing");
    std::this_thread::sleep_for(300ms);
    const std::string out = server.output();
    EXPECT_NE(out.find("Configured for debug."), std::string::npos) << out;
    EXPECT_NE(out.find("   >> log level: critical"), std::string::npos) << out;
    EXPECT_NE(out.find("Routes:"), std::string::npos) << out;
    EXPECT_EQ(out.find("Shield:"), std::string::npos) << out;
    EXPECT_EQ(out.find("GET /missing:"), std::string::npos) << "info lines are hidden";
    EXPECT_NE(out.find("Responding with registered (not_found) 404 catcher."), std::string::npos)
        << "warnings still show";
    EXPECT_NE(out.find("Hearth has launched from http://127.0.0.1:"), std::string::npos);
  }
  {
    SCOPED_TRACE("off");
    TempSite site{TempSite::standard()};
    // Port 0 cannot be learnt from the (empty) output: fail the bind instead, which shows the end.
    OccupiedPort occupied;
    std::string out, err;
    const Exit exit = RunningServer::run_to_exit(
        site, {{"HEARTH_LOG_LEVEL", "off"}, {"HEARTH_PORT", std::to_string(occupied.port())}}, &out,
        &err);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("aborting due to socket bind error"), std::string::npos) << err;
    EXPECT_EQ(exit.status, 101);
  }
}

TEST(LaunchOutput, IdentFalseRemovesTheServerHeaderButKeepsTheShield) {
  TempSite site{TempSite::standard()};
  RunningServer server = RunningServer::start(site, {{"HEARTH_IDENT", "false"}});
  EXPECT_NE(server.output().find("   >> ident: disabled"), std::string::npos);
  for (const char* target : {"/", "/missing"}) {
    SCOPED_TRACE(target);
    const Reply reply = get(server.port(), Protocol::http1, target);
    EXPECT_FALSE(reply.header("server").has_value());
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
  }
  TempSite other{TempSite::standard()};
  RunningServer named = RunningServer::start(other, {{"HEARTH_IDENT", "\"Ember/1.0\""}});
  EXPECT_EQ(get(named.port(), Protocol::http1, "/").header("server"), "Ember/1.0");
}

TEST(LaunchOutput, AnUnusableTmpdirShowsTheSystemsFallbackDirectory) {
  // Missing, relative (though www exists in the working directory), a file.
  for (const std::string_view below_site : {"missing", "", "a-file"}) {
    TempSite site{TempSite::standard()};  // one each: the output file is the site's
    site.write("a-file", "x");
    const std::string tmpdir = below_site.empty() ? "www" : (site.dir() / below_site).string();
    SCOPED_TRACE("TMPDIR=" + tmpdir);
    RunningServer server = RunningServer::start(site, {{"TMPDIR", tmpdir}});
    EXPECT_NE(server.output().find("\n   >> temp dir: /tmp\n"), std::string::npos)
        << server.output();
  }
}

TEST(LaunchOutput, AConfigFileTheVariableNamesButHearthCannotUseIsWarnedAbout) {
  struct Case {
    std::string_view named;  // below the site
    std::string_view why;
  };
  const Case cases[] = {
      {"Hearth.tml", "which does not exist"},  // a typo
      {"conf", "which is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TempSite site{TempSite::standard()};
    site.write("Hearth.toml", "[default]\nident = \"Beside\"\n");  // not read instead
    site.write("conf/keep", "");
    const std::string named = server_path(site.dir() / c.named);
    RunningServer server = RunningServer::start(site, {{"HEARTH_CONFIG", named}});
    const std::vector<std::string> lines = lines_of(server.output());
    ASSERT_GE(lines.size(), 14u) << server.output();
    EXPECT_EQ(lines[4], "   >> ident: Hearth");  // the defaults, not the file beside it
    EXPECT_EQ(lines[11].rfind("   >> shutdown: ", 0), 0u) << server.output();
    EXPECT_EQ(lines[12],
              "Warning: `HEARTH_CONFIG` names " + named + ", " + std::string(c.why) + ".");
    EXPECT_EQ(lines[13],
              "   >> no configuration file was read: the built-in defaults and `HEARTH_` variables "
              "apply");
    EXPECT_EQ(get(server.port(), Protocol::http1, "/").status, 200);  // and it serves
  }
}

// Whether `out` has the bind report's detail line for a port in use: the
// system's text and its error number. On Linux the exact line; on Windows
// the number is WSAEADDRINUSE's, 10048, after a text of the system's own
// (Windows names the error, Wine 8 says "Unknown error (10048)").
bool has_address_in_use_detail(const std::string& out) {
  if (!under_wine())
    return out.find("   >> Address already in use (os error 98)\n") != std::string::npos;
  static const std::regex line(R"((^|\n)   >> [^\n]*[^ \n] \(os error 10048\)\n)");
  return std::regex_search(out, line);
}

TEST(LaunchFailure, PortInUseGivesTheBindReportAndTheNoticeOnStandardError) {
  OccupiedPort occupied;
  for (const bool critical : {false, true}) {
    SCOPED_TRACE(critical ? "critical" : "normal");
    TempSite site{TempSite::standard()};
    Environment environment{{"HEARTH_PORT", std::to_string(occupied.port())}};
    if (critical) environment.emplace_back("HEARTH_LOG_LEVEL", "critical");
    std::string out, err;
    const Exit exit = RunningServer::run_to_exit(site, environment, &out, &err);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 101);
    const std::size_t report = out.find("Fairings:");
    const std::size_t failure =
        out.find("Error: Hearth failed to bind network socket to given address/port.\n");
    EXPECT_NE(report, std::string::npos) << out;
    EXPECT_NE(failure, std::string::npos) << out;
    EXPECT_LT(report, failure) << "the bind is reported after the launch report";
    EXPECT_EQ(has_address_in_use_detail(out), !critical) << out;
    EXPECT_EQ(out.find("has launched"), std::string::npos);
    EXPECT_EQ(out.find("aborting"), std::string::npos) << "the notice goes to standard error only";
    EXPECT_NE(err.find("'main'"), std::string::npos) << err;
    EXPECT_NE(err.find("aborting due to socket bind error"), std::string::npos) << err;
    EXPECT_NE(err.find("HEARTH_BACKTRACE"), std::string::npos) << "the hint line";
  }
}

TEST(LaunchOutput, ARestartBindsThePortAtOnceAfterConnectionsItClosed) {
  TempSite site{TempSite::standard()};
  std::uint16_t port = 0;
  {
    // keep_alive 0: Hearth closes each connection first, so its side of the
    // port is left in TIME_WAIT when it stops.
    RunningServer first = RunningServer::start(site, {{"HEARTH_KEEP_ALIVE", "0"}});
    port = first.port();
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 "));
    }
    EXPECT_EQ(first.stop().status, 0);
  }
  TempSite again{TempSite::standard()};
  RunningServer second = RunningServer::start(again, {{"HEARTH_PORT", std::to_string(port)}});
  EXPECT_EQ(second.port(), port);
  EXPECT_EQ(get(port, Protocol::http1, "/").status, 200);
}

TEST(LaunchFailure, TheHintIsTrueTheVariablePrintsACallTrace) {
  OccupiedPort occupied;
  TempSite site{TempSite::standard()};
  std::string out, err;
  const Exit exit = RunningServer::run_to_exit(
      site, {{"HEARTH_PORT", std::to_string(occupied.port())}, {"HEARTH_BACKTRACE", "1"}}, &out,
      &err);
  EXPECT_EQ(exit.status, 101);
  const std::vector<std::string> lines = lines_of(err);
  EXPECT_GT(lines.size(), 3u) << err;  // the notice, then frames
  EXPECT_NE(err.find("hearth"), std::string::npos) << err;
}

TEST(LaunchFailure, WorkersZeroAndBadConfigurationEndBeforeTheReport) {
  struct Case {
    Environment environment;
    std::string_view out_text;
    std::string_view reason;
  };
  const Case cases[] = {
      {{{"HEARTH_WORKERS", "0"}}, "", "Worker threads cannot be set to 0"},
      {{{"HEARTH_ADDRESS", "localhost"}},
       "invalid IP address syntax",
       "aborting due to configuration error(s)"},
      // a trailing tab and blank cannot end a Server header value
      {{{"HEARTH_IDENT", "\"X\\t \""}},
       "   >> invalid value string \"X\\t \", expected a server ident string or `false`\n"
       "   >> for key IDENT\n"
       "   >> in `HEARTH_` environment variable(s)\n",
       "aborting due to configuration error(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TempSite site{TempSite::standard()};
    std::string out, err;
    const Exit exit = RunningServer::run_to_exit(site, c.environment, &out, &err);
    EXPECT_EQ(exit.status, 101);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(out.find("Configured for"), std::string::npos) << out;
    if (!c.out_text.empty()) {
      EXPECT_NE(out.find(c.out_text), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace hearth::testing

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

// Every refusal of the system at start-up or launch, for want of descriptors
// at each step in turn, ends with the notice naming what failed and the
// system's text, and status 101; never with an uncaught exception (an abort,
// SIGABRT). From the lowest limit up, the steps reached are the worker loops,
// the listening socket and each worker's descriptor for it, the shutdown
// signals, and at last a launch.
TEST(LaunchFailure, TooFewDescriptorsEndWithTheNoticeAtEveryStep) {
  if (sanitized_build()) {
    // UndefinedBehaviorSanitizer probes memory through a pipe when it checks
    // a virtual call it has not seen before; with no descriptor left it
    // reports a fault that is not there, and Asio's loops make such calls
    // while the pool is still being made.
    GTEST_SKIP() << "a sanitizer needs descriptors of its own";
  }
  struct Case {
    std::uint64_t open_files;
    std::string_view workers;
  };
  std::vector<Case> cases = {
      {16, "8"},  // eight loops need 24 descriptors: the pool is refused
      {24, "8"},  // the same, at the last loops
  };
  // Then one more descriptor at a time, up to the first limit that launches.
  for (std::uint64_t open_files = 4; open_files <= 40; ++open_files)
    cases.push_back({open_files, "2"});
  std::set<std::string> parts_seen;
  bool launched = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.open_files) + " descriptors, " + std::string(c.workers) +
                 " workers");
    TempSite site{TempSite::standard()};
    std::string out, err;
    const Exit exit =
        RunningServer::run_to_exit(site, {{"HEARTH_WORKERS", std::string(c.workers)}}, &out, &err,
                                   scaled(3s), {.open_files = c.open_files});
    if (!exit.exited && exit.status == SIGKILL &&
        out.find("has launched from") != std::string::npos) {
      launched = true;  // enough room: it served until the harness ended it
      break;
    }
    EXPECT_TRUE(exit.exited) << "signal " << exit.status << "\n" << out << err;
    EXPECT_EQ(exit.status, 101) << out << err;
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
    static const std::regex notice(
        "thread 'main' stopped by a fatal error: (failed to create the worker pool: |aborting due "
        "to i/o error: )"
        "(the [a-z ]+?)(?: [0-9]+)?: Too many open files \\(os error 24\\), at ");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(err, match, notice)) << err;
    parts_seen.insert(match[2]);
    if (match[1] == "aborting due to i/o error: ") {
      // The report names the same part on standard output.
      EXPECT_NE(out.find("Error: Hearth failed to launch due to an I/O error.\n   >> " +
                         std::string(match[2])),
                std::string::npos)
          << out;
    }
    if (c.workers == "8") {
      EXPECT_EQ(match[2], "the event loop of worker") << err;
    }
  }
  EXPECT_TRUE(launched) << "40 descriptors are enough for two workers";
  for (const char* part : {"the event loop of worker", "the listening socket",
                           "the listening socket of worker", "the shutdown signals"}) {
    EXPECT_EQ(parts_seen.count(part), 1u) << "no limit reached " << part;
  }
}

// A worker count that no system could hold ends at once with the pool's
// fatal error, the system refusing threads or descriptors, instead of making
// event loops until memory runs out. The child's address space is bounded all
// the same, so that a fault here cannot take this machine's memory.
TEST(LaunchFailure, AbsurdWorkerCountsFailAtOnce) {
  struct Case {
    std::string_view workers;
    std::uint64_t open_files;
  };
  const Case cases[] = {
      {"18446744073709551615",
       1024},  // more threads than any system has: refused before anything is made
      {"100000",
       1024},  // perhaps within the thread limit: three descriptors a loop end it within 350 loops
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    TempSite site{TempSite::standard()};
    ChildLimits limits{.open_files = c.open_files};
    if (!sanitized_build()) limits.address_space = std::uint64_t{1} << 30;
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    const Exit exit = RunningServer::run_to_exit(site, {{"HEARTH_WORKERS", std::string(c.workers)}},
                                                 &out, &err, scaled(10s), limits);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(exit.exited) << "signal " << exit.status;
    EXPECT_EQ(exit.status, 101);
    EXPECT_EQ(out, "");
    // The system's own refusal, not a failed allocation of the pool's own.
    static const std::regex notice(
        "thread 'main' stopped by a fatal error: failed to create the worker pool: [^\n]+ \\(os "
        "error [0-9]+\\), at ");
    EXPECT_TRUE(std::regex_search(err, notice)) << err;
    EXPECT_LT(took, scaled(2s));
  }
}

}  // namespace
}  // namespace hearth::testing
