#pragma once

// Reading from a connected socket without ever waiting: for the moments when
// a connection must know what has already arrived before it decides to wait;
// and a second descriptor for the listening socket, so that every worker
// accepts on a socket of its own.
//
// Owns:     the one receive call that never blocks, whatever mode the socket
//           is in; duplicating a socket's descriptor; closing one that no
//           socket object owns; whether listeners reuse addresses.
// Not here: waiting for readiness and every other socket operation (Asio, in net/).
// Threads:  any; the socket belongs to the caller's connection.

#include <cstddef>
#include <span>
#include <system_error>

namespace hearth::platform {

// Whether the bytes are taken from the socket or only looked at.
enum class Receive : bool { take, peek };

// What one receive found.
struct Received {
  std::size_t count = 0;  // bytes copied into the buffer
  bool end = false;       // the peer has shut its sending side (nothing copied)
  // The system's error; std::errc::operation_would_block when nothing has
  // arrived yet. Empty with `count` bytes or at the end.
  std::error_code error{};
};

// Copies what has already arrived on `socket` into `into` (at most its size),
// or with Receive::peek looks at it and leaves it for the next read. Never
// waits, whether or not the socket is in non-blocking mode. An empty `into`
// copies nothing and reports nothing.
Received receive_now(int socket, std::span<char> into, Receive mode) noexcept;

// A new descriptor for the same socket as `socket` (same options, same
// listen queue), closed on exec; or -1 with `error` set.
int duplicate_socket(int socket, std::error_code& error) noexcept;

// Closes a descriptor that no socket object owns (one released from one
// worker's loop that the next could not take).
void close_socket(int socket) noexcept;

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
