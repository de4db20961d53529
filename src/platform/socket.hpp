#pragma once

// Reading from a connected socket without ever waiting: for the moments when
// a connection must know what has already arrived before it decides to wait;
// and a second descriptor for the listening socket, so that every worker
// accepts on a socket of its own.
//
// Owns:     the one receive call that never blocks, whatever mode the socket
//           is in, and the naming of what it found; duplicating a socket's
//           descriptor; closing one that no socket object owns; whether
//           listeners reuse addresses.
// Not here: waiting for readiness and every other socket operation (Asio, in net/).
// Threads:  any; the socket belongs to the caller's connection.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace hearth::platform {

// The system's handle of a socket, as Asio's `native_handle()` gives it.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;  // a file descriptor
#endif

// Whether the bytes are taken from the socket or only looked at.
enum class Receive : bool { take, peek };

// What a receive that never waits found: named, so that no caller compares
// a system's error number with another system's constant.
enum class Peek {
  bytes,     // bytes had arrived; `count` of them are in the buffer
  none_yet,  // nothing has arrived yet (and the peer has not ended its side)
  closed,    // the peer has shut its sending side and nothing is left to read
  reset,     // the peer reset the connection
  failed,    // another failure of the system, in `failure`
};

struct Received {
  Peek what = Peek::none_yet;
  std::size_t count = 0;         // bytes copied into the buffer (Peek::bytes only)
  std::error_code failure = {};  // the system's error (Peek::failed only)
};

// Copies what has already arrived on `socket` into `into` (at most its size),
// or with Receive::peek looks at it and leaves it for the next read. Never
// waits, whether or not the socket is in non-blocking mode. An empty `into`
// copies nothing and finds Peek::none_yet.
Received receive_now(SocketHandle socket, std::span<char> into, Receive mode) noexcept;

// A new descriptor for the same socket as `socket` (same options, same
// listen queue), closed on exec; or -1 with `error` set.
SocketHandle duplicate_socket(SocketHandle socket, std::error_code& error) noexcept;

// Closes a descriptor that no socket object owns (one released from one
// worker's loop that the next could not take).
void close_socket(SocketHandle socket) noexcept;

// Whether a listener is bound with SO_REUSEADDR. POSIX systems refuse a port
// that only closed connections (TIME_WAIT) still hold, which Windows allows:
// there the option gives the same behaviour. On Windows it would let another
// socket take a port in use, so it is left off.
#ifdef _WIN32
inline constexpr bool listeners_reuse_addresses = false;
#else
inline constexpr bool listeners_reuse_addresses = true;
#endif

}  // namespace hearth::platform
