#pragma once

// One HTTP/2 stream's request body and response, as dispatch sees them.
// Internal to net/: used by http2.cpp only.
//
// Owns:     reading the body, the response head kept until its first body
//           chunk, writing the body (the final chunk lent, not copied), and
//           what the stream is left with when dispatch is done: a reset
//           unless the response went out whole.
// Not here: frames, flow control and stream states (http2_session.hpp), the
//           connection's reader and writer (http2_connection.hpp).
// Threads:  on the connection's loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "server/dispatch/body.hpp"
#include "server/net/event.hpp"

namespace hearth::net {

class Http2Connection;
class Http2Stream;

class Http2Exchange final : public dispatch::BodySource, public dispatch::ResponseSink {
 public:
  // Serves `stream` on `connection`, and releases the stream to the session
  // when it goes away.
  Http2Exchange(Http2Connection& connection, Http2Stream& stream);
  Http2Exchange(const Http2Exchange&) = delete;
  Http2Exchange& operator=(const Http2Exchange&) = delete;
  // A response that did not go out whole is reset; a whole one with the
  // request still arriving asks the client to stop sending (RST_STREAM
  // NO_ERROR).
  ~Http2Exchange() override;

  boost::asio::awaitable<std::size_t> read_some(std::span<char> into,
                                                std::error_code& error) override;
  // The client ended the stream with its head (a GET), or everything it sent
  // has been read: no read would give a byte, nor fail.
  bool finished() const noexcept override;
  bool connected() const noexcept override;
  boost::asio::awaitable<std::error_code> write_head(const dispatch::ResponseHead& head,
                                                     bool body_follows) override;
  boost::asio::awaitable<std::error_code> write_body(std::span<const char> chunk,
                                                     bool last) override;
  // Lends the range to the session, whose DATA frames then carry it from the
  // file (the writer reads each payload into its write, after its frame's
  // head), and returns
  // once every byte is taken and written (with `last`, once END_STREAM is
  // out as well), or the stream or connection has failed: however it
  // returns, no frame refers to the file any more.
  boost::asio::awaitable<std::error_code> write_file(const dispatch::FilePart& part,
                                                     bool& declined) override;
  // Room among the body bytes that the connection holds for its streams
  // (see Http2Session::reserve).
  bool reserve(std::size_t bytes) noexcept override;
  boost::asio::awaitable<void> wait_for_room() override;

 private:
  // Puts the fields of `head` into the stream's response fields, with
  // `content-length` and `date` after them: with `copy` as copies kept in the
  // stream, otherwise as views of `head` and of `length`.
  void keep_head(const dispatch::ResponseHead& head, std::string_view length, bool copy);
  std::error_code failure() const;
  // Reads the bytes that nghttp2 waits for into the page cache, on the
  // blocking pool, and lets the stream go on.
  boost::asio::awaitable<void> load(const dispatch::FilePart& part);
  // Hands the kept head to the session.
  bool submit(bool body_follows);

  // The connection joins its tasks, this one's included, before it goes away.
  Http2Connection& connection_;
  // The session keeps the stream for this exchange until the destructor
  // releases it: it is neither destroyed nor reused before.
  Http2Stream& stream_;
  Event event_;
  std::uint16_t status_ = 200;
};

}  // namespace hearth::net
