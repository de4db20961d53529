#pragma once

// Files opened for reading: the one place Hearth touches file descriptors.
//
// Owns:     opening only regular files without ever blocking on a FIFO or a
//           device, seeking, reading, and the directory test.
// Not here: which files to open (site/), when to read them (dispatch/).
// Threads:  a File belongs to one request; every call here may block on the
//           disk and runs on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace hearth::platform {

class File {
 public:
  // Opens `path` for reading. Anything but a regular file (a directory, a
  // FIFO, a socket, a device, or a link to one) gives nothing, as does every
  // failure to open; the open itself never waits for a FIFO's writer.
  static std::optional<File> open_regular(const std::filesystem::path& path) noexcept;

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Bytes from the current position to the end, found by seeking to the end
  // and back; nothing when a seek fails.
  std::optional<std::uint64_t> remaining() noexcept;

  // Reads up to `into.size()` bytes at the current position; 0 at the end.
  std::size_t read(std::span<char> into, std::error_code& error) noexcept;

 private:
  explicit File(int descriptor) noexcept : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

// Whether `path` names a directory, links followed; any error counts as no.
bool is_directory(const std::filesystem::path& path) noexcept;

}  // namespace hearth::platform
