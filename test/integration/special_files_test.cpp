// Only regular files are served. A FIFO, a UNIX socket and a link to a
// character device below www/static are answered 404 at once, never waited
// on or read from, and the server goes on serving. Every request is bounded:
// one that takes 2 s has failed.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto bound = 2s;
constexpr std::string_view not_found_page = "<h1>not here</h1>";

// A UNIX socket file at `path`; the file stays when the socket is closed.
bool make_socket_file(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (name.size() >= sizeof address.sun_path) {
    close(fd);
    return false;
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  const bool bound_ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound_ok;
}

RequestOptions bounded(std::string_view method) {
  RequestOptions options;
  options.method = std::string(method);
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
  return options;
}

class SpecialFiles : public ::testing::TestWithParam<Protocol> {
 protected:
  SpecialFiles() {
    const std::filesystem::path root = site_.dir() / "www/static";
    std::filesystem::create_directories(root / "fifo-dir");
    // Without a writer, a reader that opens a FIFO without O_NONBLOCK waits forever.
    fifo_made_ = mkfifo((root / "fifo").c_str(), 0644) == 0 &&
                 mkfifo((root / "fifo-dir/index.html").c_str(), 0644) == 0;
    socket_made_ = make_socket_file(root / "socket");
    std::error_code failed;
    std::filesystem::create_symlink("/dev/zero", root / "zero", failed);  // endless bytes
    link_made_ = !failed;
  }

  TempSite site_{{"www/static/index.html", "<h1>home</h1>"},
                 {"www/error/404.html", std::string(not_found_page)},
                 {"www/error/500.html", "<h1>broken</h1>"},
                 {"www/error/default.html", "<h1>some error</h1>"}};
  bool fifo_made_ = false;
  bool socket_made_ = false;
  bool link_made_ = false;
  RunningServer server_ = RunningServer::start(site_);

  bool server_running() const {
    int status = 0;
    return waitpid(server_.pid(), &status, WNOHANG) == 0;
  }
};

TEST_P(SpecialFiles, AreAnswered404AtOnce) {
  ASSERT_TRUE(fifo_made_ && socket_made_ && link_made_) << "fixture: " << std::strerror(errno);
  struct Case {
    std::string_view target;
    std::string_view what;
  };
  const Case cases[] = {
      {"/fifo", "a FIFO: an open that waits for a writer would hang"},
      {"/fifo-dir/", "a FIFO as a directory's index.html"},
      {"/fifo-dir", "the same, reached without the final slash"},
      {"/socket", "a UNIX socket: cannot be opened as a file at all"},
      {"/zero", "a link to /dev/zero: reading it would never end"},
  };
  for (const Case& c : cases) {
    for (const std::string_view method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + std::string(c.target) + ": " + std::string(c.what));
      const Timed answer = timed_request(server_.port(), GetParam(), c.target, bounded(method));
      EXPECT_EQ(answer.reply.error, "");
      EXPECT_EQ(answer.reply.status, 404);
      EXPECT_LT(answer.took, bound);
      if (method == "GET") {
        EXPECT_EQ(answer.reply.body, not_found_page);
      }  // braces: the macro hides an if
      EXPECT_EQ(answer.reply.header("content-length"), std::to_string(not_found_page.size()));
    }
  }
  EXPECT_TRUE(server_running());
}

TEST_P(SpecialFiles, ManyAtOnceLeaveTheServerServing) {
  ASSERT_TRUE(fifo_made_ && link_made_);
  // More requests than the server has threads: any that blocked a thread on
  // the FIFO or on /dev/zero would starve the ones after it.
  std::vector<std::future<Timed>> pending;
  for (int i = 0; i < 16; ++i) {
    pending.push_back(std::async(std::launch::async, [this, i] {
      return timed_request(server_.port(), GetParam(), i % 2 == 0 ? "/fifo" : "/zero",
                           bounded("GET"));
    }));
  }
  for (auto& answer : pending) {
    const Timed done = answer.get();
    EXPECT_EQ(done.reply.status, 404);
    EXPECT_LT(done.took, bound);
  }
  const Timed home = timed_request(server_.port(), GetParam(), "/", bounded("GET"));
  EXPECT_EQ(home.reply.status, 200);
  EXPECT_EQ(home.reply.body, "<h1>home</h1>");
  EXPECT_LT(home.took, bound);
  EXPECT_TRUE(server_running());
}

INSTANTIATE_TEST_SUITE_P(Protocols, SpecialFiles, ::testing::Values(Protocol::http1, Protocol::h2c),
                         protocol_name);

}  // namespace
}  // namespace hearth::testing
