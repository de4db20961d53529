#include "server/net/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace hearth::net {

bool Http2Session::feed(std::span<const char> bytes) {
  if (failed_) return false;
  const ssize_t used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) failed_ = true;
  return !failed_;
}

bool Http2Session::take_output(std::string& out, std::vector<FilePayload>& files, std::size_t limit,
                               std::size_t file_limit) {
  if (failed_) return false;
  // DATA frames are written by `send_data`, straight from the stream's bytes.
  struct Target {
    Http2Session& session;
    ~Target() {
      session.output_ = nullptr;
      session.output_files_ = nullptr;
    }
  } target{*this};
  output_ = &out;
  output_files_ = &files;
  output_limit_ = limit;
  output_file_limit_ = std::max(limit, file_limit);
  output_file_bytes_ = 0;
  for (const FilePayload& payload : files) output_file_bytes_ += payload.length;
  // Another frame may still fit below one of the limits; `send_data` turns
  // away a DATA frame past its own, which ends the batch.
  while (out.size() + output_file_bytes_ < output_file_limit_) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      failed_ = true;
      return false;
    }
    if (size == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return true;
}

bool Http2Session::take_output(std::string& out, std::size_t limit) {
  std::vector<FilePayload> files;
  const bool taken = take_output(out, files, limit);
  assert(files.empty() && "no body was lent as a file range");
  return taken;
}

bool Http2Session::wants_write() const { return nghttp2_session_want_write(session_) != 0; }

bool Http2Session::finished() const {
  return failed_ ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

std::size_t Http2Session::send_space(const Http2Stream& stream) const noexcept {
  if (stream.closed()) return 0;
  const std::size_t own = stream_send_limit - std::min(stream_send_limit, stream.out_pending());
  // Others' reservations are theirs; the stream's own is its space.
  const std::size_t others = held() - stream.reserved_;
  const std::size_t shared = connection_send_limit - std::min(connection_send_limit, others);
  return std::max(std::min(own, shared), std::min(own, stream.reserved_));
}

bool Http2Session::reserve(Http2Stream& stream, std::size_t bytes) noexcept {
  if (stream.closed() || failed_) return true;
  if (held() > 0 && held() + bytes > connection_send_limit) {
    if (!stream.waits_for_room_) {
      stream.waits_for_room_ = true;
      ++room_waiters_;
    }
    stream.room_wanted_ = bytes;
    room_wanted_ = std::min(room_wanted_, bytes);
    return false;
  }
  stream.reserved_ += bytes;
  reserved_ += bytes;
  return true;
}

void Http2Session::drop_reservation(Http2Stream& stream) noexcept {
  if (stream.waits_for_room_) {
    stream.waits_for_room_ = false;
    --room_waiters_;
  }
  if (stream.reserved_ == 0) return;
  reserved_ -= std::min(reserved_, stream.reserved_);
  stream.reserved_ = 0;
  wake_room_waiters();
}

void Http2Session::take_reservation(Http2Stream& stream, std::size_t bytes) noexcept {
  if (stream.reserved_ == 0) return;
  const bool unused = stream.reserved_ > bytes;
  reserved_ -= std::min(reserved_, stream.reserved_);
  stream.reserved_ = 0;
  if (unused) wake_room_waiters();
}

void Http2Session::wake_if_room() noexcept {
  // Not at every frame taken, only once the smallest reservation asked for
  // fits.
  if (room_waiters_ > 0 && (held() == 0 || held() + room_wanted_ <= connection_send_limit))
    wake_room_waiters();
}

void Http2Session::wake_room_waiters() noexcept {
  if (room_waiters_ == 0) return;
  // As many as the free room takes, the oldest streams first: waking them
  // all would make every one but a few ask in vain. The others wait on.
  std::size_t free =
      held() == 0 ? SIZE_MAX : connection_send_limit - std::min(connection_send_limit, held());
  room_wanted_ = SIZE_MAX;
  for (auto& [id, other] : streams_) {
    if (!other->waits_for_room_) continue;
    if (other->room_wanted_ > free) {
      room_wanted_ = std::min(room_wanted_, other->room_wanted_);
      continue;
    }
    free -= other->room_wanted_;
    other->waits_for_room_ = false;
    --room_waiters_;
    notify(*other);
  }
}

void Http2Session::append_body(Http2Stream& stream, std::string_view bytes, bool last) {
  if (stream.closed()) return;
  assert((stream.send_state() == SendState::body || stream.send_state() == SendState::deferred) &&
         "the body follows a head that announced it");
  take_reservation(stream, bytes.size());
  stream.out_.append(bytes);
  send_buffered_ += bytes.size();
  more_body(stream, last);
}

void Http2Session::lend_body(Http2Stream& stream, std::span<const char> bytes) {
  if (stream.closed()) return;
  assert((stream.send_state() == SendState::body || stream.send_state() == SendState::deferred) &&
         "the body follows a head that announced it");
  take_reservation(stream, bytes.size());
  stream.lent_ = bytes;
  send_buffered_ += bytes.size();
  more_body(stream, true);
}

void Http2Session::more_body(Http2Stream& stream, bool last) {
  const bool deferred = stream.deferred();
  stream.resume();
  if (last) stream.hand_over_last();
  if (deferred) nghttp2_session_resume_data(session_, stream.id());
}

void Http2Session::lend_file(Http2Stream& stream, platform::File& file, std::uint64_t offset,
                             std::uint64_t count, bool last, const dispatch::Blocking& blocking) {
  if (stream.closed()) return;
  assert((stream.send_state() == SendState::body || stream.send_state() == SendState::deferred) &&
         "the body follows a head that announced it");
  assert(stream.out_pending() == 0 && stream.file_left_ == 0 &&
         "file bytes follow what was handed over before them");
  stream.file_ = &file;
  stream.file_blocking_ = &blocking;
  stream.file_offset_ = offset;
  stream.file_left_ = count;
  // The caller has just looked at the whole range.
  stream.file_looked_ = std::chrono::steady_clock::now();
  stream.file_looked_until_ = offset + count;
  more_body(stream, last);
}

void Http2Session::withdraw_file(Http2Stream& stream) noexcept {
  if (stream.file_left_ == 0) return;
  stream.file_left_ = 0;
  stream.withdraw_last();
}

void Http2Session::file_loaded(Http2Stream& stream) {
  if (!stream.file_waits_) return;
  stream.file_waits_ = false;
  if (!stream.closed() && !failed_) nghttp2_session_resume_data(session_, stream.id());
}

void Http2Session::file_frame_done(Http2Stream& stream) noexcept {
  assert(stream.file_frames_ > 0 && "one call per payload");
  --stream.file_frames_;
  if (stream.file_frames_ == 0) notify(stream);
}

void Http2Session::lent_returned(Http2Stream& stream) noexcept {
  if (stream.lent_taken_ == 0) return;
  lent_taken_ -= std::min(lent_taken_, stream.lent_taken_);
  stream.lent_taken_ = 0;
  wake_if_room();
}

void Http2Session::withdraw_lent(Http2Stream& stream) noexcept {
  send_buffered_ -= std::min(send_buffered_, stream.lent_.size());
  stream.lent_ = {};
  stream.withdraw_last();
}

std::size_t Http2Session::read_body(Http2Stream& stream, std::span<char> into) {
  const std::size_t count = std::min(into.size(), stream.body_pending());
  std::memcpy(into.data(), stream.body_.data() + stream.body_offset_, count);
  stream.body_offset_ += count;
  if (stream.body_offset_ == stream.body_.size()) {
    stream.body_.clear();
    stream.body_offset_ = 0;
  }
  give_back(stream, count);
  return count;
}

void Http2Session::discard_body(Http2Stream& stream) {
  stream.discard_body();
  give_back(stream, stream.body_pending());
  stream.body_.clear();
  stream.body_.shrink_to_fit();
  stream.body_offset_ = 0;
}

void Http2Session::reset(Http2Stream& stream, std::uint32_t error_code) {
  if (stream.closed() || failed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), error_code);
}

void Http2Session::ping() {
  if (failed_) return;
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) == 0) ping_outstanding_ = true;
}

void Http2Session::go_away() {
  if (failed_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

void Http2Session::close_all() {
  failed_ = true;
  StreamMap streams = std::move(streams_);
  streams_.clear();
  send_buffered_ = 0;
  reserved_ = 0;
  lent_taken_ = 0;
  room_waiters_ = 0;
  room_wanted_ = SIZE_MAX;
  for (auto& [id, stream] : streams) {
    stream->reserved_ = 0;
    stream->lent_taken_ = 0;
    stream->waits_for_room_ = false;
    stream->close(NGHTTP2_INTERNAL_ERROR);
    notify(*stream);
    retire(std::move(stream));
  }
}

void Http2Session::release(Http2Stream& stream) noexcept {
  assert(stream.task_holds_ && "released once, by the task it was handed to");
  stream.task_holds_ = false;
  --held_;
  stream.wake = nullptr;
  drop_reservation(stream);
  lent_returned(stream);
  if (!stream.closed()) return;  // the close retires it
  const auto held = std::find_if(held_closed_.begin(), held_closed_.end(),
                                 [&](const auto& kept) { return kept.get() == &stream; });
  assert(held != held_closed_.end() && "a closed stream with a task is kept for it");
  std::unique_ptr<Http2Stream> released = std::move(*held);
  *held = std::move(held_closed_.back());
  held_closed_.pop_back();
  keep_spare(std::move(released));
}

Http2Stream* Http2Session::find(std::int32_t stream_id) const {
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

std::unique_ptr<Http2Stream> Http2Session::new_stream(std::int32_t stream_id) {
  if (!spare_.empty()) {
    std::unique_ptr<Http2Stream> stream = std::move(spare_.back());
    spare_.pop_back();
    stream->reuse(stream_id);
    return stream;
  }
  auto stream = std::make_unique<Http2Stream>();
  stream->id_ = stream_id;
  return stream;
}

void Http2Session::retire(std::unique_ptr<Http2Stream> stream) noexcept {
  if (stream->task_holds_) {
    // Never reallocates: there is room for every stream a task holds (see
    // on_frame_recv), so a stream still in use is never lost.
    assert(held_closed_.size() < held_closed_.capacity() && "room reserved");
    held_closed_.push_back(std::move(stream));
  } else {
    keep_spare(std::move(stream));
  }
}

void Http2Session::keep_spare(std::unique_ptr<Http2Stream> stream) noexcept {
  // Past the bound the stream goes, with its buffers; so does one for which
  // the free list cannot grow (it grows to the bound once and then keeps
  // its room).
  if (spare_.size() >= spare_streams) return;
  // A spare waits with small buffers only: a stream that carried a large
  // body gives its buffers back now, not when (if ever) it is reused, so
  // that a connection that once sent many large bodies at a time does not
  // keep them while it lives.
  for (std::string* buffer : {&stream->out_, &stream->body_}) {
    if (buffer->capacity() > spare_buffer_bytes) std::string().swap(*buffer);
  }
  try {
    spare_.push_back(std::move(stream));
  } catch (...) {
    // `stream` was not moved from: it is destroyed here.
  }
}

void Http2Session::give_back(Http2Stream& stream, std::size_t count) {
  // Counts for the connection window even once nghttp2 has let the stream go.
  if (count > 0 && !failed_) nghttp2_session_consume(session_, stream.id(), count);
}

void Http2Session::took_output(Http2Stream& stream, std::size_t count) {
  if (count == 0) return;
  const bool was_full = send_buffered_ >= connection_send_limit;
  send_buffered_ -= std::min(send_buffered_, count);
  // Only a task still adding body bytes waits for space; one that has handed
  // over its last byte waits for END_STREAM or the close, which wake it.
  if (!stream.out_last()) notify(stream);
  if (was_full && send_buffered_ < connection_send_limit) {
    // Every stream may have waited for the shared limit.
    for (auto& [id, other] : streams_) notify(*other);
  }
  wake_if_room();
}

void Http2Session::notify(Http2Stream& stream) {
  if (stream.wake) stream.wake();
}

}  // namespace hearth::net
