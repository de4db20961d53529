#pragma once

// The bytes of HTTP/1.1 response heads as Hearth writes them: the status
// line, the fields with lower-case names, the framing of the body, the
// `connection` field and the `date` field; and the layer's own bare answers
// (400, 414, 431). Internal to net/.
//
// Owns:     the text of a response head and of a chunk's framing.
// Not here: writing them to the socket and deciding whether the client is
//           still there (http1.cpp).
// Threads:  any; functions of their arguments (and of the clock, for `date`).

#include <cstddef>
#include <string>
#include <string_view>

#include "server/dispatch/body.hpp"

namespace hearth::net {

// The version of the request: an HTTP/1.0 client knows neither chunked bodies
// nor persistence unless it is told.
enum class Version : bool { http10, http11 };

// How the body of a response is delimited on the wire.
enum class Framing : unsigned char { length, chunked, close };

// What a head said about its body and its connection.
struct HeadSaid {
  Framing framing = Framing::length;
  bool keep_open = false;  // the connection may serve another request after it
};

// Replaces `out` with the head of `head`'s response: `content-length` when
// the size is known, else chunked coding (HTTP/1.1) or the end of the
// connection (HTTP/1.0) when a body follows, else `content-length: 0`;
// `connection: close` unless the connection stays open, and `connection:
// keep-alive` for an HTTP/1.0 client that keeps it. `keep_open` is what the
// request allows; an HTTP/1.0 body of unknown size closes the connection.
HeadSaid write_response_head(std::string& out, const dispatch::ResponseHead& head,
                             bool body_follows, Version version, bool keep_open);

// The layer's own answer to a head it refuses: `status`, no body, and the
// connection closing.
std::string layer_answer(unsigned status);

// A chunk's size line in chunked coding: its size in hexadecimal and CRLF.
std::string chunk_size_line(std::size_t size);

// What follows a chunk of `size` bytes in chunked coding: its CRLF, and the
// last chunk's end when it is `last`; nothing for an empty chunk that is not
// the last.
std::string_view chunk_tail(std::size_t size, bool last) noexcept;

}  // namespace hearth::net
