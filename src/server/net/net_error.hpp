#pragma once

// The one error type of the connection layer: why a read, a write, a stream
// or a connection ended, in Hearth's own words. Internal to net/.
//
// Owns:     the kinds and their texts. The texts are what the console shows
//           in "Failed to write response: …." and in the debug lines, the
//           same on every system: the two of the shutdown states are fixed
//           by Hearth's console; the others keep the words Linux gives the
//           system errors that stood for them before.
// Not here: the system's own errors (they stay system errors, with the
//           system's text), what each protocol does about an ending.
// Threads:  values only.

#include <system_error>

namespace hearth::net {

enum class NetError : int {
  // The shutdown states shut the sending side (the mercy period), or had
  // shut it before: "IO driver has terminated".
  io_driver_terminated = 1,
  // The shutdown states' mercy period is over: "Shutdown grace timed out".
  grace_timed_out,
  // The client closed or reset its side before the response was complete.
  client_gone,
  // HTTP/2: the client reset the stream (RST_STREAM).
  stream_reset,
  // HTTP/2: the session ended (GOAWAY, or the client closed the
  // connection) while the stream was still open.
  connection_ended,
  // The client broke the protocol.
  protocol_error,
  // HTTP/2: a keep-alive PING was not acknowledged in time.
  ping_unanswered,
};

const std::error_category& net_category() noexcept;
std::error_code make_error_code(NetError error) noexcept;

}  // namespace hearth::net

template <>
struct std::is_error_code_enum<hearth::net::NetError> : std::true_type {};
