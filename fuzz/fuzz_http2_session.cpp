// A client's bytes, after the connection preface, through Hearth's HTTP/2
// session, with the streams served as the connection serves them: some read
// their body and answer, some drop it, some answer with a body larger than
// the send buffers, some are reset. The session never emits anything but
// whole frames, never starts a stream of its own, and hands over only heads
// that nghttp2 has checked.

#include "server/net/http2_session.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "property.hpp"

using hearth::fuzz::require;
using hearth::net::Http2Session;
using hearth::net::Http2Stream;

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t write_batch = 64 * 1024;
constexpr std::size_t large_body = 600'000;  // beyond one stream's send buffer
constexpr std::uint32_t cancel = 0x8;        // the HTTP/2 error code CANCEL

// A response being written: the bytes of its body still to append. The
// session keeps the stream until it is released.
struct Serving {
  Http2Stream* stream;
  std::size_t left = 0;
};

void check_head(const Http2Stream& stream) {
  require(!stream.method().empty(), "a request has a method");
  require(stream.method() == "CONNECT" || !stream.path().empty(), "a request has a path");
  require(stream.head_bytes() <= Http2Session::head_limit,
          "a head over the limit is never handed over");
  for (const auto& [name, value] : stream.headers()) {
    require(!name.empty() && name.front() != ':', "regular fields only");
    for (const char c : name) require(!(c >= 'A' && c <= 'Z'), "field names are lower case");
  }
}

// The output is whole frames, from the server's SETTINGS on; stream ids are
// 0 or the client's (odd); no PUSH_PROMISE.
void check_frames(std::string_view output, bool& settings_seen) {
  while (!output.empty()) {
    require(output.size() >= 9, "no frame header cut short");
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(output[i]));
    };
    const std::uint32_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    const std::uint32_t type = byte(3);
    const std::uint32_t stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
    require(output.size() >= 9 + length, "no frame payload cut short");
    if (!settings_seen)
      require(type == 0x4 && stream == 0, "the server preface is a SETTINGS frame");
    settings_seen = true;
    require(type != 0x5, "the server never pushes");
    require(stream == 0 || stream % 2 == 1, "frames belong to the client's streams");
    output.remove_prefix(9 + length);
  }
}

// Serves `stream` as its task would, and releases it once the task would be
// done: at once, or once its large body is handed over.
void serve(Http2Session& session, Http2Stream* stream, std::vector<Serving>& serving) {
  check_head(*stream);
  const std::array<std::pair<std::string_view, std::string_view>, 3> fields{{
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Connection", "close"},  // connection-specific: left out of the HEADERS
      {"server", "Hearth"},
  }};
  std::array<char, 512> scratch{};
  switch ((stream->id() / 2) % 4) {
    case 0:  // reads what has come of the body, then answers in one go
      while (session.read_body(*stream, scratch) > 0) {
      }
      if (session.submit_response(*stream, 200, fields, true))
        session.append_body(*stream, "hello", true);
      break;
    case 1:  // drops the body, answers without one
      session.discard_body(*stream);
      session.submit_response(*stream, 404, fields, false);
      break;
    case 2:  // a body larger than the send buffer, appended as space opens
      session.discard_body(*stream);
      if (session.submit_response(*stream, 200, fields, true)) {
        serving.push_back({stream, large_body});
        return;
      }
      break;
    default:
      session.reset(*stream, cancel);
      break;
  }
  session.release(*stream);
}

void append_bodies(Http2Session& session, std::vector<Serving>& serving) {
  static const std::string filler(Http2Session::stream_send_limit, 'x');
  for (Serving& s : serving) {
    const std::size_t count = std::min(session.send_space(*s.stream), s.left);
    if (count == 0 && s.left > 0) continue;
    if (s.stream->out_last()) continue;
    session.append_body(*s.stream, std::string_view(filler).substr(0, count), count == s.left);
    s.left -= count;
  }
  std::erase_if(serving, [&](const Serving& s) {
    const bool done = s.stream->closed() || s.stream->out_last();
    if (done) session.release(*s.stream);
    return done;
  });
}

bool drain(Http2Session& session, bool& settings_seen) {
  for (;;) {
    std::string batch;
    if (!session.take_output(batch, write_batch)) return false;
    check_frames(batch, settings_seen);
    if (batch.empty()) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets how the rest arrives: in pieces of 16 to 4096 bytes.
  const std::size_t piece = (static_cast<std::size_t>(data[0]) + 1) * 16;
  std::string_view input = hearth::fuzz::text_of(data + 1, size - 1);

  std::vector<Http2Stream*> arrived;
  std::vector<Serving> serving;
  bool settings_seen = false;
  Http2Session session([&](Http2Stream& stream) { arrived.push_back(&stream); });

  bool alive = session.feed(preface) && drain(session, settings_seen);
  while (alive && !input.empty()) {
    const std::string_view bytes = input.substr(0, piece);
    input.remove_prefix(bytes.size());
    alive = session.feed(bytes);
    // Streams are served after `feed` returns, as their tasks run after it.
    for (Http2Stream* stream : std::exchange(arrived, {})) serve(session, stream, serving);
    append_bodies(session, serving);
    alive = alive && drain(session, settings_seen);
    for (const Serving& s : serving) {
      require(s.stream->out_pending() <= Http2Session::stream_send_limit,
              "a send buffer keeps its limit");
    }
  }
  if (alive) {
    session.ping();
    session.go_away();
    drain(session, settings_seen);
  }
  session.close_all();
  for (const Serving& s : serving) require(s.stream->closed(), "every stream is closed at the end");
  return 0;
}
