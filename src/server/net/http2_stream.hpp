#pragma once

// One HTTP/2 request stream: its head, its body buffers, and the state of
// each direction, named. Internal to net/.
//
// Owns:     the request head (views into nghttp2's buffers, held), the
//           received body bytes not yet read, the response body bytes not
//           yet taken by nghttp2, the receive-state and the send-state.
// Not here: nghttp2 and every change of state (Http2Session, the only one
//           that moves a stream from state to state), the identifiers a
//           client has used (http2_stream_ids.hpp), the task that serves
//           the stream (http2_exchange.cpp).
// Threads:  a stream, its session and its task stay on one loop; no locks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/dispatch/request.hpp"

struct nghttp2_rcbuf;

namespace hearth::platform {
class File;
}

namespace hearth::dispatch {
class Blocking;
}

namespace hearth::net {

// What has become of the request: the client's half of the stream.
enum class ReceiveState : std::uint8_t {
  open,        // body bytes may still arrive, and are kept for the task
  discarding,  // body bytes may still arrive, and are dropped on arrival
  ended,       // END_STREAM arrived: the whole request is in
  closed,      // ended, and then the stream closed without an error
  cut,         // the stream closed before END_STREAM arrived, or with an error
};

// What has become of the response: the server's half of the stream.
enum class SendState : std::uint8_t {
  idle,      // no response submitted yet
  body,      // the head is submitted and body bytes follow; more are to come
  deferred,  // as `body`, with nghttp2's data source waiting for bytes
  last,      // the last body byte (or a head without a body) is handed over
  sent,      // END_STREAM has gone to the output
  closed,    // sent, and then the stream closed
  cut,       // the stream closed before END_STREAM went out
};

// One request stream. The session owns it (see Http2Session: open streams,
// closed ones that their task still uses, and spare ones for reuse) and is
// the only one that changes its state or its buffers; the task that serves
// it reads it, keeps its response head in `response_text` and
// `response_fields`, sets `wake`, and acts through the session.
//
// Both states close together: `closed()` holds for both halves or for none.
class Http2Stream {
 public:
  Http2Stream() = default;
  ~Http2Stream();
  Http2Stream(const Http2Stream&) = delete;
  Http2Stream& operator=(const Http2Stream&) = delete;

  std::int32_t id() const noexcept { return id_; }

  // The request head, filled while its HEADERS arrive. The views point into
  // nghttp2's reference-counted buffers, which the stream holds until it is
  // destroyed or reused, so they stay valid for its task.
  std::string_view method() const noexcept { return method_; }  // :method
  std::string_view path() const noexcept { return path_; }      // :path
  // The regular fields, in order.
  const std::vector<dispatch::RawHeader>& headers() const noexcept { return headers_; }
  std::size_t head_bytes() const noexcept { return head_bytes_; }

  ReceiveState receive_state() const noexcept { return receive_; }
  SendState send_state() const noexcept { return send_; }

  // The client's half.
  bool body_ended() const noexcept {
    return receive_ == ReceiveState::ended || receive_ == ReceiveState::closed;
  }
  bool body_discarded() const noexcept { return receive_ == ReceiveState::discarding; }
  // The stream closed before the client ended its body, or was reset.
  bool body_failed() const noexcept { return receive_ == ReceiveState::cut; }
  // Received bytes not yet read.
  std::size_t body_pending() const noexcept { return body_.size() - body_offset_; }

  // The server's half.
  bool response_submitted() const noexcept {
    return send_ != SendState::idle && send_ != SendState::cut;
  }
  // The last body byte has been handed over (it may not have gone out yet).
  bool out_last() const noexcept {
    return send_ == SendState::last || send_ == SendState::sent || send_ == SendState::closed;
  }
  bool deferred() const noexcept { return send_ == SendState::deferred; }
  // END_STREAM has gone to the output.
  bool response_sent() const noexcept {
    return send_ == SendState::sent || send_ == SendState::closed;
  }
  // Body bytes not yet taken by nghttp2, lent ones included.
  std::size_t out_pending() const noexcept { return out_.size() - out_offset_ + lent_.size(); }
  // Whether bytes lent by the task (see Http2Session::lend_body) are still
  // to be taken.
  bool holds_lent() const noexcept { return !lent_.empty(); }
  // Body bytes lent as a range of a file (see Http2Session::lend_file) that
  // nghttp2 has not taken yet.
  std::uint64_t file_pending() const noexcept { return file_left_; }
  // DATA frames whose payload is still to be sent from the file: the file
  // must stay open until there are none.
  bool file_frames_pending() const noexcept { return file_frames_ > 0; }
  // nghttp2 waits for the next frame's bytes to be read into the page cache
  // (see Http2Session::file_loaded): `file_pending()` bytes from
  // `file_offset()`.
  bool file_waits() const noexcept { return file_waits_; }
  std::uint64_t file_offset() const noexcept { return file_offset_; }
  // The file turned out shorter than the body: the stream was reset.
  bool file_short() const noexcept { return file_short_; }

  // nghttp2 closed the stream, or the connection ended.
  bool closed() const noexcept { return is_closed(receive_); }
  // The HTTP/2 error code the stream closed with; 0 while it is open.
  std::uint32_t close_code() const noexcept { return close_code_; }

  // The task's: the response head as it keeps it until it is submitted (see
  // Http2Session::submit_response): copies of the names and values in
  // `response_text`, views of them in `response_fields`.
  std::string response_text;
  std::vector<std::pair<std::string_view, std::string_view>> response_fields;

  // The task's: called whenever something it may wait for has changed: body
  // bytes or their end, space for body bytes, the response sent, the close.
  std::function<void()> wake;

 private:
  friend class Http2Session;

  static bool is_closed(ReceiveState state) noexcept {
    return state == ReceiveState::closed || state == ReceiveState::cut;
  }
  static bool is_closed(SendState state) noexcept {
    return state == SendState::closed || state == SendState::cut;
  }

  // Releases the head's buffers and resets every field for stream `new_id`,
  // keeping the memory of its smaller buffers.
  void reuse(std::int32_t new_id);
  void release_head() noexcept;
  // END_STREAM arrived.
  void end_body() noexcept;
  // Nobody reads the body any more.
  void discard_body() noexcept;
  // The response is submitted; with `body_follows` its body comes next.
  void submit(bool body_follows) noexcept;
  // nghttp2's data source waits for bytes, or is resumed.
  void defer() noexcept;
  void resume() noexcept;
  // The last body byte is handed over, or withdrawn before it went out.
  void hand_over_last() noexcept;
  void withdraw_last() noexcept;
  // END_STREAM went to the output.
  void mark_sent() noexcept;
  // nghttp2 closed the stream, or the connection ended, with `code`.
  void close(std::uint32_t code) noexcept;
  // Asserts that both halves agree on whether the stream is closed.
  void check() const noexcept;

  std::int32_t id_ = 0;
  std::string_view method_;
  std::string_view path_;
  std::vector<dispatch::RawHeader> headers_;
  std::size_t head_bytes_ = 0;
  std::vector<nghttp2_rcbuf*> held_;  // one reference on each buffer the head views

  // Received bytes not yet read, from `body_offset_` on.
  std::string body_;
  std::size_t body_offset_ = 0;

  // Body bytes not yet taken by nghttp2, from `out_offset_` on, and then the
  // final ones, lent by the task and not copied (see Http2Session::lend_body).
  std::string out_;
  std::size_t out_offset_ = 0;
  std::span<const char> lent_;
  // Or the body's next bytes stay in a file until their DATA frame is
  // taken: `file_left_` bytes from `file_offset_`, and `file_frames_`
  // frames taken into the connection's batch whose payload is not read yet.
  platform::File* file_ = nullptr;
  const dispatch::Blocking* file_blocking_ = nullptr;
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_left_ = 0;
  std::size_t file_frames_ = 0;
  bool file_waits_ = false;
  // The last look at the page cache, and the end of the range it covered.
  std::chrono::steady_clock::time_point file_looked_{};
  std::uint64_t file_looked_until_ = 0;
  bool file_short_ = false;

  // Body bytes reserved by the task before it reads them (see
  // Http2Session::reserve), and whether it waits for room to reserve.
  std::size_t reserved_ = 0;
  bool waits_for_room_ = false;
  std::size_t room_wanted_ = 0;  // the reservation refused last
  // Lent bytes already copied into the connection's batch, which the task
  // still holds until its write returns (see Http2Session::lent_returned).
  std::size_t lent_taken_ = 0;

  ReceiveState receive_ = ReceiveState::open;
  SendState send_ = SendState::idle;
  std::uint32_t close_code_ = 0;
  // The task has the stream (from its head's arrival until Http2Session::
  // release): a stream closed by nghttp2 is reused only once the task is done.
  bool task_holds_ = false;
};

}  // namespace hearth::net
