#pragma once

// Reading from a connected socket without ever waiting: for the moments when
// a connection must know what has already arrived before it decides to wait;
// and a second descriptor for the listening socket, so that every worker
// accepts on a socket of its own.
//
// Owns:     the one receive call that never blocks, whatever mode the socket
//           is in, and the naming of what it found; the accept that never
//           waits and gives a non-blocking socket; duplicating a socket's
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

// What an accept that never waits found.
enum class Accept {
  socket,    // a connection: `socket` is its new descriptor
  none_yet,  // no connection is waiting (or the one that was has already gone)
  failed,    // the system refused, in `failure` (out of descriptors, say)
};

struct Accepted {
  Accept what = Accept::none_yet;
  SocketHandle socket{};         // with Accept::socket
  std::size_t address_size = 0;  // with Accept::socket: the bytes of `address` written
  std::error_code failure = {};  // with Accept::failed
};

// Takes the next connection from `listener`'s queue without waiting, in one
// call: the new socket is already in non-blocking mode and closed on exec,
// and the client's address is written to `address` (at most
// `address_capacity` bytes; a socket address structure). A connection reset
// before it was taken is skipped, as nothing waiting. The listener must be
// in non-blocking mode.
Accepted accept_now(SocketHandle listener, void* address, std::size_t address_capacity) noexcept;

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
