#pragma once

// The integration test harness: a temporary site, the real `hearth` binary
// started in it on port 0, and clients that talk to it as browsers do.
// Every wait is bounded; only loopback addresses are used.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hearth::testing {

// A fresh working directory with the given files (path relative to it, contents).
class TempSite {
 public:
  TempSite(std::initializer_list<std::pair<std::string, std::string>> files = {});
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;
  ~TempSite();

  const std::filesystem::path& dir() const noexcept { return dir_; }
  void write(const std::string& relative, std::string_view contents) const;
  void remove(const std::string& relative) const;

  // A site with www/static holding an index, a page per sub-directory and
  // the three error pages.
  static std::initializer_list<std::pair<std::string, std::string>> standard();

 private:
  std::filesystem::path dir_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Resource limits the child starts with; unset ones are inherited. Only the
// soft limit is set, so that a test can give the room back (prlimit) before
// it stops the child: the sanitizers' own checks need descriptors too.
struct ChildLimits {
  std::optional<std::uint64_t> open_files;     // RLIMIT_NOFILE
  std::optional<std::uint64_t> address_space;  // RLIMIT_AS, in bytes
};

// Whether these tests, and so the server, are built with a sanitizer, which
// reserves terabytes of address space: RLIMIT_AS cannot bound such a child.
constexpr bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

// ---- The server under test ----------------------------------------------------
//
// By default the tests start the Linux `hearth` they were built with. Two
// variables of the test run's environment change that:
//   HEARTH_TEST_SERVER=PATH     the server executable to start instead;
//   HEARTH_TEST_LAUNCHER=PROG   a program (a path, or a name looked up on PATH)
//                               that runs it as `PROG SERVER`.
// scripts/test-windows sets HEARTH_TEST_SERVER=build/windows/hearth.exe and
// HEARTH_TEST_LAUNCHER=/usr/lib/wine/wine64 (Wine's loader: Debian's `wine`
// is a /bin/sh script, which drops variables such as HEARTH_SHUTDOWN.GRACE,
// so a test whose environment has such a name fails at the start through a
// script). A launcher whose name begins with "wine" runs the
// server under Wine: the server then also gets what Wine needs from the test's
// environment (WINEPREFIX, WINEARCH, WINEDEBUG, WINEDLLOVERRIDES, WINESERVER,
// HOME; never DISPLAY), in the same temporary working directory. Stopping in
// order is SIGINT on both systems (Wine delivers it to the program as
// CTRL_C_EVENT; SIGTERM would end the process outright). Wine is many times
// slower on loopback: the run sets HEARTH_TEST_TIME_SCALE, and the harness's
// own waits (the launch line, the stop) are scaled by it.
struct ServerCommand {
  std::filesystem::path server;                   // the executable under test
  std::optional<std::filesystem::path> launcher;  // what runs it, if anything
  bool wine = false;                              // the launcher is Wine
};
const ServerCommand& server_command();
// Whether the server under test runs under Wine.
bool under_wine();

// The server's command line and environment, made before a fork so that the
// child has only to call exec().
class ServerExec {
 public:
  // `environment` is the server's whole test environment ("NAME=value");
  // PATH and, under Wine, Wine's own variables are added.
  explicit ServerExec(std::vector<std::string> environment);
  ServerExec(const ServerExec&) = delete;
  ServerExec& operator=(const ServerExec&) = delete;
  // Replaces the calling process by the server; returns only when that fails.
  void exec() const;

 private:
  std::vector<std::string> argv_strings_, env_strings_;
  std::vector<char*> argv_, envp_;
};

// The form in which the server under test reads and prints the absolute path
// `path` of this machine: unchanged on Linux; under Wine the same file on the
// drive Z:, which is the Unix root there, e.g. Z:/tmp/site (Hearth shows "/"
// between names on Windows too).
std::string server_path(const std::filesystem::path& path);

struct Exit {
  bool exited = false;  // false: killed by a signal (or still running when waited for)
  int status = -1;      // exit status, or the signal number
};

class RunningServer {
 public:
  // Starts `hearth` in `site` with only `environment` (plus HEARTH_PORT=0 and
  // HEARTH_WORKERS=2 unless given) and waits up to scaled(15 s) for its launch line.
  // The child inherits no descriptor but its standard ones.
  static RunningServer start(const TempSite& site, Environment environment = {},
                             const ChildLimits& limits = {});
  // Starts it and waits for it to end by itself (for launch failures); kills
  // it (SIGKILL) after `limit`.
  static Exit run_to_exit(const TempSite& site, Environment environment, std::string* out,
                          std::string* err,
                          std::chrono::milliseconds limit = std::chrono::seconds(15),
                          const ChildLimits& limits = {});

  RunningServer(RunningServer&& other) noexcept;
  RunningServer& operator=(RunningServer&&) = delete;
  ~RunningServer();

  std::uint16_t port() const noexcept { return port_; }
  pid_t pid() const noexcept { return pid_; }

  // Everything the server wrote to standard output / error so far.
  std::string output() const;
  std::string errors() const;
  // Waits until standard output contains `text`, up to `limit`.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  void signal(int number) const;
  // Waits for the process to end, up to `limit`; kills it (SIGKILL) after that.
  Exit wait(std::chrono::milliseconds limit = std::chrono::seconds(15));
  // SIGINT, then wait.
  Exit stop(std::chrono::milliseconds limit = std::chrono::seconds(15));

 private:
  RunningServer(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path out_, err_;
};

enum class Protocol { http1, h2c };
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info);

struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case, in order
  std::string body;
  std::string error;  // the client's error, empty on success

  // The first value of `name` (lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct RequestOptions {
  std::string method = "GET";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool has_body = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// One request with libcurl over loopback.
Reply request(std::uint16_t port, Protocol protocol, std::string_view target,
              const RequestOptions& options = {});
inline Reply get(std::uint16_t port, Protocol protocol, std::string_view target) {
  return request(port, protocol, target);
}

// Sends `bytes` on a new loopback connection, then reads until the server
// closes or `timeout` passes; gives everything read.
std::string exchange(std::uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Which request a raw HTTP/1.1 response answers: an answer to HEAD carries
// its head only, whatever its `content-length` announces.
enum class Answering { head, other };

// Takes one HTTP/1.1 response off the front of `bytes`: the status, the
// header fields (names lower case) and the body its `content-length` or
// chunking frames, none for Answering::head. Nothing, with `bytes` left as
// it was, when the front of `bytes` is no whole response.
std::optional<Reply> take_response(std::string_view& bytes, Answering answering);

// A connected loopback socket, closed by the destructor.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool send(std::string_view bytes);
  // Sends `bytes` in pieces of at most `piece` bytes (all at once when 0),
  // each its own segment (Nagle's algorithm off), so that the server's reads
  // end where the pieces do. False once a send fails (the server may close early).
  bool send_in_pieces(std::string_view bytes, std::size_t piece);
  // Reads what arrives within `timeout`, at least until `until` is seen if given.
  std::string receive(std::chrono::milliseconds timeout, std::string_view until = {});
  // Whether the server closed the connection within `timeout`.
  bool closed_by_server(std::chrono::milliseconds timeout);
  void shutdown_send();
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Whether a TCP connection to `port` is accepted.
bool accepts_connections(std::uint16_t port);

// Whether process `pid` has a handler installed for `signal` (from
// /proc/PID/status). The launch line is printed just before the shutdown
// handler is installed, so a test that signals right after it waits for this.
bool catches(pid_t pid, int signal);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// How many file descriptors process `pid` has open (from /proc).
std::size_t open_descriptors(pid_t pid);

// ---- Pieces many tests use ----------------------------------------------------

// A GET request head for `target` with a Host header and nothing else.
std::string head_for(std::string_view target);

// "http://127.0.0.1:PORT" followed by `target`, for client programs.
std::string url(std::uint16_t port, std::string_view target);

// How many times `part` occurs in `text`, counting from the end of each
// occurrence (so "aaaa" holds "aa" twice).
std::size_t count_of(std::string_view text, std::string_view part);

// The resident set of process `pid` in bytes (VmRSS in /proc/PID/status), or
// -1 when it cannot be read.
long resident_bytes(pid_t pid);

// One request and how long it took, from the call until the reply was whole
// (or the options' timeout had passed).
struct Timed {
  Reply reply;
  std::chrono::milliseconds took{};
};
Timed timed_request(std::uint16_t port, Protocol protocol, std::string_view target,
                    const RequestOptions& options = {});

// ---- HTTP/2 by hand -------------------------------------------------------------

// The client connection preface.
inline constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One HTTP/2 frame: the 9-byte header (the reserved bit of `stream` cleared)
// and `payload`.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);

// `value` as four bytes, most significant first.
std::string big_endian32(std::uint32_t value);

// ---- Slow builds ----------------------------------------------------------

// How many times slower than a plain build the binary under test may run:
// HEARTH_TEST_TIME_SCALE, 1 when unset or not a number >= 1 (scripts/tsan
// sets it). Bounds on the server's own speed are multiplied by it; bounds on
// behaviour (a grace period that must have passed) are not.
double time_scale();
// `bound` multiplied by time_scale().
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);
// `seconds` multiplied by time_scale(), rounded up: for configured periods.
unsigned scaled_seconds(unsigned seconds);
// The same for bounds on the server's memory: HEARTH_TEST_MEMORY_SCALE,
// default 1 (a ThreadSanitizer build keeps shadow memory for what it touches).
double memory_scale();

// ---- Client programs ------------------------------------------------------

// The full path of the program `name` on PATH, or nothing.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Bytes that differ from offset to offset, so that a lost, repeated or
// shifted piece shows.
std::string patterned(std::size_t size);

// Writes the pages of the file at `path` back and drops them from the page
// cache, so that the next read waits for the disk; tries again for up to
// a second while a socket still holds some. True when none of them is
// resident afterwards (a file system such as tmpfs keeps them).
bool evict_from_page_cache(const std::filesystem::path& path);

// A load generator (wrk, h2load) run in the background, standard output and
// error kept in one temporary file. The destructor kills (SIGKILL) and reaps
// it if it still runs.
class ClientProgram {
 public:
  // `argv[0]` is the program's path.
  explicit ClientProgram(std::vector<std::string> argv);
  ClientProgram(const ClientProgram&) = delete;
  ClientProgram& operator=(const ClientProgram&) = delete;
  ~ClientProgram();

  // Waits for the program to end, up to `limit`; kills it (SIGKILL) after that.
  Exit wait(std::chrono::milliseconds limit);
  // Everything it wrote so far.
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
};

}  // namespace hearth::testing
