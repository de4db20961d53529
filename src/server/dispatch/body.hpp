#pragma once

// The two streams between the connection layer and dispatch: the request body
// a handler may read, and the sink the response is written to.
//
// Owns:     the protocol-neutral stream interfaces and the read-ahead buffer.
// Not here: HTTP/1.1 and HTTP/2 framing (net/ implements both interfaces).
// Threads:  a stream is used by the one task of its request.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace hearth::platform {
class File;
}

namespace hearth::dispatch {

// The bytes of a request body as they arrive. Implemented by the connection layer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads at least one byte into `into`, or 0 at the end of the body. A
  // failed read sets `error` and returns 0.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> into,
                                                        std::error_code& error) = 0;
  // True when it is already known, without reading, that no byte will come
  // (a request without a body): lets the read-ahead skip its reads.
  virtual bool finished() const noexcept { return false; }
};

// The request body as a handler sees it: the stream with a small read-ahead
// buffer in front. Handing a Body back unread (a forward) keeps the read-ahead.
class Body {
 public:
  Body() = default;
  explicit Body(BodySource* source) : source_(source) {}

  // Reads ahead until `count` bytes are buffered or the body ends; the bytes
  // stay part of the body. A read error is returned and ends the read-ahead.
  boost::asio::awaitable<std::error_code> peek(std::size_t count);
  std::string_view peeked() const noexcept { return buffer_; }
  // Whether a read-ahead would find nothing more to buffer.
  bool exhausted() const noexcept { return source_ == nullptr || ended_ || source_->finished(); }

  // Reads buffered bytes first, then from the stream; 0 at the end.
  boost::asio::awaitable<std::size_t> read_some(std::span<char> into, std::error_code& error);

 private:
  BodySource* source_ = nullptr;  // nullptr: an empty body
  std::string buffer_;
  bool ended_ = false;
};

// Status and headers, as dispatch hands them to the connection layer.
struct ResponseHead {
  std::uint16_t status = 200;
  // Header fields in the order they were set; `content_length` goes after them.
  const class Headers* headers = nullptr;
  bool has_content_length = false;
  std::uint64_t content_length = 0;
};

class Blocking;

// A part of a file body, for ResponseSink::write_file: `count` bytes of
// `file` from `offset`; `last` marks the body's final part.
struct FilePart {
  platform::File& file;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  bool last = false;
  const Blocking& blocking;  // the pool for reads that may wait for the disk
};

// Where a response goes. Implemented by the connection layer for each protocol.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Whether the client is still there to receive a response.
  virtual bool connected() const noexcept = 0;
  // Hands over the head; `body_follows` is false when no body bytes come.
  virtual boost::asio::awaitable<std::error_code> write_head(const ResponseHead& head,
                                                             bool body_follows) = 0;
  // Sends one chunk of the body; `last` marks the final chunk (possibly empty).
  virtual boost::asio::awaitable<std::error_code> write_body(std::span<const char> chunk,
                                                             bool last) = 0;
  // Sends `part` as the next part of the body, straight from its file:
  // Hearth does not copy the bytes itself (the system sends them from the
  // file, or reads them straight into the write). The caller has found the
  // range in the page cache (platform/file_send.hpp); a sink that sends it
  // later looks again and reads what is missing into the cache on
  // `part.blocking`, so that no send waits for the disk. The file stays open
  // until the body's last part has returned. A sink that cannot send file
  // bytes (this one, unless it says otherwise) sets `declined` on the first
  // part and sends nothing: the caller then reads the body and hands it to
  // `write_body`. A file that turns out shorter gives `file_ended_early()`.
  virtual boost::asio::awaitable<std::error_code> write_file(const FilePart& part, bool& declined);
  // Asks for room for the next `bytes` body bytes before the caller reads
  // them into memory for `write_body`, so that a sink that bounds what one
  // connection holds ahead of its socket is not handed bytes it must keep
  // waiting. False while there is none: the caller then waits with
  // `wait_for_room` and asks again. The room is taken by the next
  // `write_body`, or given back when the response ends. A sink that can no
  // longer send has room (its `write_body` fails). This one always has room.
  virtual bool reserve(std::size_t bytes) noexcept;
  // Returns once room may have been made (or the client has gone).
  virtual boost::asio::awaitable<void> wait_for_room();
};

// The error of a file that ended before the length its response announced.
std::error_code file_ended_early() noexcept;

}  // namespace hearth::dispatch
