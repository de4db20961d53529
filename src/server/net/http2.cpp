// HTTP/2 by prior knowledge: the guarded socket feeds an Http2Session, one
// writer sends what the session produces, and every request stream is served
// by a task of its own on the connection's loop. Keep-alive PINGs, and GOAWAY
// when the shutdown trigger trips.

#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/dispatch/headers.hpp"
#include "server/dispatch/request.hpp"
#include "server/log/log.hpp"
#include "server/net/http2_session.hpp"
#include "server/net/protocols.hpp"
#include "server/net/task_failure.hpp"

namespace hearth::net {
namespace asio = boost::asio;

namespace {

constexpr std::size_t read_size = 64 * 1024;
constexpr std::size_t small_read_size = 1024;
// Frames are gathered into writes of about this size.
constexpr std::size_t write_batch = 128 * 1024;
// Room a batch starts with, so that a round of small responses does not grow
// it step by step.
constexpr std::size_t batch_start = 16 * 1024;
// Asio's write hands the socket at most this much per system call.
constexpr std::size_t write_unit = 64 * 1024;
// A final body chunk up to one frame's worth is taken for sending by the task
// that hands it over.
constexpr std::size_t small_end = 16 * 1024;
constexpr auto ping_timeout = std::chrono::seconds(20);

// A wake-up on the connection's loop: `wait` returns after the next `notify`.
// Waiters check their condition before each wait; with one thread nothing can
// slip in between.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor) : timer_(executor) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // The timer's own wait, without a coroutine frame of its own; `notify`
  // cancels it and leaves the expiry as it is.
  asio::awaitable<std::tuple<boost::system::error_code>> wait() {
    return timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notify() noexcept {
    try {
      timer_.cancel();
    } catch (...) {
      // Cancelling a timer only fails when the reactor is gone, and then no one waits.
    }
  }

 private:
  asio::steady_timer timer_;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(std::shared_ptr<GuardedSocket> socket, std::string remote)
      : socket_(std::move(socket)),
        remote_(std::move(remote)),
        session_(
            [this](const std::shared_ptr<Http2Stream>& stream) { arrived_.push_back(stream); }),
        writer_signal_(socket_->socket().get_executor()),
        tasks_signal_(socket_->socket().get_executor()),
        keep_alive_timer_(socket_->socket().get_executor()) {}

  // From the preface to the close; returns once every stream task has ended.
  static asio::awaitable<void> run(std::shared_ptr<Http2Connection> self, std::string received);

  Http2Session& session() noexcept { return session_; }
  asio::any_io_executor executor() { return socket_->socket().get_executor(); }
  void wake_writer() noexcept { writer_signal_.notify(); }
  // Takes what the session has to send into the writer's batch now, unless
  // the batch is being written; the writer is woken to send it. A response
  // whose end is taken this way has `response_sent` set before this returns,
  // and its task need not wait for the writer.
  void take_output_now();
  bool ended() const noexcept { return ended_; }
  // Why writes on streams still open fail once the connection has ended.
  std::error_code end_error() const noexcept { return end_error_; }

 private:
  static asio::awaitable<void> read_frames(std::shared_ptr<Http2Connection> self,
                                           std::string received);
  static asio::awaitable<void> write_frames(std::shared_ptr<Http2Connection> self);
  static asio::awaitable<void> keep_alive(std::shared_ptr<Http2Connection> self);
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Connection> self,
                                            std::shared_ptr<Http2Stream> stream);

  void spawn(asio::awaitable<void> task);
  // Feeds `bytes` to the session, then starts a task for every request head
  // that arrived in them. False when the session cannot go on.
  bool feed(std::span<const char> bytes);
  void begin_shutdown();
  // Ends the connection; `why` fails what is still open, `reason` (or else
  // the text of `why`) is the debug line's.
  void end(std::error_code why, std::string_view reason = {});

  std::shared_ptr<GuardedSocket> socket_;
  std::string remote_;
  Http2Session session_;
  Signal writer_signal_;
  Signal tasks_signal_;  // a task has ended
  asio::steady_timer keep_alive_timer_;
  // Request heads completed during `feed`: their tasks start once it returns,
  // outside nghttp2's callbacks.
  std::vector<std::shared_ptr<Http2Stream>> arrived_;
  // Bytes taken from the session and not yet written; a batch may start with
  // the tail of the one before.
  std::string batch_;
  bool writing_ = false;  // the socket is writing from `batch_`
  std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ping_sent_{};
  std::size_t tasks_ = 0;  // the writer, the keep-alive task and every stream task
  bool shutting_down_ = false;
  bool ended_ = false;
  std::error_code end_error_;
};

// One stream's request body and response, as dispatch sees them.
class Http2Exchange final : public dispatch::BodySource, public dispatch::ResponseSink {
 public:
  Http2Exchange(Http2Connection& connection, std::shared_ptr<Http2Stream> stream)
      : connection_(connection), stream_(std::move(stream)), signal_(connection_.executor()) {
    stream_->wake = [this] { signal_.notify(); };
  }
  Http2Exchange(const Http2Exchange&) = delete;
  Http2Exchange& operator=(const Http2Exchange&) = delete;
  // A response that did not go out whole is reset; a whole one with the
  // request still arriving asks the client to stop sending (RST_STREAM
  // NO_ERROR).
  ~Http2Exchange() override {
    stream_->wake = nullptr;
    Http2Session& session = connection_.session();
    if (!stream_->response_sent) {
      session.reset(*stream_, NGHTTP2_INTERNAL_ERROR);
      connection_.wake_writer();
    } else if (!stream_->body_ended) {
      session.reset(*stream_, NGHTTP2_NO_ERROR);
      connection_.wake_writer();
    }
  }

  asio::awaitable<std::size_t> read_some(std::span<char> into, std::error_code& error) override;
  // The client ended the stream with its head (a GET), or everything it sent
  // has been read: no read would give a byte, nor fail.
  bool finished() const noexcept override {
    return stream_->body_pending() == 0 && !body_failed() && (stream_->body_ended || stream_->body_discarded);
  }
  bool connected() const noexcept override { return !stream_->closed && !connection_.ended(); }
  asio::awaitable<std::error_code> write_head(const dispatch::ResponseHead& head,
                                              bool body_follows) override;
  asio::awaitable<std::error_code> write_body(std::span<const char> chunk, bool last) override;

 private:
  // Puts the fields of `head` into the stream's response fields, with
  // `content-length` and `date` after them: with `copy` as copies kept in the
  // stream, otherwise as views of `head` and of `length`.
  void keep_head(const dispatch::ResponseHead& head, std::string_view length, bool copy);
  std::error_code failure() const;
  // The stream closed before the client ended its body, or was reset.
  bool body_failed() const noexcept {
    return stream_->closed && (!stream_->body_ended || stream_->close_code != NGHTTP2_NO_ERROR);
  }
  // Hands the kept head to the session.
  bool submit(bool body_follows);

  Http2Connection& connection_;
  std::shared_ptr<Http2Stream> stream_;
  Signal signal_;
  std::uint16_t status_ = 200;
};

asio::awaitable<void> Http2Connection::run(std::shared_ptr<Http2Connection> self,
                                           std::string received) {
  self->socket_->set_on_trip([weak = std::weak_ptr<Http2Connection>(self)] {
    if (auto connection = weak.lock()) connection->begin_shutdown();
  });
  self->spawn(write_frames(self));
  if (self->socket_->services().settings.keep_alive != 0) self->spawn(keep_alive(self));
  if (self->socket_->tripped()) self->begin_shutdown();

  co_await read_frames(self, std::move(received));
  self->end(make_error_code(std::errc::connection_reset), "the session ended");
  while (self->tasks_ > 0) co_await self->tasks_signal_.wait();
  self->socket_->set_on_trip({});
}

asio::awaitable<void> Http2Connection::read_frames(std::shared_ptr<Http2Connection> self,
                                                   std::string received) {
  if (!self->feed(received)) co_return;
  self->wake_writer();
  // The read buffer grows while the client sends much and goes back to a
  // small one when no stream is open, so idle connections cost little.
  std::vector<char> buffer(small_read_size);
  while (!self->ended_) {
    if (buffer.size() > small_read_size && self->session_.open_streams() == 0) {
      std::vector<char>(small_read_size).swap(buffer);
    }
    const auto [got, error] = co_await self->socket_->read_some(asio::buffer(buffer));
    if (!error && got == buffer.size() && buffer.size() < read_size) buffer.resize(read_size);
    if (error) {
      // The client's close is a reset for whatever is still open; the
      // shutdown states' errors are passed on as they are.
      if (error == asio::error::eof) {
        self->end(make_error_code(std::errc::connection_reset), "the client closed it");
      } else {
        self->end(error);
      }
      co_return;
    }
    self->last_received_ = std::chrono::steady_clock::now();
    const bool pinged = self->session_.ping_outstanding();
    if (!self->feed(std::span<const char>(buffer.data(), got))) co_return;  // closed silently
    // Acknowledged: the keep-alive task waits for silence again, not for the 20 s.
    if (pinged && !self->session_.ping_outstanding()) self->keep_alive_timer_.cancel();
    self->wake_writer();
  }
}

asio::awaitable<void> Http2Connection::write_frames(std::shared_ptr<Http2Connection> self) {
  std::string& batch = self->batch_;
  while (!self->ended_) {
    if (self->session_.wants_write()) {
      if (batch.capacity() < batch_start) batch.reserve(batch_start);
      if (!self->session_.take_output(batch, write_batch)) {
        self->end(make_error_code(std::errc::protocol_error));
        co_return;
      }
    }
    if (batch.empty()) {
      // GOAWAY went one way or the other and the last stream is done.
      if (self->session_.finished()) {
        self->end(make_error_code(std::errc::connection_reset), "the session ended");
        co_return;
      }
      // Nothing to send: give the batch's memory back while the connection waits.
      if (self->session_.open_streams() == 0) std::string().swap(batch);
      co_await self->writer_signal_.wait();
      continue;
    }
    // A full batch with more output waiting goes out in whole write units and
    // keeps the rest for the next batch, so that no system call carries only
    // the few bytes past the last unit.
    std::size_t size = batch.size();
    if (size >= write_batch && self->session_.wants_write()) size -= size % write_unit;
    const std::array buffers{asio::const_buffer(batch.data(), size)};
    self->writing_ = true;
    const boost::system::error_code error = co_await self->socket_->write(buffers);
    self->writing_ = false;
    if (error) {
      self->end(error);
      co_return;
    }
    batch.erase(0, size);
  }
}

void Http2Connection::take_output_now() {
  if (writing_ || ended_ || !session_.wants_write()) return;
  if (batch_.capacity() < batch_start) batch_.reserve(batch_start);
  if (!session_.take_output(batch_, write_batch)) {
    end(make_error_code(std::errc::protocol_error));
    return;
  }
  wake_writer();
}

asio::awaitable<void> Http2Connection::keep_alive(std::shared_ptr<Http2Connection> self) {
  const auto idle = std::chrono::seconds(self->socket_->services().settings.keep_alive);
  while (!self->ended_) {
    const bool waiting_for_ack = self->session_.ping_outstanding();
    self->keep_alive_timer_.expires_at(waiting_for_ack ? self->ping_sent_ + ping_timeout
                                                       : self->last_received_ + idle);
    co_await self->keep_alive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->ended_) break;
    const auto now = std::chrono::steady_clock::now();
    if (self->session_.ping_outstanding()) {
      if (now >= self->ping_sent_ + ping_timeout) {
        log::protocol(
            [&] { return "HTTP/2 PING to " + self->remote_ + " not acknowledged within 20 s."; });
        self->end(make_error_code(std::errc::timed_out));
        break;
      }
    } else if (now >= self->last_received_ + idle) {
      self->session_.ping();
      self->ping_sent_ = now;
      log::protocol([&] {
        return "HTTP/2 PING sent to " + self->remote_ + " after " + std::to_string(idle.count()) +
               " s without a frame.";
      });
      self->wake_writer();
    }
  }
}

asio::awaitable<void> Http2Connection::serve_stream(std::shared_ptr<Http2Connection> self,
                                                    std::shared_ptr<Http2Stream> stream) {
  // The stream holds the head's buffers until the task lets it go.
  const dispatch::RequestHead head{
      .method = stream->method,
      .target = stream->path,
      .headers = stream->headers,
      .remote = self->remote_,
  };
  Http2Exchange exchange(*self, stream);
  co_await self->socket_->services().dispatcher.serve(head, &exchange, exchange);
}

void Http2Connection::spawn(asio::awaitable<void> task) {
  ++tasks_;
  try {
    asio::co_spawn(executor(), std::move(task),
                   [self = shared_from_this()](std::exception_ptr failure) {
                     log_task_failure("HTTP/2 task failed")(failure);
                     if (--self->tasks_ == 0) self->tasks_signal_.notify();
                   });
  } catch (...) {
    --tasks_;
    throw;
  }
}

bool Http2Connection::feed(std::span<const char> bytes) {
  bool fed = session_.feed(bytes);
  if (!fed) end(make_error_code(std::errc::protocol_error), "protocol error");  // closed silently
  // co_spawn runs a task inline up to its first wait, so each request is
  // served here, in arrival order, before the next read.
  std::vector<std::shared_ptr<Http2Stream>> arrived;
  arrived.swap(arrived_);
  try {
    for (std::shared_ptr<Http2Stream>& stream : arrived) {
      spawn(serve_stream(shared_from_this(), std::move(stream)));
    }
  } catch (...) {
    // No memory for a task: as when a callback of the session fails.
    end(make_error_code(std::errc::protocol_error));
    fed = false;
  }
  arrived.clear();
  // Its memory serves the next round.
  if (arrived_.empty()) arrived_.swap(arrived);
  return fed;
}

void Http2Connection::begin_shutdown() {
  if (shutting_down_ || ended_) return;
  shutting_down_ = true;
  session_.go_away();
  wake_writer();
}

void Http2Connection::end(std::error_code why, std::string_view reason) {
  if (ended_) return;
  log::protocol([&] {
    return "Connection from " + remote_ +
           " closed: " + (reason.empty() ? why.message() : std::string(reason)) + ".";
  });
  ended_ = true;
  end_error_ = why;
  socket_->close();
  session_.close_all();
  keep_alive_timer_.cancel();
  wake_writer();
}

asio::awaitable<std::size_t> Http2Exchange::read_some(std::span<char> into,
                                                      std::error_code& error) {
  if (into.empty()) co_return 0;
  for (;;) {
    if (stream_->body_pending() > 0) {
      const std::size_t count = connection_.session().read_body(*stream_, into);
      connection_.wake_writer();  // the window it freed may go out
      co_return count;
    }
    if (body_failed()) {
      error = failure();
      co_return 0;
    }
    if (stream_->body_ended || stream_->body_discarded) co_return 0;
    co_await signal_.wait();
  }
}

asio::awaitable<std::error_code> Http2Exchange::write_head(const dispatch::ResponseHead& head,
                                                           bool body_follows) {
  if (stream_->closed || connection_.ended()) co_return failure();
  // Dispatch has read all it wanted: what else the client sends is dropped.
  connection_.session().discard_body(*stream_);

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
  while (!stream_->response_sent) {
    if (stream_->closed || connection_.ended()) co_return failure();
    co_await signal_.wait();
  }
  co_return std::error_code{};
}

void Http2Exchange::keep_head(const dispatch::ResponseHead& head, std::string_view length,
                              bool copy) {
  constexpr std::string_view length_name = "content-length";
  constexpr std::string_view date_name = "date";
  const std::vector<dispatch::Header>& fields = head.headers->fields();
  const std::string_view date = http_date();
  std::string& text = stream_->response_text;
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
  auto& kept = stream_->response_fields;
  kept.clear();
  kept.reserve(fields.size() + 2);
  for (const dispatch::Header& field : fields)
    kept.emplace_back(keep(field.name), keep(field.value));
  if (head.has_content_length) kept.emplace_back(keep(length_name), keep(length));
  kept.emplace_back(keep(date_name), keep(date));
}

bool Http2Exchange::submit(bool body_follows) {
  const bool submitted = connection_.session().submit_response(
      *stream_, status_, stream_->response_fields, body_follows);
  stream_->response_fields.clear();
  connection_.wake_writer();
  return submitted;
}

asio::awaitable<std::error_code> Http2Exchange::write_body(std::span<const char> chunk, bool last) {
  Http2Session& session = connection_.session();
  if (!stream_->response_submitted && !submit(true)) co_return failure();
  std::size_t done = 0;
  for (;;) {
    if (stream_->closed || connection_.ended()) co_return failure();
    const std::size_t rest = chunk.size() - done;
    if (!last && rest == 0) co_return std::error_code{};
    const std::size_t space = session.send_space(*stream_);
    if (last && rest <= space) {
      // This call returns only once END_STREAM has gone to the writer, so
      // the final bytes are lent to the stream instead of copied.
      session.lend_body(*stream_, chunk.subspan(done));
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
      co_await signal_.wait();  // until nghttp2 has taken bytes
      continue;
    }
    const std::size_t count = std::min(space, rest);
    session.append_body(*stream_, std::string_view(chunk.data() + done, count), false);
    connection_.wake_writer();
    done += count;
  }
  // Lent bytes never outlive this call, however the wait ends.
  struct Withdraw {
    Http2Session& session;
    Http2Stream& stream;
    ~Withdraw() {
      if (!stream.lent.empty()) session.withdraw_lent(stream);
    }
  } withdraw{session, *stream_};
  while (!stream_->response_sent) {
    if (stream_->closed || connection_.ended()) co_return failure();
    co_await signal_.wait();
  }
  co_return std::error_code{};
}

std::error_code Http2Exchange::failure() const {
  if (connection_.ended() && connection_.end_error()) return connection_.end_error();
  return make_error_code(std::errc::connection_reset);  // the client reset the stream
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<GuardedSocket> socket, std::string received,
                                  std::string remote) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(remote));
  co_await Http2Connection::run(std::move(connection), std::move(received));
}

}  // namespace hearth::net
