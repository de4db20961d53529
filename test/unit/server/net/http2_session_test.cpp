#include "server/net/http2_session.hpp"  // first: proves the header stands alone

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "platform/file.hpp"
#include "server/dispatch/blocking.hpp"

namespace {

using hearth::net::ClientStreamIds;
using hearth::net::FilePayload;
using hearth::net::Http2Session;
using hearth::net::Http2Stream;

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// ---- Hand-made frames ------------------------------------------------------

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                  std::string_view payload) {
  std::string out;
  out += static_cast<char>((payload.size() >> 16) & 0xff);
  out += static_cast<char>((payload.size() >> 8) & 0xff);
  out += static_cast<char>(payload.size() & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((stream_id >> shift) & 0xff);
  out += payload;
  return out;
}

std::string settings_frame() { return frame(NGHTTP2_SETTINGS, 0, 0, ""); }

// HPACK without the dynamic table or Huffman: an entry of the static table, or
// a literal field without indexing with a literal name (lengths below 127).
std::string indexed(std::uint8_t index) { return std::string(1, static_cast<char>(0x80 | index)); }
std::string literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  out += static_cast<char>(name.size());
  out += name;
  out += static_cast<char>(value.size());
  out += value;
  return out;
}
const std::string get = indexed(2), post = indexed(3), path_root = indexed(4),
                  scheme_http = indexed(6);

struct FrameSeen {
  std::uint8_t type;
  std::int32_t stream_id;
  std::uint32_t error_code;         // RST_STREAM and GOAWAY
  std::int32_t last_stream_id = 0;  // GOAWAY
};

// The frames in the server's output (a server sends no preface, only frames).
std::vector<FrameSeen> frames_in(std::string_view bytes) {
  std::vector<FrameSeen> frames;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
    };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    const auto word = [&](std::size_t at) {
      return (byte(at) << 24) | (byte(at + 1) << 16) | (byte(at + 2) << 8) | byte(at + 3);
    };
    FrameSeen seen{static_cast<std::uint8_t>(byte(3)),
                   static_cast<std::int32_t>(word(5) & 0x7fffffff), 0};
    if (seen.type == NGHTTP2_RST_STREAM && length >= 4) seen.error_code = word(9);
    if (seen.type == NGHTTP2_GOAWAY && length >= 8) {
      seen.last_stream_id = static_cast<std::int32_t>(word(9) & 0x7fffffff);
      seen.error_code = word(13);
    }
    frames.push_back(seen);
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// ---- A real client session as the peer -------------------------------------

class Client {
 public:
  struct StreamSeen {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool ended = false;
    std::uint32_t closed_with = 0xffffffff;  // none yet
  };

  Client() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                      std::uint8_t, void* user) {
          static_cast<Client*>(user)->streams[frame->hd.stream_id].headers.emplace_back(
              std::string(reinterpret_cast<const char*>(name), name_size),
              std::string(reinterpret_cast<const char*>(value), value_size));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                      std::size_t size, void* user) {
          static_cast<Client*>(user)->streams[id].body.append(reinterpret_cast<const char*>(data),
                                                              size);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          auto& client = *static_cast<Client*>(user);
          client.frames.push_back(frame->hd.type);
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
              (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            client.streams[frame->hd.stream_id].ended = true;
          }
          if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0)
            ++client.pings;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
          static_cast<Client*>(user)->streams[id].closed_with = code;
          return 0;
        });
    nghttp2_session_client_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::int32_t request(std::string_view method, std::string_view path,
                       const nghttp2_data_provider* body = nullptr,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields{{":method", std::string(method)},
                                                            {":scheme", "http"},
                                                            {":authority", "example.test"},
                                                            {":path", std::string(path)},
                                                            {"user-agent", "unit"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& [name, value] : fields) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                    reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    return nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), body, this);
  }

  nghttp2_session* session = nullptr;
  std::map<std::int32_t, StreamSeen> streams;
  std::vector<std::uint8_t> frames;
  int pings = 0;
};

// Bytes that differ from offset to offset, so that a lost or repeated frame shows.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// A server session with everything it reports kept for the test.
struct Server {
  std::vector<Http2Stream*> requests;  // each kept by the session until released
  Http2Session session{[this](Http2Stream& stream) { requests.push_back(&stream); }};

  std::string output() {
    std::string out;
    EXPECT_TRUE(session.take_output(out, 1 << 30));
    return out;
  }
};

// Moves bytes both ways until neither side has anything to say; `between`
// runs after each round, as the request tasks would.
template <class Step>
void pump(Server& server, Client& client, Step&& between) {
  for (int round = 0; round < 100000; ++round) {
    bool moved = false;
    const std::string out = server.output();
    if (!out.empty()) {
      moved = true;
      ASSERT_EQ(nghttp2_session_mem_recv(
                    client.session, reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
                static_cast<ssize_t>(out.size()));
    }
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(client.session, &data);
      ASSERT_GE(size, 0);
      if (size == 0) break;
      moved = true;
      ASSERT_TRUE(server.session.feed(
          std::span(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))));
    }
    moved = between() || moved;
    if (!moved) return;
  }
  FAIL() << "the sessions never went quiet";
}
void pump(Server& server, Client& client) {
  pump(server, client, [] { return false; });
}

// The regular fields of a request head, as owned pairs.
std::vector<std::pair<std::string, std::string>> fields_of(const Http2Stream& stream) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : stream.headers()) fields.emplace_back(name, value);
  return fields;
}

std::vector<std::pair<std::string_view, std::string_view>> plain_head(std::string_view length) {
  return {{"Content-Type", "application/octet-stream"}, {"content-length", length}};
}

// ---- Requests ----------------------------------------------------------------

TEST(Http2Session, PrefaceSettingsAndHeadersProduceARequestWithoutPseudoHeaders) {
  Server server;
  const std::string bytes =
      std::string(preface) + settings_frame() +
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
            get + scheme_http + literal(":path", "/a/b?x=1") +
                literal(":authority", "example.test") + literal("accept", "text/html") +
                literal("x-two", "1") + literal("x-two", "2"));
  ASSERT_TRUE(server.session.feed(bytes));
  ASSERT_EQ(server.requests.size(), 1u);
  const Http2Stream& stream = *server.requests[0];
  EXPECT_EQ(stream.id(), 1);
  EXPECT_EQ(stream.method(), "GET");
  EXPECT_EQ(stream.path(), "/a/b?x=1");  // :authority and :scheme are not part of the target
  const std::vector<std::pair<std::string, std::string>> expected{
      {"accept", "text/html"}, {"x-two", "1"}, {"x-two", "2"}};
  EXPECT_EQ(fields_of(stream), expected);  // in order, repeats kept
  EXPECT_TRUE(stream.body_ended());        // END_STREAM on HEADERS: no body
  EXPECT_EQ(server.session.open_streams(), 1u);
}

TEST(Http2Session, AdvertisesTheWindowsAndNoStreamLimit) {
  Server server;
  Client client;
  pump(server, client);
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(client.session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE),
      1'048'576u);
  EXPECT_EQ(nghttp2_session_get_remote_settings(client.session, NGHTTP2_SETTINGS_MAX_FRAME_SIZE),
            16'384u);
  // Not advertised: the default, unlimited.
  EXPECT_EQ(
      nghttp2_session_get_remote_settings(client.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
      0xffffffffu);
  EXPECT_EQ(nghttp2_session_get_remote_window_size(client.session), 1'048'576);
}

TEST(Http2Session, MalformedInputIsAStreamOrConnectionErrorAndNeverARequest) {
  const std::string post_headers = frame(
      NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
      post + scheme_http + path_root + literal(":authority", "x") + literal("content-length", "5"));
  struct Case {
    std::string_view name;
    std::string after_preface;  // sent after the preface and an empty SETTINGS
    std::uint8_t answer;        // the frame type that must come back
    bool dispatched;            // the head itself was valid
  };
  const Case cases[] = {
      // :path is missing: nghttp2's HTTP messaging checks are on
      {"no :path", frame(NGHTTP2_HEADERS, 0x05, 1, get + scheme_http + literal(":authority", "x")),
       NGHTTP2_RST_STREAM, false},
      // upper-case field names are malformed in HTTP/2
      {"upper-case name",
       frame(NGHTTP2_HEADERS, 0x05, 1, get + scheme_http + path_root + literal("Accept", "a")),
       NGHTTP2_RST_STREAM, false},
      // a pseudo-header after a regular field
      {"late pseudo-header",
       frame(NGHTTP2_HEADERS, 0x05, 1, get + scheme_http + literal("accept", "a") + path_root),
       NGHTTP2_RST_STREAM, false},
      // DATA on a stream that was never opened
      {"DATA on an idle stream", frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "abc"),
       NGHTTP2_GOAWAY, false},
      // content-length disagrees with the DATA that ends the stream
      {"short body", post_headers + frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, "abc"),
       NGHTTP2_RST_STREAM, true},
      // a HEADERS frame on stream 0
      {"HEADERS on stream 0", frame(NGHTTP2_HEADERS, 0x05, 0, get + scheme_http + path_root),
       NGHTTP2_GOAWAY, false},
      // a frame whose header is garbage
      {"garbage", std::string("\x00\x00\x08\x06\xff\x00\x00\x00\x07garbage!", 17), NGHTTP2_GOAWAY,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    const bool fed = server.session.feed(std::string(preface) + settings_frame() + c.after_preface);
    EXPECT_EQ(server.requests.size(), c.dispatched ? 1u : 0u);
    EXPECT_TRUE(fed);  // nghttp2 answers these itself; none is fatal before the answer
    std::string out;
    server.session.take_output(out, 1 << 20);
    bool answered = false;
    for (const FrameSeen& seen : frames_in(out)) {
      EXPECT_NE(seen.type, NGHTTP2_HEADERS) << "a malformed request is never answered";
      if (seen.type == c.answer && seen.error_code == NGHTTP2_PROTOCOL_ERROR) answered = true;
    }
    EXPECT_TRUE(answered);
    if (c.dispatched) {
      EXPECT_TRUE(server.requests[0]->closed());
      EXPECT_EQ(server.requests[0]->close_code(), NGHTTP2_PROTOCOL_ERROR);
    }
    if (c.answer == NGHTTP2_GOAWAY) {
      EXPECT_TRUE(server.session.finished());
    }
  }
}

TEST(ClientStreamIds, TellOpenedIdentifiersFromSkippedOnes) {
  using Use = ClientStreamIds::Use;
  ClientStreamIds ids;
  struct Step {
    std::int32_t id;
    Use use;
  };
  const Step steps[] = {
      {3, Use::opens},    // the first need not be 1
      {1, Use::skipped},  // below the first: never opened
      {5, Use::opens},    // extends the run 3..5
      {3, Use::known},    // inside a run
      {11, Use::opens},   // a new run after a gap
      {7, Use::skipped},  // in the gap
      {9, Use::skipped},  // at the gap's upper edge
      {11, Use::known},   // the highest itself
      {13, Use::opens},
      {2147483647, Use::opens},  // the largest identifier
      {2147483645, Use::skipped},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    EXPECT_EQ(ids.use(step.id), step.use);
  }
  EXPECT_EQ(ids.runs(), 3u);  // 3..5, 11..13, 2147483647
}

TEST(ClientStreamIds, StayBoundedByLettingTheOldestGapCountAsOpened) {
  using Use = ClientStreamIds::Use;
  ClientStreamIds ids;
  // Every other identifier skipped: one run per stream until the bound.
  std::int32_t id = 1;
  for (std::size_t i = 0; i < ClientStreamIds::max_runs + 10; ++i, id += 4) {
    ASSERT_EQ(ids.use(id), Use::opens);
  }
  EXPECT_EQ(ids.runs(), ClientStreamIds::max_runs);
  EXPECT_EQ(ids.use(3), Use::known);         // an old gap, merged away
  EXPECT_EQ(ids.use(id - 6), Use::skipped);  // a recent gap is still told
}

TEST(Http2Session, AStreamIdentifierBelowTheHighestOpenedEndsTheConnection) {
  // A GET head, and a POST head whose body (or trailers) may still follow.
  const auto get_on = [](std::uint32_t id) {
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                 get + scheme_http + path_root + literal(":authority", "x"));
  };
  const auto post_on = [](std::uint32_t id) {
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id,
                 post + scheme_http + path_root + literal(":authority", "x"));
  };
  const auto trailers_on = [](std::uint32_t id) {
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                 literal("x-check", "1"));
  };
  struct Case {
    std::string_view name;
    std::string after_preface;  // sent after the preface and an empty SETTINGS
    std::uint32_t goaway;       // the GOAWAY's error code, or 0xff for none
    std::int32_t last_stream;   // the GOAWAY's last stream
    std::size_t requests;       // heads handed over
  };
  const Case cases[] = {
      // the fault: 3 after 5 was never opened, yet was silently dropped
      {"3 after 5", get_on(5) + get_on(3), NGHTTP2_PROTOCOL_ERROR, 5, 1},
      // a gap left below the highest stream cannot be filled later
      {"3 after 1 and 5", get_on(1) + get_on(5) + get_on(3), NGHTTP2_PROTOCOL_ERROR, 5, 2},
      // nothing after the error is served
      {"3 after 5, then 7", get_on(5) + get_on(3) + get_on(7), NGHTTP2_PROTOCOL_ERROR, 5, 1},
      // a stream nghttp2 still knows stays its own to judge
      {"1 twice", get_on(1) + get_on(1), NGHTTP2_STREAM_CLOSED, 1, 1},
      // rising identifiers, gaps included, are the normal case
      {"1, 3, 9", get_on(1) + get_on(3) + get_on(9), 0xff, 0, 3},
      // trailers on a stream still open below the highest are no new stream
      {"trailers on 1 after 3", post_on(1) + get_on(3) + trailers_on(1), 0xff, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    EXPECT_TRUE(server.session.feed(std::string(preface) + settings_frame() + c.after_preface));
    EXPECT_EQ(server.requests.size(), c.requests);
    std::string out;
    EXPECT_TRUE(server.session.take_output(out, 1 << 20));
    const std::vector<FrameSeen> frames = frames_in(out);
    const auto goaway = std::find_if(frames.begin(), frames.end(), [](const FrameSeen& seen) {
      return seen.type == NGHTTP2_GOAWAY;
    });
    const bool goaway_wanted = c.goaway != 0xff;
    EXPECT_EQ(goaway != frames.end(), goaway_wanted);
    if (goaway_wanted && goaway != frames.end()) {
      EXPECT_EQ(goaway->error_code, c.goaway);
      EXPECT_EQ(goaway->last_stream_id, c.last_stream);
      EXPECT_TRUE(server.session.finished());
    } else if (!goaway_wanted) {
      EXPECT_FALSE(server.session.finished());
    }
  }
}

TEST(Http2Session, TrailersOnAStreamTheServerResetAreIgnored) {
  // The client may send trailers before it hears of the RST_STREAM: no
  // connection error, although the stream is closed and below the highest.
  Server server;
  ASSERT_TRUE(
      server.session.feed(std::string(preface) + settings_frame() +
                          frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                                post + scheme_http + path_root + literal(":authority", "x"))));
  ASSERT_EQ(server.requests.size(), 1u);
  server.session.reset(*server.requests[0], NGHTTP2_CANCEL);
  server.output();
  ASSERT_TRUE(server.requests[0]->closed());
  ASSERT_TRUE(
      server.session.feed(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                                3, get + scheme_http + path_root + literal(":authority", "x")) +
                          frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                                1, literal("x-check", "1"))));
  EXPECT_EQ(server.requests.size(), 2u);
  for (const FrameSeen& seen : frames_in(server.output())) {
    EXPECT_NE(seen.type, NGHTTP2_GOAWAY);
  }
  EXPECT_FALSE(server.session.finished());
}

TEST(Http2Session, GarbageEndsTheSessionWithoutARequest) {
  std::vector<std::string> inputs{
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n"};  // not the preface: fatal at once
  std::uint32_t seed = 12345;
  for (int i = 0; i < 50; ++i) {  // random bytes after the preface
    std::string input(preface);
    for (int n = 0; n < 1000; ++n) {
      seed = seed * 1664525u + 1013904223u;
      input += static_cast<char>(seed >> 24);
    }
    inputs.push_back(std::move(input));
  }
  for (const std::string& input : inputs) {
    Server server;
    server.session.feed(input);
    std::string out;
    server.session.take_output(out, 1 << 20);
    EXPECT_TRUE(server.requests.empty());
    EXPECT_TRUE(server.session.finished());
  }
}

// ---- Responses -------------------------------------------------------------

TEST(Http2Session, ABodyLargerThanEveryWindowArrivesWhole) {
  Server server;
  Client client;
  const std::int32_t id = client.request("GET", "/big");
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 1u);
  Http2Stream& stream = *server.requests[0];
  const std::string body = pattern(3 * 1024 * 1024);
  const std::string length = std::to_string(body.size());
  const auto head = plain_head(length);
  ASSERT_TRUE(server.session.submit_response(stream, 200, head, true));

  std::size_t sent = 0;
  std::size_t most_buffered = 0;
  int wakes = 0;
  stream.wake = [&] { ++wakes; };
  pump(server, client, [&] {
    const std::size_t space = server.session.send_space(stream);
    if (sent == body.size() || space == 0) return false;
    const std::size_t count = std::min<std::size_t>({space, body.size() - sent, 100'000});
    server.session.append_body(stream, std::string_view(body).substr(sent, count),
                               sent + count == body.size());
    sent += count;
    most_buffered = std::max(most_buffered, stream.out_pending());
    return true;
  });
  EXPECT_LE(most_buffered, Http2Session::stream_send_limit);
  EXPECT_GT(wakes, 0);  // taken bytes wake the task that waits for space
  ASSERT_EQ(client.streams[id].body.size(), body.size());
  EXPECT_TRUE(client.streams[id].body == body);
  EXPECT_TRUE(client.streams[id].ended);
  EXPECT_TRUE(stream.response_sent());
  EXPECT_TRUE(stream.closed());
  EXPECT_EQ(stream.close_code(), NGHTTP2_NO_ERROR);
  const auto& headers = client.streams[id].headers;
  ASSERT_GE(headers.size(), 3u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{":status", "200"}));
  EXPECT_EQ(headers[1].first, "content-type");  // names go out in lower case
  EXPECT_EQ(server.session.open_streams(), 0u);
}

TEST(Http2Session, CopiedAndLentBodyBytesArriveInOrder) {
  struct Case {
    std::size_t copied;  // appended first, as the chunks before the last are
    std::size_t lent;    // the final chunk, lent without a copy
  };
  const Case cases[] = {
      {0, 0},            // an empty final chunk only ends the body
      {0, 1},            // one lent byte
      {0, 16'384},       // exactly one frame, all lent
      {0, 50'000},       // several frames from the lent bytes alone
      {100, 0},          // copied bytes, then an empty end
      {70'000, 30'000},  // a frame that starts in the copy and ends in the lent bytes
      {16'384, 16'384},  // the boundary between both on a frame boundary
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.copied) + " copied, " + std::to_string(c.lent) + " lent");
    Server server;
    Client client;
    const std::int32_t id = client.request("GET", "/");
    pump(server, client);
    ASSERT_EQ(server.requests.size(), 1u);
    Http2Stream& stream = *server.requests[0];
    const std::string body = pattern(c.copied + c.lent);
    const std::string length = std::to_string(body.size());
    ASSERT_TRUE(server.session.submit_response(stream, 200, plain_head(length), true));
    if (c.copied > 0) server.session.append_body(stream, body.substr(0, c.copied), false);
    const std::string lent = body.substr(c.copied);  // stays valid until the end is sent
    server.session.lend_body(stream, lent);
    EXPECT_EQ(stream.out_pending(), body.size());
    pump(server, client);
    EXPECT_TRUE(client.streams[id].body == body);
    EXPECT_TRUE(client.streams[id].ended);
    EXPECT_EQ(client.streams[id].closed_with, NGHTTP2_NO_ERROR);
    EXPECT_TRUE(stream.response_sent());
    EXPECT_FALSE(stream.holds_lent());
  }
}

TEST(Http2Session, LentBytesAreNeverReadOnceWithdrawnOrClosed) {
  // Withdrawn: the body does not end, and the reset that follows closes the stream.
  {
    Server server;
    Client client;
    const std::int32_t id = client.request("GET", "/");
    pump(server, client);
    ASSERT_EQ(server.requests.size(), 1u);
    Http2Stream& stream = *server.requests[0];
    ASSERT_TRUE(server.session.submit_response(stream, 200, plain_head("10"), true));
    {
      const std::string lent = "0123456789";
      server.session.lend_body(stream, lent);
      server.session.withdraw_lent(stream);
    }  // the bytes are gone: reading them now would be a use after free
    EXPECT_EQ(stream.out_pending(), 0u);
    server.session.reset(stream, NGHTTP2_INTERNAL_ERROR);
    pump(server, client);
    EXPECT_EQ(client.streams[id].body, "");
    EXPECT_FALSE(client.streams[id].ended);
    EXPECT_EQ(client.streams[id].closed_with, NGHTTP2_INTERNAL_ERROR);
  }
  // Closed by the client before the bytes went out.
  {
    Server server;
    Client client;
    const std::int32_t id = client.request("GET", "/");
    pump(server, client);
    ASSERT_EQ(server.requests.size(), 1u);
    Http2Stream& stream = *server.requests[0];
    ASSERT_TRUE(server.session.submit_response(stream, 200, plain_head("10"), true));
    {
      const std::string lent = "0123456789";
      server.session.lend_body(stream, lent);
      nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      const std::uint8_t* data = nullptr;
      for (ssize_t size = nghttp2_session_mem_send(client.session, &data); size > 0;
           size = nghttp2_session_mem_send(client.session, &data)) {
        ASSERT_TRUE(server.session.feed(
            std::span(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))));
      }
      EXPECT_TRUE(stream.closed());
      EXPECT_FALSE(stream.holds_lent());
    }
    pump(server, client);
    EXPECT_EQ(client.streams[id].closed_with, NGHTTP2_CANCEL);
    EXPECT_FALSE(stream.response_sent());
  }
}

TEST(Http2Session, OutputStopsAtItsLimitAndGoesOnWhereItStopped) {
  Server server;
  Client client;
  nghttp2_session_set_local_window_size(client.session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.request("GET", "/" + std::to_string(i)));
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 3u);
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < 3; ++i) {
    bodies.push_back(pattern(100'000 + i));
    Http2Stream& stream = *server.requests[i];
    const std::string length = std::to_string(bodies[i].size());
    ASSERT_TRUE(server.session.submit_response(stream, 200, plain_head(length), true));
    server.session.append_body(stream, std::string_view(bodies[i]).substr(0, 60'000), false);
    server.session.lend_body(stream, std::span(bodies[i]).subspan(60'000));
  }
  constexpr std::size_t limit = 20'000;
  constexpr std::size_t largest_frame = 9 + 16'384;
  int batches = 0;
  for (;;) {
    std::string out;
    ASSERT_TRUE(server.session.take_output(out, limit));
    if (out.empty()) break;
    ++batches;
    // Frames are added while the batch is below the limit: one frame at most
    // goes past it.
    EXPECT_LT(out.size(), limit + largest_frame);
    ASSERT_EQ(nghttp2_session_mem_recv(
                  client.session, reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
              static_cast<ssize_t>(out.size()));
    // The client's WINDOW_UPDATEs, so that flow control does not stop the bodies.
    const std::uint8_t* data = nullptr;
    for (ssize_t size = nghttp2_session_mem_send(client.session, &data); size > 0;
         size = nghttp2_session_mem_send(client.session, &data)) {
      ASSERT_TRUE(server.session.feed(
          std::span(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))));
    }
  }
  // 300 kB in batches that each stop within a frame of the limit.
  EXPECT_GT(batches, static_cast<int>(300'000 / (limit + largest_frame)));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(client.streams[ids[i]].body == bodies[i]);
    EXPECT_TRUE(client.streams[ids[i]].ended);
  }
}

TEST(Http2Session, FileBodiesLeaveTheirPayloadsInTheFileAndBatchesEndInsideAFile) {
  // The writer's side of a file body: each DATA frame's head is in the
  // batch, its payload is listed (where it goes, which bytes of which file),
  // and the writer reads it there. Three file bodies and one from memory at
  // once, with limits far below a body: batches end inside files, between
  // frames of different streams, and the next batch goes on where the last
  // one stopped; payloads may fill a batch to the larger file limit, bytes
  // of the batch itself only to the smaller one.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("hearth-h2-file-bodies-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove{dir};
  boost::asio::io_context pool_loop;  // never run: no payload here needs the pool
  const hearth::dispatch::Blocking blocking(pool_loop.get_executor());

  Server server;
  Client client;
  nghttp2_session_set_local_window_size(client.session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(client.request("GET", "/" + std::to_string(i)));
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 4u);
  std::vector<std::string> files;
  std::vector<hearth::platform::File> opened;
  opened.reserve(3);
  for (std::size_t i = 0; i < 3; ++i) {
    // A different start for each, so that one stream's bytes on another show.
    files.push_back(pattern(70'000 + 1'000 * i + i).substr(i * 3));
    const std::filesystem::path path = dir / ("f" + std::to_string(i));
    std::ofstream(path, std::ios::binary) << files[i];
    std::optional<hearth::platform::File> file = hearth::platform::File::open_regular(path);
    ASSERT_TRUE(file.has_value());
    opened.push_back(std::move(*file));
  }
  // The body of stream i is the file from byte 500 on.
  constexpr std::uint64_t start = 500;
  for (std::size_t i = 0; i < 3; ++i) {
    Http2Stream& stream = *server.requests[i];
    const std::uint64_t count = files[i].size() - start;
    const std::string length = std::to_string(count);
    ASSERT_TRUE(server.session.submit_response(stream, 200, plain_head(length), true));
    server.session.lend_file(stream, opened[i], start, count, true, blocking);
  }
  const std::string from_memory = pattern(100'000);
  Http2Stream& memory_stream = *server.requests[3];
  ASSERT_TRUE(server.session.submit_response(memory_stream, 200,
                                             plain_head(std::to_string(from_memory.size())), true));
  server.session.lend_body(memory_stream, from_memory);
  constexpr std::size_t limit = 20'000;
  constexpr std::size_t file_limit = 200'000;
  constexpr std::size_t largest_frame = 9 + 16'384;
  int batches = 0;
  int past_limit = 0;  // batches that the file limit let grow past the other
  for (;;) {
    std::string out;
    std::vector<FilePayload> payloads;
    ASSERT_TRUE(server.session.take_output(out, payloads, limit, file_limit));
    if (out.empty()) break;
    ++batches;
    std::size_t file_bytes = 0;
    std::string wire;
    std::size_t written = 0;
    for (const FilePayload& payload : payloads) {
      ASSERT_NE(payload.file, nullptr);
      EXPECT_EQ(payload.blocking, &blocking);
      ASSERT_GE(payload.at, written + 9) << "a frame head comes before every payload";
      ASSERT_LE(payload.at, out.size());
      file_bytes += payload.length;
      wire.append(out, written, payload.at - written);
      std::string bytes(payload.length, '\0');
      const std::array pieces{std::span<char>(bytes)};
      std::error_code error;
      bool would_block = false;
      ASSERT_EQ(payload.file->read_at(payload.offset, pieces, 4096, error,
                                      hearth::platform::Wait::allowed, would_block),
                payload.length);
      wire += bytes;
      written = payload.at;
      server.session.file_frame_done(*payload.stream);
    }
    wire.append(out, written);
    // File bytes count towards the limits: one frame at most goes past the
    // file limit, and past the other the batch's own bytes only by one.
    EXPECT_LT(out.size() + file_bytes, file_limit + largest_frame);
    EXPECT_LT(out.size(), limit + largest_frame);
    if (out.size() + file_bytes > limit + largest_frame) ++past_limit;
    ASSERT_EQ(nghttp2_session_mem_recv(
                  client.session, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()),
              static_cast<ssize_t>(wire.size()));
    const std::uint8_t* data = nullptr;
    for (ssize_t size = nghttp2_session_mem_send(client.session, &data); size > 0;
         size = nghttp2_session_mem_send(client.session, &data)) {
      ASSERT_TRUE(server.session.feed(
          std::span(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))));
    }
  }
  EXPECT_GT(batches, static_cast<int>((3 * 70'000 + 100'000) / (file_limit + largest_frame)));
  EXPECT_GT(past_limit, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Http2Stream& stream = *server.requests[i];
    EXPECT_EQ(stream.file_pending(), 0u);
    EXPECT_FALSE(stream.file_frames_pending());
    EXPECT_TRUE(client.streams[ids[i]].body == files[i].substr(start)) << "the bytes differ";
    EXPECT_TRUE(client.streams[ids[i]].ended);
  }
  EXPECT_TRUE(client.streams[ids[3]].body == from_memory) << "the bytes differ";
  EXPECT_TRUE(client.streams[ids[3]].ended);
}

TEST(Http2Session, AResponseWithoutBodyEndsOnHeadersAndDropsConnectionFields) {
  Server server;
  Client client;
  const std::int32_t id = client.request("HEAD", "/");
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 1u);
  const std::vector<std::pair<std::string_view, std::string_view>> head{
      {"Connection", "close"}, {"Transfer-Encoding", "chunked"}, {"content-length", "20"}};
  ASSERT_TRUE(server.session.submit_response(*server.requests[0], 200, head, false));
  pump(server, client);
  const Client::StreamSeen& seen = client.streams[id];
  const std::vector<std::pair<std::string, std::string>> expected{{":status", "200"},
                                                                  {"content-length", "20"}};
  EXPECT_EQ(seen.headers, expected);
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.closed_with,
            NGHTTP2_NO_ERROR);  // HEADERS with END_STREAM; a DATA frame would be unexpected
  EXPECT_TRUE(server.requests[0]->response_sent());
}

// ---- Request bodies and flow control ---------------------------------------

// A client body source that sends its bytes, or nothing while `held`.
struct Upload {
  std::string bytes;
  std::size_t offset = 0;
  bool held = false;
  nghttp2_data_provider provider() {
    nghttp2_data_provider provider{};
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto& upload = *static_cast<Upload*>(source->ptr);
      if (upload.held) return NGHTTP2_ERR_DEFERRED;
      const std::size_t count = std::min(length, upload.bytes.size() - upload.offset);
      std::memcpy(buffer, upload.bytes.data() + upload.offset, count);
      upload.offset += count;
      if (upload.offset == upload.bytes.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    return provider;
  }
};

TEST(Http2Session, UnreadBodiesHoldAtMostTheWindowAndDiscardingFreesIt) {
  Server server;
  Client client;
  nghttp2_session_set_local_window_size(client.session, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  Upload first{pattern(3 * 1024 * 1024)}, second{pattern(3 * 1024 * 1024)};
  const nghttp2_data_provider first_body = first.provider(), second_body = second.provider();
  client.request("POST", "/a", &first_body);
  client.request("POST", "/b", &second_body);
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 2u);
  Http2Stream& a = *server.requests[0];
  Http2Stream& b = *server.requests[1];
  const auto pending = [&] { return a.body_pending() + b.body_pending(); };
  // Nobody reads: the connection window bounds both streams together.
  EXPECT_EQ(pending(), static_cast<std::size_t>(Http2Session::connection_window));
  pump(server, client);
  EXPECT_EQ(pending(), static_cast<std::size_t>(Http2Session::connection_window));

  // Reading gives the window back, and the bodies go on in order.
  std::string read_a(a.body_pending(), '\0'), read_b(b.body_pending(), '\0');
  ASSERT_EQ(server.session.read_body(a, read_a), read_a.size());
  ASSERT_EQ(server.session.read_body(b, read_b), read_b.size());
  EXPECT_TRUE(read_a == first.bytes.substr(0, read_a.size()));
  pump(server, client);
  EXPECT_GT(pending(), 0u);

  // A stream whose body is dropped no longer holds the other one up.
  server.session.discard_body(a);
  for (int round = 0; round < 1000 && !b.body_ended(); ++round) {
    std::string chunk(b.body_pending(), '\0');
    server.session.read_body(b, chunk);
    read_b += chunk;
    pump(server, client);
  }
  std::string chunk(b.body_pending(), '\0');
  server.session.read_body(b, chunk);
  read_b += chunk;
  EXPECT_TRUE(b.body_ended());
  EXPECT_TRUE(read_b == second.bytes);
  EXPECT_EQ(first.offset, first.bytes.size());  // the dropped upload went through too
  EXPECT_TRUE(a.body_ended());
  EXPECT_EQ(a.body_pending(), 0u);
}

TEST(Http2Session, AStreamClosedWithUnreadBytesGivesTheirWindowBack) {
  Server server;
  Client client;
  Upload held{pattern(3 * 1024 * 1024)}, next{pattern(200'000)};
  const nghttp2_data_provider held_body = held.provider(), next_body = next.provider();
  const std::int32_t id = client.request("POST", "/held", &held_body);
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0]->body_pending(),
            static_cast<std::size_t>(Http2Session::connection_window));

  // The client gives up on the stream nobody read; the bytes it left behind
  // must not keep the connection window closed for the next stream.
  nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  client.request("POST", "/next", &next_body);
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_TRUE(server.requests[0]->closed());
  EXPECT_EQ(server.requests[1]->body_pending(), next.bytes.size());
  EXPECT_TRUE(server.requests[1]->body_ended());
}

TEST(Http2Session, AClientResetClosesTheStreamAndWakesItsTask) {
  Server server;
  Client client;
  const std::int32_t id = client.request("GET", "/");
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 1u);
  Http2Stream& stream = *server.requests[0];
  bool woken = false;
  stream.wake = [&] { woken = true; };
  nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  pump(server, client);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(stream.closed());
  EXPECT_EQ(stream.close_code(), NGHTTP2_CANCEL);
  EXPECT_EQ(server.session.send_space(stream), 0u);  // writes have nowhere to go
  EXPECT_FALSE(server.session.submit_response(stream, 200, {}, false));
  EXPECT_EQ(server.session.open_streams(), 0u);
}

// ---- Stream states -----------------------------------------------------------

TEST(Http2Session, StreamStatesFollowBothHalvesOfTheStream) {
  using hearth::net::ReceiveState;
  using hearth::net::SendState;
  struct Case {
    std::string_view name;
    std::string_view method;  // POST sends a 5,000-byte body after the head
    // What the server does once the head is in; `send_state` is checked
    // right after it, before anything goes out.
    void (*act)(Http2Session& session, Http2Stream& stream, Client& client);
    ReceiveState receive_after_act;
    SendState send_after_act;
    // After both sides have said everything.
    ReceiveState receive_at_end;
    SendState send_at_end;
    std::uint32_t close_code;
  };
  const Case cases[] = {
      // a response without a body ends on HEADERS: the stream closes cleanly
      {"GET, no body", "GET",
       [](Http2Session& session, Http2Stream& stream, Client&) {
         session.submit_response(stream, 204, {}, false);
       },
       ReceiveState::ended, SendState::last, ReceiveState::closed, SendState::closed, 0},
      // a body that does not end leaves nghttp2's data source waiting
      {"body not ended", "GET",
       [](Http2Session& session, Http2Stream& stream, Client&) {
         session.submit_response(stream, 200, {}, true);
         session.append_body(stream, "abc", false);
       },
       ReceiveState::ended, SendState::body, ReceiveState::ended, SendState::deferred, 0},
      // withdrawn lent bytes take the end back: the body is not complete
      {"lent, then withdrawn", "GET",
       [](Http2Session& session, Http2Stream& stream, Client&) {
         static const std::string lent = "0123456789";
         session.submit_response(stream, 200, {}, true);
         session.lend_body(stream, lent);
         session.withdraw_lent(stream);
       },
       ReceiveState::ended, SendState::body, ReceiveState::ended, SendState::deferred, 0},
      // a dropped body still ends when the client ends it
      {"POST, body discarded", "POST",
       [](Http2Session& session, Http2Stream& stream, Client&) {
         session.discard_body(stream);
         session.submit_response(stream, 200, {}, true);
         session.append_body(stream, "ok", true);
       },
       ReceiveState::discarding, SendState::last, ReceiveState::closed, SendState::closed, 0},
      // the client's reset cuts both halves, whatever they had reached
      {"reset by the client", "POST",
       [](Http2Session&, Http2Stream& stream, Client& client) {
         nghttp2_submit_rst_stream(client.session, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_CANCEL);
       },
       ReceiveState::open, SendState::idle, ReceiveState::cut, SendState::cut, NGHTTP2_CANCEL},
      // a request that came in whole still counts as cut by an error reset:
      // its task must not take the body as complete
      {"GET, reset unanswered", "GET",
       [](Http2Session& session, Http2Stream& stream, Client&) {
         session.reset(stream, NGHTTP2_INTERNAL_ERROR);
       },
       ReceiveState::ended, SendState::idle, ReceiveState::cut, SendState::cut,
       NGHTTP2_INTERNAL_ERROR},
      // a whole response before the request ended: the send side closed
      // cleanly, the receive side was cut by the server's reset
      {"answered, then reset", "POST",
       [](Http2Session& session, Http2Stream& stream, Client&) {
         session.submit_response(stream, 200, {}, false);
         std::string out;
         session.take_output(out, 1 << 20);
         session.reset(stream, NGHTTP2_NO_ERROR);
       },
       ReceiveState::open, SendState::sent, ReceiveState::cut, SendState::closed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Client client;
    // The upload is held back until the server has acted.
    Upload upload{pattern(5'000), 0, true};
    const nghttp2_data_provider body = upload.provider();
    const std::int32_t id = client.request(c.method, "/", c.method == "POST" ? &body : nullptr);
    pump(server, client);
    ASSERT_EQ(server.requests.size(), 1u);
    Http2Stream& stream = *server.requests[0];
    c.act(server.session, stream, client);
    EXPECT_EQ(stream.receive_state(), c.receive_after_act);
    EXPECT_EQ(stream.send_state(), c.send_after_act);
    upload.held = false;
    nghttp2_session_resume_data(client.session, id);  // fails, harmlessly, on a closed stream
    pump(server, client);
    EXPECT_EQ(stream.receive_state(), c.receive_at_end);
    EXPECT_EQ(stream.send_state(), c.send_at_end);
    EXPECT_EQ(stream.close_code(), c.close_code);
    // Both halves close together.
    EXPECT_EQ(stream.closed(),
              c.send_at_end == SendState::closed || c.send_at_end == SendState::cut);
  }
}

TEST(Http2Session, TheConnectionsEndCutsEveryOpenStreamAndKeepsThoseATaskHolds) {
  Server server;
  Client client;
  for (int i = 0; i < 3; ++i) client.request("GET", "/" + std::to_string(i));
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 3u);
  server.session.submit_response(*server.requests[0], 204, {}, false);
  server.output();  // stream 1 is answered and closed; 3 and 5 stay open
  ASSERT_TRUE(server.requests[0]->closed());
  int woken = 0;
  for (Http2Stream* stream : server.requests) stream->wake = [&] { ++woken; };
  server.session.close_all();
  EXPECT_EQ(woken, 2);  // the open ones
  for (std::size_t i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(server.requests[i]->receive_state(), hearth::net::ReceiveState::cut);
    EXPECT_EQ(server.requests[i]->send_state(), hearth::net::SendState::cut);
    EXPECT_EQ(server.requests[i]->close_code(), NGHTTP2_INTERNAL_ERROR);
    EXPECT_EQ(server.requests[i]->path(), "/" + std::to_string(i));  // still held, intact
  }
  EXPECT_EQ(server.session.open_streams(), 0u);
  for (Http2Stream* stream : server.requests) server.session.release(*stream);
}

// ---- PING and GOAWAY ---------------------------------------------------------

TEST(Http2Session, PingStaysOutstandingUntilAcknowledged) {
  Server server;
  Client client;
  pump(server, client);
  server.session.ping();
  EXPECT_TRUE(server.session.ping_outstanding());
  const std::string out = server.output();
  ASSERT_EQ(nghttp2_session_mem_recv(client.session,
                                     reinterpret_cast<const std::uint8_t*>(out.data()), out.size()),
            static_cast<ssize_t>(out.size()));
  EXPECT_EQ(client.pings, 1);
  EXPECT_TRUE(server.session.ping_outstanding());  // the ACK has not come back yet
  pump(server, client);
  EXPECT_FALSE(server.session.ping_outstanding());
}

TEST(Http2Session, GoAwayLetsOpenStreamsFinishThenTheSessionEnds) {
  Server server;
  Client client;
  const std::int32_t id = client.request("GET", "/");
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 1u);
  server.session.go_away();
  pump(server, client);
  EXPECT_FALSE(server.session.finished());  // one stream is still open
  const std::int32_t refused = client.request("GET", "/late");
  EXPECT_TRUE(refused < 0 || refused > id);

  ASSERT_TRUE(server.session.submit_response(*server.requests[0], 204, {}, false));
  pump(server, client);
  EXPECT_EQ(client.streams[id].closed_with, NGHTTP2_NO_ERROR);
  EXPECT_EQ(server.requests.size(), 1u);  // nothing new after GOAWAY
  EXPECT_TRUE(server.session.finished());
}

// ---- Streams reused, heads kept -------------------------------------------

TEST(Http2Session, AStreamServesAgainOnlyOnceNobodyHoldsItAndThenStartsClean) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "the first stream is still held" : "the first stream was let go");
    Server server;
    Client client;
    Upload upload{pattern(5'000)};
    const nghttp2_data_provider upload_body = upload.provider();
    client.request("POST", "/first", &upload_body, {{"x-first", "1"}});
    pump(server, client);
    ASSERT_EQ(server.requests.size(), 1u);
    Http2Stream* first = server.requests[0];
    ASSERT_TRUE(server.session.submit_response(*first, 200, plain_head("3"), true));
    first->wake = [] {};
    server.session.append_body(*first, "abc", true);
    pump(server, client);
    ASSERT_TRUE(first->closed());
    const Http2Stream* const first_object = first;
    server.requests.clear();
    if (!held) server.session.release(*first);

    const std::int32_t second_id = client.request("GET", "/second", nullptr, {{"x-second", "2"}});
    pump(server, client);
    ASSERT_EQ(server.requests.size(), 1u);
    const Http2Stream& second = *server.requests[0];
    // A held stream is never handed out again; one let go is (else this test
    // would check a fresh object only).
    EXPECT_EQ(&second == first_object, !held);
    EXPECT_EQ(second.id(), second_id);
    EXPECT_EQ(second.method(), "GET");
    EXPECT_EQ(second.path(), "/second");
    const std::vector<std::pair<std::string, std::string>> expected{{"user-agent", "unit"},
                                                                    {"x-second", "2"}};
    EXPECT_EQ(fields_of(second), expected);
    EXPECT_EQ(second.body_pending(), 0u);
    EXPECT_TRUE(second.body_ended());
    EXPECT_FALSE(second.body_discarded());
    EXPECT_FALSE(second.response_submitted());
    EXPECT_TRUE(second.response_fields.empty());
    EXPECT_EQ(second.out_pending(), 0u);
    EXPECT_FALSE(second.out_last());
    EXPECT_FALSE(second.deferred());
    EXPECT_FALSE(second.response_sent());
    EXPECT_FALSE(second.closed());
    EXPECT_EQ(second.close_code(), 0u);
    EXPECT_FALSE(second.wake);
    if (held) {
      // The holder still sees its own request.
      EXPECT_EQ(first->path(), "/first");
      EXPECT_EQ(fields_of(*first).back(), (std::pair<std::string, std::string>{"x-first", "1"}));
    }
  }
}

TEST(Http2Session, HeadFieldsOutliveTheHpackEntriesTheyCameFrom) {
  Server server;
  Client client;
  // Each value takes most of the 4,096-byte HPACK table, so every request
  // evicts the entry of the one before.
  const std::string first_value(3'000, 'a');
  client.request("GET", "/1", nullptr, {{"x-long", first_value}});
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 1u);
  for (const char fill : {'b', 'c', 'd'}) {
    client.request("GET", "/", nullptr, {{"x-long", std::string(3'000, fill)}});
    pump(server, client);
  }
  ASSERT_EQ(server.requests.size(), 4u);
  const auto fields = fields_of(*server.requests[0]);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].first, "x-long");
  EXPECT_TRUE(fields[1].second == first_value);
  EXPECT_EQ(fields_of(*server.requests[3])[1].second, std::string(3'000, 'd'));
}

}  // namespace

// ---- What a session holds ------------------------------------------------------

// Answers every request that has arrived with `body` and lets its stream go.
void answer_all(Server& server, Client& client, const std::string& body) {
  const std::string length = std::to_string(body.size());
  for (Http2Stream* stream : server.requests) {
    ASSERT_TRUE(server.session.submit_response(*stream, 200, plain_head(length), true));
    server.session.append_body(*stream, body, true);
  }
  pump(server, client);
  for (Http2Stream* stream : server.requests) {
    ASSERT_TRUE(stream->closed());
    server.session.release(*stream);
  }
  server.requests.clear();
}

TEST(Http2Session, WhatNghttp2HoldsDoesNotGrowWithTheRequestsServed) {
  Server server;
  Client client;
  const std::string body = pattern(100);
  // A first round fills the HPACK tables and the scratch buffers.
  for (int i = 0; i < 8; ++i) client.request("GET", "/warm");
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 8u);
  answer_all(server, client, body);
  const std::size_t settled = server.session.library_bytes();
  EXPECT_GT(settled, 0u);  // counted at all

  // Rounds of 8 streams at once, as a busy client keeps them.
  for (int round = 0; round < 250; ++round) {
    for (int i = 0; i < 8; ++i) client.request("GET", "/again");
    pump(server, client);
    ASSERT_EQ(server.requests.size(), 8u);
    answer_all(server, client, body);
  }
  EXPECT_EQ(client.streams.size(), 2008u);
  // Closed streams are not kept: 2,000 of them would be hundreds of KiB.
  EXPECT_LE(server.session.library_bytes(), settled + 1024) << "from " << settled;
}

TEST(Http2Session, BodiesInMemoryHoldAtMostTheConnectionsLimitUntilTheirTasksReturn) {
  Server server;
  Client client;
  const std::size_t size = 16'383;  // the largest body that dispatch copies
  // Half as many again as fit in the connection's room.
  constexpr int count = static_cast<int>(Http2Session::connection_send_limit / 16'383) * 3 / 2;
  for (int i = 0; i < count; ++i) client.request("GET", "/r" + std::to_string(i));
  pump(server, client);
  ASSERT_EQ(server.requests.size(), static_cast<std::size_t>(count));
  const std::vector<Http2Stream*> streams = server.requests;
  std::vector<int> woken(count, 0);
  const std::string body = pattern(size);
  const std::string length = std::to_string(size);
  for (int i = 0; i < count; ++i) {
    streams[i]->wake = [&woken, i] { ++woken[i]; };
    ASSERT_TRUE(server.session.submit_response(*streams[i], 200, plain_head(length), true));
  }
  // Reserved before they are read: as many as fit, the others are refused.
  std::vector<int> granted, refused;
  for (int i = 0; i < count; ++i)
    (server.session.reserve(*streams[i], size) ? granted : refused).push_back(i);
  ASSERT_EQ(granted.size(), Http2Session::connection_send_limit / size);
  ASSERT_FALSE(refused.empty());
  for (const int i : granted) server.session.lend_body(*streams[i], body);
  pump(server, client);
  // Sent, but still in their tasks' buffers: no room yet, and no waiter woken.
  for (const int i : granted) EXPECT_TRUE(streams[i]->response_sent());
  for (const int i : refused) {
    EXPECT_EQ(woken[i], 0) << "stream " << i;
    EXPECT_FALSE(server.session.reserve(*streams[i], size));
  }
  // The tasks' writes return and free their buffers: the waiters are woken
  // and find room.
  for (const int i : granted) server.session.lent_returned(*streams[i]);
  for (const int i : refused) EXPECT_GT(woken[i], 0) << "stream " << i;
  for (const int i : refused) {
    ASSERT_TRUE(server.session.reserve(*streams[i], size)) << "stream " << i;
    server.session.lend_body(*streams[i], body);
  }
  pump(server, client);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    const auto& seen = client.streams[2 * i + 1];
    EXPECT_TRUE(seen.body == body);
    EXPECT_TRUE(seen.ended);
    server.session.lent_returned(*streams[i]);
    server.session.release(*streams[i]);
  }
  server.requests.clear();

  // With nothing held, a reservation larger than the limit is granted, so
  // that a large body still goes; a closed stream always has room.
  client.request("GET", "/large");
  pump(server, client);
  ASSERT_EQ(server.requests.size(), 1u);
  Http2Stream& large = *server.requests[0];
  EXPECT_TRUE(server.session.reserve(large, 2 * Http2Session::connection_send_limit));
  server.session.reset(large, NGHTTP2_CANCEL);
  pump(server, client);
  ASSERT_TRUE(large.closed());
  EXPECT_TRUE(server.session.reserve(large, 1));
  server.session.release(large);
}
