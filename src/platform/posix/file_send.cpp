#include "platform/file_send.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>

#include "platform/posix/pipe_guard.hpp"

namespace hearth::platform {

struct FileSendAccess {
  static int descriptor(const File& file) noexcept { return file.handle_; }
  static bool read_from(const File& file) noexcept { return file.read_from_; }
};

namespace {

// cachestat(2), Linux 6.5 and later; Debian 12's headers predate it. The
// number is the same on every architecture.
#ifndef SYS_cachestat
constexpr long cachestat_call = 451;
#else
constexpr long cachestat_call = SYS_cachestat;
#endif

struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};

struct Cachestat {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

constexpr std::uint64_t page = 4096;

// sendfile(2), unlike send(2), has no flag that suppresses SIGPIPE: the
// thread blocks it (PipeGuard, as for the console's writes), and one that a
// send to a closed peer raised is taken back at once.
using posix::PipeGuard;

void take_back_broken_pipe(const PipeGuard& guard) noexcept {
  // A signal that was pending before is not ours to take.
  if (guard.blocked_before) return;
  const timespec no_wait{};
  sigtimedwait(&guard.pipe_only, nullptr, &no_wait);
}

FileSent failed(int error) noexcept {
  return FileSent{.what = Sent::failed, .failure = std::error_code(error, std::system_category())};
}

}  // namespace

// How "this range is cached" is found, measured on Linux 6.18 for a 64 KiB
// range (one call, averaged over 20,000): cachestat(2) 1.9 µs (1.3 µs for
// 16 KiB); preadv2(RWF_NOWAIT) into a scratch buffer 5.9 µs, the copy that
// sending from the file is to remove; mmap, mincore and munmap 12.8 µs, and
// an unmap in a threaded process interrupts the other workers. sendfile(2)
// from the blocking pool would cost a hop to another thread for every range,
// and a socket used by a pool thread could be closed meanwhile by its
// connection. So cachestat, with a status call first (0.8 µs) where the
// caller asks whether the file shrank (Shrink::look). The look and the send
// are two calls: a page evicted between them makes the send wait for the
// disk, a window of microseconds (HTTP/2 frames built later look again).
// Where the call is refused (an older kernel, a seccomp filter) the answer
// is `unknown`, and Hearth reads and writes the bytes as before.
Cached cached(File& file, std::uint64_t offset, std::uint64_t count, Shrink shrink) noexcept {
  if (count == 0) return Cached::yes;
  const int descriptor = FileSendAccess::descriptor(file);
  // The size first: the page cache may still hold pages past a new end (a
  // large folio that a truncation could not split is kept, zeroed past the
  // end), and cachestat counts them.
  if (shrink == Shrink::look) {
    struct stat file_status {};
    if (::fstat(descriptor, &file_status) != 0) return Cached::unknown;
    if (static_cast<std::uint64_t>(file_status.st_size) < offset + count) return Cached::past_end;
  }
  const std::uint64_t first = offset / page;
  const std::uint64_t end = (offset + count + page - 1) / page;
  CachestatRange range{.offset = first * page, .length = (end - first) * page};
  Cachestat status{};
  if (::syscall(cachestat_call, descriptor, &range, &status, 0) != 0) return Cached::unknown;
  return status.cached >= end - first ? Cached::yes : Cached::no;
}

std::uint64_t load(File& file, std::uint64_t offset, std::uint64_t count,
                   std::error_code& error) noexcept {
  constexpr std::size_t scratch_size = 64 * 1024;
  const std::unique_ptr<char[]> scratch(new (std::nothrow) char[scratch_size]);
  if (!scratch) {
    error = std::make_error_code(std::errc::not_enough_memory);
    return 0;
  }
  std::uint64_t done = 0;
  while (done < count) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(scratch_size, count - done));
    const ssize_t got = ::pread(FileSendAccess::descriptor(file), scratch.get(), want,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::error_code(errno, std::system_category());
      return done;
    }
    if (got == 0) break;  // the file ends here
    done += static_cast<std::uint64_t>(got);
  }
  return done;
}

std::optional<std::uint64_t> position(File& file) noexcept {
  // An unread file is at its start: no system call.
  if (!FileSendAccess::read_from(file)) return 0;
  const off_t here = ::lseek(FileSendAccess::descriptor(file), 0, SEEK_CUR);
  if (here < 0) return std::nullopt;
  return static_cast<std::uint64_t>(here);
}

FileSent send_file(SocketHandle socket, std::span<const char> head, File& file,
                   std::uint64_t offset, std::size_t count) noexcept {
  FileSent sent;
  while (sent.head < head.size()) {
    // MSG_MORE: the head waits for the file bytes that follow it, so that
    // both leave in the same segments.
    const int more = count > 0 ? MSG_MORE : 0;
    const ssize_t taken = ::send(socket, head.data() + sent.head, head.size() - sent.head,
                                 MSG_DONTWAIT | MSG_NOSIGNAL | more);
    if (taken >= 0) {
      sent.head += static_cast<std::size_t>(taken);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      sent.what = Sent::socket_full;
      return sent;
    }
    FileSent failure = failed(errno);
    failure.head = sent.head;
    return failure;
  }
  const PipeGuard& guard = posix::thread_pipe_guard();
  off_t at = static_cast<off_t>(offset);
  while (sent.body < count) {
    const ssize_t taken =
        ::sendfile(socket, FileSendAccess::descriptor(file), &at, count - sent.body);
    if (taken > 0) {
      sent.body += static_cast<std::size_t>(taken);
      continue;
    }
    if (taken == 0) {
      sent.what = Sent::file_ended;
      return sent;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      sent.what = Sent::socket_full;
      return sent;
    }
    const int error = errno;
    if (error == EPIPE) take_back_broken_pipe(guard);
    FileSent failure = failed(error);
    failure.head = sent.head;
    failure.body = sent.body;
    return failure;
  }
  return sent;
}

// Frame heads are written into the pipe and file pages spliced into it
// between them; the pipe is then spliced to the socket. Each write and each
// page takes one of the pipe's buffers (a 16 KiB frame five), so the pipe is
// made large enough for a whole batch of frames where the system allows it.
std::unique_ptr<PagePipe> PagePipe::open(std::size_t bytes) noexcept {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // Over the user's pipe budget (fs/pipe-user-pages-soft) the system refuses
  // a larger size; the default then serves, with more pushes per batch.
  for (std::size_t size = bytes; size > 64 * 1024; size /= 4) {
    if (::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(size)) >= 0) break;
  }
  std::unique_ptr<PagePipe> pipe(new (std::nothrow) PagePipe(ends[0], ends[1]));
  if (!pipe) {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  return pipe;
}

PagePipe::~PagePipe() {
  ::close(read_end_);
  ::close(write_end_);
}

PagePipe::Moved PagePipe::put(std::span<const char> bytes) noexcept {
  Moved moved;
  while (moved.bytes < bytes.size()) {
    const ssize_t taken =
        ::write(write_end_, bytes.data() + moved.bytes, bytes.size() - moved.bytes);
    if (taken > 0) {
      moved.bytes += static_cast<std::size_t>(taken);
      continue;
    }
    if (taken < 0 && errno == EINTR) continue;
    if (taken < 0 && errno == EAGAIN) {
      moved.full = true;
    } else {
      moved.failure = std::error_code(taken < 0 ? errno : EIO, std::system_category());
    }
    break;
  }
  held_ += moved.bytes;
  return moved;
}

PagePipe::Moved PagePipe::put_file(File& file, std::uint64_t offset, std::size_t count) noexcept {
  Moved moved;
  auto at = static_cast<loff_t>(offset);
  while (moved.bytes < count) {
    const ssize_t taken = ::splice(FileSendAccess::descriptor(file), &at, write_end_, nullptr,
                                   count - moved.bytes, SPLICE_F_NONBLOCK);
    if (taken > 0) {
      moved.bytes += static_cast<std::size_t>(taken);
      continue;
    }
    if (taken == 0) break;  // the file ends here
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      moved.full = true;
    } else {
      moved.failure = std::error_code(errno, std::system_category());
    }
    break;
  }
  held_ += moved.bytes;
  return moved;
}

PagePipe::Moved PagePipe::push(SocketHandle socket, bool more) noexcept {
  const PipeGuard& guard = posix::thread_pipe_guard();
  Moved moved;
  while (held_ > 0) {
    const unsigned flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE | (more ? SPLICE_F_MORE : 0u);
    const ssize_t taken = ::splice(read_end_, nullptr, socket, nullptr, held_, flags);
    if (taken > 0) {
      moved.bytes += static_cast<std::size_t>(taken);
      held_ -= static_cast<std::size_t>(taken);
      continue;
    }
    if (taken < 0 && errno == EINTR) continue;
    if (taken < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      moved.full = true;
      break;
    }
    const int error = taken < 0 ? errno : EIO;
    if (error == EPIPE) take_back_broken_pipe(guard);
    moved.failure = std::error_code(error, std::system_category());
    break;
  }
  return moved;
}

}  // namespace hearth::platform
