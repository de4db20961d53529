// HTTP/1.1: persistent connections, Beast's parser fed by the guarded
// socket, response heads written by hand (lower-case names, a `date` header),
// the layer's own 400, 414 and 431 answers, and a watch on the client while
// dispatch runs: a client that shuts its sending side before the response
// is complete gets the connection closed instead.
//
// Between requests an idle connection keeps no task: its serving ends and
// only the guarded socket and the client's address wait, for the socket to
// become readable, and a new serving starts when the client sends. The
// parser, the buffer and the frames of the serving live only while there is
// something to serve.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "server/dispatch/request.hpp"
#include "server/log/log.hpp"
#include "server/net/protocols.hpp"
#include "server/net/task_failure.hpp"

namespace hearth::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t head_limit = 417'792;   // bytes of buffered input for one request head
constexpr std::size_t target_limit = 65'534;  // longer targets are answered 414
constexpr std::size_t read_size = 16 * 1024;
// While the buffer holds nothing (an idle connection, or one whose request
// has been read whole) it is given back and reads start small, so that
// thousands of idle keep-alive connections cost little memory.
constexpr std::size_t small_read_size = 1024;
// An unread request body is drained so that the next request can be read;
// past this many bytes closing is cheaper than reading.
constexpr std::uint64_t drain_limit = 1024 * 1024;

// Beast's request parser with Hearth's own storage for the head. Beast's
// own fields hold at most 64 KiB per name or value, which would make a
// limit of their own; here the one limit on a head is `head_limit`, which
// the connection counts (see parse_more), so the parser is given no limit.
// The body goes to the memory lent with `lend`, as Beast's buffer_body does.
class Parser final : public http::basic_parser<true> {
 public:
  Parser() {
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
  }

  std::string_view method() const noexcept { return view(method_); }
  std::string_view target() const noexcept { return view(target_); }
  int version() const noexcept { return version_; }
  bool has_transfer_encoding() const noexcept { return transfer_encoding_; }
  // The fields in order, as views into the parser: valid while it lives and
  // parses no further head.
  const std::vector<dispatch::RawHeader>& fields() {
    if (fields_.size() != spans_.size()) {
      fields_.clear();
      fields_.reserve(spans_.size());
      for (const FieldSpan& field : spans_)
        fields_.push_back({view(field.name), view(field.value)});
    }
    return fields_;
  }

  // Where the next body bytes go; nothing lent (or all of it filled) makes
  // `put` stop with `need_buffer`. Gives the room left from an earlier lend.
  void lend(std::span<char> into) noexcept { room_ = into; }
  std::size_t room() const noexcept { return room_.size(); }

 private:
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct FieldSpan {
    Span name;
    Span value;
  };

  std::string_view view(Span span) const noexcept {
    return std::string_view(text_).substr(span.at, span.size);
  }
  Span keep(std::string_view text) {
    const Span span{text_.size(), text.size()};
    text_ += text;
    return span;
  }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    method_ = keep(std::string_view(method.data(), method.size()));
    target_ = keep(std::string_view(target.data(), target.size()));
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    if (name == http::field::transfer_encoding) transfer_encoding_ = true;
    const Span kept_name = keep(std::string_view(name_string.data(), name_string.size()));
    spans_.push_back({kept_name, keep(std::string_view(value.data(), value.size()))});
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& error) override {
    return store(body, error);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& error) override {
    return store(body, error);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t store(beast::string_view body, beast::error_code& error) {
    const std::size_t count = std::min(room_.size(), body.size());
    if (count > 0) std::memcpy(room_.data(), body.data(), count);
    room_ = room_.subspan(count);
    if (count < body.size()) error = http::error::need_buffer;
    return count;
  }

  std::string text_;  // the method, the target and every name and value, one after another
  Span method_;
  Span target_;
  int version_ = 11;
  bool transfer_encoding_ = false;
  std::vector<FieldSpan> spans_;
  std::vector<dispatch::RawHeader> fields_;  // made from `spans_` once `text_` stops growing
  std::span<char> room_;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void append_lower(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out += text;
  for (std::size_t i = at; i < out.size(); ++i) out[i] = lower(out[i]);
}

// Appends a number in decimal.
void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// Room for a typical response head: status line, a handful of fields, date.
constexpr std::size_t head_reserve = 512;

std::string layer_answer(unsigned status) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\ndate: {}\r\n\r\n", status,
      std::string_view(http::obsolete_reason(static_cast<http::status>(status))), http_date());
}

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
// client's next request (see park).
enum class Ending : bool { closed, idle };

// The request body, read through the parser as the handler asks for it.
class Http1Body final : public dispatch::BodySource {
 public:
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
// The version of the request: an HTTP/1.0 client knows neither chunked bodies
// nor persistence unless it is told.
enum class Version : bool { http10, http11 };

class Http1Sink final : public dispatch::ResponseSink {
 public:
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

class Http1Connection {
 public:
  Http1Connection(std::shared_ptr<GuardedSocket> socket, std::string received, std::string remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {
    if (received.empty()) return;  // a serving that starts when an idle connection wakes
    auto space = buffer_.prepare(received.size());
    std::memcpy(space.data(), received.data(), received.size());
    buffer_.commit(received.size());
  }

  // Serves requests until the connection closes or goes idle with nothing
  // received. With Ending::idle the socket stays open and nothing refers to
  // this object any more.
  asio::awaitable<Ending> run();

  // The socket and the client's address, for the idle connection's wait.
  std::shared_ptr<GuardedSocket> release_socket() noexcept { return std::move(socket_); }
  std::string release_remote() noexcept { return std::move(remote_); }

  // Feeds buffered bytes to the parser, reading more when it needs them.
  // Gives what the parser reported; end of stream as `error`.
  asio::awaitable<beast::error_code> parse_more(bool head_phase);

  Parser& parser() { return *parser_; }

  std::size_t next_read_size() {
    if (buffer_.size() != 0) return read_size;
    if (buffer_.capacity() > small_read_size) buffer_.shrink_to_fit();
    return small_read_size;
  }

  // Starts watching the client while dispatch runs, once the request has
  // been read whole (before that, reading the body is the body's business).
  void watch_client();
  // Whether the client ended its side (or reset) while dispatch ran.
  bool client_gone() const noexcept { return client_gone_; }
  // The same, but first looks at the socket without waiting and without
  // taking a byte: the watch's read may have seen the end already without
  // having been delivered yet. For the moment before the response starts.
  bool client_gone_now() noexcept;

 private:
  asio::awaitable<void> answer(unsigned status);
  // Answers `status` for a head the layer refuses, with a debug line of
  // `reason`.
  asio::awaitable<void> refuse(unsigned status, std::string_view reason);
  asio::awaitable<bool> drain();
  // Reads ahead while dispatch runs; see watch_client.
  asio::awaitable<void> watch_reads();
  // Until no read of the watch is pending.
  asio::awaitable<void> watch_ended();

  std::shared_ptr<GuardedSocket> socket_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::size_t head_bytes_ = 0;  // of the current head, taken by the parser
  bool idle_ = false;  // waiting for the first byte of a request
  bool parked_ = false;  // idle with nothing arrived: the serving ends (see run)
  bool dispatching_ = false;
  bool watching_ = false;          // a read of the watch is pending
  bool stopping_watch_ = false;    // its read was cancelled for the idle wait
  bool client_gone_ = false;       // the watch saw the end of the stream or a reset
  beast::error_code watch_error_;  // how the watch's last read failed, for the next read
  // Cancelled when the watch's read completes; made with the first watch, as
  // most servings never need one.
  std::optional<asio::steady_timer> watch_done_;
};

bool Http1Body::finished() const noexcept { return connection_.parser().is_done(); }

asio::awaitable<std::size_t> Http1Body::read_some(std::span<char> into, std::error_code& error) {
  Parser& parser = connection_.parser();
  for (;;) {
    // A body read to its end means a handler that works on it: watch the
    // client from now on. A request without a body (the read-ahead of every
    // request lands here) leaves the watch to the sink.
    if (parser.is_done() && delivered_) connection_.watch_client();
    if (parser.is_done() || into.empty()) co_return 0;
    parser.lend(into);
    const beast::error_code failure = co_await connection_.parse_more(false);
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

asio::awaitable<beast::error_code> Http1Connection::parse_more(bool head_phase) {
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code error;
      const bool in_head = !parser_->is_header_done();
      const std::size_t used = parser_->put(buffer_.data(), error);
      buffer_.consume(used);
      if (in_head) {
        // The parser stops at the end of the head and takes only whole
        // lines, so what it has taken of this head, and while the head is
        // incomplete everything still buffered too, belongs to the head:
        // the count is the same however the bytes arrived.
        head_bytes_ += used;
        const std::size_t at_least =
            parser_->is_header_done() ? head_bytes_ : head_bytes_ + buffer_.size();
        if (at_least > head_limit) co_return beast::error_code(http::error::header_limit);
        // With no limit of its own, the parser's header_limit can only mean a
        // folded field value longer than it unfolds (4 KiB): obsolete line
        // folding, which a server may refuse as malformed.
        if (error == http::error::header_limit) co_return beast::error_code(http::error::bad_value);
      }
      if (error == http::error::need_buffer) co_return beast::error_code{};
      if (error && error != http::error::need_more) co_return error;
      if (head_phase ? parser_->is_header_done() : (used > 0 || parser_->is_done()))
        co_return beast::error_code{};
    }
    idle_ = head_phase && buffer_.size() == 0 && !parser_->got_some();
    if (idle_ && socket_->tripped()) co_return asio::error::operation_aborted;
    if (watching_) {
      // The watch's read is still pending: its bytes, or its failure, come
      // next. An idle connection stops it instead (whatever it has read by
      // then is kept), so as to wait without a task like any other.
      if (idle_) {
        stopping_watch_ = true;
        socket_->cancel_read();
      }
      co_await watch_ended();
      stopping_watch_ = false;
      idle_ = false;
      continue;
    }
    if (watch_error_) co_return std::exchange(watch_error_, {});
    beast::error_code error;
    if (idle_) {
      // Between requests: take what has arrived without waiting. Nothing yet
      // ends the serving (run gives Ending::idle) rather than waiting here
      // with the parser, the buffer and every frame kept.
      const std::size_t got = socket_->read_now(buffer_.prepare(next_read_size()), error);
      buffer_.commit(got);
      if (error == asio::error::would_block) {
        parked_ = true;
        co_return error;
      }
      idle_ = false;
      if (error) co_return error;
      continue;
    }
    // Within a request: its next bytes are worth waiting for.
    const std::size_t got = co_await socket_->read_some(buffer_.prepare(next_read_size()), error);
    buffer_.commit(got);
    if (error) co_return error;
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
  co_await socket_->write(buffers);
}

asio::awaitable<bool> Http1Connection::drain() {
  std::uint64_t drained = 0;
  std::array<char, 8192> scratch;
  while (!parser_->is_done()) {
    if (drained > drain_limit) co_return false;
    parser_->lend(scratch);
    const beast::error_code error = co_await parse_more(false);
    drained += scratch.size() - parser_->room();
    parser_->lend({});
    if (error) co_return false;
  }
  co_return true;
}

asio::awaitable<Ending> Http1Connection::run() {
  const Services& services = socket_->services();
  socket_->set_on_trip([this] {
    // An idle connection closes at once; a busy one finishes its response.
    if (idle_) socket_->close();
  });
  // Why the connection closes, for the debug line: a fixed text, or else
  // the error that ended it.
  std::string_view why;
  beast::error_code closing_error;
  for (;;) {
    parser_.emplace();
    head_bytes_ = 0;
    const beast::error_code error = co_await parse_more(true);
    if (parked_) {
      // Idle, with no read of the watch pending (that would have been waited
      // for): nothing here is needed until the client sends again.
      socket_->set_on_trip([raw = socket_.get()] { raw->close(); });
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
    Parser& parser = *parser_;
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
        services.settings.keep_alive != 0 && parser.keep_alive() && !socket_->tripped();
    Http1Body body(*this);
    Http1Sink sink(*this, *socket_, keep_open ? Persistence::keep_open : Persistence::close,
                   parser.version() == 10 ? Version::http10 : Version::http11);
    dispatching_ = true;
    // The client is watched only once a response runs past its first batch
    // (see Http1Sink::write_body): before the head, the sink's look at the
    // socket tells whether the client has gone, and a small response is out
    // before a watch could matter. That spares every small request a read,
    // a task and a timer.
    co_await services.dispatcher.serve(head, &body, sink);
    dispatching_ = false;
    if (client_gone_ || !sink.complete() || !sink.keeps_open() || socket_->tripped()) {
      why = client_gone_         ? "the client stopped sending during the response"
            : !sink.complete()   ? "the response was not completed"
            : socket_->tripped() ? "shutdown"
                                 : "not kept alive";
      break;
    }
    if (!co_await drain()) {
      why = "the request body was not read to its end";
      break;
    }
  }
  if (why.empty() && socket_->tripped()) why = "shutdown";
  log::protocol([&] {
    return "Connection from " + remote_ +
           " closed: " + (why.empty() ? closing_reason(closing_error) : std::string(why)) + ".";
  });
  socket_->close();        // also forgets the on_trip above, which refers to this connection
  co_await watch_ended();  // the watch refers to this connection too
  co_return Ending::closed;
}

void Http1Connection::watch_client() {
  if (!dispatching_ || watching_ || client_gone_ || watch_error_ || !parser_->is_done()) return;
  if (!watch_done_) watch_done_.emplace(socket_->socket().get_executor());
  watching_ = true;
  asio::co_spawn(socket_->socket().get_executor(), watch_reads(),
                 log_task_failure("connection task failed"));
}

asio::awaitable<void> Http1Connection::watch_reads() {
  // However this ends, the connection must learn that no read is pending.
  struct Ended {
    Http1Connection& connection;
    ~Ended() {
      connection.watching_ = false;
      connection.watch_done_->cancel();
    }
  } ended{*this};
  // The bytes read go to the connection's buffer, so a pipelined request
  // that arrives meanwhile is kept for its turn; at most a head's worth is
  // read ahead. A read still pending when dispatch ends is the first read of
  // the next request.
  while (dispatching_ && buffer_.size() < head_limit) {
    beast::error_code error;
    const std::size_t got = co_await socket_->read_some(buffer_.prepare(next_read_size()), error);
    buffer_.commit(got);
    if (error == asio::error::operation_aborted && stopping_watch_) break;  // nothing failed
    if (error) {
      // The client shut its sending side (or reset) before the response was
      // complete: the response is abandoned and the connection closed at
      // once, which also ends a write stuck on a client that reads no more.
      // The shutdown states' errors are the writes' business.
      if (dispatching_ && (error == asio::error::eof || error == asio::error::connection_reset)) {
        client_gone_ = true;
        socket_->close();
      }
      watch_error_ = error;
      break;
    }
  }
}

asio::awaitable<void> Http1Connection::watch_ended() {
  while (watching_) {
    watch_done_->expires_at(asio::steady_timer::time_point::max());
    co_await watch_done_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool Http1Connection::client_gone_now() noexcept {
  if (client_gone_ || !socket_->socket().is_open()) return client_gone_;
  if (socket_->peer_gone_now()) client_gone_ = true;
  return client_gone_;
}

bool Http1Sink::connected() const noexcept {
  return socket_.socket().is_open() && !connection_.client_gone_now();
}

asio::awaitable<std::error_code> Http1Sink::write_head(const dispatch::ResponseHead& head,
                                                       bool body_follows) {
  if (connection_.client_gone()) co_return std::make_error_code(std::errc::broken_pipe);
  // Appended in place: one buffer for the whole head, usually no allocation
  // beyond its first. By hand rather than through fmt: on a new connection
  // fmt's formatting code is cold, and its instruction fetches were 3 % of
  // the misses of a new connection.
  head_.clear();
  head_.reserve(head_reserve);
  head_ += "HTTP/1.1 ";
  append_decimal(head_, head.status);
  head_ += ' ';
  head_ += std::string_view(http::obsolete_reason(static_cast<http::status>(head.status)));
  head_ += "\r\n";
  for (const dispatch::Header& field : head.headers->fields()) {
    append_lower(head_, field.name);
    head_ += ": ";
    head_ += field.value;
    head_ += "\r\n";
  }
  if (head.has_content_length) {
    head_ += "content-length: ";
    append_decimal(head_, head.content_length);
    head_ += "\r\n";
  } else if (body_follows && version_ == Version::http10) {
    keep_open_ = false;  // no chunked coding in HTTP/1.0: the close ends the body
  } else if (body_follows) {
    chunked_ = true;
    head_ += "transfer-encoding: chunked\r\n";
  } else {
    head_ += "content-length: 0\r\n";
  }
  if (!keep_open_) {
    head_ += "connection: close\r\n";
  } else if (version_ == Version::http10) {
    head_ += "connection: keep-alive\r\n";
  }
  head_ += "date: ";
  head_ += http_date();
  head_ += "\r\n\r\n";
  if (body_follows) co_return std::error_code{};
  const std::array buffers{asio::const_buffer(head_.data(), head_.size())};
  const beast::error_code error = co_await socket_.write(buffers);
  if (error && connection_.client_gone()) co_return std::make_error_code(std::errc::broken_pipe);
  complete_ = !error;
  co_return error;
}

asio::awaitable<std::error_code> Http1Sink::write_body(std::span<const char> chunk, bool last) {
  if (connection_.client_gone()) co_return std::make_error_code(std::errc::broken_pipe);
  // More is to come: watch the client, so that one that stops (half-closes or
  // resets) while this response runs has it abandoned instead of finished.
  if (!last) connection_.watch_client();
  std::array<asio::const_buffer, 4> buffers;
  std::size_t count = 0;
  if (!head_.empty()) buffers[count++] = asio::const_buffer(head_.data(), head_.size());
  std::string frame;
  if (chunked_ && !chunk.empty()) {
    frame = fmt::format("{:x}\r\n", chunk.size());
    buffers[count++] = asio::const_buffer(frame.data(), frame.size());
  }
  if (!chunk.empty()) buffers[count++] = asio::const_buffer(chunk.data(), chunk.size());
  static constexpr std::string_view chunk_end = "\r\n";
  static constexpr std::string_view chunk_end_last = "\r\n0\r\n\r\n";
  static constexpr std::string_view last_only = "0\r\n\r\n";
  if (chunked_) {
    const std::string_view tail =
        chunk.empty() ? (last ? last_only : "") : (last ? chunk_end_last : chunk_end);
    if (!tail.empty()) buffers[count++] = asio::const_buffer(tail.data(), tail.size());
  }
  const beast::error_code error = co_await socket_.write(std::span(buffers.data(), count));
  if (error && connection_.client_gone()) co_return std::make_error_code(std::errc::broken_pipe);
  head_.clear();
  if (!error && last) complete_ = true;
  co_return error;
}

// Allocates with plain operator new. Asio gives a handler with no allocator
// of its own (or with std::allocator) a block from the loop's small cache of
// recently freed ones, which may be far larger than it needs; for a wait that
// may last for hours that is memory lost.
template <class T>
struct PlainAllocator {
  using value_type = T;
  PlainAllocator() noexcept = default;
  template <class U>
  PlainAllocator(const PlainAllocator<U>&) noexcept {}  // NOLINT: converts like std::allocator
  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept { std::allocator<T>().deallocate(block, count); }
  friend bool operator==(PlainAllocator, PlainAllocator) noexcept { return true; }
};

// Waits, with no task, until the idle connection's socket is readable, then
// serves again. On a worker's loop (one thread) nothing can arrive unseen
// between run's last read, which found nothing, and this wait: the poll that
// reports the next bytes runs only after the wait is registered. A shutdown
// closes the socket (the on_trip set by run), which ends the wait and with it
// the connection; a wait ended for another reason (the socket cancelled while
// open) serves again, and that serving meets the shutdown states.
//
// While it waits the connection is listed as idle, and the accept loop may
// close it to make room (see idle_connections.hpp); it leaves the list first
// thing when woken, before anything can close it mid-request.
void park(std::shared_ptr<GuardedSocket> socket, std::string remote) {
  Socket& raw = socket->socket();
  socket->park();
  auto wake = [socket = std::move(socket),
               remote = std::move(remote)](const boost::system::error_code&) mutable {
    socket->unpark();
    if (!socket->socket().is_open()) {  // closed as idle, at shutdown or to make room
      log::protocol([&] { return "Connection from " + remote + " closed while idle."; });
      return;
    }
    const auto executor = socket->socket().get_executor();
    asio::co_spawn(executor, serve_http1(std::move(socket), std::string(), std::move(remote)),
                   log_task_failure("connection task failed"));
  };
  raw.async_wait(Socket::wait_read,
                 asio::bind_allocator(PlainAllocator<void>(), std::move(wake)));
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<GuardedSocket> socket, std::string received,
                                  std::string remote) {
  Http1Connection connection(std::move(socket), std::move(received), std::move(remote));
  if (co_await connection.run() == Ending::idle)
    park(connection.release_socket(), connection.release_remote());
}

}  // namespace hearth::net
