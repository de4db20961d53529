#include "server/net/http2_exchange.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "platform/file_send.hpp"
#include "server/dispatch/blocking.hpp"
#include "server/dispatch/headers.hpp"
#include "server/net/http2_connection.hpp"
#include "server/net/http2_session.hpp"
#include "server/net/net_error.hpp"
#include "server/net/protocols.hpp"

namespace hearth::net {

namespace {

// A final body chunk up to one frame's worth is taken for sending by the task
// that hands it over.
constexpr std::size_t small_end = 16 * 1024;

}  // namespace

Http2Exchange::Http2Exchange(Http2Connection& connection, Http2Stream& stream)
    : connection_(connection), stream_(stream), event_(connection_.executor()) {
  // Cleared by the destructor, before the exchange goes.
  stream_.wake = [this] { event_.notify(); };
}

Http2Exchange::~Http2Exchange() {
  stream_.wake = nullptr;
  Http2Session& session = connection_.session();
  if (!stream_.response_sent()) {
    session.reset(stream_, NGHTTP2_INTERNAL_ERROR);
    connection_.wake_writer();
  } else if (!stream_.body_ended()) {
    session.reset(stream_, NGHTTP2_NO_ERROR);
    connection_.wake_writer();
  }
  session.release(stream_);
}

bool Http2Exchange::finished() const noexcept {
  return stream_.body_pending() == 0 && !stream_.body_failed() &&
         (stream_.body_ended() || stream_.body_discarded());
}

bool Http2Exchange::connected() const noexcept { return !stream_.closed() && !connection_.ended(); }

boost::asio::awaitable<std::size_t> Http2Exchange::read_some(std::span<char> into,
                                                             std::error_code& error) {
  if (into.empty()) co_return 0;
  for (;;) {
    if (stream_.body_pending() > 0) {
      const std::size_t count = connection_.session().read_body(stream_, into);
      connection_.wake_writer();  // the window it freed may go out
      co_return count;
    }
    if (stream_.body_failed()) {
      error = failure();
      co_return 0;
    }
    if (stream_.body_ended() || stream_.body_discarded()) co_return 0;
    co_await event_.wait();
  }
}

boost::asio::awaitable<std::error_code> Http2Exchange::write_head(
    const dispatch::ResponseHead& head, bool body_follows) {
  if (stream_.closed() || connection_.ended()) co_return failure();
  // Dispatch has read all it wanted: what else the client sends is dropped.
  connection_.session().discard_body(stream_);

  status_ = head.status;
  std::array<char, 24> length_text{};
  std::string_view length;
  if (head.has_content_length) {
    const auto [end, ignored] = std::to_chars(
        length_text.data(), length_text.data() + length_text.size(), head.content_length);
    length = std::string_view(length_text.data(), end);
  }
  // A head with a body waits for its first chunk, so that both leave in one
  // write instead of a small segment that Nagle's algorithm holds back; until
  // then the stream keeps a copy of it.
  if (body_follows) {
    keep_head(head, length, true);
    co_return std::error_code{};
  }
  keep_head(head, length, false);
  if (!submit(false)) co_return failure();
  connection_.take_output_now();
  while (!stream_.response_sent()) {
    if (stream_.closed() || connection_.ended()) co_return failure();
    co_await event_.wait();
  }
  co_return std::error_code{};
}

void Http2Exchange::keep_head(const dispatch::ResponseHead& head, std::string_view length,
                              bool copy) {
  constexpr std::string_view length_name = "content-length";
  constexpr std::string_view date_name = "date";
  const std::vector<dispatch::Header>& fields = head.headers->fields();
  const std::string_view date = http_date();
  std::string& text = stream_.response_text;
  text.clear();
  if (copy) {
    // Sized first: the views taken of `text` stay put while it fills.
    std::size_t size = date_name.size() + date.size();
    if (head.has_content_length) size += length_name.size() + length.size();
    for (const dispatch::Header& field : fields) size += field.name.size() + field.value.size();
    text.reserve(size);
  }
  auto keep = [&](std::string_view text_of) -> std::string_view {
    if (!copy) return text_of;
    const std::size_t at = text.size();
    text += text_of;
    return std::string_view(text).substr(at, text_of.size());
  };
  auto& kept = stream_.response_fields;
  kept.clear();
  kept.reserve(fields.size() + 2);
  for (const dispatch::Header& field : fields)
    kept.emplace_back(keep(field.name), keep(field.value));
  if (head.has_content_length) kept.emplace_back(keep(length_name), keep(length));
  kept.emplace_back(keep(date_name), keep(date));
}

bool Http2Exchange::submit(bool body_follows) {
  const bool submitted = connection_.session().submit_response(
      stream_, status_, stream_.response_fields, body_follows);
  stream_.response_fields.clear();
  connection_.wake_writer();
  return submitted;
}

boost::asio::awaitable<std::error_code> Http2Exchange::write_body(std::span<const char> chunk,
                                                                  bool last) {
  Http2Session& session = connection_.session();
  if (!stream_.response_submitted() && !submit(true)) co_return failure();
  std::size_t done = 0;
  for (;;) {
    if (stream_.closed() || connection_.ended()) co_return failure();
    const std::size_t rest = chunk.size() - done;
    if (!last && rest == 0) co_return std::error_code{};
    const std::size_t space = session.send_space(stream_);
    if (last && rest <= space) {
      // This call returns only once END_STREAM has gone to the writer, so
      // the final bytes are lent to the stream instead of copied.
      session.lend_body(stream_, chunk.subspan(done));
      // A small end goes into the batch at once, so that the task is done
      // without waiting; a large one is left to the writer, which takes the
      // ends of several streams in turns.
      if (rest <= small_end) {
        connection_.take_output_now();
      } else {
        connection_.wake_writer();
      }
      break;
    }
    if (space == 0) {
      co_await event_.wait();  // until nghttp2 has taken bytes
      continue;
    }
    const std::size_t count = std::min(space, rest);
    session.append_body(stream_, std::string_view(chunk.data() + done, count), false);
    connection_.wake_writer();
    done += count;
  }
  // Lent bytes never outlive this call, however the wait ends.
  struct Withdraw {
    Http2Session& session;
    Http2Stream& stream;
    ~Withdraw() {
      if (stream.holds_lent()) session.withdraw_lent(stream);
      session.lent_returned(stream);
    }
  } withdraw{session, stream_};
  while (!stream_.response_sent()) {
    if (stream_.closed() || connection_.ended()) co_return failure();
    co_await event_.wait();
  }
  co_return std::error_code{};
}

boost::asio::awaitable<std::error_code> Http2Exchange::write_file(const dispatch::FilePart& part,
                                                                  bool&) {
  Http2Session& session = connection_.session();
  if (!stream_.response_submitted() && !submit(true)) co_return failure();
  // A stream reset because its file turned out shorter says so.
  const auto failed = [this] {
    return stream_.file_short() ? dispatch::file_ended_early() : failure();
  };
  std::error_code result;
  if (stream_.closed() || connection_.ended()) {
    result = failed();
  } else {
    session.lend_file(stream_, part.file, part.offset, part.count, part.last, part.blocking);
    connection_.wake_writer();
    // Until nghttp2 has taken every byte, and with the last part until
    // END_STREAM is out.
    while (stream_.file_pending() > 0 || (part.last && !stream_.response_sent())) {
      if (stream_.closed() || connection_.ended()) break;
      if (stream_.file_waits()) {
        co_await load(part);
        continue;
      }
      co_await event_.wait();
    }
    // A close ends the wait however much was taken (it takes what was
    // left); only a last part whose END_STREAM is out has gone whole.
    if ((stream_.closed() || connection_.ended()) && !(part.last && stream_.response_sent()))
      result = failed();
    // Bytes not taken are not sent: the body never ends, and the stream
    // is reset.
    session.withdraw_file(stream_);
  }
  // The batch may still hold frames whose payload comes from `file`: the
  // writer sends or drops each of them, and wakes the stream at the last.
  while (stream_.file_frames_pending()) co_await event_.wait();
  co_return result;
}

bool Http2Exchange::reserve(std::size_t bytes) noexcept {
  if (connection_.ended()) return true;
  return connection_.session().reserve(stream_, bytes);
}

boost::asio::awaitable<void> Http2Exchange::wait_for_room() {
  // Woken when the session frees room, and by the stream's close.
  if (!stream_.closed() && !connection_.ended()) co_await event_.wait();
}

boost::asio::awaitable<void> Http2Exchange::load(const dispatch::FilePart& part) {
  // What is left of this part, or a window of it: the next frames' bytes.
  constexpr std::uint64_t load_window = 1024 * 1024;
  const std::uint64_t offset = stream_.file_offset();
  const std::uint64_t count = std::min(stream_.file_pending(), load_window);
  std::error_code ignored;  // a failed or short read shows when the frame is built
  co_await part.blocking.run([&] { platform::load(part.file, offset, count, ignored); });
  connection_.session().file_loaded(stream_);
  connection_.wake_writer();
}

std::error_code Http2Exchange::failure() const {
  if (connection_.ended() && connection_.end_error()) return connection_.end_error();
  return make_error_code(NetError::stream_reset);  // the client reset the stream
}

}  // namespace hearth::net
