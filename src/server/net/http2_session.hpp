#pragma once

// The HTTP/2 server session without a socket: bytes in, bytes out, and the
// state of every request stream, driven by nghttp2 with its own checks of
// frames and HTTP messages left on. Internal to net/.
//
// Owns:     the SETTINGS and windows Hearth advertises, every stream object of
//           the connection (open ones, closed ones that their task still
//           uses, spare ones for reuse) and every change of their states,
//           request heads, the per-stream body buffers and their flow
//           control, response submission and the per-stream send buffers,
//           PING and GOAWAY, the enforcement of the rule that a client's
//           stream identifiers only grow.
// Where:    http2_frames.cpp holds its creation, nghttp2's callbacks and
//           the submission of response heads; http2_session.cpp the rest.
// Not here: a stream's fields and states (http2_stream.hpp), the record of
//           identifiers (http2_stream_ids.hpp), the socket, timers and
//           request tasks (http2.cpp, http2_exchange.cpp).
// Threads:  one session, its streams and their tasks stay on one loop; no locks.

#include <chrono>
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

#include "server/net/http2_stream.hpp"
#include "server/net/http2_stream_ids.hpp"

struct nghttp2_session;
struct nghttp2_rcbuf;

namespace hearth::dispatch {
class Blocking;
}

namespace hearth::net {

// A DATA frame's payload still in its file: `length` bytes of `file` from
// `offset`, which go out after the first `at` bytes of the batch (its head
// ends there); the writer reads them before it writes the batch.
struct FilePayload {
  std::size_t at = 0;
  Http2Stream* stream = nullptr;  // kept by its task until the payload is done
  platform::File* file = nullptr;
  std::uint64_t offset = 0;
  std::size_t length = 0;
  const dispatch::Blocking* blocking = nullptr;  // for bytes that left the page cache
  // When the page cache was last found to hold the range (by the task
  // before it lent the file, or when a frame was built).
  std::chrono::steady_clock::time_point looked{};
};

class Http2Session {
 public:
  static constexpr std::int32_t stream_window = 1'048'576;
  static constexpr std::int32_t connection_window = 1'048'576;
  // Body bytes buffered for sending, per stream and for all streams of the
  // connection together. The connection's count takes in what tasks have
  // reserved before reading and what they lent until their write returns,
  // so it bounds the bodies held in memory, not only those not yet taken:
  // two write batches' worth (the writer takes 128 KiB into one), one on its
  // way to the socket while the next is read and framed. With one batch's
  // worth, 64 streams of 16 KiB bodies per connection were served a sixth
  // slower; with four, no faster than with two, and bytes beyond them only
  // wait for the socket, each in a buffer of its own.
  static constexpr std::size_t stream_send_limit = 409'600;
  static constexpr std::size_t connection_send_limit = 256 * 1024;
  // Name and value bytes of one request head; a larger head resets its stream.
  static constexpr std::size_t head_limit = 417'792;
  // Closed streams kept for reuse by the next ones, at most, and the send
  // and receive buffers each of them keeps (larger ones are freed).
  static constexpr std::size_t spare_streams = 16;
  static constexpr std::size_t spare_buffer_bytes = 16 * 1024;

  // `on_request` is called, from inside `feed`, once the head of a request is
  // complete (END_HEADERS); the body may still follow. From then on the
  // stream is its task's until `release`: it stays valid, and is not reused,
  // however it closes.
  explicit Http2Session(std::function<void(Http2Stream&)> on_request);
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
  // left. Body bytes go from the streams' buffers straight into `out`; those
  // lent as a file range stay there, and `files` gets one payload for each
  // of their frames, in order (their bytes count towards `limit`), to be
  // read from the file when the batch is written. Each payload must be
  // passed to `file_frame_done` once read or dropped. A DATA frame from a
  // file is added while the batch's bytes and its payloads together stay
  // below `file_limit` instead (when that is larger): payloads take no room
  // in `out`, and a stream's frames that come together in one batch are read
  // together. False on an error that ends the session.
  bool take_output(std::string& out, std::vector<FilePayload>& files, std::size_t limit,
                   std::size_t file_limit = 0);
  // The same for a session whose bodies all come from memory.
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

  // How many body bytes the stream may add to its send buffer now (its
  // reservation included); 0 means wait for `wake`.
  std::size_t send_space(const Http2Stream& stream) const noexcept;
  // Reserves room for `bytes` body bytes that the stream's task is about to
  // read into memory, so that they count against the connection's limit
  // before they exist. False when the connection holds too much already
  // (the stream is woken once room is freed); a reservation larger than
  // the limit is granted when nothing else is held. True for a closed
  // stream, which takes no bytes. The next `append_body` or `lend_body`
  // takes the stream's reservation, and its close or release drops it.
  bool reserve(Http2Stream& stream, std::size_t bytes) noexcept;
  // Adds body bytes (at most `send_space`) and lets nghttp2 take them;
  // `last` ends the body after them.
  void append_body(Http2Stream& stream, std::string_view bytes, bool last);
  // Ends the body with `bytes` (at most `send_space`) without copying them:
  // they must stay valid until `response_sent()` or `closed()`, or until
  // `withdraw_lent` is called.
  void lend_body(Http2Stream& stream, std::span<const char> bytes);
  // Forgets lent bytes that nghttp2 has not taken. The body then never ends
  // (no END_STREAM): the stream is to be reset, and takes no more body.
  void withdraw_lent(Http2Stream& stream) noexcept;
  // The task's write of lent bytes has returned: the bytes it lent, taken
  // or not, no longer count against the connection's limit.
  void lent_returned(Http2Stream& stream) noexcept;
  // Lets nghttp2 take `count` body bytes of `file` from `offset`, which stay
  // in the file: each DATA frame's payload is read from it by the writer
  // just before it is written (see take_output), on `blocking` when its pages have left
  // the page cache since they were looked at. `last` ends the body after
  // them. The file must stay open while `file_pending()` or
  // `file_frames_pending()`, or until `withdraw_file` (which leaves frames
  // already taken).
  void lend_file(Http2Stream& stream, platform::File& file, std::uint64_t offset,
                 std::uint64_t count, bool last, const dispatch::Blocking& blocking);
  void withdraw_file(Http2Stream& stream) noexcept;
  // The bytes that nghttp2 waited for (`file_waits()`) are in the page cache
  // now: the frames go on.
  void file_loaded(Http2Stream& stream);
  // The payload of one of the stream's frames has been read into the batch,
  // or dropped with the connection.
  void file_frame_done(Http2Stream& stream) noexcept;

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

  // The task of `stream` is done with it: once closed, the stream may serve
  // a later one. A stream still open stays the session's until it closes.
  void release(Http2Stream& stream) noexcept;

  std::size_t open_streams() const noexcept { return streams_.size(); }
  // Bytes that nghttp2 holds for this session now: its tables, its queue of
  // frames to send and its state of the streams it knows.
  std::size_t library_bytes() const noexcept { return library_bytes_; }
  // Whether nghttp2 has anything to send.
  bool wants_write() const;

 private:
  struct Callbacks;  // the nghttp2 trampolines
  struct Memory;     // nghttp2's allocator, which counts `library_bytes_`
  using StreamMap = std::map<std::int32_t, std::unique_ptr<Http2Stream>>;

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
  std::unique_ptr<Http2Stream> new_stream(std::int32_t stream_id);
  // Keeps a stream that has just closed: for its task while it has one,
  // else as a spare (or not at all when there are enough).
  void retire(std::unique_ptr<Http2Stream> stream) noexcept;
  void keep_spare(std::unique_ptr<Http2Stream> stream) noexcept;
  // Lets nghttp2 take body bytes again after `append_body` or `lend_body`;
  // `last` hands over the body's end.
  void more_body(Http2Stream& stream, bool last);
  void give_back(Http2Stream& stream, std::size_t count);
  // Drops the stream's reservation (and its wait for room), and wakes the
  // streams waiting for room when that freed some.
  void drop_reservation(Http2Stream& stream) noexcept;
  // The bytes appended or lent take the stream's reservation; what they did
  // not use is freed.
  void take_reservation(Http2Stream& stream, std::size_t bytes) noexcept;
  void wake_room_waiters() noexcept;
  void wake_if_room() noexcept;
  void took_output(Http2Stream& stream, std::size_t count);
  static void notify(Http2Stream& stream);

  // Before `session_`: nghttp2 counts here until the session is deleted.
  std::size_t library_bytes_ = 0;
  nghttp2_session* session_ = nullptr;
  std::function<void(Http2Stream&)> on_request_;
  // Every stream object is in exactly one of these three places.
  StreamMap streams_;                                      // open (nghttp2 knows them)
  std::vector<std::unique_ptr<Http2Stream>> held_closed_;  // closed, their task still runs
  std::vector<std::unique_ptr<Http2Stream>> spare_;        // closed and released: the free list
  std::size_t held_ = 0;  // streams that a task holds, open or closed
  ClientStreamIds client_ids_;
  // Map nodes kept for the next streams.
  std::vector<StreamMap::node_type> spare_nodes_;
  // Scratch for `submit_response`, kept for the next head: nghttp2 copies
  // the head before it returns.
  struct HeadScratch;
  std::unique_ptr<HeadScratch> head_scratch_;
  // Where `send_data` appends during `take_output`.
  std::string* output_ = nullptr;
  std::vector<FilePayload>* output_files_ = nullptr;
  std::size_t output_file_bytes_ = 0;
  std::size_t output_limit_ = 0;
  std::size_t output_file_limit_ = 0;
  std::size_t send_buffered_ = 0;  // `out_pending` of all streams
  std::size_t reserved_ = 0;       // `reserved_` of all streams
  std::size_t lent_taken_ = 0;     // `lent_taken_` of all streams
  // Body bytes that count against `connection_send_limit`: not yet taken,
  // reserved, or taken from memory that a task still holds.
  std::size_t held() const noexcept { return send_buffered_ + reserved_ + lent_taken_; }
  std::size_t room_waiters_ = 0;        // open streams with `waits_for_room_`
  std::size_t room_wanted_ = SIZE_MAX;  // the smallest reservation they asked for
  bool ping_outstanding_ = false;
  bool failed_ = false;
};

}  // namespace hearth::net
