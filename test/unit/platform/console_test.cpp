#include "platform/console.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
  EXPECT_EQ(errno, 1234);  // the caller's errno survives a failed write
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
