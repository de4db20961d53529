#include "platform/file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hearth::platform {

std::optional<File> File::open_regular(const std::filesystem::path& path) noexcept {
  return open(path, Wait::allowed).file;
}

// On POSIX a path's native form is its bytes, which Hearth keeps as UTF-8.
Opened File::open(const std::filesystem::path& path, Wait wait) noexcept {
  return open_utf8(path.native(), wait);
}

Opened File::open_utf8(const std::string& path, Wait wait) noexcept {
  Opened opened;
  if (path.find('\0') != std::string::npos) return opened;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int descriptor = -1;
  if (wait == Wait::never) {
    // RESOLVE_CACHED: the kernel completes the lookup from its caches or
    // fails with EAGAIN instead of reading directories from the disk.
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_CACHED;
    descriptor = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (descriptor < 0 &&
        (errno == EAGAIN || errno == ENOSYS || errno == EPERM || errno == EINVAL)) {
      opened.would_block = true;  // or a kernel without openat2: the pool will do it
      return opened;
    }
  } else {
    descriptor = ::open(path.c_str(), flags);
  }
  if (descriptor < 0) return opened;
  struct stat status {};
  if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    opened.file = File(descriptor, static_cast<std::uint64_t>(status.st_size));
    return opened;
  }
  opened.directory = S_ISDIR(status.st_mode);
  ::close(descriptor);
  return opened;
}

File::File(File&& other) noexcept
    : handle_(other.handle_), size_at_open_(other.size_at_open_), read_from_(other.read_from_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = other.handle_;
    size_at_open_ = other.size_at_open_;
    read_from_ = other.read_from_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

std::optional<std::uint64_t> File::remaining() noexcept {
  if (!read_from_ && size_at_open_ > 0) return size_at_open_;
  const off_t here = ::lseek(handle_, 0, SEEK_CUR);
  if (here < 0) return std::nullopt;
  const off_t end = ::lseek(handle_, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  if (::lseek(handle_, here, SEEK_SET) < 0) return std::nullopt;
  return end >= here ? static_cast<std::uint64_t>(end - here) : 0;
}

std::size_t File::read(std::span<char> into, std::error_code& error) noexcept {
  for (;;) {
    read_from_ = true;
    const ssize_t count = ::read(handle_, into.data(), into.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    error = std::error_code(errno, std::system_category());
    return 0;
  }
}

std::size_t File::read(std::span<char> into, std::error_code& error, Wait wait,
                       bool& would_block) noexcept {
  return read_chunks(into, into.size(), error, wait, would_block);
}

std::size_t File::read_chunks(std::span<char> into, std::size_t chunk, std::error_code& error,
                              Wait wait, bool& would_block) noexcept {
  would_block = false;
  read_from_ = true;
  constexpr std::size_t max_pieces = 64;
  iovec pieces[max_pieces];
  int count = 0;
  for (std::size_t at = 0; at < into.size() && count < static_cast<int>(max_pieces); at += chunk) {
    pieces[count++] = iovec{into.data() + at, std::min(chunk, into.size() - at)};
  }
  if (count == 0) return 0;
  // Offset -1: the current position, advanced like read(2). RWF_NOWAIT
  // returns EAGAIN instead of waiting for bytes that are not cached.
  const int flags = wait == Wait::never ? RWF_NOWAIT : 0;
  for (;;) {
    const ssize_t got = ::preadv2(handle_, pieces, count, -1, flags);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (wait == Wait::never && (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS)) {
      would_block = true;
      return 0;
    }
    error = std::error_code(errno, std::system_category());
    return 0;
  }
}

std::size_t File::read_at(std::uint64_t offset, std::span<const std::span<char>> into,
                          std::size_t chunk, std::error_code& error, Wait wait,
                          bool& would_block) noexcept {
  would_block = false;
  if (chunk == 0) chunk = 4096;
  constexpr int max_pieces = 16;
  iovec pieces[max_pieces];
  std::size_t total = 0;
  std::size_t piece = 0;   // the piece of `into` where the next read starts
  std::size_t within = 0;  // and how far into it
  // RWF_NOWAIT returns what the page cache holds and then EAGAIN instead of
  // waiting for the rest.
  const int flags = wait == Wait::never ? RWF_NOWAIT : 0;
  while (piece < into.size()) {
    int count = 0;
    for (std::size_t p = piece, at = within; p < into.size() && count < max_pieces; ++p, at = 0) {
      for (; at < into[p].size() && count < max_pieces; at += chunk) {
        const std::size_t size = std::min(chunk, into[p].size() - at);
        pieces[count++] = iovec{into[p].data() + at, size};
      }
    }
    if (count == 0) break;  // only empty pieces are left
    const ssize_t got =
        ::preadv2(handle_, pieces, count, static_cast<off_t>(offset + total), flags);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (wait == Wait::never && (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS)) {
        would_block = true;
      } else {
        error = std::error_code(errno, std::system_category());
      }
      return total;
    }
    if (got == 0) return total;  // the file ends here
    total += static_cast<std::size_t>(got);
    // Past the bytes read, which may end inside a chunk: a read that finds
    // only some of its pages cached, or the file's end, stops short, and the
    // next one says which.
    std::size_t advance = static_cast<std::size_t>(got);
    while (piece < into.size() && advance >= into[piece].size() - within) {
      advance -= into[piece].size() - within;
      ++piece;
      within = 0;
    }
    within += advance;
  }
  return total;
}

bool is_directory(const std::filesystem::path& path) noexcept {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace hearth::platform
