#pragma once

// Reading from a connected socket without ever waiting: for the moments when
// a connection must know what has already arrived before it decides to wait;
// the options of a listening socket; and how the worker loops share the
// listener, which differs between the systems.
//
// Owns:     the one receive call that never blocks, whatever mode the socket
//           is in, and the naming of what it found; whether shutting the
//           sending side ends a pending send; the accept that never
//           waits and gives a non-blocking socket, and how many
//           descriptors it leaves; the listener's options
//           (address reuse, exclusive use, IPv6 only); which listener policy
//           the system needs; on POSIX, duplicating a listener's descriptor.
// Not here: waiting for readiness and every other socket operation (Asio, in
//           net/), the policies themselves (net/listener_set.cpp).
// Threads:  any; the socket belongs to the caller's connection or listener.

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
  reset,     // the peer reset or aborted the connection
  failed,    // another failure of the system, in `failure`
};

struct Received {
  Peek what = Peek::none_yet;
  std::size_t count = 0;         // bytes copied into the buffer (Peek::bytes only)
  std::error_code failure = {};  // the system's error (Peek::failed only)
};

// Copies what has already arrived on `socket` into `into` (at most its size),
// or with Receive::peek looks at it and leaves it for the next read. Never
// waits, whether or not the socket is in non-blocking mode, and leaves the
// mode as it was. An empty `into` copies nothing and finds Peek::none_yet.
Received receive_now(SocketHandle socket, std::span<char> into, Receive mode) noexcept;

// Whether a connected socket's bytes can be sent by a call that never waits,
// ahead of any asynchronous write.
// - POSIX: they can: a send with MSG_DONTWAIT takes what fits and never
//   waits, whatever the socket's mode. A response that fits in the socket's
//   buffer (nearly every one) then costs no trip through the event loop.
// - Windows: a socket of a completion port has no such send (a blocking
//   socket's send waits for room): every write goes through the loop.
enum class SendNow { supported, unsupported };
#ifdef _WIN32
inline constexpr SendNow send_now_support = SendNow::unsupported;
#else
inline constexpr SendNow send_now_support = SendNow::supported;
#endif

// What a send that never waits did: `count` bytes taken from the front of
// the pieces (fewer than all of them when the socket is full), or a failure
// of the system in `failure` (the peer gone: broken pipe, reset).
struct SentNow {
  std::size_t count = 0;
  std::error_code failure = {};
};

// Sends `pieces` in order, as one stream of bytes, with one call that never
// waits; a closed peer is a failure, never a signal. Empty pieces send
// nothing. Defined only where `send_now_support` is SendNow::supported
// (POSIX): net/ names it in a branch that is discarded elsewhere.
SentNow send_now(SocketHandle socket, std::span<const std::span<const char>> pieces) noexcept;

// Whether shutting the sending side of a connected socket ends a send that
// is still waiting for room in it.
// - POSIX: it does: the waiting send fails at once (EPIPE), and a write
//   waiting for readiness is woken to find that.
// - Windows: it does not: an overlapped send that the system has already
//   taken stays pending after shutdown(SD_SEND) until the peer makes room,
//   which a peer that reads nothing never does. Only cancelling the socket's
//   operations (CancelIoEx) or closing it ends such a send.
enum class SendShutdown {
  ends_pending_sends,
  leaves_pending_sends,
};
#ifdef _WIN32
inline constexpr SendShutdown send_shutdown = SendShutdown::leaves_pending_sends;
#else
inline constexpr SendShutdown send_shutdown = SendShutdown::ends_pending_sends;
#endif

// The address family a listener is opened for.
enum class Family { ipv4, ipv6 };

// Sets the options of a listening socket, between its opening and its bind;
// the system's error (in the system category) when one is refused.
// - POSIX: SO_REUSEADDR, because these systems refuse a port that only
//   closed connections (TIME_WAIT) still hold, which Windows allows: a
//   restarted Hearth binds its port at once. A port held by a live listener
//   is still refused (sharing one would take SO_REUSEPORT). IPv6 only is left
//   to the system, whose default is off: "::" takes IPv4 connections too.
// - Windows: never SO_REUSEADDR (there it lets another socket bind a port in
//   use); SO_EXCLUSIVEADDRUSE, so that no other socket can bind the port
//   while Hearth listens, even one that asks for SO_REUSEADDR; and IPv6 only
//   set off explicitly (Windows' default is on), so that "::" takes IPv4
//   connections as on Linux.
std::error_code prepare_listener(SocketHandle socket, Family family) noexcept;

// How the worker loops share the one listening socket.
enum class ListenerSharing {
  // Every loop accepts on a descriptor of its own for the listening socket
  // (duplicate_socket), and hands a connection to another loop when the
  // balance says so: POSIX event loops can wait on any descriptor.
  descriptor_per_loop,
  // One acceptor accepts every connection straight onto the chosen loop: a
  // Windows socket belongs to one completion port, so a listening socket
  // cannot be shared between loops, and an accepted socket cannot move.
  one_acceptor,
};
#ifdef _WIN32
inline constexpr ListenerSharing listener_sharing = ListenerSharing::one_acceptor;
#else
inline constexpr ListenerSharing listener_sharing = ListenerSharing::descriptor_per_loop;
#endif

// Whether a worker's event loop guards the queue of operations of each of
// its sockets with a lock of that socket's own.
// - POSIX: it need not. Asio's reactor (epoll) takes such a lock around
//   every start, cancel, completion and close of a socket's operations, so
//   that any thread could do them; Hearth does them all on the worker's own
//   thread (the argument is in net/worker_pool.cpp), and the loop leaves the
//   lock out.
// - Windows: a completion port keeps no queue per socket, so there is no
//   such lock to leave out; the loops stay as they are.
enum class SocketLocking {
  per_socket,    // every socket's operations under a lock of its own
  owner_thread,  // no such lock: only the loop's own thread touches its sockets
};
#ifdef _WIN32
inline constexpr SocketLocking socket_locking = SocketLocking::per_socket;
#else
inline constexpr SocketLocking socket_locking = SocketLocking::owner_thread;
#endif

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
  // With Accept::socket: at most this many descriptors are left for the
  // process to open. The system gives a new descriptor the lowest number
  // that is free, so every one below the socket's is in use and only those
  // between it and the limit can be free.
  std::size_t descriptors_left = 0;
  std::error_code failure = {};  // with Accept::failed
};

// The most descriptors the process may hold (its soft limit), read when
// called; the largest std::size_t when there is no limit.
//
// Defined only where the policy is a descriptor per loop (POSIX), as below.
std::size_t descriptor_limit() noexcept;

// Takes the next connection from `listener`'s queue without waiting, in one
// call: the new socket is already in non-blocking mode and closed on exec,
// and the client's address is written to `address` (at most
// `address_capacity` bytes; a socket address structure). A connection reset
// before it was taken is skipped, as nothing waiting. The listener must be
// in non-blocking mode. `descriptor_limit` is the limit the descriptors left
// are counted against (descriptor_limit(), read once).
//
// Defined only where the policy is a descriptor per loop (POSIX), as below.
Accepted accept_now(SocketHandle listener, void* address, std::size_t address_capacity,
                    std::size_t descriptor_limit) noexcept;

// For ListenerSharing::descriptor_per_loop only, and defined only where that
// is the policy (POSIX): net/ names them in that policy's branch, which is
// discarded elsewhere.
//
// A new descriptor for the same socket as `socket` (same options, same
// listen queue), closed on exec; or -1 with `error` set.
SocketHandle duplicate_socket(SocketHandle socket, std::error_code& error) noexcept;
// Closes a descriptor that no socket object owns (one released from one
// worker's loop that the next could not take).
void close_socket(SocketHandle socket) noexcept;

}  // namespace hearth::platform
