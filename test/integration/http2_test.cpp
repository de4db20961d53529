// HTTP/2 by prior knowledge: many streams on one connection, bodies larger
// than the windows, both protocols on one port, keep-alive PINGs, malformed
// requests and the GOAWAY at shutdown. Clients: libcurl, the `nghttp` client
// (package nghttp2-client) run as a child with a timeout, and raw frames.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- The nghttp client -----------------------------------------------------

struct ChildResult {
  std::string output;  // standard output and error together
  bool exited = false;
  int status = -1;
};

// Runs `nghttp` with `arguments`; kills it (by its PID) after `limit`.
ChildResult run_nghttp(const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit = 15s) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char*> argv{const_cast<char*>("nghttp")};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp("nghttp", argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  ChildResult result;
  const auto deadline = Clock::now() + limit;
  bool ended = false;  // the child closed its output: it is exiting
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd poll_fd{pipe_fds[0], POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[65536];
    const ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ended = true;
    if (got > 0) result.output.append(chunk, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return result;  // timed out: not `exited`
  }
  waitpid(pid, &status, 0);
  result.exited = WIFEXITED(status);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.status == 127)
    ADD_FAILURE() << "nghttp is missing: install the package nghttp2-client";
  return result;
}

// ---- Raw frames ------------------------------------------------------------

enum : std::uint8_t {
  data = 0,
  headers = 1,
  rst_stream = 3,
  settings = 4,
  ping = 6,
  goaway = 7,
  window_update = 8
};
enum : std::uint8_t { end_stream = 0x1, ack = 0x1, end_headers = 0x4 };

// HPACK by hand: static-table entries, and literals without indexing whose
// name is a static-table entry (values shorter than 127 bytes, no Huffman).
std::string hpack_indexed(std::uint8_t index) {
  return std::string(1, static_cast<char>(0x80 | index));
}
std::string hpack_literal(std::uint8_t name_index, std::string_view value) {
  std::string out(1, static_cast<char>(name_index));  // 0000 + 4-bit index
  out += static_cast<char>(value.size());
  out += value;
  return out;
}
const std::string method_get = hpack_indexed(2);
const std::string scheme_http = hpack_indexed(6);
std::string path(std::string_view value) { return hpack_literal(4, value); }
std::string authority(std::string_view value) { return hpack_literal(1, value); }

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Reads frames from a raw client; the server sends no preface, only frames.
class FrameReader {
 public:
  explicit FrameReader(RawClient& client) : client_(client) {}

  // The next frame, or nothing when `limit` passes or the server closes.
  std::optional<Frame> next(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (buffer_.size() >= 9) {
        const auto byte = [&](std::size_t i) {
          return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i]));
        };
        const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        if (buffer_.size() >= 9 + length) {
          Frame frame{static_cast<std::uint8_t>(byte(3)), static_cast<std::uint8_t>(byte(4)),
                      ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffff,
                      buffer_.substr(9, length)};
          buffer_.erase(0, 9 + length);
          return frame;
        }
      }
      if (closed_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd poll_fd{client_.fd(), POLLIN, 0};
      if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t got = recv(client_.fd(), chunk, sizeof chunk, 0);
      if (got <= 0) {
        closed_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Frames until one of `type` arrives (given, with the rest in `skipped`).
  std::optional<Frame> until(std::uint8_t type, std::chrono::milliseconds limit,
                             std::vector<Frame>* skipped = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto frame =
          next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!frame) return std::nullopt;
      if (frame->type == type) return frame;
      if (skipped) skipped->push_back(std::move(*frame));
    }
    return std::nullopt;
  }

  bool closed() const noexcept { return closed_; }

 private:
  RawClient& client_;
  std::string buffer_;
  bool closed_ = false;
};

// Opens an HTTP/2 connection with an empty SETTINGS and acknowledges the server's.
void open_session(RawClient& client, FrameReader& reader) {
  ASSERT_TRUE(client.send(std::string(client_preface) + frame(settings, 0, 0, "")));
  const auto server_settings = reader.until(settings, 5s);
  ASSERT_TRUE(server_settings.has_value());
  ASSERT_TRUE(client.send(frame(settings, ack, 0, "")));
}

// ---- Streams on one connection ---------------------------------------------

class Http2Serving : public ::testing::Test {
 protected:
  Http2Serving() {
    site_.write("www/static/big.bin", big_);
    server_ = std::make_unique<RunningServer>(RunningServer::start(site_));
  }

  const std::string big_ = patterned(3 * 1024 * 1024);  // larger than both windows
  TempSite site_{{"www/static/index.html", "<h1>home</h1>"},
                 {"www/error/404.html", "<h1>not here</h1>"}};
  std::unique_ptr<RunningServer> server_;
};

TEST_F(Http2Serving, FiftyStreamsShareOneConnection) {
  const ChildResult run = run_nghttp({"-nv", "-m", "50", url(server_->port(), "/index.html")});
  ASSERT_TRUE(run.exited) << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(count_of(run.output, "] Connected"), 1u);
  std::set<std::string> streams;
  const std::regex status_line(R"(recv \(stream_id=(\d+)\) :status: 200)");
  for (std::sregex_iterator it(run.output.begin(), run.output.end(), status_line), end; it != end;
       ++it) {
    streams.insert((*it)[1]);
  }
  EXPECT_EQ(streams.size(), 50u) << run.output;
  EXPECT_TRUE(server_->wait_for_output("GET /index.html:"));
}

TEST_F(Http2Serving, StreamsAreServedSideBySide) {
  // Four large bodies at once: served one after another, the DATA frames of
  // the streams could not interleave.
  const ChildResult run =
      run_nghttp({"-nv", "--no-dep", "-m", "4", url(server_->port(), "/big.bin")});
  ASSERT_TRUE(run.exited) << run.output.substr(0, 2000);
  EXPECT_EQ(run.status, 0);
  std::vector<std::string> order;  // stream of each DATA frame received
  const std::regex data_frame(R"(recv DATA frame <length=\d+, flags=0x0\d, stream_id=(\d+)>)");
  for (std::sregex_iterator it(run.output.begin(), run.output.end(), data_frame), end; it != end;
       ++it) {
    order.push_back((*it)[1]);
  }
  ASSERT_FALSE(order.empty());
  std::size_t switches = 0;
  for (std::size_t i = 1; i < order.size(); ++i) switches += order[i] != order[i - 1] ? 1 : 0;
  EXPECT_GT(switches, 3u) << "the streams took turns only " << switches << " times";
  EXPECT_EQ(count_of(run.output, ":status: 200"), 4u);
}

TEST_F(Http2Serving, BodyLargerThanTheWindowsArrivesIntact) {
  const Reply reply = get(server_->port(), Protocol::h2c, "/big.bin");
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), std::to_string(big_.size()));
  ASSERT_EQ(reply.body.size(), big_.size());
  EXPECT_TRUE(reply.body == big_) << "the bytes differ";
}

// Reads frames until `streams` streams have ended, the DATA of each into
// `bodies` by stream; fails on a reset, a GOAWAY or 10 s without a frame.
void read_until_ended(FrameReader& reader, std::size_t streams,
                      std::map<std::uint32_t, std::string>& bodies) {
  std::set<std::uint32_t> ended;
  while (ended.size() < streams) {
    auto next = reader.next(10s);
    ASSERT_TRUE(next.has_value()) << ended.size() << " of " << streams << " streams ended";
    ASSERT_NE(next->type, rst_stream) << "stream " << next->stream;
    ASSERT_NE(next->type, goaway);
    if (next->type == data) bodies[next->stream] += next->payload;
    if ((next->type == data || next->type == headers) && (next->flags & end_stream) != 0)
      ended.insert(next->stream);
  }
}

TEST(Http2Bodies, BodiesOfEverySizeArriveWholeOnTheirOwnStreams) {
  // Sizes around the frame size (16,384), the file chunk (4,096) and the
  // batches dispatch reads (65,536): a body ends in bytes copied for sending
  // and bytes sent from dispatch's own buffer, and many streams at once fill
  // the connection's writes to their limit.
  const std::size_t sizes[] = {0, 1, 4'096, 16'384, 16'385, 65'536, 65'537, 200'000, 1'048'576};
  TempSite site{TempSite::standard()};
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // A different start for each file, so that bytes of one stream on another show.
    files.push_back(patterned(sizes[i] + i + 1).substr(i + 1));
    site.write("www/static/f" + std::to_string(i) + ".bin", files.back());
  }
  RunningServer server = RunningServer::start(site);
  RawClient client(server.port());
  FrameReader reader(client);
  open_session(client, reader);
  // Windows large enough for every body at once.
  ASSERT_TRUE(
      client.send(frame(settings, 0, 0, std::string("\x00\x04", 2) + big_endian32(1u << 24)) +
                  frame(window_update, 0, 0, big_endian32(1u << 26))));
  std::map<std::uint32_t, std::size_t> file_of;  // stream -> index of the file asked for
  std::string requests;
  for (std::uint32_t round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::uint32_t stream = 1 + 2 * static_cast<std::uint32_t>(file_of.size());
      file_of[stream] = i;
      requests += frame(headers, end_stream | end_headers, stream,
                        method_get + scheme_http + path("/f" + std::to_string(i) + ".bin") +
                            authority("localhost"));
    }
  }
  ASSERT_TRUE(client.send(requests));

  std::map<std::uint32_t, std::string> bodies;
  ASSERT_NO_FATAL_FAILURE(read_until_ended(reader, file_of.size(), bodies));
  for (const auto& [stream, file] : file_of) {
    SCOPED_TRACE("stream " + std::to_string(stream) + ", " + std::to_string(sizes[file]) +
                 " bytes");
    ASSERT_EQ(bodies[stream].size(), files[file].size());
    EXPECT_TRUE(bodies[stream] == files[file]) << "the bytes differ";
  }
}

TEST(Http2Bodies, CopiedBodiesWaitForRoomOnTheirConnectionAndArriveWholeAfterResets) {
  // Bodies below the size sent from the file are read into memory: a
  // connection whose client reads nothing takes only as many as fit in its
  // room (256 KiB), and the others are read once the first are gone.
  constexpr std::size_t size = 16'000;
  constexpr std::uint32_t streams = 20;
  const std::string body = patterned(size);
  TempSite site{TempSite::standard()};
  site.write("www/static/copied.bin", body);
  RunningServer server = RunningServer::start(site);
  RawClient client(server.port());
  FrameReader reader(client);
  open_session(client, reader);
  // Stream windows of 0: no DATA frame goes out until they open.
  std::string requests = frame(settings, 0, 0, std::string("\x00\x04", 2) + big_endian32(0)) +
                         frame(window_update, 0, 0, big_endian32(1u << 26));
  for (std::uint32_t i = 0; i < streams; ++i) {
    requests += frame(headers, end_stream | end_headers, 1 + 2 * i,
                      method_get + scheme_http + path("/copied.bin") + authority("localhost"));
  }
  ASSERT_TRUE(client.send(requests));

  // The responses that got room send their heads; the rest wait.
  std::set<std::uint32_t> started;
  auto take_heads = [&] {
    while (auto next = reader.next(500ms)) {
      ASSERT_NE(next->type, goaway);
      ASSERT_NE(next->type, data) << "stream " << next->stream << " sent past its window";
      if (next->type == headers) started.insert(next->stream);
    }
  };
  take_heads();
  ASSERT_FALSE(started.empty());
  EXPECT_LE(started.size() * size, 256u * 1024) << started.size() << " bodies held at once";
  EXPECT_LT(started.size(), streams);

  // Resetting the streams that hold the room lets the next ones be read.
  const std::set<std::uint32_t> reset = started;
  std::string resets;
  for (const std::uint32_t stream : reset)
    resets += frame(rst_stream, 0, stream, big_endian32(0x8));
  ASSERT_TRUE(client.send(resets));
  take_heads();
  EXPECT_GT(started.size(), reset.size()) << "no waiting response went on after the resets";

  // Open windows: every stream that was not reset gets its body whole.
  ASSERT_TRUE(
      client.send(frame(settings, 0, 0, std::string("\x00\x04", 2) + big_endian32(1u << 20))));
  std::map<std::uint32_t, std::string> bodies;
  std::set<std::uint32_t> ended;
  while (ended.size() + reset.size() < streams) {
    auto next = reader.next(10s);
    ASSERT_TRUE(next.has_value()) << ended.size() << " of " << streams - reset.size()
                                  << " streams ended";
    ASSERT_NE(next->type, goaway);
    ASSERT_NE(next->type, rst_stream) << "stream " << next->stream;
    ASSERT_FALSE(reset.contains(next->stream) && next->type == data)
        << "DATA on reset stream " << next->stream;
    if (next->type == data) bodies[next->stream] += next->payload;
    if (next->type == data && (next->flags & end_stream) != 0) ended.insert(next->stream);
  }
  for (const std::uint32_t stream : ended) {
    SCOPED_TRACE("stream " + std::to_string(stream));
    ASSERT_EQ(bodies[stream].size(), size);
    EXPECT_TRUE(bodies[stream] == body) << "the bytes differ";
  }
}

TEST_F(Http2Serving, UnreadUploadsDoNotStallTheConnection) {
  // Two 3 MiB uploads on one connection that no handler reads: each is
  // answered 404, and the connection window must not stay used up.
  const std::string upload = (site_.dir() / "www/static/big.bin").string();
  const ChildResult run = run_nghttp(
      {"-ns", "-d", upload, url(server_->port(), "/index.html"), url(server_->port(), "/other")},
      10s);
  ASSERT_TRUE(run.exited) << "nghttp did not finish: " << run.output;
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(count_of(run.output, " 404 "), 2u) << run.output;
  // And the connection serves the next request afterwards.
  EXPECT_EQ(get(server_->port(), Protocol::h2c, "/index.html").body, "<h1>home</h1>");
}

TEST_F(Http2Serving, BothProtocolsOnOnePortAtOnce) {
  // An HTTP/1.1 request stays half sent while HTTP/2 and HTTP/1.1 clients
  // come and go on the same port.
  RawClient held(server_->port());
  ASSERT_TRUE(held.send("GET /index.html HTTP/1.1\r\nHost: x\r\n"));

  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 8; ++i) {
    const Protocol protocol = i % 2 == 0 ? Protocol::http1 : Protocol::h2c;
    clients.push_back(std::async(std::launch::async, [this, protocol] {
      for (int n = 0; n < 10; ++n) {
        const Reply reply = get(server_->port(), protocol, "/index.html");
        if (reply.status != 200 || reply.body != "<h1>home</h1>") return false;
      }
      return true;
    }));
  }
  for (auto& client : clients) EXPECT_TRUE(client.get());

  ASSERT_TRUE(held.send("Connection: close\r\n\r\n"));
  EXPECT_NE(held.receive(5s, "<h1>home</h1>").find("HTTP/1.1 200 "), std::string::npos);
}

TEST_F(Http2Serving, AnUnreadBodyGivesItsWindowBackWhileTheResponseGoesOn) {
  // A GET with 1 MiB of body nobody reads, whose response stalls on the
  // client's 65,535-byte window: the stream stays open, yet the connection
  // window must come back so that other streams can send their bodies.
  RawClient client(server_->port());
  FrameReader reader(client);
  open_session(client, reader);
  ASSERT_TRUE(reader.until(window_update, 5s).has_value());  // the connection window's start: 1 MiB
  std::string bytes =
      frame(headers, end_headers, 1, method_get + scheme_http + path("/big.bin") + authority("l"));
  for (int i = 0; i < 64; ++i) bytes += frame(data, 0, 1, std::string(16'384, 'b'));
  ASSERT_TRUE(client.send(bytes));

  bool answered = false;
  std::uint64_t credited = 0;
  while (credited < 1'048'576 || !answered) {
    auto frame = reader.next(5s);
    ASSERT_TRUE(frame.has_value()) << "credited " << credited << " bytes";
    if (frame->type == headers && frame->stream == 1) answered = true;
    if (frame->type == window_update && frame->stream == 0 && frame->payload.size() == 4) {
      const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(frame->payload[i]);
      };
      credited += (std::uint64_t{byte(0)} << 24 | std::uint64_t{byte(1)} << 16 |
                   std::uint64_t{byte(2)} << 8 | byte(3));
    }
    ASSERT_NE(frame->type, goaway);
  }

  // Another stream's body now fits in the window.
  const std::string block = hpack_indexed(3) + scheme_http + path("/index.html") + authority("l");
  ASSERT_TRUE(client.send(frame(headers, end_headers, 3, block) +
                          frame(data, end_stream, 3, std::string(16'384, 'p'))));
  std::optional<Frame> reply;
  while ((reply = reader.next(5s)) && !(reply->type == headers && reply->stream == 3)) {
    ASSERT_NE(reply->type, goaway);
  }
  EXPECT_TRUE(reply.has_value());
}

// ---- Malformed requests ----------------------------------------------------

TEST(Http2Malformed, MalformedRequestsAreResetNeverAnswered) {
  TempSite site{TempSite::standard()};
  RunningServer server = RunningServer::start(site);
  struct Case {
    std::string_view name;
    std::string block;  // the HEADERS block of stream 1
  };
  const Case cases[] = {
      {"no :path", method_get + scheme_http + authority("localhost")},
      {"empty :path", method_get + scheme_http + path("") + authority("localhost")},
      {"no :method", scheme_http + path("/") + authority("localhost")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    FrameReader reader(client);
    open_session(client, reader);
    ASSERT_TRUE(client.send(frame(headers, end_stream | end_headers, 1, c.block)));
    bool refused = false;
    for (auto frame = reader.next(5s); frame; frame = reader.next(2s)) {
      EXPECT_NE(frame->type, headers) << "a malformed request got a response";
      if ((frame->type == rst_stream && frame->stream == 1) || frame->type == goaway) {
        refused = true;
        break;
      }
    }
    EXPECT_TRUE(refused);
  }
  // Nothing reached dispatch, and protocol errors are not logged.
  const std::string out = server.output();
  EXPECT_EQ(out.find("Matched: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Response succeeded."), std::string::npos) << out;
  EXPECT_EQ(out.find("Bad incoming request"), std::string::npos) << out;
}

TEST(Http2Malformed, AStreamIdentifierBelowTheHighestEndsTheConnectionWithGoaway) {
  TempSite site{TempSite::standard()};
  RunningServer server = RunningServer::start(site);
  RawClient client(server.port());
  FrameReader reader(client);
  open_session(client, reader);
  const std::string block = method_get + scheme_http + path("/") + authority("localhost");
  // Stream 3 after stream 5: identifiers of new streams only grow.
  ASSERT_TRUE(client.send(frame(headers, end_stream | end_headers, 5, block) +
                          frame(headers, end_stream | end_headers, 3, block)));
  std::vector<Frame> before;
  const auto away = reader.until(goaway, 5s, &before);
  ASSERT_TRUE(away.has_value()) << "no GOAWAY";
  ASSERT_GE(away->payload.size(), 8u);
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | static_cast<unsigned char>(away->payload[at + i]);
    return value;
  };
  EXPECT_EQ(word(0) & 0x7fffffff, 5u);  // the last stream it took
  EXPECT_EQ(word(4), 0x1u);             // PROTOCOL_ERROR
  for (const Frame& seen : before) EXPECT_NE(seen.stream, 3u) << "stream 3 was served";
  EXPECT_TRUE(client.closed_by_server(5s));
}

// ---- Keep-alive PINGs --------------------------------------------------------

TEST(Http2KeepAlive, IdleConnectionsArePingedOnlyWhenKeepAliveIsOn) {
  {
    SCOPED_TRACE("keep_alive 1");
    TempSite site{TempSite::standard()};
    RunningServer server = RunningServer::start(site, {{"HEARTH_KEEP_ALIVE", "1"}});
    RawClient client(server.port());
    FrameReader reader(client);
    open_session(client, reader);
    const auto started = Clock::now();
    auto first = reader.until(ping, 4s);
    ASSERT_TRUE(first.has_value()) << "no PING within 4 s of silence";
    EXPECT_GE(Clock::now() - started, 800ms);  // not before a second of silence
    EXPECT_EQ(first->flags & ack, 0);
    // Acknowledged, the connection stays open and is pinged again when silent.
    ASSERT_TRUE(client.send(frame(ping, ack, 0, first->payload)));
    const auto second = reader.until(ping, 4s);
    EXPECT_TRUE(second.has_value());
    EXPECT_FALSE(reader.closed());
  }
  {
    SCOPED_TRACE("keep_alive 0");
    TempSite site{TempSite::standard()};
    RunningServer server = RunningServer::start(site, {{"HEARTH_KEEP_ALIVE", "0"}});
    RawClient client(server.port());
    FrameReader reader(client);
    open_session(client, reader);
    EXPECT_FALSE(reader.until(ping, 2500ms).has_value());
    EXPECT_FALSE(reader.closed());
  }
}

// ---- Stalled downloads: client resets and shutdown
// ----------------------------------------------------------------

class StalledDownload : public ::testing::Test {
 protected:
  StalledDownload() { site_.write("www/static/big.bin", big_); }

  // Asks for /big.bin on a fresh connection without opening any window, so
  // that the response stops after the 65,535 bytes of the initial windows.
  void start_stalled_download(RawClient& client, FrameReader& reader, std::size_t& received) {
    open_session(client, reader);
    ASSERT_TRUE(
        client.send(frame(headers, end_stream | end_headers, 1,
                          method_get + scheme_http + path("/big.bin") + authority("localhost"))));
    while (received < 65'535) {
      auto frame = reader.until(data, 5s);
      ASSERT_TRUE(frame.has_value());
      received += frame->payload.size();
    }
    EXPECT_FALSE(reader.next(300ms).has_value());  // stalled by flow control
  }

  const std::string big_ = patterned(3 * 1024 * 1024);
  TempSite site_{TempSite::standard()};
};

// After a failed stream, the same connection serves the next one: "/" on
// stream 3, with no GOAWAY before its last DATA frame.
void expect_stream_3_serves_the_index(RawClient& client, FrameReader& reader) {
  ASSERT_TRUE(client.send(frame(headers, end_stream | end_headers, 3,
                                method_get + scheme_http + path("/") + authority("l"))));
  std::string body;
  for (auto next = reader.next(5s); next; next = reader.next(5s)) {
    ASSERT_NE(next->type, goaway);
    if (next->type == data && next->stream == 3) body += next->payload;
    if (next->type == data && next->stream == 3 && (next->flags & end_stream) != 0) break;
  }
  EXPECT_EQ(body, "<h1>home</h1>");
}

TEST_F(StalledDownload, ClientResetFailsTheWriteAndTheConnectionGoesOn) {
  RunningServer server = RunningServer::start(site_);
  RawClient client(server.port());
  FrameReader reader(client);
  std::size_t received = 0;
  start_stalled_download(client, reader, received);
  ASSERT_TRUE(client.send(frame(rst_stream, 0, 1, big_endian32(0x8))));  // CANCEL
  EXPECT_TRUE(server.wait_for_output("Failed to write response: "));

  // The same connection serves the next stream, once the client has given
  // back the connection window the first one used.
  ASSERT_TRUE(client.send(frame(window_update, 0, 0, big_endian32(65'535))));
  expect_stream_3_serves_the_index(client, reader);
}

TEST_F(StalledDownload, AFileThatShrinksWhileStalledResetsItsStreamAndTheConnectionGoesOn) {
  RunningServer server = RunningServer::start(site_);
  RawClient client(server.port());
  FrameReader reader(client);
  std::size_t received = 0;
  start_stalled_download(client, reader, received);
  std::filesystem::resize_file(site_.dir() / "www/static/big.bin", 10'000);
  // The windows open: the frames still to come find the file too short.
  ASSERT_TRUE(client.send(frame(window_update, 0, 0, big_endian32(64 * 1024 * 1024)) +
                          frame(window_update, 0, 1, big_endian32(64 * 1024 * 1024))));
  bool reset = false;
  while (!reset) {
    const auto next = reader.next(5s);
    if (!next) break;
    ASSERT_NE(next->type, goaway);
    if (next->stream != 1) continue;
    ASSERT_FALSE(next->type == data && (next->flags & end_stream) != 0)
        << "the body ended as if whole";
    if (next->type == data) received += next->payload.size();
    reset = next->type == rst_stream;
  }
  EXPECT_TRUE(reset) << "no RST_STREAM after " << received << " bytes";
  EXPECT_LT(received, big_.size());
  EXPECT_TRUE(
      server.wait_for_output("Failed to write response: file ended before its measured length."));
  // The same connection serves the next stream.
  expect_stream_3_serves_the_index(client, reader);
}

TEST(Http2FlowControl, ABodyTrickledOutByWindowUpdatesArrivesWholeEvenWhenItsPagesAreDropped) {
  // A stream window of 10,000 bytes (no multiple of a chunk or a frame), given
  // back frame by frame; the file's pages are dropped from the page cache
  // after the first frame, so that the frames built later find them missing
  // and wait for them to be read in.
  const std::string body = patterned(700'000);
  TempSite site{TempSite::standard()};
  site.write("www/static/slow.bin", body);
  RunningServer server = RunningServer::start(site);
  RawClient client(server.port());
  FrameReader reader(client);
  open_session(client, reader);
  ASSERT_TRUE(
      client.send(frame(settings, 0, 0, std::string("\x00\x04", 2) + big_endian32(10'000))));
  ASSERT_TRUE(client.send(frame(headers, end_stream | end_headers, 1,
                                method_get + scheme_http + path("/slow.bin") + authority("l"))));
  std::string got;
  bool ended = false;
  bool evicted = false;
  while (!ended) {
    auto next = reader.next(5s);
    ASSERT_TRUE(next.has_value()) << "stalled after " << got.size() << " bytes";
    ASSERT_NE(next->type, rst_stream);
    ASSERT_NE(next->type, goaway);
    if (next->type != data || next->stream != 1) continue;
    EXPECT_LE(next->payload.size(), 10'000u) << "a frame larger than the stream window";
    got += next->payload;
    ended = (next->flags & end_stream) != 0;
    // The stream's window is used up: nothing more is sent that holds the
    // pages, and they can be dropped.
    if (!evicted) evicted = evict_from_page_cache(site.dir() / "www/static/slow.bin");
    if (!next->payload.empty()) {
      const std::string size = big_endian32(static_cast<std::uint32_t>(next->payload.size()));
      ASSERT_TRUE(client.send(frame(window_update, 0, 0, size) + frame(window_update, 0, 1, size)));
    }
  }
  EXPECT_TRUE(evicted) << "this file system keeps the pages in memory";
  ASSERT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the bytes differ";
}

TEST_F(StalledDownload, ShutdownSendsGoAwayThenOpenStreamsFinishAndTheProcessEnds) {
  RunningServer server = RunningServer::start(site_, {{"HEARTH_SHUTDOWN.GRACE", "10"}});
  RawClient idle(server.port());
  FrameReader idle_reader(idle);
  open_session(idle, idle_reader);
  RawClient busy(server.port());
  FrameReader reader(busy);
  std::size_t received = 0;
  start_stalled_download(busy, reader, received);

  server.signal(SIGINT);
  const auto go_away = reader.until(goaway, 5s);
  ASSERT_TRUE(go_away.has_value());
  ASSERT_GE(go_away->payload.size(), 8u);
  EXPECT_EQ(go_away->payload.substr(0, 8),
            big_endian32(1) + big_endian32(0));  // last stream 1, NO_ERROR
  // The idle connection gets its GOAWAY and is closed at once.
  EXPECT_TRUE(idle_reader.until(goaway, 5s).has_value());
  EXPECT_FALSE(idle_reader.next(3s).has_value());
  EXPECT_TRUE(idle_reader.closed());

  // The open stream still finishes once the client makes room for it.
  ASSERT_TRUE(busy.send(frame(window_update, 0, 0, big_endian32(64 * 1024 * 1024)) +
                        frame(window_update, 0, 1, big_endian32(64 * 1024 * 1024))));
  bool ended = false;
  while (!ended) {
    auto frame = reader.until(data, 5s);
    ASSERT_TRUE(frame.has_value()) << "after " << received << " bytes";
    received += frame->payload.size();
    ended = (frame->flags & end_stream) != 0;
  }
  EXPECT_EQ(received, big_.size());
  EXPECT_FALSE(reader.next(3s).has_value());
  EXPECT_TRUE(reader.closed());  // closed when no stream is left
  const Exit exit = server.wait(5s);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
}

TEST_F(StalledDownload, ShutdownCutsStreamsStillOpenAfterGrace) {
  // A mercy of 0 cannot be stretched for a slow build: the safeguard is
  // turned off there instead, and the bound on the end time catches a late cut.
  Environment environment{{"HEARTH_SHUTDOWN.GRACE", "1"}, {"HEARTH_SHUTDOWN.MERCY", "0"}};
  if (time_scale() > 1) environment.emplace_back("HEARTH_SHUTDOWN.FORCE", "false");
  RunningServer server = RunningServer::start(site_, environment);
  RawClient busy(server.port());
  FrameReader reader(busy);
  std::size_t received = 0;
  start_stalled_download(busy, reader, received);

  const auto asked = Clock::now();
  server.signal(SIGINT);
  EXPECT_TRUE(reader.until(goaway, 5s).has_value());
  EXPECT_FALSE(reader.until(data, 5s).has_value());
  EXPECT_TRUE(reader.closed());
  const Exit exit = server.wait(scaled(5s));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_LT(Clock::now() - asked, scaled(4s));
  EXPECT_TRUE(server.wait_for_output("Failed to write response: Shutdown grace timed out."))
      << server.output() << server.errors();
}

// ---- Bodies that fill the socket ---------------------------------------------

// Opens a session whose windows never stop the server: what holds a body
// back is the socket alone.
void open_unbounded_session(RawClient& client, FrameReader& reader) {
  open_session(client, reader);
  ASSERT_TRUE(
      client.send(frame(settings, 0, 0, std::string("\x00\x04", 2) + big_endian32(0x7fffffff)) +
                  frame(window_update, 0, 0, big_endian32(0x7fffffff - 65'535))));
}

// Reads the DATA of `count` streams from 1 on, asked for `files` in turn,
// and checks every body against its file.
void expect_bodies(RawClient& client, FrameReader& reader, const std::vector<std::string>& files,
                   const std::vector<std::string>& names) {
  std::string requests;
  for (std::size_t i = 0; i < names.size(); ++i) {
    requests += frame(headers, end_stream | end_headers, 1 + 2 * static_cast<std::uint32_t>(i),
                      method_get + scheme_http + path("/" + names[i]) + authority("l"));
  }
  ASSERT_TRUE(client.send(requests));
  std::map<std::uint32_t, std::string> bodies;
  ASSERT_NO_FATAL_FAILURE(read_until_ended(reader, names.size(), bodies));
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string& body = bodies[1 + 2 * static_cast<std::uint32_t>(i)];
    ASSERT_EQ(body.size(), files[i].size());
    EXPECT_TRUE(body == files[i]) << "the bytes differ";
  }
}

TEST(Http2FullSocket, AConnectionThatGoesWhileItsBodyWaitsForTheSocketLeavesNoBytesToTheNext) {
  // One worker, so that every connection draws on the same few pipes that
  // carry file frames to the socket. The first client stops reading: its
  // body fills the socket, and what the writer has gathered for it waits.
  // It then goes away with a reset. The bytes still waiting are its own:
  // the next connections' bodies, from other files, arrive exact.
  TempSite site{TempSite::standard()};
  const std::string stalled = patterned(16 * 1024 * 1024);
  site.write("www/static/stalled.bin", stalled);
  std::vector<std::string> files;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 6; ++i) {
    files.push_back(patterned(300'000 + 7 * i + 1).substr(7 * i + 1));  // a start of its own
    names.push_back("f" + std::to_string(i) + ".bin");
    site.write("www/static/" + names.back(), files.back());
  }
  RunningServer server = RunningServer::start(site, {{"HEARTH_WORKERS", "1"}});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      RawClient gone(server.port());
      const int small = 4096;
      ::setsockopt(gone.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      FrameReader reader(gone);
      open_unbounded_session(gone, reader);
      ASSERT_TRUE(
          gone.send(frame(headers, end_stream | end_headers, 1,
                          method_get + scheme_http + path("/stalled.bin") + authority("l"))));
      ASSERT_TRUE(reader.until(data, 5s).has_value());
      std::this_thread::sleep_for(300ms);  // the socket fills, the rest waits
      const linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }  // closed with a reset
    RawClient next(server.port());
    FrameReader reader(next);
    open_unbounded_session(next, reader);
    expect_bodies(next, reader, files, names);
  }
}

TEST(Http2FullSocket, ShutdownCutsABodyThatWaitsForTheSocketAndTheProcessEndsInOrder) {
  // The client reads nothing, so the body waits for the socket, not for a
  // window: after the grace period the connection is cut and Hearth exits 0.
  TempSite site{TempSite::standard()};
  site.write("www/static/stalled.bin", patterned(16 * 1024 * 1024));
  Environment environment{{"HEARTH_SHUTDOWN.GRACE", "1"}, {"HEARTH_SHUTDOWN.MERCY", "0"}};
  if (time_scale() > 1) environment.emplace_back("HEARTH_SHUTDOWN.FORCE", "false");
  RunningServer server = RunningServer::start(site, environment);
  RawClient client(server.port());
  const int small = 4096;
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  FrameReader reader(client);
  open_unbounded_session(client, reader);
  ASSERT_TRUE(client.send(frame(headers, end_stream | end_headers, 1,
                                method_get + scheme_http + path("/stalled.bin") + authority("l"))));
  ASSERT_TRUE(reader.until(data, 5s).has_value());
  std::this_thread::sleep_for(300ms);  // the socket fills
  const auto asked = Clock::now();
  server.signal(SIGINT);
  const Exit exit = server.wait(scaled(5s));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_LT(Clock::now() - asked, scaled(4s));
  EXPECT_TRUE(server.wait_for_output("Failed to write response: Shutdown grace timed out."))
      << server.output() << server.errors();
}

TEST(Http2FullSocket, IdleConnectionsAfterFileBodiesHoldNoPipes) {
  // The pipes that carry file frames are lent to a connection only while a
  // batch is on its way: forty connections that each had a body and now
  // wait hold their sockets, and the worker keeps no more than a few pipes.
  TempSite site{TempSite::standard()};
  const std::string body = patterned(200'000);
  site.write("www/static/body.bin", body);
  RunningServer server = RunningServer::start(site, {{"HEARTH_WORKERS", "1"}});
  const std::size_t before = open_descriptors(server.pid());
  constexpr std::size_t connections = 40;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    clients.push_back(std::make_unique<RawClient>(server.port()));
    FrameReader reader(*clients.back());
    open_unbounded_session(*clients.back(), reader);
    expect_bodies(*clients.back(), reader, {body}, {"body.bin"});
  }
  const std::size_t held = open_descriptors(server.pid()) - before;
  EXPECT_GE(held, connections);
  // A socket each, and at most four idle pipes of two descriptors.
  EXPECT_LE(held, connections + 8) << "descriptors held beyond the sockets";
}

}  // namespace
}  // namespace hearth::testing
