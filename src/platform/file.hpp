#pragma once

// Files opened for reading: the one place Hearth touches file descriptors
// (POSIX) or file handles (Windows).
//
// Owns:     opening only regular files without ever blocking on a FIFO or a
//           device, seeking, reading, and the directory test; and the same
//           operations in a form that never waits on the disk.
// Not here: which files to open (site/), when to read them (dispatch/).
// Threads:  a File belongs to one request. Calls with Wait::allowed may block
//           on the disk and run on the blocking pool; calls with Wait::never
//           run on a worker: where the system would have to wait for the disk
//           they give up at once and say so, and the caller goes to the pool.
//           Windows has no open or read that completes only from its caches:
//           there Wait::never always gives up, before touching the disk.
// Windows:  a name is opened only as it was asked for (ignoring case, as
//           Windows finds names). Device names (CON, NUL, COM1, ...), names
//           ending in "." or " " (which Windows trims), names with ":" and
//           8.3 short aliases ("ENV~1" for ".env") give nothing: the opened
//           file's final name must match the asked-for components, so a link
//           among them gives nothing too (Linux follows links).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace hearth::platform {

// The system's own reference to an open file, and the value that means none.
// The one place where the two systems differ in this header.
#ifdef _WIN32
using FileHandle = void*;  // a HANDLE; CreateFileW never gives a null one
inline constexpr FileHandle no_file_handle = nullptr;
#else
using FileHandle = int;  // a file descriptor
inline constexpr FileHandle no_file_handle = -1;
#endif

// Whether a call may wait for the disk.
enum class Wait : bool { allowed, never };

class File;

// What opening a path found.
struct Opened;

class File {
 public:
  // Opens `path` for reading. A regular file gives the file; a directory
  // (links followed) gives `directory` and keeps nothing open; anything else
  // or any failure gives neither. With Wait::never the open completes only
  // from the kernel's caches, else `would_block` is set and nothing else.
  static Opened open(const std::filesystem::path& path, Wait wait) noexcept;
  // The same for a path given as UTF-8 text: no path object is built, which
  // saves its parse and its allocations on every request.
  static Opened open_utf8(const std::string& path, Wait wait) noexcept;

  // Opens `path` for reading. Anything but a regular file (a directory, a
  // FIFO, a socket, a device, or a link to one) gives nothing, as does every
  // failure to open; the open itself never waits for a FIFO's writer.
  static std::optional<File> open_regular(const std::filesystem::path& path) noexcept;

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Bytes from the current position to the end; nothing when that cannot be
  // found. Before the first read it is the size the open saw; otherwise (and
  // for files that report no size) it is found by seeking to the end and back.
  std::optional<std::uint64_t> remaining() noexcept;

  // Reads up to `into.size()` bytes at the current position; 0 at the end.
  // With Wait::never, bytes not in the page cache set `would_block` instead.
  std::size_t read(std::span<char> into, std::error_code& error) noexcept;
  std::size_t read(std::span<char> into, std::error_code& error, Wait wait,
                   bool& would_block) noexcept;
  // The same, with `into` cut into pieces of `chunk` bytes, each its own
  // buffer of one vectored read: many chunks for the price of one call.
  std::size_t read_chunks(std::span<char> into, std::size_t chunk, std::error_code& error,
                          Wait wait, bool& would_block) noexcept;
  // Reads the file from `offset` into the pieces of `into`, one after the
  // other as a single run of bytes, each piece cut into chunks of at most
  // `chunk` bytes, every chunk its own buffer of a vectored read (up to 16
  // chunks per call). The position used by the reads above does not move.
  // Returns the bytes read, all of `into` unless the file ends sooner, a read
  // fails (`error`) or, with Wait::never, the next bytes are not in the page
  // cache (`would_block`): the bytes before the stop are given in each case.
  std::size_t read_at(std::uint64_t offset, std::span<const std::span<char>> into,
                      std::size_t chunk, std::error_code& error, Wait wait,
                      bool& would_block) noexcept;

 private:
  // The calls of file_send.hpp reach the file's system handle through it.
  friend struct FileSendAccess;
  File(FileHandle handle, std::uint64_t size) noexcept : handle_(handle), size_at_open_(size) {}
  FileHandle handle_ = no_file_handle;
  std::uint64_t size_at_open_ = 0;  // from the open's own status: saves the seeks while unread
  bool read_from_ = false;
};

struct Opened {
  std::optional<File> file;
  bool directory = false;
  bool would_block = false;
};

// Whether `path` names a directory, links followed; any error counts as no.
bool is_directory(const std::filesystem::path& path) noexcept;

}  // namespace hearth::platform
