#pragma once

// File bytes sent through a connection's guarded socket straight from the
// file (platform/file_send.hpp), waiting for the socket's readiness as Asio
// writes do. Internal to net/.
//
// Owns:     the loop of sends, readiness waits and the shutdown states'
//           verdicts around them.
// Not here: whether the range is cached (dispatch/ looks first), framing
//           (HTTP/1.1 writes its response head into `head`; HTTP/2 puts
//           its DATA frames into a pipe, or reads their payloads into its
//           writes, see http2.cpp).
// Threads:  on the connection's loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace hearth::platform {
class File;
}

namespace hearth::net {

class GuardedSocket;

// File bytes per system call, at most: 16 chunks of 4096 bytes, as a
// vectored read takes them.
inline constexpr std::size_t file_send_unit = 16 * 4096;

// Writes `head` and then the `count` bytes of `file` from `offset` to
// `socket`, in calls of at most `file_send_unit` file bytes. Each call is
// admitted by the shutdown states first, and a socket that takes no more is
// waited for (a wake-up by the watch lets the states decide again), as
// GuardedSocket::write does. Returns the states' error, the socket's, or
// dispatch::file_ended_early() when the file is shorter than `offset + count`.
// With Push::now the bytes are pushed out at the end: a send from a file may
// leave its last segment held back (corked), and with Nagle's algorithm the
// peer's delayed acknowledgement would release it only 40 ms later.
enum class Push : bool { later, now };
boost::asio::awaitable<std::error_code> send_file(GuardedSocket& socket, std::span<const char> head,
                                                  platform::File& file, std::uint64_t offset,
                                                  std::uint64_t count, Push push);

}  // namespace hearth::net
