#pragma once

// The rule that a client's HTTP/2 stream identifiers only grow. Internal to
// net/.
//
// Owns:     the identifiers a client has opened on one connection.
// Not here: what the session does about a skipped one (http2_session.cpp).
// Threads:  one connection's, on its loop.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hearth::net {

// The identifiers of the streams a client has opened on one connection, kept
// as runs of consecutive odd numbers, so that a HEADERS frame on an
// identifier below the highest can be told apart: a stream opened before
// (trailers, or a stream already closed) or one the client skipped, which it
// may never open later (RFC 9113, section 5.1.1).
//
// nghttp2 alone cannot tell these apart once it has let a stream go, and
// drops such a HEADERS frame without a word; Hearth ends the connection for
// a skipped identifier instead.
//
// The runs are bounded: past `max_runs` the two oldest merge, and the
// identifiers skipped between them count as opened from then on (their
// HEADERS frames are left to nghttp2, which drops them).
class ClientStreamIds {
 public:
  enum class Use {
    opens,    // above every identifier seen: a new stream
    known,    // opened before
    skipped,  // below the highest and never opened: a connection error
  };
  static constexpr std::size_t max_runs = 256;

  // What a HEADERS frame on the odd, positive `id` does; records `id` when it
  // opens a stream.
  Use use(std::int32_t id);
  std::size_t runs() const noexcept { return runs_.size(); }

 private:
  struct Run {
    std::int32_t first, last;  // odd, first <= last
  };
  std::vector<Run> runs_;  // ascending, apart by more than 2
};

}  // namespace hearth::net
