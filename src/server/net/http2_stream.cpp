#include "server/net/http2_stream.hpp"

#include <nghttp2/nghttp2.h>

#include <cassert>

namespace hearth::net {

namespace {

// What a reused stream keeps of its buffers: enough for ordinary requests,
// so that a connection that once carried a large body does not hold it.
constexpr std::size_t kept_text = 16 * 1024;
constexpr std::size_t kept_fields = 128;

void clear_keeping_small(std::string& text) {
  if (text.capacity() > kept_text) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

template <class T>
void clear_keeping_small(std::vector<T>& items) {
  if (items.capacity() > kept_fields) {
    std::vector<T>().swap(items);
  } else {
    items.clear();
  }
}

}  // namespace

Http2Stream::~Http2Stream() { release_head(); }

void Http2Stream::release_head() noexcept {
  for (nghttp2_rcbuf* buffer : held_) nghttp2_rcbuf_decref(buffer);
  held_.clear();
  method_ = {};
  path_ = {};
  headers_.clear();
}

void Http2Stream::reuse(std::int32_t new_id) {
  assert(!task_holds_ && closed() && "only a closed stream that no task uses is reused");
  release_head();
  clear_keeping_small(held_);
  clear_keeping_small(headers_);
  id_ = new_id;
  head_bytes_ = 0;
  clear_keeping_small(body_);
  body_offset_ = 0;
  clear_keeping_small(response_text);
  clear_keeping_small(response_fields);
  clear_keeping_small(out_);
  out_offset_ = 0;
  lent_ = {};
  assert(file_frames_ == 0 && "no frame refers to a file of a stream that is reused");
  assert(reserved_ == 0 && !waits_for_room_ && lent_taken_ == 0 &&
         "a released stream holds no room");
  file_ = nullptr;
  file_blocking_ = nullptr;
  file_offset_ = 0;
  file_left_ = 0;
  file_waits_ = false;
  file_looked_until_ = 0;
  file_short_ = false;
  receive_ = ReceiveState::open;
  send_ = SendState::idle;
  close_code_ = 0;
  wake = nullptr;
}

void Http2Stream::end_body() noexcept {
  // nghttp2 passes END_STREAM on once, and never after it closed the stream.
  assert((receive_ == ReceiveState::open || receive_ == ReceiveState::discarding) &&
         "END_STREAM on a stream that is still receiving");
  receive_ = ReceiveState::ended;
}

void Http2Stream::discard_body() noexcept {
  if (receive_ == ReceiveState::open) receive_ = ReceiveState::discarding;
}

void Http2Stream::submit(bool body_follows) noexcept {
  assert(send_ == SendState::idle && "one response per stream");
  send_ = body_follows ? SendState::body : SendState::last;
}

void Http2Stream::defer() noexcept {
  assert(send_ == SendState::body && "only a body still to come waits for bytes");
  send_ = SendState::deferred;
}

void Http2Stream::resume() noexcept {
  if (send_ == SendState::deferred) send_ = SendState::body;
}

void Http2Stream::hand_over_last() noexcept {
  assert((send_ == SendState::body || send_ == SendState::deferred) &&
         "the body follows a head that announced it");
  send_ = SendState::last;
}

void Http2Stream::withdraw_last() noexcept {
  // The body did not go out whole: it must not end as if it had.
  if (send_ == SendState::last) send_ = SendState::body;
}

void Http2Stream::mark_sent() noexcept {
  // nghttp2 ends a response only where the data source said EOF, or on a
  // head submitted without a body.
  assert(send_ == SendState::last && "END_STREAM only after the last byte");
  send_ = SendState::sent;
}

void Http2Stream::close(std::uint32_t code) noexcept {
  assert(!closed() && "a stream closes once");
  close_code_ = code;
  receive_ = receive_ == ReceiveState::ended && code == NGHTTP2_NO_ERROR ? ReceiveState::closed
                                                                         : ReceiveState::cut;
  send_ = send_ == SendState::sent ? SendState::closed : SendState::cut;
  lent_ = {};
  // Frames already in the batch still go out; nghttp2 asks for no more.
  file_left_ = 0;
  check();
}

void Http2Stream::check() const noexcept {
  assert(is_closed(receive_) == is_closed(send_) && "both halves close together");
}

}  // namespace hearth::net
