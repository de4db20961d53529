#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace hearth::platform {

std::optional<File> File::open_regular(const std::filesystem::path& path) noexcept {
  // A NUL inside a name (a decoded "%00") would cut the name short for the
  // system and open another file than the one asked for: refuse it.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It has no effect on reads of regular files, the only kind kept open.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return std::nullopt;
  }
  return File(descriptor);
}

File::File(File&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

File::~File() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::uint64_t> File::remaining() noexcept {
  const off_t here = ::lseek(descriptor_, 0, SEEK_CUR);
  if (here < 0) return std::nullopt;
  const off_t end = ::lseek(descriptor_, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  if (::lseek(descriptor_, here, SEEK_SET) < 0) return std::nullopt;
  return end >= here ? static_cast<std::uint64_t>(end - here) : 0;
}

std::size_t File::read(std::span<char> into, std::error_code& error) noexcept {
  for (;;) {
    const ssize_t count = ::read(descriptor_, into.data(), into.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    error = std::error_code(errno, std::system_category());
    return 0;
  }
}

bool is_directory(const std::filesystem::path& path) noexcept {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace hearth::platform
