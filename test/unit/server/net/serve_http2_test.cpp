// HTTP/2 served in this process, and the first bytes that choose it:
// through `serve_connection` over a loopback socket with a fake site
// (loopback.hpp).

#include "server/net/connection.hpp"  // first: proves the header stands alone

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.hpp"

namespace hearth::net::testing {
namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// An empty SETTINGS frame: the client's part of the connection preface.
constexpr std::string_view empty_settings{"\0\0\0\x04\0\0\0\0\0", 9};

// ---- Preface detection ------------------------------------------------------------

struct FirstBytes {
  const char* what;
  std::vector<std::string> pieces;  // sent one after another, with a pause between
  bool http2;                       // answered with a SETTINGS frame, else with HTTP/1.1
};
void PrintTo(const FirstBytes& c, std::ostream* out) { *out << c.what; }

class PrefaceDetection : public ::testing::TestWithParam<FirstBytes> {};

TEST_P(PrefaceDetection, ThePrefaceChoosesHttp2AndAnythingElseHttp1) {
  const FirstBytes& c = GetParam();
  LoopbackServer server;
  Client client(server.port());
  for (const std::string& piece : c.pieces) {
    ASSERT_TRUE(client.send(piece));
    std::this_thread::sleep_for(30ms);  // the server reads each piece on its own
  }
  const auto until = std::chrono::steady_clock::now() + scaled(2s);
  while (client.received().size() < 9 && !client.ended() &&
         std::chrono::steady_clock::now() < until)
    client.receive(50ms);
  const std::string& got = client.received();
  ASSERT_GE(got.size(), 9u) << got;
  if (c.http2) {
    EXPECT_EQ(got[3], static_cast<char>(NGHTTP2_SETTINGS)) << "the server's first frame";
    EXPECT_EQ(got[4], 0) << "not an acknowledgement";
  } else {
    EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackHttp2, PrefaceDetection,
    ::testing::Values(
        FirstBytes{"whole_preface", {std::string(preface) + std::string(empty_settings)}, true},
        // The preface across reads: detection must wait for the rest.
        FirstBytes{"preface_in_pieces",
                   {std::string(preface.substr(0, 5)), std::string(preface.substr(5, 12)),
                    std::string(preface.substr(17)) + std::string(empty_settings)},
                   true},
        FirstBytes{"request", {"GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, false},
        // Like the preface up to its version: HTTP/1.1 (which refuses it).
        FirstBytes{"prefix_that_parts", {"PRI * HTTP/1.1\r\n\r\n"}, false}),
    [](const ::testing::TestParamInfo<FirstBytes>& info) { return info.param.what; });

TEST(LoopbackHttp2, AClientGoneBeforeItsFirstRequestIsClosed) {
  LoopbackServer server;
  {
    Client client(server.port());
    ASSERT_TRUE(client.send(preface.substr(0, 10)));
  }
  EXPECT_TRUE(server.wait_for_closed(1, scaled(2s)));
  EXPECT_TRUE(server.site().seen().empty());
}

// ---- Streams -----------------------------------------------------------------------

TEST(LoopbackHttp2, StreamsAreServedSideBySide) {
  LoopbackServer server;
  H2Client client(server.port());
  const std::int32_t waiting = client.get("/wait");
  ASSERT_TRUE(server.site().wait_for_gate(1, scaled(2s)));
  // A second stream is answered while the first still waits.
  const std::int32_t other = client.get("/other");
  ASSERT_TRUE(client.exchange_until([&] { return client.streams[other].closed; }, scaled(2s)));
  EXPECT_EQ(client.streams[other].header(":status"), "200");
  EXPECT_EQ(client.streams[other].header("server"), "Hearth");
  EXPECT_EQ(client.streams[other].body, "answer /other");
  EXPECT_FALSE(client.streams[waiting].closed);

  server.site().open_gate();
  ASSERT_TRUE(client.exchange_until([&] { return client.streams[waiting].closed; }, scaled(2s)));
  EXPECT_EQ(client.streams[waiting].body, "answer /wait");
  EXPECT_EQ(client.streams[waiting].error, NGHTTP2_NO_ERROR);
  EXPECT_EQ(server.site().seen(), (std::vector<Seen>{{"GET", "/wait", ""}, {"GET", "/other", ""}}));
}

TEST(LoopbackHttp2, ALargeAnswerArrivesWhole) {
  LoopbackServer server;
  H2Client client(server.port());
  const std::int32_t big = client.get("/big");
  ASSERT_TRUE(client.exchange_until([&] { return client.streams[big].closed; }, scaled(5s)))
      << client.streams[big].body.size() << " bytes";
  EXPECT_EQ(client.streams[big].body.size(), big_answer_size);
  EXPECT_EQ(client.streams[big].header(":status"), "200");
  EXPECT_EQ(client.streams[big].header("content-length"), std::to_string(big_answer_size));
}

TEST(LoopbackHttp2, AStreamResetByTheClientLeavesTheConnectionServing) {
  LoopbackServer server;
  H2Client client(server.port());
  const std::int32_t abandoned = client.get("/wait");
  ASSERT_TRUE(server.site().wait_for_gate(1, scaled(2s)));
  client.reset(abandoned);
  ASSERT_TRUE(client.exchange_until([&] { return client.streams[abandoned].closed; }, scaled(2s)));
  EXPECT_EQ(client.streams[abandoned].error, NGHTTP2_CANCEL);
  server.site().open_gate();  // its answer has no stream to go to

  const std::int32_t next = client.get("/next");
  ASSERT_TRUE(client.exchange_until([&] { return client.streams[next].closed; }, scaled(2s)));
  EXPECT_EQ(client.streams[next].body, "answer /next");
  EXPECT_TRUE(client.streams[abandoned].body.empty());
  EXPECT_TRUE(client.goaways.empty());
  EXPECT_EQ(server.closed(), 0u);
}

// ---- Shutdown ------------------------------------------------------------------------

TEST(LoopbackHttp2, TheTripSendsGoawayAndTheOpenStreamIsStillAnswered) {
  LoopbackServer server({.keep_alive = 5, .grace = 5, .mercy = 5});
  H2Client client(server.port());
  const std::int32_t waiting = client.get("/wait");
  ASSERT_TRUE(server.site().wait_for_gate(1, scaled(2s)));
  ConsoleCapture console;
  server.trip();
  ASSERT_TRUE(client.exchange_until([&] { return !client.goaways.empty(); }, scaled(2s)));
  EXPECT_EQ(client.goaways.back().error, NGHTTP2_NO_ERROR);
  EXPECT_FALSE(client.streams[waiting].closed);

  server.site().open_gate();
  ASSERT_TRUE(client.exchange_until([&] { return client.streams[waiting].closed; }, scaled(2s)));
  EXPECT_EQ(client.streams[waiting].header(":status"), "200");
  EXPECT_EQ(client.streams[waiting].body, "answer /wait");
  // The stream was the last: the connection ends.
  EXPECT_TRUE(client.exchange_until([&] { return client.ended(); }, scaled(2s)));
  EXPECT_TRUE(server.wait_for_closed(1, scaled(2s)));
  EXPECT_GE(client.goaways.back().last_stream_id, waiting);  // the stream was let finish
  EXPECT_TRUE(has_line(console.text(), "   >> Response succeeded."));
}

TEST(LoopbackHttp2, AnIdleConnectionEndsAtTheTrip) {
  LoopbackServer server({.keep_alive = 5, .grace = 30, .mercy = 30});
  H2Client client(server.port());
  const std::int32_t first = client.get("/first");
  ASSERT_TRUE(client.exchange_until([&] { return client.streams[first].closed; }, scaled(2s)));
  server.trip();
  // No open stream: no grace to wait for.
  EXPECT_TRUE(client.exchange_until([&] { return client.ended(); }, scaled(2s)));
  EXPECT_FALSE(client.goaways.empty());
  EXPECT_TRUE(server.wait_for_closed(1, scaled(2s)));
}

struct BusyAtGraceEnd {
  const char* what;
  const char* path;                // "/wait": the handler waits; "/big": the client reads nothing
  std::vector<std::string> lines;  // the console's, as printed
};
void PrintTo(const BusyAtGraceEnd& c, std::ostream* out) { *out << c.what; }

class GraceEnd : public ::testing::TestWithParam<BusyAtGraceEnd> {};

TEST_P(GraceEnd, AStreamStillBusyWhenGraceEndsIsCutWithTheStatesError) {
  const BusyAtGraceEnd& c = GetParam();
  LoopbackServer server({.keep_alive = 5, .grace = 1, .mercy = 0});
  H2Client client(server.port());
  const std::int32_t busy = client.get(c.path);
  ASSERT_TRUE(client.exchange_until([&] { return server.site().seen().size() == 1; }, scaled(2s)));
  ConsoleCapture console;
  server.trip();
  std::this_thread::sleep_for(1300ms);  // behaviour: past the grace period
  server.site().open_gate();
  EXPECT_TRUE(server.wait_for_closed(1, scaled(2s)));
  EXPECT_TRUE(client.exchange_until([&] { return client.ended(); }, scaled(3s)));
  EXPECT_LT(client.streams[busy].body.size(), big_answer_size);
  const std::string text = console.text();
  for (const std::string& line : c.lines) EXPECT_TRUE(has_line(text, line));
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackHttp2, GraceEnd,
    ::testing::Values(
        // The connection ends with the states' error; the answer that comes
        // later finds no connection.
        BusyAtGraceEnd{"before_the_answer",
                       "/wait",
                       {"\tConnection from 127.0.0.1 closed: Shutdown grace timed out.",
                        "   >> Failed to write response: client disconnected before the response "
                        "was started."}},
        // An answer on its way fails with the states' error itself.
        BusyAtGraceEnd{"during_the_answer",
                       "/big",
                       {"\tConnection from 127.0.0.1 closed: Shutdown grace timed out.",
                        "   >> Failed to write response: Shutdown grace timed out."}}),
    [](const ::testing::TestParamInfo<BusyAtGraceEnd>& info) { return info.param.what; });

}  // namespace
}  // namespace hearth::net::testing
