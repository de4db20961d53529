#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <utility>

#include "platform/posix/pipe_guard.hpp"

namespace hearth::platform {
namespace {

// Waits until `descriptor` takes bytes again after EAGAIN (someone handed us a
// non-blocking stream). False when it never will. Like a blocking write, this
// waits as long as the reader does not read.
bool wait_until_writable(int descriptor) {
  pollfd entry{.fd = descriptor, .events = POLLOUT, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return (entry.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A SIGPIPE that a console write raised is taken back at once (PipeGuard
// blocks it in the thread): so the process never dies of a reader that went
// away, and a request that logs several lines pays no signal-mask calls.
using posix::PipeGuard;

void write_all(int descriptor, std::string_view bytes) {
  if (bytes.empty()) return;
  const int saved_errno = errno;  // logging must not disturb the caller's errno
  const PipeGuard& guard = posix::thread_pipe_guard();

  bool pending_before = false;
  if (guard.blocked_before) {
    sigset_t pending;
    sigpending(&pending);
    pending_before = sigismember(&pending, SIGPIPE) == 1;
  }

  bool broken_pipe = false;
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_until_writable(descriptor)) {
      continue;
    }
    // Anything else (EPIPE, EIO, ENOSPC, EBADF, or a write of nothing) drops
    // the rest: there is nowhere to report that the console failed.
    broken_pipe = written < 0 && errno == EPIPE;
    break;
  }

  if (broken_pipe && !pending_before) {
    const timespec no_wait{};
    while (sigtimedwait(&guard.pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  errno = saved_errno;
}

// Standard output as one thread writes it. When standard output is a regular
// file in append mode, every write lands at the file's end whichever open
// description carries it, so each thread opens the file once more for itself:
// threads writing through one shared description queue on its position lock
// for every line, while their own descriptions keep only the file's lock in
// common. Any other stream (a terminal, a pipe, a file written from its
// position) goes through the shared descriptor, and so does every thread
// whose own open fails. Standard output is looked at once per thread, at its
// first write: Hearth never moves it.
class ThreadStdout {
 public:
  ThreadStdout() : own_(open_own()) {}
  // A write that still comes after this (from a destructor that runs later
  // in the same thread) goes to the shared descriptor, never to whatever file
  // took the closed descriptor's number.
  ~ThreadStdout() {
    if (const int own = std::exchange(own_, -1); own >= 0) ::close(own);
  }
  ThreadStdout(const ThreadStdout&) = delete;
  ThreadStdout& operator=(const ThreadStdout&) = delete;

  int descriptor() const { return own_ >= 0 ? own_ : STDOUT_FILENO; }

 private:
  static int open_own() {
    const int saved_errno = errno;  // logging must not disturb the caller's errno
    const int own = open_same_file();
    errno = saved_errno;
    return own;
  }

  static int open_same_file() {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    struct stat shared {};
    if (flags < 0 || (flags & O_APPEND) == 0 || ::fstat(STDOUT_FILENO, &shared) != 0 ||
        !S_ISREG(shared.st_mode)) {
      return -1;
    }
    const int own = ::open("/proc/self/fd/1", O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return -1;
    struct stat opened {};
    if (::fstat(own, &opened) != 0 || opened.st_dev != shared.st_dev ||
        opened.st_ino != shared.st_ino) {
      ::close(own);
      return -1;
    }
    return own;
  }

  int own_;
};

}  // namespace

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool enable_escape_sequences() { return true; }

void write_stdout(std::string_view bytes) {
  if (bytes.empty()) return;
  thread_local const ThreadStdout stream;
  write_all(stream.descriptor(), bytes);
}

void write_stderr(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

}  // namespace hearth::platform
