/*
 * Runs a server binary as a child process and gives integration tests the means to talk to it and
 * look at it. A TempSite supplies the working directory; RunningServer forks the server there
 * through ServerExec, with stdout and stderr sent to files in that directory, and polls the stdout
 * file for the launch line that names the port. Tests then use that port through curl (request) or
 * a plain socket (RawClient, exchange). Child objects keep a pid that is set to -1 once the child
 * is reaped, so that no later signal goes to a pid the system may have given to another process.
 * Two environment variables stretch time and memory bounds for slow builds.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace hearth::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that can't be opened gives an empty string, which lets callers poll an output file before
// the child has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creating the directory is also the test for a free name: create_directory returns false if the
// name exists, and another number is drawn. Two test processes therefore can't end up with the
// same directory.
fs::path unique_dir() {
  std::random_device random;
  for (;;) {
    const fs::path candidate =
        fs::temp_directory_path() / ("hearth-test-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) return candidate;
  }
}

// Forks the server with `dir` as its working directory and returns its pid. In the child, exit
// code 127 means that chdir or exec failed, and 126 that a resource limit was refused.
pid_t spawn(const fs::path& dir, Environment environment, const fs::path& out, const fs::path& err,
            const ChildLimits& limits) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  // Built before the fork: its constructor allocates and can throw, and both belong in the parent.
  // The child then needs little more than system calls on arrays that are ready.
  const ServerExec command(std::move(entries));
  // Gone before the child starts: a server started again in the same site
  // must never be read by the launch line of the one before.
  std::error_code ignored;
  fs::remove(out, ignored);
  fs::remove(err, ignored);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY);
    // The three files take over stdin, stdout and stderr. The descriptors they were opened on can
    // then be closed with everything else from 3 up.
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // Nothing of the test's (its client sockets, say) reaches the server, and
    // a descriptor limit counts the server's own descriptors only.
    close_range(3, ~0U, 0);
    // Lowers or raises the soft limit alone and keeps the hard one. A value above the hard limit
    // makes setrlimit fail, which ends the child with 126 so that the test doesn't run without the
    // limit it asked for.
    const auto soft_limit = [](int resource, std::optional<std::uint64_t> value) {
      rlimit limit{};
      if (!value || getrlimit(resource, &limit) != 0) return;
      limit.rlim_cur = static_cast<rlim_t>(*value);
      if (setrlimit(resource, &limit) != 0) _exit(126);
    };
    soft_limit(RLIMIT_NOFILE, limits.open_files);
    soft_limit(RLIMIT_AS, limits.address_space);
    command.exec();
    _exit(127);
  }
  return pid;
}

// Fills in settings that the caller left out and leaves named ones alone. Port 0 is the usual
// request for a free port from the system, which is why RunningServer::start reads the real number
// from the output.
Environment with_defaults(Environment environment) {
  auto has = [&](std::string_view name) {
    for (const auto& entry : environment) {
      if (entry.first == name) return true;
    }
    return false;
  };
  if (!has("HEARTH_PORT")) environment.emplace_back("HEARTH_PORT", "0");
  if (!has("HEARTH_WORKERS")) environment.emplace_back("HEARTH_WORKERS", "2");
  return environment;
}

// Maps a waitpid status to an Exit: a child that returned 3 becomes {true, 3}, one killed by
// signal 11 becomes {false, 11}.
Exit decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {false, WTERMSIG(status)};
  return {};
}

// Waits up to `limit` for child `pid` to end, then kills it (SIGKILL) and
// reaps it; `pid` is -1 afterwards.
Exit wait_for_child(pid_t& pid, std::chrono::milliseconds limit) {
  // To waitpid and kill, 0 and -1 mean groups of processes, not one child, so a child already
  // reaped must stop here.
  if (pid <= 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // waitpid has no timeout, hence the polling. The child is checked before the deadline, so even a
  // limit of zero notices one that has already ended.
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL can't be caught, so this blocking wait is short; it reaps the child so that no
      // zombie remains.
      waitpid(pid, &status, 0);
      pid = -1;
      return {false, SIGKILL};
    }
    std::this_thread::sleep_for(5ms);
  }
  pid = -1;
  return decode(status);
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

// Curl may deliver a body in several calls, so the data is appended. Returning a count other than
// the one offered would make curl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Curl calls this once for each header line, the status line and the closing blank line included.
// Names are stored in lower case because Reply::header compares them exactly.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto& reply = *static_cast<Reply*>(target);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    reply.headers.clear();  // a new response (after 100 Continue, say)
    return size * count;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends the head has no colon and is passed over, but its length must still
  // be reported as consumed.
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  reply.headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

}  // namespace

// ---- The server under test ----------------------------------------------------

namespace {
// Chooses the binary and an optional launcher from the environment; an empty variable counts as
// unset. A launcher with a slash is taken as a path, a bare name is looked up on PATH here because
// execve does no such search.
ServerCommand read_server_command() {
  ServerCommand command;
  const char* server = std::getenv("HEARTH_TEST_SERVER");
  command.server = server && *server ? fs::path(server) : fs::path(HEARTH_BINARY);
  if (const char* launcher = std::getenv("HEARTH_TEST_LAUNCHER"); launcher && *launcher) {
    const std::string_view name(launcher);
    if (name.find('/') != std::string_view::npos) {
      command.launcher = fs::path(name);
    } else if (std::optional<fs::path> found = find_program(name)) {
      command.launcher = *found;
    } else {
      throw std::runtime_error("HEARTH_TEST_LAUNCHER: no program " + std::string(name) +
                               " on PATH");
    }
    // Decided by file name alone: /usr/bin/wine64 counts as Wine, a wrapper script called run-wine
    // does not.
    command.wine = command.launcher->filename().string().starts_with("wine");
  }
  return command;
}
}  // namespace

const ServerCommand& server_command() {
  // Read once, at the first call, so later changes to the environment have no effect. If reading
  // throws, the next call tries again.
  static const ServerCommand command = read_server_command();
  return command;
}

bool under_wine() { return server_command().wine; }

namespace {
// Whether `path` is a script that the system runs through an interpreter.
bool is_script(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  char start[2] = {};
  // A file that is missing or shorter than two bytes fails the read and is not a script.
  return file.read(start, 2) && start[0] == '#' && start[1] == '!';
}
// A name that a POSIX shell keeps in the environment it passes on.
bool is_shell_word(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  // The dot in HEARTH_SHUTDOWN.GRACE fails this test, while HEARTH_PORT passes.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}
}  // namespace

// Prepares the argument and environment arrays for execve. With a launcher, that is argv[0] and
// the server its first argument; without one, the server is argv[0].
ServerExec::ServerExec(std::vector<std::string> environment)
    : env_strings_(std::move(environment)) {
  const ServerCommand& command = server_command();
  if (command.launcher) argv_strings_.push_back(command.launcher->string());
  argv_strings_.push_back(command.server.string());
  // The child's environment is this list and nothing else, so whatever it needs from the test's
  // own environment has to be copied in by name.
  if (const char* path = std::getenv("PATH")) env_strings_.push_back(std::string("PATH=") + path);
  if (command.wine && command.launcher && is_script(*command.launcher)) {
    // A launcher that is a shell script (Debian's `wine` is one, for
    // /bin/sh) loses every variable whose name is not a shell word, such as
    // HEARTH_SHUTDOWN.GRACE, which Wine itself passes on: the server would
    // run with its defaults, and the test would check the wrong thing.
    for (const std::string& entry : env_strings_) {
      const std::string name = entry.substr(0, entry.find('='));
      if (!is_shell_word(name)) {
        throw std::runtime_error("HEARTH_TEST_LAUNCHER " + command.launcher->string() +
                                 " is a script, which drops the variable " + name +
                                 ": name Wine's loader itself (wine64)");
      }
    }
  }
  if (command.wine) {
    // Wine finds its prefix, its server and the user's home through these;
    // without DISPLAY it never opens a window.
    for (const char* name :
         {"WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES", "WINESERVER", "HOME"}) {
      if (const char* value = std::getenv(name))
        env_strings_.push_back(std::string(name) + "=" + value);
    }
  }
  // Pointers are taken only now that both string lists are complete: a further push_back could
  // move the strings and leave the pointers dangling. execve needs a null pointer at the end of
  // each array.
  for (std::string& arg : argv_strings_) argv_.push_back(arg.data());
  argv_.push_back(nullptr);
  for (std::string& entry : env_strings_) envp_.push_back(entry.data());
  envp_.push_back(nullptr);
}

// Returns only if execve fails; the caller in the child must then end the process itself.
void ServerExec::exec() const { execve(argv_[0], argv_.data(), envp_.data()); }

// Under Wine, drive Z: is by default the root of the Unix file system, so /tmp/a/../b becomes
// Z:/tmp/b. The path is made absolute first because a drive letter needs a path from the root.
std::string server_path(const fs::path& path) {
  if (!under_wine()) return path.string();
  return "Z:" + fs::absolute(path).lexically_normal().string();
}

// ---- TempSite --------------------------------------------------------------

TempSite::TempSite(std::initializer_list<std::pair<std::string, std::string>> files)
    : dir_(unique_dir()) {
  for (const auto& [path, contents] : files) write(path, contents);
}

TempSite::~TempSite() {
  std::error_code ignored;
  // The error_code overload doesn't throw, as a destructor must not.
  fs::remove_all(dir_, ignored);
}

// Creates the parent directories as needed and replaces a file that is already there, so a test
// can also change a site while its server runs.
void TempSite::write(const std::string& relative, std::string_view contents) const {
  const fs::path path = dir_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// A file that doesn't exist is no error; other failures throw.
void TempSite::remove(const std::string& relative) const { fs::remove(dir_ / relative); }

std::initializer_list<std::pair<std::string, std::string>> TempSite::standard() {
  // An initializer_list doesn't own its elements, and copying it doesn't copy them. Being static
  // keeps the array alive after the return.
  static const std::initializer_list<std::pair<std::string, std::string>> files = {
      {"www/static/index.html", "<h1>home</h1>"},
      {"www/static/docs/index.html", "<h1>docs</h1>"},
      {"www/static/style.css", "body { color: red; }"},
      {"www/error/404.html", "<h1>not here</h1>"},
      {"www/error/500.html", "<h1>broken</h1>"},
      {"www/error/default.html", "<h1>some error</h1>"},
  };
  return files;
}

// ---- RunningServer ---------------------------------------------------------

RunningServer RunningServer::start(const TempSite& site, Environment environment,
                                   const ChildLimits& limits) {
  const fs::path out = site.dir() / ".hearth-stdout";
  const fs::path err = site.dir() / ".hearth-stderr";
  // The object owns the child from here on, so the exceptions below stop the server through its
  // destructor.
  RunningServer server(spawn(site.dir(), with_defaults(std::move(environment)), out, err, limits),
                       out, err);
  static const std::regex launched(
      "has launched from(?:\x1b\\[[0-9;]*m)* ?(?:\x1b\\[[0-9;]*m)*http://[^ ]*:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + scaled(15s);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string text = server.output();
    if (std::regex_search(text, match, launched)) {
      server.port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
      return server;
    }
    int status = 0;
    if (waitpid(server.pid_, &status, WNOHANG) == server.pid_) {
      // waitpid has just reaped the child, so the destructor must not signal or wait for this pid.
      server.pid_ = -1;
      throw std::runtime_error("hearth ended before launching:\n" + text + server.errors());
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("hearth did not launch within " + std::to_string(scaled(15s).count()) +
                           " ms:\n" + server.output());
}

// For runs that should end by themselves, such as a start that is refused: it doesn't look for a
// launch line. A server still running after `limit` is killed and reported as {false, SIGKILL}.
// `out` and `err` may be null.
Exit RunningServer::run_to_exit(const TempSite& site, Environment environment, std::string* out,
                                std::string* err, std::chrono::milliseconds limit,
                                const ChildLimits& limits) {
  const fs::path out_path = site.dir() / ".hearth-stdout";
  const fs::path err_path = site.dir() / ".hearth-stderr";
  RunningServer server(
      spawn(site.dir(), with_defaults(std::move(environment)), out_path, err_path, limits),
      out_path, err_path);
  const Exit exit = server.wait(limit);
  // Read after the wait, when the server has ended and can write no more.
  if (out) *out = server.output();
  if (err) *err = server.errors();
  return exit;
}

RunningServer::RunningServer(RunningServer&& other) noexcept
    : pid_(other.pid_),
      port_(other.port_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
  // Leaves one owner of the child; otherwise the destructor of the moved-from object would stop
  // the server.
  other.pid_ = -1;
}

RunningServer::~RunningServer() {
  if (pid_ > 0) stop(scaled(5s));
}

std::string RunningServer::output() const { return read_file(out_); }
std::string RunningServer::errors() const { return read_file(err_); }

// Searches the output from its beginning, so text printed before the call counts as well. It looks
// at least once, even with a limit of zero.
bool RunningServer::wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void RunningServer::signal(int number) const {
  // kill with pid -1 would signal every process the test is allowed to reach.
  if (pid_ > 0) kill(pid_, number);
}

Exit RunningServer::wait(std::chrono::milliseconds limit) { return wait_for_child(pid_, limit); }

// Asks with SIGINT and falls back on SIGKILL after `limit`. A result of {false, SIGKILL} therefore
// tells a test that the server didn't shut down in time.
Exit RunningServer::stop(std::chrono::milliseconds limit) {
  signal(SIGINT);
  return wait(limit);
}

// GoogleTest puts this into the test's name, where only letters, digits and underscores are
// allowed.
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info) {
  return info.param == Protocol::http1 ? "http1" : "h2c";
}

// ---- Clients ---------------------------------------------------------------

std::optional<std::string> Reply::header(std::string_view name) const {
  // `name` must be in lower case, as the stored names are. If a header occurs more than once, the
  // first one is returned.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Makes one request on a fresh curl handle, hence a new connection each time. A failed transfer
// doesn't throw: the reason is in `error`, and `status` is 0 if no response arrived.
Reply request(std::uint16_t port, Protocol protocol, std::string_view target,
              const RequestOptions& options) {
  // Curl's global setup runs once, before the first handle is made, and its cleanup at program
  // exit.
  static CurlGlobal global;
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(target);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // send ".." and "//" as written
  // Keeps curl from using signals for its timeouts, which could disturb a test program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Prior knowledge means that curl speaks HTTP/2 from the first byte, without an HTTP/1.1
  // upgrade.
  curl_easy_setopt(
      curl, CURLOPT_HTTP_VERSION,
      protocol == Protocol::h2c ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (options.method == "HEAD") {
    // NOBODY, not a custom method word: with the latter curl would wait for the body that a HEAD
    // response announces but never carries.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (options.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  }
  if (options.has_body) {
    // Curl keeps this pointer and doesn't copy the data, so `options` must live until the transfer
    // is over. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(options.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const std::string& header : options.headers)
    headers = curl_slist_append(headers, header.c_str());
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) reply.error = curl_easy_strerror(result);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The transfer uses this list, so it can be freed only after curl_easy_perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Connects to the loopback address. A refused connection doesn't throw but leaves fd_ at -1, which
// accepts_connections relies on.
RawClient::RawClient(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  // One call may take only part of the data, so the rest is sent again. MSG_NOSIGNAL turns a
  // connection closed by the peer into an error return, where SIGPIPE would end the test program.
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool RawClient::send_in_pieces(std::string_view bytes, std::size_t piece) {
  // Without TCP_NODELAY the kernel could hold back small pieces and join them, and the server
  // would not see the splits.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A piece of 0 means all at once, and also keeps the loop below moving. Ten bytes in pieces of 4
  // go out as 4, 4 and 2.
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!send(bytes.substr(at, piece))) return false;
  }
  return true;
}

// Reads until `until` has appeared, the server closes, an error occurs or the time is up, and
// returns what has arrived in each case. With an empty `until` and a connection that stays open,
// it takes the whole timeout.
std::string RawClient::receive(std::chrono::milliseconds timeout, std::string_view until) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd poll_fd{fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[65536];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
    // Searches all the data so far, since the text may be split between two reads. The result can
    // run on past it.
    if (!until.empty() && received.find(until) != std::string::npos) break;
  }
  return received;
}

// Reads and discards data until the connection ends. A reset counts as closed just like an orderly
// end; silence until the timeout gives false.
bool RawClient::closed_by_server(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd poll_fd{fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
}

// Closes the sending direction only: the server sees the end of the input, and its answer can
// still be received.
void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string exchange(std::uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds timeout) {
  RawClient client(port);
  client.send(bytes);
  return client.receive(timeout);
}

// Parses one HTTP/1.1 response from the front of `bytes` and moves `bytes` past it, so repeated
// calls take pipelined responses apart. If the response is incomplete or malformed, it returns
// nullopt and leaves `bytes` untouched.
std::optional<Reply> take_response(std::string_view& bytes, Answering answering) {
  std::string_view rest = bytes;
  const std::size_t head_end = rest.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 characters long, so a head at least that long has its three status digits
  // at offset 9.
  if (!rest.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos || head_end < 12) {
    return std::nullopt;
  }
  Reply reply;
  reply.status = std::strtol(std::string(rest.substr(9, 3)).c_str(), nullptr, 10);
  // Without headers the first line end is head_end itself; `at` is then beyond it and the loop
  // doesn't run.
  std::size_t at = rest.find("\r\n") + 2;
  while (at < head_end) {
    const std::size_t line_end = rest.find("\r\n", at);
    const std::string_view line = rest.substr(at, line_end - at);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    reply.headers.emplace_back(std::move(name), std::string(value));
    at = line_end + 2;
  }
  rest.remove_prefix(head_end + 4);
  // For other values of `answering` no body is taken, whatever the headers announce; bytes after
  // the head stay in `bytes` for the next call.
  if (answering == Answering::other) {
    if (reply.header("transfer-encoding") == "chunked") {
      for (;;) {
        const std::size_t line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) return std::nullopt;
        // Chunk sizes are hexadecimal. With "5\r\nhello\r\n0\r\n\r\n", the first round takes
        // "hello" and drops 7 bytes, and the second finds size 0, drops the last line end and
        // stops.
        const std::size_t size =
            std::strtoul(std::string(rest.substr(0, line_end)).c_str(), nullptr, 16);
        rest.remove_prefix(line_end + 2);
        if (rest.size() < size + 2) return std::nullopt;
        reply.body += rest.substr(0, size);
        rest.remove_prefix(size +
                           2);  // the chunk and its line end; the last chunk has no trailers here
        if (size == 0) break;
      }
    } else {
      const std::optional<std::string> length = reply.header("content-length");
      // Without a Content-Length the body counts as empty, and anything that follows is left as
      // the next response.
      const std::size_t size = length ? std::strtoul(length->c_str(), nullptr, 10) : 0;
      if (rest.size() < size) return std::nullopt;
      reply.body = rest.substr(0, size);
      rest.remove_prefix(size);
    }
  }
  bytes = rest;
  return reply;
}

bool catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigCgt:")) {
      // SigCgt is a hexadecimal mask in which signal n has bit n-1: a mask of 4002 has bits 1 and
      // 14 set, for SIGINT (2) and SIGTERM (15).
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (signal - 1)) & 1;
    }
  }
  return false;
}

// A line end at the very end adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The kernel shows one entry in this directory for each open descriptor. The iterator throws if
// the process no longer exists.
std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

bool accepts_connections(std::uint16_t port) {
  RawClient client(port);
  return client.fd() >= 0;
}

// ---- Slow builds -----------------------------------------------------------

namespace {
double scale_from(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // The whole text must be a number of at least 1: "2.5" gives 2.5, while "0.5", "2x" and an empty
  // string give 1. A scale can thus loosen bounds but not tighten them.
  return end != text && *end == '\0' && value >= 1.0 ? value : 1.0;
}
}  // namespace

double time_scale() {
  static const double scale = scale_from("HEARTH_TEST_TIME_SCALE");
  return scale;
}

// Rounds up, so a bound never shrinks: 15 ms at a scale of 1.1 is 16.5 and becomes 17 ms.
std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::ceil(static_cast<double>(bound.count()) * time_scale())));
}

unsigned scaled_seconds(unsigned seconds) {
  return static_cast<unsigned>(std::ceil(seconds * time_scale()));
}

double memory_scale() {
  static const double scale = scale_from("HEARTH_TEST_MEMORY_SCALE");
  return scale;
}

// ---- Client programs -------------------------------------------------------

std::optional<fs::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // A shell would take an empty PATH entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    // Directories usually pass the X_OK check too, so the file type is tested as well.
    if (access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Starts a client with the test's own environment; stdout and stderr share one file in a directory
// of its own. argv[0] must be a path, such as find_program returns, because execv doesn't search
// PATH.
ClientProgram::ClientProgram(std::vector<std::string> argv) : out_(unique_dir() / "output") {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out_fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execv(args[0], args.data());
    _exit(127);
  }
}

ClientProgram::~ClientProgram() {
  // After wait() the pid is -1 and there is nothing to kill; a client that is still running is
  // ended without a grace period.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(out_.parent_path(), ignored);
}

Exit ClientProgram::wait(std::chrono::milliseconds limit) { return wait_for_child(pid_, limit); }

std::string ClientProgram::output() const { return read_file(out_); }

// ---- Pieces many tests use ----------------------------------------------------

std::string head_for(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string url(std::uint16_t port, std::string_view target) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t found = 0;
  // Continues behind each match, so overlapping ones aren't counted: "aa" occurs twice in "aaaa".
  // `part` must not be empty, or the search would not advance.
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++found;
  return found;
}

// The kernel reports this value in kB, hence the factor of 1024. The result is -1 if there is no
// such line, as when the process has ended.
long resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

Timed timed_request(std::uint16_t port, Protocol protocol, std::string_view target,
                    const RequestOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Reply reply = request(port, protocol, target, options);
  return {std::move(reply), std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)};
}

// ---- HTTP/2 by hand -------------------------------------------------------------

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string bytes;
  const auto length = static_cast<std::uint32_t>(payload.size());
  bytes += static_cast<char>(length >> 16);
  bytes += static_cast<char>(length >> 8);
  bytes += static_cast<char>(length);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  // The top bit of the stream number is reserved in HTTP/2 and is sent as 0.
  bytes += static_cast<char>((stream >> 24) & 0x7f);
  bytes += static_cast<char>(stream >> 16);
  bytes += static_cast<char>(stream >> 8);
  bytes += static_cast<char>(stream);
  bytes += payload;
  return bytes;
}

// Writes the high byte first, as HTTP/2 does for its integers: 65535 becomes 00 00 ff ff.
std::string big_endian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

}  // namespace hearth::testing

namespace hearth::testing {

// Fills the string from a xorshift generator with a fixed start, so the same size gives the same
// bytes on every run, and a shorter result is a prefix of a longer one. The state must not start
// at 0, where it would stay.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

namespace {

// Tries once to drop the file's pages and then checks the result, since the kernel treats the
// request as advice only. Returns true only if no page is left in memory; a missing or empty file
// gives false.
bool evict_once(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Once the file is open, its data is written to disk first, because DONTNEED doesn't drop dirty
  // pages.
  if (fd < 0) return false;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  struct stat status {};
  bool gone = ::fstat(fd, &status) == 0 && status.st_size > 0;
  const std::size_t size = gone ? static_cast<std::size_t>(status.st_size) : 0;
  // mincore needs a mapping to examine. Mapping the file doesn't read it in, and the mapping stays
  // valid after the descriptor is closed.
  void* mapped = gone ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  // One byte for each 4096-byte page, rounded up: 5000 bytes need (5000 + 4095) / 4096 = 2
  // entries.
  std::vector<unsigned char> pages((size + 4095) / 4096);
  gone = ::mincore(mapped, size, pages.data()) == 0;
  // The lowest bit of an entry is set while its page is in memory, so one such page is enough to
  // make the attempt fail.
  for (const unsigned char page : pages) gone = gone && (page & 1) == 0;
  ::munmap(mapped, size);
  return gone;
}

}  // namespace

bool evict_from_page_cache(const std::filesystem::path& path) {
  // A page that a socket still sends from (a file body just served) cannot
  // be dropped until the peer has acknowledged it: a few tries.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (evict_once(path)) return true;
    // With 200 attempts, these pauses add up to about a second before the function gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace hearth::testing
