// The session's side that faces nghttp2: its creation, the callbacks
// through which nghttp2 reports frames and asks for body bytes, and the
// response heads submitted to it. The streams and their buffers as a task
// drives them are in http2_session.cpp.

#include "server/net/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "platform/file_send.hpp"
#include "server/log/log.hpp"

namespace hearth::net {

namespace {

// Frames of a file body built within this long of the last look at the page
// cache, and inside the range it covered, take its answer: a look costs two
// system calls, as much as sending the frame, and pages just found in the
// cache (and so recently used) are not the ones it evicts next. A frame
// built later (a slow reader's window opened) is looked at again, with the
// rest of its part.
constexpr std::chrono::milliseconds file_look_lasts{50};

// Fields that belong to one HTTP/1.1 connection and are forbidden in HTTP/2.
constexpr std::array<std::string_view, 5> connection_fields{
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};

// Sent bytes are dropped from the front of a send buffer in one go once this
// many have piled up, so taking 16 KiB frames does not move the rest each time.
constexpr std::size_t compact_threshold = 64 * 1024;

bool has_upper(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string_view view(nghttp2_rcbuf* buffer) noexcept {
  const nghttp2_vec bytes = nghttp2_rcbuf_get_buf(buffer);
  return std::string_view(reinterpret_cast<const char*>(bytes.base), bytes.len);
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

// A debug line for a RST_STREAM or GOAWAY frame, with its error code.
void log_control_frame(const nghttp2_frame& frame, std::string_view direction) noexcept {
  if (frame.hd.type != NGHTTP2_RST_STREAM && frame.hd.type != NGHTTP2_GOAWAY) return;
  try {
    log::protocol([&] {
      const bool reset = frame.hd.type == NGHTTP2_RST_STREAM;
      const std::uint32_t code = reset ? frame.rst_stream.error_code : frame.goaway.error_code;
      const std::string what =
          reset ? fmt::format("RST_STREAM on stream {}", frame.hd.stream_id)
                : fmt::format("GOAWAY (last stream {})", frame.goaway.last_stream_id);
      return fmt::format("HTTP/2 {} {}: {} (0x{:x}).", what, direction,
                         nghttp2_http2_strerror(code), code);
    });
  } catch (...) {
    // A line that cannot be built is not worth the frame.
  }
}

}  // namespace

struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static int begin_frame(nghttp2_session*, const nghttp2_frame_hd* head, void* user_data) {
    return guarded([&] { return self(user_data).on_begin_frame(head->type, head->stream_id); });
  }
  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded(
        [&] { return self(user_data).on_begin_headers(frame->hd.stream_id, is_request(*frame)); });
  }
  static int header(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                    nghttp2_rcbuf* value, std::uint8_t, void* user_data) {
    return guarded([&] {
      return self(user_data).on_header(frame->hd.stream_id, is_request(*frame), name, value);
    });
  }
  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    log_control_frame(*frame, "from the client");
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
    log_control_frame(*frame, "to the client");
    return guarded([&] {
      return self(user_data).on_frame_send(frame->hd.type, frame->hd.flags, frame->hd.stream_id);
    });
  }
  static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                          void* user_data) {
    return guarded([&] { return self(user_data).on_stream_close(stream_id, error_code); });
  }
  static ssize_t read(nghttp2_session*, std::int32_t stream_id, std::uint8_t*, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    return guarded(
        [&]() -> ssize_t { return self(user_data).read_data(stream_id, length, *flags); });
  }
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_head,
                       std::size_t length, nghttp2_data_source*, void* user_data) {
    return guarded([&] {
      // Hearth asks for no padding, so a DATA frame is its header and its bytes.
      assert(frame->data.padlen == 0 && "no padding is ever chosen");
      return self(user_data).send_data(
          frame->hd.stream_id, std::span(reinterpret_cast<const char*>(frame_head), 9), length);
    });
  }
};

// nghttp2's allocations, counted for the session: each block starts with
// its size, in a header that keeps the block's alignment.
struct Http2Session::Memory {
  static constexpr std::size_t header = alignof(std::max_align_t);

  static std::size_t& count(void* user_data) { return *static_cast<std::size_t*>(user_data); }
  static void* allocate(std::size_t size, void* user_data) {
    void* block = std::malloc(header + size);
    if (block == nullptr) return nullptr;
    *static_cast<std::size_t*>(block) = size;
    count(user_data) += size;
    return static_cast<char*>(block) + header;
  }
  static void* allocate_zeroed(std::size_t items, std::size_t size, void* user_data) {
    if (size != 0 && items > (SIZE_MAX - header) / size) return nullptr;
    void* block = allocate(items * size, user_data);
    if (block != nullptr) std::memset(block, 0, items * size);
    return block;
  }
  static void release(void* pointer, void* user_data) {
    if (pointer == nullptr) return;
    char* block = static_cast<char*>(pointer) - header;
    count(user_data) -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
  }
  static void* reallocate(void* pointer, std::size_t size, void* user_data) {
    if (pointer == nullptr) return allocate(size, user_data);
    char* block = static_cast<char*>(pointer) - header;
    const std::size_t old_size = *reinterpret_cast<std::size_t*>(block);
    void* moved = std::realloc(block, header + size);
    if (moved == nullptr) return nullptr;  // the old block stays, and its count
    *static_cast<std::size_t*>(moved) = size;
    count(user_data) += size;
    count(user_data) -= old_size;
    return static_cast<char*>(moved) + header;
  }
};

struct Http2Session::HeadScratch {
  std::vector<nghttp2_nv> fields;
  std::string names;  // lower-case copies of the names that were not
};

Http2Session::Http2Session(std::function<void(Http2Stream&)> on_request)
    : on_request_(std::move(on_request)), head_scratch_(std::make_unique<HeadScratch>()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback2(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, &Callbacks::send_data);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  // Windows open as the handlers read (or drop) the body, so a stream that
  // nobody reads cannot make the connection buffer without bound. nghttp2's
  // own checks (HTTP messaging, reset and CONTINUATION limits) stay on.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // A server session keeps every closed stream for the priority tree, as
  // many as SETTINGS_MAX_CONCURRENT_STREAMS, which Hearth does not limit:
  // about 280 bytes for every request the connection ever served, so a
  // connection kept busy for seconds held megabytes. Closed streams go.
  nghttp2_option_set_no_closed_streams(option, 1);

  nghttp2_mem memory{&library_bytes_, &Memory::allocate, &Memory::release, &Memory::allocate_zeroed,
                     &Memory::reallocate};
  const int created = nghttp2_session_server_new3(&session_, callbacks, this, option, &memory);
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
  // The streams go first: their heads hold buffers of this session.
  streams_.clear();
  held_closed_.clear();
  spare_.clear();
  nghttp2_session_del(session_);
}

bool Http2Session::submit_response(
    Http2Stream& stream, std::uint16_t status,
    std::span<const std::pair<std::string_view, std::string_view>> headers, bool body_follows) {
  if (stream.closed() || stream.response_submitted() || failed_) return false;
  HeadScratch& scratch = *head_scratch_;
  scratch.fields.clear();
  scratch.names.clear();
  // Room for every name that needs lowering, so that the views taken of
  // `names` below stay put while it fills.
  std::size_t lowered = 0;
  for (const auto& [name, value] : headers) {
    if (has_upper(name)) lowered += name.size();
  }
  scratch.names.reserve(lowered);
  scratch.fields.reserve(headers.size() + 1);
  auto add = [&](std::string_view name, std::string_view value) {
    scratch.fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                              name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  std::array<char, 8> status_text{};
  const auto [status_end, ignored] =
      std::to_chars(status_text.data(), status_text.data() + status_text.size(), status);
  add(":status", std::string_view(status_text.data(), status_end));
  for (const auto& [name, value] : headers) {
    std::string_view field = name;
    if (has_upper(name)) {
      const std::size_t at = scratch.names.size();
      for (const char c : name) {
        scratch.names += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      field = std::string_view(scratch.names).substr(at, name.size());
    }
    if (std::find(connection_fields.begin(), connection_fields.end(), field) !=
        connection_fields.end()) {
      continue;
    }
    add(field, value);
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::read;
  if (nghttp2_submit_response(session_, stream.id(), scratch.fields.data(), scratch.fields.size(),
                              body_follows ? &provider : nullptr) != 0) {
    return false;
  }
  stream.submit(body_follows);
  return true;
}
int Http2Session::on_begin_frame(std::uint8_t type, std::int32_t stream_id) {
  // Stream 0 and even identifiers are nghttp2's to refuse; so are HEADERS
  // frames on streams it still knows, which are `known` here as well.
  if (type != NGHTTP2_HEADERS || stream_id <= 0 || stream_id % 2 == 0) return 0;
  if (client_ids_.use(stream_id) != ClientStreamIds::Use::skipped) return 0;
  // nghttp2 would drop the frame silently (it cannot tell the identifier from
  // that of a stream it has forgotten); GOAWAY PROTOCOL_ERROR instead, after
  // which it ignores the rest of the input.
  if (nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR) != 0)
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int Http2Session::on_begin_headers(std::int32_t stream_id, bool request) {
  if (!request) return 0;  // trailers: the stream exists already
  // nghttp2 begins a request only on a stream it did not know, and every
  // stream it knows is in `streams_`: none is ever replaced (its task may
  // hold it).
  assert(!streams_.contains(stream_id) && "a new stream");
  if (streams_.contains(stream_id)) return 0;
  std::unique_ptr<Http2Stream> stream = new_stream(stream_id);
  if (spare_nodes_.empty()) {
    streams_[stream_id] = std::move(stream);
    return 0;
  }
  StreamMap::node_type node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.key() = stream_id;
  node.mapped() = std::move(stream);
  streams_.insert(std::move(node));
  return 0;
}

int Http2Session::on_header(std::int32_t stream_id, bool request, nghttp2_rcbuf* name,
                            nghttp2_rcbuf* value) {
  if (!request) return 0;  // trailer fields are not passed on
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr) return 0;
  const std::string_view name_text = view(name);
  const std::string_view value_text = view(value);
  stream->head_bytes_ += name_text.size() + value_text.size();
  if (stream->head_bytes_ > head_limit)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  // The stream keeps a reference instead of a copy; buffers of the static
  // table live as long as the library.
  auto hold = [&](nghttp2_rcbuf* buffer) {
    if (nghttp2_rcbuf_is_static(buffer) != 0) return;
    stream->held_.push_back(buffer);
    nghttp2_rcbuf_incref(buffer);
  };
  if (name_text.starts_with(':')) {
    // nghttp2 has checked the pseudo-headers; :scheme and :authority are not
    // part of the target.
    if (name_text == ":method") {
      hold(value);
      stream->method_ = value_text;
    } else if (name_text == ":path") {
      hold(value);
      stream->path_ = value_text;
    }
    return 0;
  }
  stream->headers_.reserve(stream->headers_.size() + 1);
  hold(name);
  hold(value);
  stream->headers_.push_back({name_text, value_text});
  return 0;
}

int Http2Session::on_frame_recv(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id,
                                bool request) {
  if (type == NGHTTP2_PING && (flags & NGHTTP2_FLAG_ACK) != 0) {
    ping_outstanding_ = false;
    return 0;
  }
  if (type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) return 0;
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr) return 0;
  if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->end_body();
    notify(*stream);
  }
  if (request) {
    assert(!stream->task_holds_ && "one request head per stream");
    // Room for this stream among the closed ones that tasks hold, made now
    // so that its close never needs memory; it grows as the vector would.
    if (held_closed_.capacity() < held_ + 1)
      held_closed_.reserve(std::max<std::size_t>(2 * held_closed_.capacity(), 4));
    ++held_;
    stream->task_holds_ = true;
    on_request_(*stream);
  }
  return 0;
}

int Http2Session::on_data_chunk(std::int32_t stream_id, std::span<const char> data) {
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr || stream->body_discarded()) {
    nghttp2_session_consume(session_, stream_id, data.size());
    return 0;
  }
  stream->body_.append(data.data(), data.size());
  notify(*stream);
  return 0;
}

int Http2Session::on_frame_send(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id) {
  if ((type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) || (flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  if (Http2Stream* stream = find(stream_id)) {
    stream->mark_sent();
    notify(*stream);
  }
  return 0;
}

int Http2Session::on_stream_close(std::int32_t stream_id, std::uint32_t error_code) {
  const auto found = streams_.find(stream_id);
  if (found == streams_.end()) return 0;
  StreamMap::node_type node = streams_.extract(found);
  std::unique_ptr<Http2Stream> stream = std::move(node.mapped());
  if (spare_nodes_.size() < spare_streams) spare_nodes_.push_back(std::move(node));
  // Unread body bytes still hold connection window.
  give_back(*stream, stream->body_pending());
  stream->body_.clear();
  stream->body_offset_ = 0;
  took_output(*stream, stream->out_pending());
  stream->out_.clear();
  stream->out_offset_ = 0;
  drop_reservation(*stream);
  stream->close(error_code);
  notify(*stream);
  retire(std::move(stream));
  return 0;
}

std::ptrdiff_t Http2Session::read_data(std::int32_t stream_id, std::size_t length,
                                       std::uint32_t& flags) {
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // Only the length is decided here: `send_data` takes the bytes when the
  // frame goes out.
  // A body is lent from memory or from a file, never both at once.
  const std::uint64_t pending = stream->out_pending() + stream->file_left_;
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, pending));
  const auto now = std::chrono::steady_clock::now();
  if (stream->file_left_ > 0 && count > 0 &&
      (now - stream->file_looked_ > file_look_lasts ||
       stream->file_offset_ + count > stream->file_looked_until_)) {
    // A frame may be built long after its task looked at the page cache
    // (a slow reader's window opens late): its bytes are looked at again,
    // so that sending them never waits for the disk.
    stream->file_looked_ = now;
    stream->file_looked_until_ = stream->file_offset_ + stream->file_left_;
    switch (platform::cached(*stream->file_, stream->file_offset_, stream->file_left_)) {
      case platform::Cached::yes:
      case platform::Cached::unknown:
        break;
      case platform::Cached::past_end:
        // As when a read of the file ends early: the stream is reset.
        stream->file_short_ = true;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      case platform::Cached::no:
        // The task reads them in on the blocking pool (see
        // Http2Exchange::write_file), then resumes the stream.
        stream->file_waits_ = true;
        notify(*stream);
        return NGHTTP2_ERR_DEFERRED;
    }
  }
  if (count == pending) {
    if (stream->out_last()) {
      flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (count == 0) {
      stream->defer();
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<std::ptrdiff_t>(count);
}

int Http2Session::send_data(std::int32_t stream_id, std::span<const char> frame_head,
                            std::size_t length) {
  assert(output_ != nullptr && "DATA frames go out only during take_output");
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr || stream->out_pending() + stream->file_left_ < length)
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  // The batch is full: nghttp2 offers the same frame again next time.
  const std::size_t taken = output_->size() + output_file_bytes_;
  const bool from_file = stream->file_left_ > 0;
  if (taken >= (from_file ? output_file_limit_ : output_limit_)) return NGHTTP2_ERR_WOULDBLOCK;
  if (from_file) {
    // The payload stays in the file until the writer reads it, together
    // with the stream's other frames of this batch, and writes it after
    // the head.
    output_files_->push_back(FilePayload{.at = output_->size() + frame_head.size(),
                                         .stream = stream,
                                         .file = stream->file_,
                                         .offset = stream->file_offset_,
                                         .length = length,
                                         .blocking = stream->file_blocking_,
                                         .looked = stream->file_looked_});
    output_->append(frame_head.data(), frame_head.size());
    output_file_bytes_ += length;
    stream->file_offset_ += length;
    stream->file_left_ -= length;
    ++stream->file_frames_;
    // A task handing over more of its file waits for the last part's bytes
    // to be taken; one that has handed over its end waits for END_STREAM.
    if (!stream->out_last()) notify(*stream);
    return 0;
  }
  output_->append(frame_head.data(), frame_head.size());
  const std::size_t owned = std::min(length, stream->out_.size() - stream->out_offset_);
  output_->append(stream->out_.data() + stream->out_offset_, owned);
  stream->out_offset_ += owned;
  if (stream->out_offset_ == stream->out_.size()) {
    stream->out_.clear();
    stream->out_offset_ = 0;
  } else if (stream->out_offset_ >= compact_threshold) {
    stream->out_.erase(0, stream->out_offset_);
    stream->out_offset_ = 0;
  }
  const std::size_t from_lent = length - owned;
  output_->append(stream->lent_.data(), from_lent);
  stream->lent_ = stream->lent_.subspan(from_lent);
  // Taken, but still in the task's memory until its write returns.
  stream->lent_taken_ += from_lent;
  lent_taken_ += from_lent;
  took_output(*stream, length);
  return 0;
}

}  // namespace hearth::net
