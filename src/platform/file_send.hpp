#pragma once

// File bytes sent to a socket by the system itself, without passing through
// Hearth's memory; and the look at the page cache that tells whether such a
// send could wait for the disk.
//
// Owns:     the file-to-socket call, the pipe through which file pages and
//           frame heads reach a socket together, the page-cache test of a
//           range of a file, and reading a range into the page cache.
// Not here: when to send (net/), which range (dispatch/), waiting for the
//           socket's readiness (Asio, in net/).
// Threads:  `cached` and `send_file` never wait for the disk and run on a
//           worker; `load` does wait and runs on the blocking pool. The file
//           and the socket belong to the caller's request.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "platform/file.hpp"
#include "platform/socket.hpp"

namespace hearth::platform {

// What the page cache holds of a range of a file.
enum class Cached : unsigned char {
  yes,       // every page of the range: sending it never waits for the disk
  no,        // some page is missing
  past_end,  // the range ends past the end of the file: it shrank
  unknown,   // this system cannot tell: file bytes are read and written instead
};

// Whether a look at the page cache also asks for the file's size.
enum class Shrink : bool {
  look,    // a file now too short for the range is `past_end`
  ignore,  // saves the call: a range past the end of a file that shrank
           // may be `cached` (the send then finds the end)
};

// Whether the `count` bytes of `file` from `offset` are all in the page
// cache, or (with Shrink::look) the file is now too short for them. An
// empty range is cached.
Cached cached(File& file, std::uint64_t offset, std::uint64_t count,
              Shrink shrink = Shrink::look) noexcept;

// Reads the `count` bytes of `file` from `offset` so that the page cache holds
// them, and returns how many the file had there: fewer when it ends sooner.
// Waits for the disk: for the blocking pool only. Sets `error` on a failed read.
std::uint64_t load(File& file, std::uint64_t offset, std::uint64_t count,
                   std::error_code& error) noexcept;

// Where `file`'s next read starts; nothing when that cannot be found.
std::optional<std::uint64_t> position(File& file) noexcept;

// What one send of file bytes did.
enum class Sent : unsigned char {
  all,          // the head and all the file bytes asked for went out
  socket_full,  // the socket took only `head` and `body` bytes: wait until it is writable
  file_ended,   // the file ended before `offset + count` (it shrank)
  failed,       // another failure, in `failure`
};

struct FileSent {
  Sent what = Sent::all;
  std::size_t head = 0;  // bytes of `head` the socket took
  std::size_t body = 0;  // file bytes the socket took
  std::error_code failure = {};
};

// Sends `head` and then the `count` bytes of `file` from `offset` to
// `socket`, as one stream of bytes, without ever waiting (the socket is in
// non-blocking mode) and without copying the file bytes through Hearth's
// memory. The file's own position does not move. Call it for a range that
// `cached` found cached: otherwise the system may wait for the disk. A
// closed peer is a failure, never a signal.
FileSent send_file(SocketHandle socket, std::span<const char> head, File& file,
                   std::uint64_t offset, std::size_t count) noexcept;

// A pipe that gathers bytes and file pages and moves them to a socket: the
// bytes `put` into it are copied, file bytes `put_file` are not (the pipe
// holds references to the page cache's pages, which the socket takes over in
// turn), so the system never copies file bytes on the way out. The pipe
// never waits: a full pipe takes what fits, a full socket what it can.
// Linux only: elsewhere `open` gives nothing, and file bytes are read and
// written instead.
//
// What the pipe holds belongs to one connection: one that is not `empty()`
// is closed, never reused (its bytes would reach another connection).
class PagePipe {
 public:
  // A pipe that holds about `bytes` (the system may give less), or nothing
  // when the system has none or refuses one (no descriptors left).
  static std::unique_ptr<PagePipe> open(std::size_t bytes) noexcept;
  PagePipe(const PagePipe&) = delete;
  PagePipe& operator=(const PagePipe&) = delete;
  ~PagePipe();

  // What one `put`, `put_file` or `push` did.
  struct Moved {
    std::size_t bytes = 0;         // taken into the pipe, or by the socket
    bool full = false;             // the pipe (put) or the socket (push) took no more
    std::error_code failure = {};  // a failure other than being full
  };

  // Copies `bytes` into the pipe.
  Moved put(std::span<const char> bytes) noexcept;
  // Puts the `count` bytes of `file` from `offset` into the pipe by reference,
  // a page (4096 bytes) per piece. Call it for a range that `cached` found
  // cached: otherwise it may wait for the disk. Fewer bytes without `full`
  // or a failure: the file ended there (it shrank). A file whose system
  // cannot lend its pages fails with `errc::invalid_argument`.
  Moved put_file(File& file, std::uint64_t offset, std::size_t count) noexcept;
  // Moves what the pipe holds to `socket` (in non-blocking mode). With
  // `more`, the system may hold the last segment back for bytes that follow.
  // A closed peer is a failure, never a signal.
  Moved push(SocketHandle socket, bool more) noexcept;

  // Bytes put and not yet pushed.
  std::size_t held() const noexcept { return held_; }
  bool empty() const noexcept { return held_ == 0; }

 private:
  PagePipe(int read_end, int write_end) noexcept : read_end_(read_end), write_end_(write_end) {}
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t held_ = 0;
};

}  // namespace hearth::platform
