#include "loopback.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <ostream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/dispatch/outcome.hpp"
#include "server/dispatch/route.hpp"
#include "server/log/log.hpp"

namespace hearth::net::testing {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The factor is never below 1, so the variable can lengthen a limit but not shorten it, and text
// that is no number counts as 1. With 2.5, a count of 5000 becomes 12500; a fraction left over is
// cut off.
Millis scaled(Millis bound) {
  const char* text = std::getenv("HEARTH_TEST_TIME_SCALE");
  const double scale = text != nullptr ? std::max(1.0, std::atof(text)) : 1.0;
  return Millis(static_cast<Millis::rep>(static_cast<double>(bound.count()) * scale));
}

// GoogleTest finds this by argument-dependent lookup and uses it to show a Seen in failure
// messages.
void PrintTo(const Seen& seen, std::ostream* out) {
  *out << seen.method << " " << seen.path << " body \"" << seen.body << "\"";
}

// ---- The fake site -------------------------------------------------------------

class FakeSite::Handler final : public dispatch::Handler {
 public:
  explicit Handler(FakeSite& site) : site_(site) {}

  // The start of the path picks the behaviour: /read collects the body and echoes it, /wait holds
  // the request until the gate opens. A POST to /read/x with body "hi" is answered "answer
  // /read/x:hi"; with an empty body the colon is left out too.
  asio::awaitable<dispatch::Outcome> handle(dispatch::Request& request,
                                            dispatch::Body body) const override {
    const std::string path = request.path;
    // An index, not a reference: other requests may append to seen_ while this one is suspended,
    // which can move the elements.
    std::size_t entry = 0;
    {
      std::lock_guard lock(site_.mutex_);
      entry = site_.seen_.size();
      site_.seen_.push_back({std::string(dispatch::name_of(request.method)), path, ""});
    }
    // changed() locks mutex_ itself, so it is called after the block above has released it.
    site_.changed();
    std::string read;
    if (path.starts_with("/read")) {
      std::array<char, 7> piece{};  // smaller than dispatch's read-ahead, so it comes in pieces
      for (;;) {
        std::error_code error;
        const std::size_t got = co_await body.read_some(piece, error);
        // What arrived before an error is still recorded and echoed.
        if (error || got == 0) break;
        read.append(piece.data(), got);
      }
      // Locked only after the last read: a lock held across a co_await would block the loop thread
      // as soon as another request wanted it.
      std::lock_guard lock(site_.mutex_);
      site_.seen_[entry].body = read;
    }
    if (path.starts_with("/wait")) {
      {
        std::lock_guard lock(site_.mutex_);
        ++site_.at_gate_;
      }
      site_.changed();
      asio::steady_timer pause(co_await asio::this_coro::executor);
      // Polled with a timer because blocking here would stop the loop thread, which also serves
      // the other connections. A request that comes after the gate has opened passes straight
      // through.
      while (!site_.gate_open_.load()) {
        pause.expires_after(5ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      {
        std::lock_guard lock(site_.mutex_);
        --site_.at_gate_;
      }
      site_.changed();
    }
    dispatch::Response response;
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    // Only this exact path gets the big answer; /big/x is answered like any other.
    if (path == "/big") {
      response.body = dispatch::ResponseBody::bytes(site_.big_);
    } else {
      std::lock_guard lock(site_.mutex_);
      // Kept on the site and not in a local, so the text is still there when this coroutine has
      // ended.
      site_.answers_.push_back("answer " + path + (read.empty() ? "" : ":" + read));
      response.body = dispatch::ResponseBody::bytes(site_.answers_.back());
    }
    co_return dispatch::Outcome::success(std::move(response));
  }

 private:
  FakeSite& site_;  // the site owns the route table that owns this handler
};

namespace {

// The letters repeat every 26 bytes, as 7 and 26 share no factor, and i / 4096 moves them one
// further in each 4096-byte block. Bytes 0, 1 and 2 are a, h and o; byte 4096 is v, where the
// plain cycle would give u.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

}  // namespace

// The dispatcher is handed blocking_, so the class has to declare blocking_ first for it to be
// built by then. The handler keeps a reference to this site, which therefore must stay at its
// address.
FakeSite::FakeSite(asio::io_context& loop)
    : big_(patterned(big_answer_size)),
      blocking_(loop.get_executor()),
      dispatcher_(
          [this] {
            const auto handler = std::make_shared<const Handler>(*this);
            std::vector<dispatch::Route> routes;
            // Both methods share one handler and one catch-all pattern; the handler tells the
            // paths apart itself.
            for (const dispatch::Method method : {dispatch::Method::get, dispatch::Method::post})
              routes.push_back(dispatch::make_route(method, "/<path..>", 10, handler, "fake"));
            return std::make_shared<const dispatch::RouteTable>(std::move(routes),
                                                                std::vector<dispatch::Catcher>{});
          }(),
          {}, std::string("Hearth"), blocking_) {}

void FakeSite::open_gate() {
  gate_open_.store(true);
  changed();
}

std::size_t FakeSite::at_gate() const {
  std::lock_guard lock(mutex_);
  return at_gate_;
}

std::vector<Seen> FakeSite::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// True as soon as at least count requests are held, at once if they already are; false when the
// limit passes first.
bool FakeSite::wait_for_gate(std::size_t count, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return at_gate_ >= count; });
}

// Notifying under the mutex means that a waiter either has yet to check and sees the new state, or
// is asleep and is woken. Callers must not hold mutex_.
void FakeSite::changed() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

// ---- The server ---------------------------------------------------------------

LoopbackServer::LoopbackServer(ConnectionSettings settings) {
  // The 1 is Asio's concurrency hint: a single thread runs this loop. The members below are built
  // in order of use, since the services refer to the site, the trigger and the drain.
  loop_.emplace(1);
  site_ = std::make_unique<FakeSite>(*loop_);
  drain_ = std::make_unique<Drain>(std::vector<asio::io_context*>{&*loop_}, trigger_);
  services_.emplace(Services{
      .dispatcher = site_->dispatcher(),
      .trigger = trigger_,
      .settings = settings,
      .drain = *drain_,
  });
  // Port 0 lets the system choose a free port, which is read back for the clients. The acceptor
  // listens from here on, so a client that connects before the thread runs waits in the backlog.
  acceptor_.emplace(*loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(*loop_, accept_connections(), [](const std::exception_ptr& failure) {
    if (failure) ADD_FAILURE() << "the accept loop failed";
  });
  // Started last, when everything the loop touches has been built.
  thread_ = std::thread([this] { loop_->run(); });
}

LoopbackServer::~LoopbackServer() {
  trip();
  // Without this a request held at /wait would never be answered and its connection would stay
  // open.
  site_->open_gate();
  std::size_t accepted = 0;
  {
    std::lock_guard lock(mutex_);
    accepted = accepted_;
  }
  const bool all_closed = wait_for_closed(accepted, scaled(5s));
  EXPECT_TRUE(all_closed) << "connections still open at the end of the test";
  // The loop thread uses the acceptor, so it is closed there; the pending accept then completes
  // with an error and ends the accept loop.
  asio::post(*loop_, [this] { acceptor_->close(); });
  // The drain's end waits, on the loop, for the trip of its worker and for
  // the last connection; one that never closed would make it wait forever,
  // so after a failure it is left alone (and leaks) instead.
  if (all_closed) {
    drain_.reset();
  } else {
    (void)drain_.release();
  }
  // stop() makes run() return even with work left. The join comes before the acceptor and the loop
  // are destroyed under the thread, and the acceptor goes before the loop it belongs to.
  loop_->stop();
  thread_.join();
  acceptor_.reset();
  loop_.reset();
}

asio::awaitable<void> LoopbackServer::accept_connections() {
  for (;;) {
    auto [error, socket] = co_await acceptor_->async_accept(loop_->get_executor(),
                                                            asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // closed at the end of the test
    drain_->accepted(0);   // as the accept loop does: counted before its task starts
    // Counted after the drain: the other way round, closed() could see the connection as accepted
    // but not open, and take it for one that had closed.
    count(accepted_);
    // The peer may already have gone; the endpoint is then empty instead of an exception ending
    // the accept loop.
    boost::system::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    asio::co_spawn(loop_->get_executor(), serve_connection(std::move(socket), peer, *services_),
                   [this](const std::exception_ptr& failure) {
                     if (failure) ADD_FAILURE() << "serve_connection threw";
                     count(tasks_ended_);
                   });
  }
}

void LoopbackServer::count(std::size_t& counter) {
  std::lock_guard lock(mutex_);
  ++counter;
  changed_.notify_all();
}

// The condition runs with mutex_ held, so it must read the members directly: tasks_ended() or
// closed() would lock again.
bool LoopbackServer::wait_until(const std::function<bool()>& ready, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, ready);
}

// With 3 accepted and 1 open the result is 2. A connection the drain has counted before accepted_
// gives 0 and 1, where a plain subtraction would wrap around.
std::size_t LoopbackServer::closed() const {
  std::lock_guard lock(mutex_);
  const std::size_t open = drain_->open();
  return accepted_ > open ? accepted_ - open : 0;
}

std::size_t LoopbackServer::tasks_ended() const {
  std::lock_guard lock(mutex_);
  return tasks_ended_;
}

bool LoopbackServer::wait_for_closed(std::size_t count, Millis limit) const {
  // The drain tells no one when a connection goes: it is asked.
  const auto until = Clock::now() + limit;
  while (closed() < count) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool LoopbackServer::wait_for_tasks_ended(std::size_t count, Millis limit) const {
  return wait_until([&] { return tasks_ended_ >= count; }, limit);
}

// ---- The console ----------------------------------------------------------------

ConsoleCapture::ConsoleCapture() {
  ::testing::internal::CaptureStdout();
  // Logging begins after the capture, so that none of its lines escape, and without colours, so
  // that has_line can compare plain text.
  log::start(log::Setting::debug, log::Colors::off);
}

ConsoleCapture::~ConsoleCapture() {
  // GoogleTest allows one capture of stdout at a time, so one left running would break the next.
  if (capturing_) text();
}

// Ends the capture as well as returning it, so it can be called once per object. Logging is turned
// off first and stays off.
std::string ConsoleCapture::text() {
  log::start(log::Setting::off, log::Colors::off);
  capturing_ = false;
  std::string captured = ::testing::internal::GetCapturedStdout();
  // A failure reported while capturing went into the capture with the rest.
  if (::testing::Test::HasFailure()) std::cerr << "The console while capturing:\n" << captured;
  return captured;
}

::testing::AssertionResult has_line(const std::string& text, std::string_view line) {
  std::istringstream lines(text);
  for (std::string each; std::getline(lines, each);) {
    // The whole line must match: "ab" does not count as "a".
    if (each == line) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no line \"" << line << "\" in\n" << text;
}

// ---- Clients ----------------------------------------------------------------------

Client::Client(std::uint16_t port) {
  boost::system::error_code error;
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  EXPECT_FALSE(error) << error.message();  // loopback: refused at once or accepted
}

// Blocks for at most the scaled two seconds. The result starts as a timeout, and only the write's
// own completion replaces it.
bool Client::send(std::string_view bytes) {
  boost::system::error_code result = asio::error::timed_out;
  io_.restart();
  asio::async_write(socket_, asio::buffer(bytes),
                    [&](const boost::system::error_code& error, std::size_t) { result = error; });
  io_.run_for(scaled(2s));
  // Not stopped means that the write is still pending. Its handler refers to a local, so it is
  // cancelled and run to completion before returning.
  if (!io_.stopped()) {
    socket_.cancel();
    io_.run();
  }
  return !result;
}

// Does one read and appends what came. False means that the connection has ended; a limit that
// passes without bytes still gives true.
bool Client::receive(Millis limit) {
  if (ended_) return false;
  std::array<char, 64 * 1024> piece{};
  bool done = false;
  io_.restart();
  socket_.async_read_some(asio::buffer(piece),
                          [&](const boost::system::error_code& error, std::size_t got) {
                            received_.append(piece.data(), got);
                            // An aborted read is the cancel below, not the end of the connection.
                            if (error && error != asio::error::operation_aborted) ended_ = true;
                            done = true;
                          });
  io_.run_for(limit);
  // The read writes into locals of this call, so it must finish before they go.
  if (!done) {
    socket_.cancel();
    io_.run();
  }
  return !ended_;
}

bool Client::wait_for_end(Millis limit) {
  const auto until = Clock::now() + limit;
  while (!ended_ && Clock::now() < until) {
    receive(std::chrono::duration_cast<Millis>(until - Clock::now()));
  }
  return ended_;
}

// read_answers stores names in lower case, so "content-type" is the spelling to ask for.
std::optional<std::string> Answer::header(const std::string& name) const {
  const auto found = headers.find(name);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

// Returns fewer than count answers when the limit passes, the connection ends or an answer does
// not parse. Bytes beyond the last answer stay in the client for the next call.
std::vector<Answer> read_answers(Client& client, std::size_t count, Millis limit) {
  std::vector<Answer> answers;
  const auto until = Clock::now() + limit;
  auto parser = std::make_unique<http::response_parser<http::string_body>>();
  parser->body_limit(boost::none);
  while (answers.size() < count) {
    boost::beast::error_code error;
    std::string& bytes = client.received();
    std::size_t used = 0;
    if (!bytes.empty()) {
      used = parser->put(asio::buffer(bytes), error);
      bytes.erase(0, used);
    } else if (client.ended()) {
      if (!parser->got_some()) break;  // Beast would call nothing at all a whole answer
      // A body sent without a length is finished only by the end of the connection. An answer cut
      // short is still not done after this, and is dropped.
      parser->put_eof(error);
      if (!parser->is_done()) break;
    } else {
      error = http::error::need_more;
    }
    if (parser->is_done()) {
      const auto& message = parser->get();
      Answer answer{.status = message.result_int(), .body = message.body()};
      for (const auto& field : message) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        answer.headers.emplace(std::move(name), std::string(field.value()));
      }
      answers.push_back(std::move(answer));
      // A parser takes one message, so each answer gets a new one, again without Beast's default
      // body limit.
      parser = std::make_unique<http::response_parser<http::string_body>>();
      parser->body_limit(boost::none);
      continue;
    }
    if (error && error != http::error::need_more) {
      ADD_FAILURE() << "an answer that does not parse: " << error.message();
      break;
    }
    if (used > 0) continue;  // the head alone: its body may be here already
    // Checked only when the bytes at hand are used up, so answers already received are returned
    // even if the limit has passed.
    if (Clock::now() >= until) break;
    client.receive(std::chrono::duration_cast<Millis>(until - Clock::now()));
  }
  return answers;
}

std::optional<std::string> H2Client::Stream::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) return value;
  }
  return std::nullopt;
}

// The session copies the callbacks, so their object is deleted straight away. It also keeps this
// pointer for them, so the client must stay at its address.
H2Client::H2Client(std::uint16_t port) : client_(port) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Client::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Client::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Client::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Client::on_close);
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  flush();  // the preface goes first, with the SETTINGS
}

H2Client::~H2Client() { nghttp2_session_del(session_); }

std::int32_t H2Client::get(const std::string& path) {
  const auto field = [](std::string_view name, std::string_view value) {
    // nghttp2 copies names and values when no flag says otherwise, so these pointers need to last
    // only for the submit call, and nothing is written through them.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  const std::array fields{field(":method", "GET"), field(":scheme", "http"),
                          field(":authority", "127.0.0.1"), field(":path", path)};
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), nullptr, nullptr);
  // Makes the entry now, so a test can look the stream up before any answer. Client streams have
  // odd numbers: the first request is 1, the next 3.
  streams[id];
  flush();
  return id;
}

void H2Client::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  flush();
}

// Each piece is valid only until the next nghttp2_session_mem_send, so it is sent before more is
// asked for. Zero means that nothing is left to send.
bool H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size <= 0) return size == 0;
    if (!client_.send(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))))
      return false;
  }
}

bool H2Client::exchange_until(const std::function<bool()>& done, Millis limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    // First in every round, so that replies to what was just received, such as a SETTINGS
    // acknowledgement, go out before the next wait.
    flush();
    // Checked before the end and the limit, so a condition met by the last bytes still counts.
    if (done()) return true;
    if (client_.ended() || Clock::now() >= until) return false;
    // Waits in slices of at most 20 ms, so that a condition that depends on something other than
    // received bytes is looked at again. A limit of 50 ms gives waits of up to 20, 20 and 10.
    client_.receive(
        std::min<Millis>(20ms, std::chrono::duration_cast<Millis>(until - Clock::now())));
    std::string& bytes = client_.received();
    if (!bytes.empty()) {
      // The callbacks below run inside this call and fill streams and goaways. They all return 0
      // and so never pause the session, which therefore takes all the bytes.
      const ssize_t used = nghttp2_session_mem_recv(
          session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      if (used < 0) {
        ADD_FAILURE() << "the client session refused the server's bytes: "
                      << nghttp2_strerror(static_cast<int>(used));
        return false;
      }
      bytes.clear();
    }
  }
}

// Called once per field, in the order received. Repeated names are all kept, and Stream::header
// returns the first.
int H2Client::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                        std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                        std::uint8_t, void* user) {
  static_cast<H2Client*>(user)->streams[frame->hd.stream_id].headers.emplace_back(
      std::string(reinterpret_cast<const char*>(name), name_size),
      std::string(reinterpret_cast<const char*>(value), value_size));
  return 0;
}

// A body may come in several chunks, so each is appended.
int H2Client::on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                      std::size_t size, void* user) {
  static_cast<H2Client*>(user)->streams[stream].body.append(reinterpret_cast<const char*>(data),
                                                            size);
  return 0;
}

int H2Client::on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // Each GOAWAY is kept in order, since a graceful shutdown may send more than one.
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    static_cast<H2Client*>(user)->goaways.push_back(
        {frame->goaway.last_stream_id, frame->goaway.error_code});
  }
  return 0;
}

// The entry stays after the stream has closed, so a test can still read its answer. An error of 0
// is HTTP/2's NO_ERROR.
int H2Client::on_close(nghttp2_session*, std::int32_t stream, std::uint32_t error, void* user) {
  Stream& seen = static_cast<H2Client*>(user)->streams[stream];
  seen.closed = true;
  seen.error = error;
  return 0;
}

}  // namespace hearth::net::testing
