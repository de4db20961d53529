#pragma once

// The HTTP/2 server session without a socket: bytes in, bytes out, and the
// state of every request stream, driven by nghttp2 with its own checks of
// frames and HTTP messages left on. Internal to net/.
//
// Owns:     the SETTINGS and windows Hearth advertises, request heads, the
//           per-stream body buffers and their flow control, response
//           submission and the per-stream send buffers, PING and GOAWAY, the
//           rule that a client's stream identifiers only grow.
// Not here: the socket, timers and request tasks (http2.cpp).
// Threads:  one session, its streams and their tasks stay on one loop; no locks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/dispatch/request.hpp"

struct nghttp2_session;
struct nghttp2_rcbuf;

namespace hearth::net {

// One request stream, shared by the session (while nghttp2 keeps the stream
// open) and the task that serves it (until the task ends). The session writes
// every field but `wake` and `response_text`/`response_fields`, which the task
// sets; the task acts through the session.
//
// A stream object that nobody holds any more may serve a later stream of the
// same session: the session resets every field then, and keeps only the
// memory of its smaller buffers.
struct Http2Stream {
  Http2Stream() = default;
  ~Http2Stream();
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;

  std::int32_t id = 0;

  // The request head, filled while its HEADERS arrive. The views point into
  // nghttp2's reference-counted buffers, which the stream holds (`held_`)
  // until it is destroyed or reused, so they stay valid for its task.
  std::string_view method;                   // :method
  std::string_view path;                     // :path
  std::vector<dispatch::RawHeader> headers;  // regular fields, in order
  std::size_t head_bytes = 0;

  // The request body: bytes received and not yet read, from `body_offset` on.
  std::string body;
  std::size_t body_offset = 0;
  bool body_ended = false;      // END_STREAM arrived
  bool body_discarded = false;  // nobody reads any more: bytes are dropped on arrival

  // The response head as the task keeps it until it is submitted (see
  // Http2Session::submit_response): copies of the names and values in
  // `response_text`, views of them in `response_fields`.
  std::string response_text;
  std::vector<std::pair<std::string_view, std::string_view>> response_fields;

  // The response.
  bool response_submitted = false;
  std::string out;  // body bytes not yet taken by nghttp2, from `out_offset` on
  std::size_t out_offset = 0;
  // The final body bytes, after `out`, lent by the task and not copied (see
  // Http2Session::lend_body).
  std::span<const char> lent;
  bool out_last = false;       // the last body byte is in `out` or `lent`
  bool deferred = false;       // the data source waits for `out` to fill
  bool response_sent = false;  // END_STREAM has been sent

  bool closed = false;           // nghttp2 closed the stream or the connection ended
  std::uint32_t close_code = 0;  // the HTTP/2 error code the stream closed with

  // Called whenever something the stream's task may wait for has changed:
  // body bytes or their end, space in `out`, the response sent, the close.
  std::function<void()> wake;

  std::size_t body_pending() const noexcept { return body.size() - body_offset; }
  std::size_t out_pending() const noexcept { return out.size() - out_offset + lent.size(); }

 private:
  friend class Http2Session;
  // Releases the head's buffers and resets every field for stream `id`.
  void reuse(std::int32_t new_id);
  void release_head() noexcept;

  std::vector<nghttp2_rcbuf*> held_;  // one reference on each buffer the head views
};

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

class Http2Session {
 public:
  static constexpr std::int32_t stream_window = 1'048'576;
  static constexpr std::int32_t connection_window = 1'048'576;
  // Body bytes buffered for sending, per stream and for all streams together.
  static constexpr std::size_t stream_send_limit = 409'600;
  static constexpr std::size_t connection_send_limit = 16 * 1024 * 1024;
  // Name and value bytes of one request head; a larger head resets its stream.
  static constexpr std::size_t head_limit = 417'792;
  // Closed streams kept for reuse by the next ones, at most.
  static constexpr std::size_t spare_streams = 16;

  // `on_request` is called, from inside `feed`, once the head of a request is
  // complete (END_HEADERS); the body may still follow.
  explicit Http2Session(std::function<void(const std::shared_ptr<Http2Stream>&)> on_request);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Hands received bytes to nghttp2. False on an error after which the
  // session cannot go on (the connection is closed at once); a protocol error
  // that nghttp2 answers with GOAWAY leaves it true and ends the session once
  // the GOAWAY is out (see `finished`).
  bool feed(std::span<const char> bytes);

  // Appends what nghttp2 has to send now to `out`, frame by frame, until
  // `limit` bytes are reached (the last frame may end past it) or nothing is
  // left. Body bytes go from the streams' buffers straight into `out`. False
  // on an error that ends the session.
  bool take_output(std::string& out, std::size_t limit);

  // Nothing is left to read or to write: GOAWAY went one way or the other and
  // no stream is open, or the connection failed.
  bool finished() const;

  // Submits the response head: `:status`, then `headers` (names lower-cased,
  // connection-specific fields left out). With `body_follows` the body comes
  // through `append_body` and `lend_body`; without it HEADERS carries
  // END_STREAM. False when the stream can take no response (closed, or
  // nghttp2 refused). The views need to be valid only during the call.
  bool submit_response(Http2Stream& stream, std::uint16_t status,
                       std::span<const std::pair<std::string_view, std::string_view>> headers,
                       bool body_follows);

  // How many body bytes the stream may add to its send buffer now; 0 means
  // wait for `wake`.
  std::size_t send_space(const Http2Stream& stream) const noexcept;
  // Adds body bytes (at most `send_space`) and lets nghttp2 take them;
  // `last` ends the body after them.
  void append_body(Http2Stream& stream, std::string_view bytes, bool last);
  // Ends the body with `bytes` (at most `send_space`) without copying them:
  // they must stay valid until `response_sent` or `closed`, or until
  // `withdraw_lent` is called.
  void lend_body(Http2Stream& stream, std::span<const char> bytes);
  // Forgets lent bytes that nghttp2 has not taken. The body then never ends
  // (no END_STREAM): the stream is to be reset, and takes no more body.
  void withdraw_lent(Http2Stream& stream) noexcept;

  // Moves up to `into.size()` buffered request body bytes into `into` and
  // gives their flow-control window back. 0 when none are buffered.
  std::size_t read_body(Http2Stream& stream, std::span<char> into);
  // Drops buffered and future body bytes, giving their window back at once.
  void discard_body(Http2Stream& stream);

  // RST_STREAM with `error_code` for a stream that is still open.
  void reset(Http2Stream& stream, std::uint32_t error_code);

  // Sends a PING; `ping_outstanding` stays true until it is acknowledged.
  void ping();
  bool ping_outstanding() const noexcept { return ping_outstanding_; }

  // GOAWAY naming the last stream received: open streams are served, new
  // ones refused.
  void go_away();

  // Marks every open stream closed (the connection has ended) and wakes it.
  void close_all();

  std::size_t open_streams() const noexcept { return streams_.size(); }
  // Whether nghttp2 has anything to send.
  bool wants_write() const;

 private:
  struct Callbacks;  // the nghttp2 trampolines
  using StreamMap = std::map<std::int32_t, std::shared_ptr<Http2Stream>>;

  int on_begin_frame(std::uint8_t type, std::int32_t stream_id);
  int on_begin_headers(std::int32_t stream_id, bool request);
  int on_header(std::int32_t stream_id, bool request, nghttp2_rcbuf* name, nghttp2_rcbuf* value);
  int on_frame_recv(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id, bool request);
  int on_data_chunk(std::int32_t stream_id, std::span<const char> data);
  int on_frame_send(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id);
  int on_stream_close(std::int32_t stream_id, std::uint32_t error_code);
  std::ptrdiff_t read_data(std::int32_t stream_id, std::size_t length, std::uint32_t& flags);
  int send_data(std::int32_t stream_id, std::span<const char> frame_head, std::size_t length);

  Http2Stream* find(std::int32_t stream_id) const;
  std::shared_ptr<Http2Stream> new_stream(std::int32_t stream_id);
  void retire(std::shared_ptr<Http2Stream> stream);
  void give_back(Http2Stream& stream, std::size_t count);
  void took_output(Http2Stream& stream, std::size_t count);
  static void notify(Http2Stream& stream);

  nghttp2_session* session_ = nullptr;
  std::function<void(const std::shared_ptr<Http2Stream>&)> on_request_;
  StreamMap streams_;
  ClientStreamIds client_ids_;
  // Memory kept for the next streams: map nodes and closed streams that a
  // task may still hold (they are reused once nobody does).
  std::vector<StreamMap::node_type> spare_nodes_;
  std::vector<std::shared_ptr<Http2Stream>> retired_;
  // Scratch for `submit_response`, kept for the next head: nghttp2 copies
  // the head before it returns.
  struct HeadScratch;
  std::unique_ptr<HeadScratch> head_scratch_;
  // Where `send_data` appends during `take_output`.
  std::string* output_ = nullptr;
  std::size_t output_limit_ = 0;
  std::size_t send_buffered_ = 0;  // `out_pending` of all streams
  bool ping_outstanding_ = false;
  bool failed_ = false;
};

}  // namespace hearth::net
