#include "platform/console.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using hearth::platform::stdout_is_terminal;
using hearth::platform::write_stdout;

// Puts `descriptor` in the place of standard output until destroyed.
class StdoutReplaced {
 public:
  explicit StdoutReplaced(int descriptor) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(descriptor, STDOUT_FILENO);
  }
  ~StdoutReplaced() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutReplaced(const StdoutReplaced&) = delete;
  StdoutReplaced& operator=(const StdoutReplaced&) = delete;

 private:
  int saved_;
};

bool sigpipe_pending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipe_default() {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(ConsoleWrites, ClosedPipeDropsTheBytesAndRaisesNoSignal) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);                                       // nobody will ever read
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL) == SIG_ERR, false);  // a SIGPIPE would end this process
  errno = 1234;
  {
    StdoutReplaced replaced(ends[1]);
    write_stdout("into the void\n");
    write_stdout("and again\n");
  }
  ::close(ends[1]);
  EXPECT_EQ(errno, 1234);           // the caller's errno survives a failed write
  EXPECT_FALSE(sigpipe_pending());  // the signal the write raised was taken back
  EXPECT_TRUE(sigpipe_default());   // nothing set it to ignored for the process
}

TEST(ConsoleWrites, AllBytesArriveThroughANonBlockingPipe) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Non-blocking and much larger than the pipe: partial writes and EAGAIN.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  std::string bytes;
  for (int i = 0; bytes.size() < (1u << 20); ++i) bytes += std::to_string(i) + '\n';

  std::string received;
  std::thread reader([&received, read_end = ends[0]] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(read_end, chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  });
  {
    StdoutReplaced replaced(ends[1]);
    write_stdout(bytes);
  }
  ::close(ends[1]);  // the reader sees the end once our copy is gone as well
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);  // not EXPECT_EQ: a megabyte in the failure message helps nobody
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Worker threads log into one file, as when standard output is redirected to
// it, and the file's own descriptor writes before and after them, as standard
// error would. Whether the file was opened for appending or is written from
// its position, every line arrives whole and once, in between, and no thread
// leaves a descriptor behind.
TEST(ConsoleWrites, LinesOfManyThreadsArriveWholeInAFile) {
  constexpr int threads = 4;
  constexpr int lines_each = 500;
  for (const bool append : {true, false}) {
    SCOPED_TRACE(append ? "opened for appending" : "written from its position");
    char name[] = "/tmp/hearth-console-XXXXXX";
    const int created = ::mkstemp(name);
    ASSERT_GE(created, 0);
    ::close(created);
    const int file = ::open(name, O_WRONLY | (append ? O_APPEND : 0));
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "head\n", 5), 5);

    const std::size_t descriptors_before = open_descriptors();
    {
      StdoutReplaced replaced(file);
      std::vector<std::thread> writers;
      for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t] {
          for (int i = 0; i < lines_each; ++i) {
            write_stdout("thread " + std::to_string(t) + " line " + std::to_string(i) + '\n');
          }
        });
      }
      for (auto& writer : writers) writer.join();
    }
    EXPECT_EQ(open_descriptors(), descriptors_before);
    ASSERT_EQ(::write(file, "tail\n", 5), 5);
    ::close(file);

    std::ifstream in(name);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, "head");
    std::map<std::string, int> seen;
    std::string last;
    while (std::getline(in, line)) {
      if (!last.empty()) ++seen[last];
      last = line;
    }
    ::unlink(name);
    EXPECT_EQ(last, "tail");
    EXPECT_EQ(seen.size(), std::size_t{threads * lines_each});
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < lines_each; ++i) {
        const std::string expected = "thread " + std::to_string(t) + " line " + std::to_string(i);
        ASSERT_EQ(seen[expected], 1) << expected;
      }
    }
  }
}

TEST(ConsoleTerminal, PipeIsNoTerminalButAPseudoTerminalIs) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  bool pipe_is_terminal = true;
  {
    StdoutReplaced replaced(ends[1]);
    pipe_is_terminal = stdout_is_terminal();
  }
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_FALSE(pipe_is_terminal);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    GTEST_SKIP() << "no pseudo-terminals here";
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  bool pty_is_terminal = false;
  {
    StdoutReplaced replaced(terminal);
    pty_is_terminal = stdout_is_terminal();
  }
  ::close(terminal);
  ::close(master);
  EXPECT_TRUE(pty_is_terminal);
}

}  // namespace

#endif
