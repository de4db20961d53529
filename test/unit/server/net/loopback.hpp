#pragma once

// The in-process connection tests' fixture: an acceptor on 127.0.0.1 port 0
// in the test process whose every socket is served by `serve_connection`
// with a Dispatcher over one fake route, a trigger the test trips, and
// clients for both protocols. Only `serve_connection`, `Services`, the
// trigger and the sockets are used, so the tests hold whatever the inside of
// net/ becomes.
//
// Threads: the server runs on one thread of its own (one loop, as one worker
// of the pool); the test thread drives the clients, each on a loop of its
// own, and every client call has a bound.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/dispatch/dispatcher.hpp"
#include "server/net/connection.hpp"
#include "server/net/drain.hpp"
#include "server/net/shutdown.hpp"

namespace hearth::net::testing {

using Millis = std::chrono::milliseconds;
using namespace std::chrono_literals;

// HEARTH_TEST_TIME_SCALE (at least 1): how much slower than a plain build
// this one runs. Bounds on speed are multiplied by it, bounds on behaviour
// (a grace period that must have passed) are not.
Millis scaled(Millis bound);

// What the fake handler saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::string body;  // as read; empty when the handler does not read it

  bool operator==(const Seen&) const = default;
};
void PrintTo(const Seen& seen, std::ostream* out);

// The size of the answer to "/big": more than an HTTP/2 stream's window and
// its send buffer, so that its sending waits for the client.
inline constexpr std::size_t big_answer_size = 1 << 20;

// The route handler the tests control, by the path they ask for:
// - "/read..." reads the whole body first, otherwise the body is left unread;
// - "/wait..." waits until the test opens the gate;
// - "/big" answers with `big_answer_size` bytes, every other path with
//   "answer " and the path (and ":" and the body when it was read).
// Every request is recorded before anything else happens.
class FakeSite {
 public:
  explicit FakeSite(boost::asio::io_context& loop);

  const dispatch::Dispatcher& dispatcher() const noexcept { return dispatcher_; }

  // Lets every waiting request (and every later one) go on. Any thread.
  void open_gate();
  std::size_t at_gate() const;
  std::vector<Seen> seen() const;

  // Waits (bounded) until `count` requests wait at the gate.
  bool wait_for_gate(std::size_t count, Millis limit) const;

 private:
  class Handler;
  friend class Handler;

  void changed();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::deque<std::string> answers_;  // the bytes of the answers, for as long as the site lives
  std::size_t at_gate_ = 0;
  // Looked at every few milliseconds by a waiting request, whose timer is
  // its own: the site keeps nothing that needs the loop when it goes away.
  std::atomic<bool> gate_open_{false};
  std::string big_;
  dispatch::Blocking blocking_;
  dispatch::Dispatcher dispatcher_;
};

// The server: one loop on a thread of its own, the acceptor, the fake site
// and the services every connection shares.
class LoopbackServer {
 public:
  explicit LoopbackServer(ConnectionSettings settings = {});
  // Trips the trigger, waits (bounded) for the connections to close, stops
  // the loop and joins its thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  FakeSite& site() noexcept { return *site_; }
  // What the operator's signal does: from this (another) thread.
  void trip() { trigger_.trip(); }

  // Accepted connections that the drain no longer counts as open.
  std::size_t closed() const;
  // Tasks of `serve_connection` that have returned; a parked HTTP/1.1
  // connection has ended its task and is not closed.
  std::size_t tasks_ended() const;
  bool wait_for_closed(std::size_t count, Millis limit) const;
  bool wait_for_tasks_ended(std::size_t count, Millis limit) const;

 private:
  boost::asio::awaitable<void> accept_connections();

  bool wait_until(const std::function<bool()>& ready, Millis limit) const;
  void count(std::size_t& counter);

  ShutdownTrigger trigger_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t accepted_ = 0;  // under the lock, as the one below
  std::size_t tasks_ended_ = 0;
  // Destroyed explicitly, before everything else: a handler still pending
  // (after a failed test) refers to the members around it.
  std::optional<boost::asio::io_context> loop_;
  std::unique_ptr<FakeSite> site_;
  // Counts the open connections; made and gone while the loop runs.
  std::unique_ptr<Drain> drain_;
  std::optional<Services> services_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Everything the console shows while it lives, at the debug setting and
// without colours; `text` ends the capture. Test failures reported meanwhile
// are captured too, so a failed test has the capture repeated on standard
// error.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string text();

 private:
  bool capturing_ = true;
};

// Whether a line of `text` is exactly `line`.
::testing::AssertionResult has_line(const std::string& text, std::string_view line);

// A plain TCP client on a loop of its own.
class Client {
 public:
  explicit Client(std::uint16_t port);
  bool send(std::string_view bytes);
  // Reads what arrives within `limit` into `received()`; false once the
  // server has closed (or reset) the connection.
  bool receive(Millis limit);
  // Reads until the server closes, up to `limit`; whether it did.
  bool wait_for_end(Millis limit);
  bool ended() const noexcept { return ended_; }
  std::string& received() noexcept { return received_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::string received_;
  bool ended_ = false;
};

// One HTTP/1.1 answer as the client parsed it.
struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

// Takes `count` whole answers off the front of the client's bytes, reading
// more as needed, up to `limit`; a body without a length ends at the close.
// Fewer when the bytes stop or the time is up.
std::vector<Answer> read_answers(Client& client, std::size_t count, Millis limit);

// An HTTP/2 client (a real nghttp2 session) over a Client: sends the preface
// and its SETTINGS on construction.
class H2Client {
 public:
  struct Stream {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // of its RST_STREAM or close

    std::optional<std::string> header(std::string_view name) const;
  };
  struct Goaway {
    std::int32_t last_stream_id = 0;
    std::uint32_t error = 0;
  };

  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Both send their frame at once.
  std::int32_t get(const std::string& path);
  void reset(std::int32_t stream);
  // Sends what is pending and reads until `done` holds, the server has
  // closed or `limit` passes; whether `done` held.
  bool exchange_until(const std::function<bool()>& done, Millis limit);

  std::map<std::int32_t, Stream> streams;
  std::vector<Goaway> goaways;
  bool ended() const noexcept { return client_.ended(); }

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user);
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                     std::size_t size, void* user);
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t error, void* user);
  bool flush();

  Client client_;
  nghttp2_session* session_ = nullptr;
};

}  // namespace hearth::net::testing
