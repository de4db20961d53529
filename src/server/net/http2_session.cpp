#include "server/net/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

namespace hearth::net {

namespace {

// Fields that belong to one HTTP/1.1 connection and are forbidden in HTTP/2.
constexpr std::array<std::string_view, 5> connection_fields{
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};

// Sent bytes are dropped from the front of a send buffer in one go once this
// many have piled up, so taking 16 KiB frames does not move the rest each time.
constexpr std::size_t compact_threshold = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

bool is_request(const nghttp2_frame& frame) {
  return frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
}

// Runs a member behind a C callback: nothing unwinds into nghttp2.
template <class Call>
auto guarded(Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

}  // namespace

struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded(
        [&] { return self(user_data).on_begin_headers(frame->hd.stream_id, is_request(*frame)); });
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                    std::uint8_t, void* user_data) {
    return guarded([&] {
      return self(user_data).on_header(frame->hd.stream_id, is_request(*frame),
                                       view(name, name_size), view(value, value_size));
    });
  }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      return self(user_data).on_frame_recv(frame->hd.type, frame->hd.flags, frame->hd.stream_id,
                                           is_request(*frame));
    });
  }
  static int data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                        const std::uint8_t* data, std::size_t size, void* user_data) {
    return guarded([&] {
      return self(user_data).on_data_chunk(stream_id,
                                           std::span(reinterpret_cast<const char*>(data), size));
    });
  }
  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      return self(user_data).on_frame_send(frame->hd.type, frame->hd.flags, frame->hd.stream_id);
    });
  }
  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                          void* user_data) {
    return guarded([&] { return self(user_data).on_stream_close(stream_id, error_code); });
  }
  static ssize_t read(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                      std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                      void* user_data) {
    return guarded([&]() -> ssize_t {
      return self(user_data).read_data(stream_id,
                                       std::span(reinterpret_cast<char*>(buffer), length), *flags);
    });
  }
};

Http2Session::Http2Session(std::function<void(const std::shared_ptr<Http2Stream>&)> on_request)
    : on_request_(std::move(on_request)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_close);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  // Windows open as the handlers read (or drop) the body, so a stream that
  // nobody reads cannot make the connection buffer without bound. nghttp2's
  // own checks (HTTP messaging, reset and CONTINUATION limits) stay on.
  nghttp2_option_set_no_auto_window_update(option, 1);

  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) throw std::runtime_error("cannot create an HTTP/2 session");

  // No SETTINGS_MAX_CONCURRENT_STREAMS: streams are not limited. The maximum
  // frame size stays at its default of 16,384 bytes.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window}};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) !=
          0) {
    nghttp2_session_del(session_);
    throw std::runtime_error("cannot configure an HTTP/2 session");
  }
}

Http2Session::~Http2Session() {
  // Streams still shared with tasks must not point back here.
  for (auto& [id, stream] : streams_) stream->closed = true;
  nghttp2_session_del(session_);
}

bool Http2Session::feed(std::span<const char> bytes) {
  if (failed_) return false;
  const ssize_t used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) failed_ = true;
  return !failed_;
}

bool Http2Session::take_output(std::string& out, std::size_t limit) {
  if (failed_) return false;
  while (out.size() < limit) {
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

bool Http2Session::finished() const {
  return failed_ ||
         (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0);
}

bool Http2Session::submit_response(
    Http2Stream& stream, std::uint16_t status,
    std::span<const std::pair<std::string_view, std::string_view>> headers, bool body_follows) {
  if (stream.closed || stream.response_submitted || failed_) return false;
  const std::string status_text = std::to_string(status);
  std::vector<std::string> names;
  names.reserve(headers.size());
  std::vector<nghttp2_nv> fields;
  fields.reserve(headers.size() + 1);
  auto add = [&](std::string_view name, std::string_view value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status_text);
  for (const auto& [name, value] : headers) {
    names.push_back(lower(name));
    if (std::find(connection_fields.begin(), connection_fields.end(), names.back()) !=
        connection_fields.end()) {
      continue;
    }
    add(names.back(), value);
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read;
  if (nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                              body_follows ? &provider : nullptr) != 0) {
    return false;
  }
  stream.response_submitted = true;
  stream.out_last = !body_follows;
  return true;
}

std::size_t Http2Session::send_space(const Http2Stream& stream) const noexcept {
  if (stream.closed) return 0;
  const std::size_t own = stream_send_limit - std::min(stream_send_limit, stream.out_pending());
  const std::size_t shared =
      connection_send_limit - std::min(connection_send_limit, send_buffered_);
  return std::min(own, shared);
}

void Http2Session::append_body(Http2Stream& stream, std::string_view bytes, bool last) {
  assert(stream.response_submitted && !stream.out_last &&
         "the body follows a head that announced it");
  if (stream.closed) return;
  stream.out.append(bytes);
  send_buffered_ += bytes.size();
  stream.out_last = last;
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
}

std::size_t Http2Session::read_body(Http2Stream& stream, std::span<char> into) {
  const std::size_t count = std::min(into.size(), stream.body_pending());
  std::memcpy(into.data(), stream.body.data() + stream.body_offset, count);
  stream.body_offset += count;
  if (stream.body_offset == stream.body.size()) {
    stream.body.clear();
    stream.body_offset = 0;
  }
  give_back(stream, count);
  return count;
}

void Http2Session::discard_body(Http2Stream& stream) {
  stream.body_discarded = true;
  give_back(stream, stream.body_pending());
  stream.body.clear();
  stream.body.shrink_to_fit();
  stream.body_offset = 0;
}

void Http2Session::reset(Http2Stream& stream, std::uint32_t error_code) {
  if (stream.closed || failed_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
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
  auto streams = std::move(streams_);
  streams_.clear();
  send_buffered_ = 0;
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    stream->close_code = NGHTTP2_INTERNAL_ERROR;
    notify(*stream);
  }
}

int Http2Session::on_begin_headers(std::int32_t stream_id, bool request) {
  if (!request) return 0;  // trailers: the stream exists already
  auto stream = std::make_shared<Http2Stream>();
  stream->id = stream_id;
  streams_[stream_id] = std::move(stream);
  return 0;
}

int Http2Session::on_header(std::int32_t stream_id, bool request, std::string_view name,
                            std::string_view value) {
  if (!request) return 0;  // trailer fields are not passed on
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr) return 0;
  stream->head_bytes += name.size() + value.size();
  if (stream->head_bytes > head_limit)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  if (name.starts_with(':')) {
    // nghttp2 has checked the pseudo-headers; :scheme and :authority are not
    // part of the target.
    if (name == ":method") stream->method = value;
    if (name == ":path") stream->path = value;
    return 0;
  }
  stream->headers.emplace_back(name, value);
  return 0;
}

int Http2Session::on_frame_recv(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id,
                                bool request) {
  if (type == NGHTTP2_PING && (flags & NGHTTP2_FLAG_ACK) != 0) {
    ping_outstanding_ = false;
    return 0;
  }
  if (type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) return 0;
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return 0;
  const std::shared_ptr<Http2Stream> stream = found->second;
  if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->body_ended = true;
    notify(*stream);
  }
  if (request) on_request_(stream);
  return 0;
}

int Http2Session::on_data_chunk(std::int32_t stream_id, std::span<const char> data) {
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr || stream->body_discarded) {
    nghttp2_session_consume(session_, stream_id, data.size());
    return 0;
  }
  stream->body.append(data.data(), data.size());
  notify(*stream);
  return 0;
}

int Http2Session::on_frame_send(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id) {
  if ((type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) || (flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  if (Http2Stream* stream = find(stream_id)) {
    stream->response_sent = true;
    notify(*stream);
  }
  return 0;
}

int Http2Session::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return 0;
  const std::shared_ptr<Http2Stream> stream = found->second;
  streams_.erase(found);
  // Unread body bytes still hold connection window.
  give_back(*stream, stream->body_pending());
  stream->body.clear();
  stream->body_offset = 0;
  took_output(*stream, stream->out_pending());
  stream->out.clear();
  stream->out_offset = 0;
  stream->closed = true;
  stream->close_code = error_code;
  notify(*stream);
  return 0;
}

std::ptrdiff_t Http2Session::read_data(std::int32_t stream_id, std::span<char> into,
                                       std::uint32_t& flags) {
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t count = std::min(into.size(), stream->out_pending());
  std::memcpy(into.data(), stream->out.data() + stream->out_offset, count);
  stream->out_offset += count;
  if (stream->out_offset == stream->out.size()) {
    stream->out.clear();
    stream->out_offset = 0;
  } else if (stream->out_offset >= compact_threshold) {
    stream->out.erase(0, stream->out_offset);
    stream->out_offset = 0;
  }
  if (stream->out_pending() == 0) {
    if (stream->out_last) {
      flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (count == 0) {
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  took_output(*stream, count);
  return static_cast<std::ptrdiff_t>(count);
}

Http2Stream* Http2Session::find(std::int32_t stream_id) const {
  const auto found = streams_.find(stream_id);
  return found == streams_.end() ? nullptr : found->second.get();
}

void Http2Session::give_back(Http2Stream& stream, std::size_t count) {
  // Counts for the connection window even once nghttp2 has let the stream go.
  if (count > 0 && !failed_) nghttp2_session_consume(session_, stream.id, count);
}

void Http2Session::took_output(Http2Stream& stream, std::size_t count) {
  if (count == 0) return;
  const bool was_full = send_buffered_ >= connection_send_limit;
  send_buffered_ -= std::min(send_buffered_, count);
  notify(stream);
  if (was_full && send_buffered_ < connection_send_limit) {
    // Every stream may have waited for the shared limit.
    for (auto& [id, other] : streams_) notify(*other);
  }
}

void Http2Session::notify(Http2Stream& stream) {
  if (stream.wake) stream.wake();
}

}  // namespace hearth::net
