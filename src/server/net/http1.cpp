// HTTP/1.1: persistent connections, the request parser (http1_parser.hpp)
// fed by the guarded socket, response heads written by hand
// (http1_response.hpp), the layer's own 400, 414 and 431 answers, and a
// watch on the client while dispatch runs: a client that shuts its sending
// side before the response is complete gets the connection closed instead.
//
// Between requests an idle connection keeps no task: its serving ends and
// only the guarded socket and the client's address wait, for the socket to
// become readable, and a new serving starts when the client sends. The
// parser, the buffer and the frames of the serving live only while there is
// something to serve.

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/dispatch/request.hpp"
#include "server/log/log.hpp"
#include "server/net/event.hpp"
#include "server/net/file_send.hpp"
#include "server/net/http1_idle.hpp"
#include "server/net/http1_parser.hpp"
#include "server/net/http1_response.hpp"
#include "server/net/net_error.hpp"
#include "server/net/protocols.hpp"
#include "server/net/task_failure.hpp"

namespace hearth::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t target_limit = 65'534;  // longer targets are answered 414
constexpr std::size_t read_size = 16 * 1024;
// While the buffer holds nothing (an idle connection, or one whose request
// has been read whole) it is given back and reads start small, so that
// thousands of idle keep-alive connections cost little memory.
constexpr std::size_t small_read_size = 1024;
// An unread request body is drained so that the next request can be read;
// past this many bytes closing is cheaper than reading.
constexpr std::uint64_t drain_limit = 1024 * 1024;

// Path and query of a target; the absolute form loses its scheme and authority.
std::string_view origin_of(std::string_view target) {
  if (target.empty() || target.front() == '/') return target;
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos)
    return target;  // authority or asterisk form: dispatch refuses it
  const std::size_t path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  if (target[path] == '?') return target.substr(path);  // dispatch refuses a target without a path
  return target.substr(path);
}

class Http1Connection;

// How a serving ends: the connection is closed, or it waits idle for the
// client's next request (see wait_idle).
enum class Ending : bool { closed, idle };

// What the connection reads for: the head of a request (where nothing
// arrived yet may mean an idle connection) or its body.
enum class Phase : bool { head, body };

// The request body, read through the parser as the handler asks for it.
class Http1Body final : public dispatch::BodySource {
 public:
  // `connection` outlives the body: both live in the serving's frame, the
  // body for one request only.
  explicit Http1Body(Http1Connection& connection) : connection_(connection) {}
  asio::awaitable<std::size_t> read_some(std::span<char> into, std::error_code& error) override;
  // A request without a body is done once its head is parsed.
  bool finished() const noexcept override;

 private:
  Http1Connection& connection_;
  bool delivered_ = false;  // some body bytes reached the handler
};

// Whether the connection is to serve another request after this response.
enum class Persistence : bool { close, keep_open };

class Http1Sink final : public dispatch::ResponseSink {
 public:
  // `connection` and `socket` outlive the sink, which lives in the serving's
  // frame for one request.
  Http1Sink(Http1Connection& connection, GuardedSocket& socket, Persistence persistence,
            Version version)
      : connection_(connection),
        socket_(socket),
        keep_open_(persistence == Persistence::keep_open),
        version_(version) {}
  bool connected() const noexcept override;
  asio::awaitable<std::error_code> write_head(const dispatch::ResponseHead& head,
                                              bool body_follows) override;
  asio::awaitable<std::error_code> write_body(std::span<const char> chunk, bool last) override;
  // Sends the head (with the first part) and then the file bytes with the
  // system's file-to-socket call; declines a chunked body, whose framing
  // would need a write of its own around every part.
  asio::awaitable<std::error_code> write_file(const dispatch::FilePart& part,
                                              bool& declined) override;
  // The whole response went out, so the connection may serve another.
  bool complete() const noexcept { return complete_; }
  // Whether the response left the connection open for another request.
  bool keeps_open() const noexcept { return keep_open_; }

 private:
  Http1Connection& connection_;
  GuardedSocket& socket_;
  bool keep_open_;
  Version version_;
  bool chunked_ = false;
  bool complete_ = false;
  std::string head_;  // written with the first chunk of the body
};

class Http1Connection final : private GuardedSocket::TripHandler {
 public:
  // `received` is empty for a serving that starts when an idle connection wakes.
  Http1Connection(GuardedSocket& socket, beast::flat_buffer received, std::string remote)
      : socket_(socket), remote_(std::move(remote)), buffer_(std::move(received)) {}

  // Serves requests until the connection closes or goes idle with nothing
  // received. With Ending::idle the socket stays open and nothing refers to
  // this object any more.
  asio::awaitable<Ending> run();

  // The client's address, for the idle connection's wait.
  std::string release_remote() noexcept { return std::move(remote_); }

  // Feeds buffered bytes to the parser, reading more when it needs them.
  // Gives what the parser reported; end of stream as `error`.
  asio::awaitable<beast::error_code> parse_more(Phase phase);

  RequestParser& parser() { return *parser_; }

  // Starts watching the client while dispatch runs, once the request has
  // been read whole (before that, reading the body is the body's business).
  void watch_client();
  // Whether the client ended its side (or reset) while dispatch ran.
  bool client_gone() const noexcept { return stage_ == Stage::abandoned; }
  // The same, but first looks at the socket without waiting and without
  // taking a byte: the watch's read may have seen the end already without
  // having been delivered yet. For the moment before the response starts.
  bool client_gone_now() noexcept;

 private:
  // Where the serving is. Changed only through `enter`.
  enum class Stage : unsigned char {
    reading,           // a request's head or body is read (or an unread body drained)
    between_requests,  // no byte of the next request yet: the trip closes it at once
    dispatching,       // dispatch serves the request; the client may be watched
    abandoned,         // the client ended its side or reset during the response
    parked,            // nothing arrived between requests: the serving ends (see run)
  };
  // The watch's read. Changed only through `watch_becomes`.
  enum class Watch : unsigned char {
    off,       // no read of the watch pending, no failure kept
    reading,   // a read of the watch is pending
    stopping,  // that read was cancelled for the idle wait: its end is no failure
    failed,    // the watch's read failed: `watch_error_` is the next read's result
  };

  // The trip: an idle connection closes at once; a busy one finishes its
  // response.
  void on_trip(GuardedSocket& socket) override {
    if (stage_ == Stage::between_requests) socket.close();
  }

  void enter(Stage next) noexcept;
  void watch_becomes(Watch next) noexcept;
  // Whether a task of the watch still runs (its state may already be off:
  // the task group learns of its end a turn of the loop later).
  bool watch_running() const noexcept { return watch_tasks_ && watch_tasks_->running() > 0; }

  std::size_t next_read_size() {
    if (buffer_.size() != 0) return read_size;
    if (buffer_.capacity() > small_read_size) buffer_.shrink_to_fit();
    return small_read_size;
  }

  asio::awaitable<void> answer(unsigned status);
  // Answers `status` for a head the layer refuses, with a debug line of
  // `reason`.
  asio::awaitable<void> refuse(unsigned status, std::string_view reason);
  asio::awaitable<bool> drain();
  // Reads ahead while dispatch runs; see watch_client.
  asio::awaitable<void> watch_reads();

  // The connection, alive while serve_http1's frame holds its `Serving`,
  // which outlives this object.
  GuardedSocket& socket_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Stage stage_ = Stage::reading;
  Watch watch_ = Watch::off;
  beast::error_code watch_error_;  // with Watch::failed
  // The watch's task, which run joins before the connection goes away; made
  // with the first watch, as most servings never need one (its wake-up is a
  // timer).
  std::optional<TaskGroup> watch_tasks_;
};

void Http1Connection::enter(Stage next) noexcept {
  switch (next) {
    case Stage::reading:
      assert(stage_ != Stage::parked && stage_ != Stage::abandoned && "a request after the end");
      break;
    case Stage::between_requests:
      assert((stage_ == Stage::reading || stage_ == Stage::between_requests) &&
             "idle only while a head is awaited");
      break;
    case Stage::dispatching:
      assert(stage_ == Stage::reading && "dispatch of a request that was read");
      break;
    case Stage::abandoned:
      assert((stage_ == Stage::dispatching || stage_ == Stage::abandoned) &&
             "only a response is abandoned");
      break;
    case Stage::parked:
      assert(stage_ == Stage::between_requests && watch_ == Watch::off && !watch_running() &&
             "parked with nothing pending");
      break;
  }
  stage_ = next;
}

void Http1Connection::watch_becomes(Watch next) noexcept {
  switch (next) {
    case Watch::off:
      assert(watch_ != Watch::off && "a watch to end");
      break;
    case Watch::reading:
      assert(watch_ == Watch::off && stage_ == Stage::dispatching &&
             "the client is watched while dispatch runs");
      break;
    case Watch::stopping:
      assert(watch_ == Watch::reading &&
             (stage_ == Stage::between_requests || stage_ == Stage::reading) &&
             "the watch stops for the idle wait or for the next request's bytes");
      break;
    case Watch::failed:
      assert((watch_ == Watch::reading || watch_ == Watch::stopping) && "a read that failed");
      break;
  }
  watch_ = next;
}

bool Http1Body::finished() const noexcept { return connection_.parser().is_done(); }

asio::awaitable<std::size_t> Http1Body::read_some(std::span<char> into, std::error_code& error) {
  RequestParser& parser = connection_.parser();
  for (;;) {
    // A body read to its end means a handler that works on it: watch the
    // client from now on. A request without a body (the read-ahead of every
    // request lands here) leaves the watch to the sink.
    if (parser.is_done() && delivered_) connection_.watch_client();
    if (parser.is_done() || into.empty()) co_return 0;
    parser.lend(into);
    const beast::error_code failure = co_await connection_.parse_more(Phase::body);
    const std::size_t got = into.size() - parser.room();
    parser.lend({});
    if (got > 0) {
      delivered_ = true;
      co_return got;
    }
    if (failure) {
      error = failure;  // as std::error_code, for dispatch
      co_return 0;
    }
  }
}

asio::awaitable<beast::error_code> Http1Connection::parse_more(Phase phase) {
  // One coroutine for feeding and reading: a read of its own would cost a
  // coroutine frame for every read of every request.
  for (;;) {
    if (buffer_.size() > 0 && watch_running()) {
      // The watch's read is pending into the buffer's free space, and a
      // feed that consumes all the buffer holds moves that space back to
      // the buffer's start: the read's bytes would be counted where they
      // are not. The response is over (the watch reads only while dispatch
      // runs), so the watch stops first; what its read took is kept.
      assert(stage_ == Stage::reading && "bytes fed while dispatch runs");
      if (watch_ == Watch::reading) {
        watch_becomes(Watch::stopping);
        socket_.cancel_read();
      }
      co_await watch_tasks_->join();
      continue;
    }
    if (buffer_.size() > 0) {
      const RequestParser::Fed fed = parser_->feed(buffer_.data());
      buffer_.consume(fed.used);
      if (fed.error == http::error::need_buffer) co_return beast::error_code{};
      if (fed.error && fed.error != http::error::need_more) co_return fed.error;
      if (phase == Phase::head ? parser_->is_header_done() : (fed.used > 0 || parser_->is_done()))
        co_return beast::error_code{};
    }
    if (phase == Phase::head) {
      const bool nothing_yet = buffer_.size() == 0 && !parser_->got_some();
      enter(nothing_yet ? Stage::between_requests : Stage::reading);
      if (nothing_yet && socket_.tripped()) co_return asio::error::operation_aborted;
    }
    if (watch_running()) {
      // The watch's read is still pending: its bytes, or its failure, come
      // next. An idle connection stops it instead (whatever it has read by
      // then is kept), so as to wait without a task like any other.
      if (stage_ == Stage::between_requests && watch_ == Watch::reading) {
        watch_becomes(Watch::stopping);
        socket_.cancel_read();
      }
      co_await watch_tasks_->join();
      if (stage_ == Stage::between_requests) enter(Stage::reading);
      continue;
    }
    if (watch_ == Watch::failed) {
      watch_becomes(Watch::off);
      co_return std::exchange(watch_error_, {});
    }
    const asio::mutable_buffer into = buffer_.prepare(next_read_size());
    if (stage_ == Stage::between_requests) {
      // Between requests: take what has arrived without waiting. Nothing yet
      // ends the serving (run gives Ending::idle) rather than waiting here
      // with the parser, the buffer and every frame kept.
      const GuardedSocket::Taken taken = socket_.read_now(into);
      buffer_.commit(taken.count);
      switch (taken.what) {
        case platform::Peek::bytes:
          enter(Stage::reading);
          continue;
        case platform::Peek::none_yet:
          enter(Stage::parked);
          co_return beast::error_code{};
        case platform::Peek::closed:
          co_return asio::error::eof;
        case platform::Peek::reset:
          co_return asio::error::connection_reset;
        case platform::Peek::failed:
          co_return taken.error;
      }
    }
    // Within a request: its next bytes are worth waiting for.
    const GuardedSocket::Read read = co_await socket_.read_some(into);
    buffer_.commit(read.count);
    if (read.error) co_return read.error;
  }
}

asio::awaitable<void> Http1Connection::refuse(unsigned status, std::string_view reason) {
  log::protocol([&] {
    return "Request head from " + remote_ + " refused with " + std::to_string(status) + ": " +
           std::string(reason) + ".";
  });
  co_await answer(status);
}

asio::awaitable<void> Http1Connection::answer(unsigned status) {
  const std::string text = layer_answer(status);
  const std::array buffers{asio::const_buffer(text.data(), text.size())};
  co_await socket_.write(buffers);
}

asio::awaitable<bool> Http1Connection::drain() {
  std::uint64_t drained = 0;
  std::array<char, 8192> scratch;
  while (!parser_->is_done()) {
    if (drained > drain_limit) co_return false;
    parser_->lend(scratch);
    const beast::error_code error = co_await parse_more(Phase::body);
    drained += scratch.size() - parser_->room();
    parser_->lend({});
    if (error) co_return false;
  }
  co_return true;
}

asio::awaitable<Ending> Http1Connection::run() {
  const Services& services = socket_.services();
  socket_.set_on_trip(this);
  // Why the connection closes, for the debug line: a fixed text, or else
  // the error that ended it.
  std::string_view why;
  beast::error_code closing_error;
  for (;;) {
    parser_.emplace();
    const beast::error_code error = co_await parse_more(Phase::head);
    if (stage_ == Stage::parked) {
      // Idle, with no read of the watch pending (that would have been waited
      // for): nothing here is needed until the client sends again.
      socket_.close_on_trip();
      co_return Ending::idle;
    }
    if (error) {
      closing_error = error;
      if (error == http::error::header_limit) {
        co_await refuse(431, error.message());
        why = "request head refused";
      } else if (error.category() == http::make_error_code(http::error::bad_method).category() &&
                 error != http::error::end_of_stream && error != http::error::partial_message) {
        co_await refuse(400, error.message());  // a head that does not parse
        why = "request head refused";
      } else if (error == http::error::end_of_stream || error == http::error::partial_message) {
        why = "the client closed it";
      }
      break;
    }
    RequestParser& parser = *parser_;
    // A transfer coding other than chunked last leaves the body's end unknown:
    // a proxy in front could read it otherwise and smuggle a request through.
    if (parser.has_transfer_encoding() && !parser.chunked()) {
      co_await refuse(400, "transfer coding other than chunked last");
      why = "request head refused";
      break;
    }
    const std::string_view target = parser.target();
    if (target.size() > target_limit) {
      co_await refuse(414, "request target longer than 65534 bytes");
      why = "request head refused";
      break;
    }

    const dispatch::RequestHead head{
        .method = parser.method(),
        .target = origin_of(target),
        .headers = parser.fields(),
        .remote = remote_,
    };
    // An HTTP/1.0 client keeps the connection only when it asked to, and is
    // told so (see Http1Sink::write_head); the parser knows both rules.
    const bool keep_open =
        services.settings.keep_alive != 0 && parser.keep_alive() && !socket_.tripped();
    Http1Body body(*this);
    Http1Sink sink(*this, socket_, keep_open ? Persistence::keep_open : Persistence::close,
                   parser.version() == 10 ? Version::http10 : Version::http11);
    enter(Stage::dispatching);
    // The client is watched only once a response runs past its first batch
    // (see Http1Sink::write_body): before the head, the sink's look at the
    // socket tells whether the client has gone, and a small response is out
    // before a watch could matter. That spares every small request a read,
    // a task and a timer.
    co_await services.dispatcher.serve(head, &body, sink);
    if (stage_ == Stage::abandoned || !sink.complete() || !sink.keeps_open() || socket_.tripped()) {
      why = stage_ == Stage::abandoned ? "the client stopped sending during the response"
            : !sink.complete()         ? "the response was not completed"
            : socket_.tripped()        ? "shutdown"
                                       : "not kept alive";
      break;
    }
    enter(Stage::reading);
    if (!co_await drain()) {
      why = "the request body was not read to its end";
      break;
    }
    // A response that fits in the socket's buffer went out at once (see
    // GuardedSocket::write), and a client's next request has rarely arrived
    // within the microseconds since: a look at the socket now would mostly
    // find nothing, and cost a system call and a park and wake-up of the
    // connection. The loop's other ready work runs first, as it did while
    // every write's completion went through the loop.
    if (buffer_.size() == 0) {
      co_await asio::post(socket_.socket().get_executor(), asio::use_awaitable);
    }
  }
  if (why.empty() && socket_.tripped()) why = "shutdown";
  log::protocol([&] {
    return "Connection from " + remote_ +
           " closed: " + (why.empty() ? closing_reason(closing_error) : std::string(why)) + ".";
  });
  socket_.close();  // also forgets the on_trip above, which refers to this connection
  // The watch refers to this connection too.
  if (watch_running()) co_await watch_tasks_->join();
  co_return Ending::closed;
}

void Http1Connection::watch_client() {
  if (stage_ != Stage::dispatching || watch_ != Watch::off || !parser_->is_done()) return;
  const auto executor = socket_.socket().get_executor();
  if (!watch_tasks_) watch_tasks_.emplace(executor);
  watch_becomes(Watch::reading);
  watch_tasks_->spawn(executor, watch_reads(), "connection task failed");
}

asio::awaitable<void> Http1Connection::watch_reads() {
  // However this ends, the watch is no longer reading: a read that did not
  // fail leaves it off.
  struct Ended {
    Http1Connection& connection;  // joined before it goes away (see run)
    ~Ended() {
      if (connection.watch_ != Watch::failed) connection.watch_becomes(Watch::off);
    }
  } ended{*this};
  // The bytes read go to the connection's buffer, so a pipelined request
  // that arrives meanwhile is kept for its turn; at most a head's worth is
  // read ahead. A read still pending when dispatch ends is the first read of
  // the next request.
  const auto responding = [this] {
    return stage_ == Stage::dispatching || stage_ == Stage::abandoned;
  };
  while (responding() && buffer_.size() < head_limit) {
    const GuardedSocket::Read read = co_await socket_.read_some(buffer_.prepare(next_read_size()));
    buffer_.commit(read.count);
    if (read.error == asio::error::operation_aborted && watch_ == Watch::stopping)
      break;  // nothing failed
    if (read.error) {
      // The client shut its sending side (or reset) before the response was
      // complete: the response is abandoned and the connection closed at
      // once, which also ends a write stuck on a client that reads no more.
      // The shutdown states' errors are the writes' business.
      if (responding() &&
          (read.error == asio::error::eof || read.error == asio::error::connection_reset)) {
        enter(Stage::abandoned);
        socket_.close();
      }
      watch_error_ = read.error;
      watch_becomes(Watch::failed);
      break;
    }
  }
}

bool Http1Connection::client_gone_now() noexcept {
  if (stage_ == Stage::abandoned || !socket_.socket().is_open()) return client_gone();
  const platform::Peek seen = socket_.peek_now();
  if (seen == platform::Peek::closed || seen == platform::Peek::reset) enter(Stage::abandoned);
  return client_gone();
}

bool Http1Sink::connected() const noexcept {
  return socket_.socket().is_open() && !connection_.client_gone_now();
}

asio::awaitable<std::error_code> Http1Sink::write_head(const dispatch::ResponseHead& head,
                                                       bool body_follows) {
  if (connection_.client_gone()) co_return NetError::client_gone;
  const HeadSaid said = write_response_head(head_, head, body_follows, version_, keep_open_);
  keep_open_ = said.keep_open;
  chunked_ = said.framing == Framing::chunked;
  if (body_follows) co_return std::error_code{};
  const std::array buffers{asio::const_buffer(head_.data(), head_.size())};
  const beast::error_code error = co_await socket_.write(buffers);
  if (error && connection_.client_gone()) co_return NetError::client_gone;
  complete_ = !error;
  co_return error;
}

asio::awaitable<std::error_code> Http1Sink::write_body(std::span<const char> chunk, bool last) {
  if (connection_.client_gone()) co_return NetError::client_gone;
  // More is to come: watch the client, so that one that stops (half-closes or
  // resets) while this response runs has it abandoned instead of finished.
  if (!last) connection_.watch_client();
  std::array<asio::const_buffer, 4> buffers;
  std::size_t count = 0;
  if (!head_.empty()) buffers[count++] = asio::const_buffer(head_.data(), head_.size());
  std::string frame;
  if (chunked_ && !chunk.empty()) {
    frame = chunk_size_line(chunk.size());
    buffers[count++] = asio::const_buffer(frame.data(), frame.size());
  }
  if (!chunk.empty()) buffers[count++] = asio::const_buffer(chunk.data(), chunk.size());
  if (chunked_) {
    const std::string_view tail = chunk_tail(chunk.size(), last);
    if (!tail.empty()) buffers[count++] = asio::const_buffer(tail.data(), tail.size());
  }
  const beast::error_code error = co_await socket_.write(std::span(buffers.data(), count));
  if (error && connection_.client_gone()) co_return NetError::client_gone;
  head_.clear();
  if (!error && last) complete_ = true;
  co_return error;
}

asio::awaitable<std::error_code> Http1Sink::write_file(const dispatch::FilePart& part,
                                                       bool& declined) {
  if (chunked_) {
    declined = true;
    co_return std::error_code{};
  }
  if (connection_.client_gone()) co_return NetError::client_gone;
  // As in write_body: a response that runs past this part watches the client.
  if (!part.last) connection_.watch_client();
  const std::error_code error = co_await send_file(socket_, head_, part.file, part.offset,
                                                   part.count, part.last ? Push::now : Push::later);
  if (error && connection_.client_gone()) co_return NetError::client_gone;
  head_.clear();
  if (!error && part.last) complete_ = true;
  co_return error;
}

}  // namespace

asio::awaitable<void> serve_http1(GuardedSocket::Serving socket, beast::flat_buffer received,
                                  std::string remote) {
  // `socket` outlives the connection object, which refers to it; it goes on
  // to the idle wait, or else ends the connection with this frame.
  Http1Connection connection(*socket, std::move(received), std::move(remote));
  if (co_await connection.run() == Ending::idle)
    wait_idle(std::move(socket), connection.release_remote());
}

}  // namespace hearth::net
