// HTTP/1.1 served in this process: framing, parking between requests and the
// shutdown states, through `serve_connection` over a loopback socket with a
// fake site (loopback.hpp).

#include "server/net/connection.hpp"  // first: proves the header stands alone

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.hpp"

namespace hearth::net::testing {
namespace {

// ---- Framing ---------------------------------------------------------------------

struct FramingCase {
  const char* what;
  std::string sent;  // all at once, on one connection
  std::uint32_t keep_alive = 5;
  struct Expected {
    unsigned status;
    std::string body;
    std::optional<std::string> connection;  // its `connection` header
  };
  std::vector<Expected> answers;
  std::vector<Seen> seen;  // what the handler saw, in order
  bool closes;             // the server closes after the last answer
};
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.what; }

const std::string host = "Host: 127.0.0.1\r\n";

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, AnswersEachRequestInTurnAndClosesWhenItShould) {
  const FramingCase& c = GetParam();
  LoopbackServer server({.keep_alive = c.keep_alive, .grace = 2, .mercy = 3});
  Client client(server.port());
  ASSERT_TRUE(client.send(c.sent));
  const std::vector<Answer> answers = read_answers(client, c.answers.size(), scaled(3s));
  ASSERT_EQ(answers.size(), c.answers.size()) << client.received();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("answer " + std::to_string(i));
    EXPECT_EQ(answers[i].status, c.answers[i].status);
    EXPECT_EQ(answers[i].body, c.answers[i].body);
    EXPECT_EQ(answers[i].header("connection"), c.answers[i].connection);
    EXPECT_TRUE(answers[i].header("date").has_value());  // on every answer of the layer
  }
  EXPECT_EQ(server.site().seen(), c.seen);
  if (c.closes) {
    EXPECT_TRUE(client.wait_for_end(scaled(2s)));
    EXPECT_TRUE(server.wait_for_closed(1, scaled(2s)));
  } else {
    EXPECT_TRUE(client.receive(200ms)) << "closed, though the connection should stay";
    EXPECT_EQ(client.received(), "");  // nothing more than the answers
    EXPECT_EQ(server.closed(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackHttp1, Framing,
    ::testing::Values(
        // Pipelined requests answered in order: a connection that served only
        // the first, or swapped them, fails here.
        FramingCase{"pipelined",
                    "GET /a HTTP/1.1\r\n" + host + "\r\nGET /b HTTP/1.1\r\n" + host + "\r\n",
                    5,
                    {{200, "answer /a", std::nullopt}, {200, "answer /b", std::nullopt}},
                    {{"GET", "/a", ""}, {"GET", "/b", ""}},
                    false},
        // A body the handler reads, then the next request on the same bytes.
        FramingCase{
            "body read",
            "POST /read HTTP/1.1\r\n" + host +
                "Content-Length: 11\r\n\r\nhello worldGET /after HTTP/1.1\r\n" + host + "\r\n",
            5,
            {{200, "answer /read:hello world", std::nullopt}, {200, "answer /after", std::nullopt}},
            {{"POST", "/read", "hello world"}, {"GET", "/after", ""}},
            false},
        // A body nobody reads is drained, not taken for the next request.
        FramingCase{"body not read",
                    "POST /ignore HTTP/1.1\r\n" + host +
                        "Content-Length: 22\r\n\r\nGET /smuggled HTTP/1.1GET /after HTTP/1.1\r\n" +
                        host + "\r\n",
                    5,
                    {{200, "answer /ignore", std::nullopt}, {200, "answer /after", std::nullopt}},
                    {{"POST", "/ignore", ""}, {"GET", "/after", ""}},
                    false},
        // A chunked body comes to the handler without its framing.
        FramingCase{
            "chunked",
            "POST /read HTTP/1.1\r\n" + host +
                "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
                "GET /after HTTP/1.1\r\n" +
                host + "\r\n",
            5,
            {{200, "answer /read:hello world", std::nullopt}, {200, "answer /after", std::nullopt}},
            {{"POST", "/read", "hello world"}, {"GET", "/after", ""}},
            false},
        // `Connection: close` ends the connection after its answer; the
        // request behind it is never served.
        FramingCase{"connection close",
                    "GET /a HTTP/1.1\r\n" + host + "Connection: close\r\n\r\nGET /b HTTP/1.1\r\n" +
                        host + "\r\n",
                    5,
                    {{200, "answer /a", "close"}},
                    {{"GET", "/a", ""}},
                    true},
        // HTTP/1.0 closes unless it asks to keep the connection.
        FramingCase{"HTTP/1.0",
                    "GET /a HTTP/1.0\r\n\r\n",
                    5,
                    {{200, "answer /a", "close"}},
                    {{"GET", "/a", ""}},
                    true},
        FramingCase{"HTTP/1.0 keep-alive",
                    "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n"
                    "Connection: keep-alive\r\n\r\n",
                    5,
                    {{200, "answer /a", "keep-alive"}, {200, "answer /b", "keep-alive"}},
                    {{"GET", "/a", ""}, {"GET", "/b", ""}},
                    false},
        // keep_alive = 0: one answer per connection.
        FramingCase{"keep_alive 0",
                    "GET /a HTTP/1.1\r\n" + host + "\r\nGET /b HTTP/1.1\r\n" + host + "\r\n",
                    0,
                    {{200, "answer /a", "close"}},
                    {{"GET", "/a", ""}},
                    true},
        // A head that does not parse is the layer's own 400, never dispatched.
        FramingCase{"malformed head",
                    "GET /a HTTP/1.1\r\nNo colon here\r\n\r\n",
                    5,
                    {{400, "", "close"}},
                    {},
                    true}),
    [](const ::testing::TestParamInfo<FramingCase>& info) {
      std::string name;
      for (const char c : std::string(info.param.what))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// ---- Parking ---------------------------------------------------------------------

TEST(LoopbackHttp1Parking, AnIdleConnectionEndsItsTaskAndResumesOnTheNextBytes) {
  LoopbackServer server;
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_EQ(read_answers(client, 1, scaled(2s)).size(), 1u);
  // Idle: the task of serve_connection is over, the connection is not.
  EXPECT_TRUE(server.wait_for_tasks_ended(1, scaled(2s)));
  EXPECT_EQ(server.closed(), 0u);

  ASSERT_TRUE(client.send("GET /second HTTP/1.1\r\n" + host + "\r\n"));
  const std::vector<Answer> second = read_answers(client, 1, scaled(2s));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].body, "answer /second");
  EXPECT_EQ(server.closed(), 0u);
  EXPECT_EQ(server.site().seen().size(), 2u);
}

TEST(LoopbackHttp1Parking, ShutdownClosesAParkedConnectionAtOnce) {
  // A grace far longer than the bound below: only closing at once passes.
  LoopbackServer server({.keep_alive = 5, .grace = 30, .mercy = 30});
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_EQ(read_answers(client, 1, scaled(2s)).size(), 1u);
  ASSERT_TRUE(server.wait_for_tasks_ended(1, scaled(2s)));

  ConsoleCapture console;
  server.trip();
  EXPECT_TRUE(client.wait_for_end(scaled(1s)));
  EXPECT_TRUE(server.wait_for_closed(1, scaled(1s)));
  EXPECT_EQ(client.received(), "");  // closed without a word
  const std::string text = console.text();
  EXPECT_EQ(text.find("Response"), std::string::npos) << text;  // nothing was dispatched
}

TEST(LoopbackHttp1Parking, AHeadBegunBeforeTheTripIsServedAndThenClosed) {
  LoopbackServer server({.keep_alive = 5, .grace = 30, .mercy = 30});
  Client client(server.port());
  ASSERT_TRUE(client.send("GET /fi"));  // a head begun: not idle
  client.receive(100ms);
  server.trip();
  // The connection is not idle: it has the grace period to send the rest.
  ASSERT_TRUE(client.send("rst HTTP/1.1\r\n" + host + "\r\n"));
  const std::vector<Answer> answers = read_answers(client, 1, scaled(2s));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "answer /first");
  EXPECT_EQ(answers[0].header("connection"), "close");
  EXPECT_TRUE(client.wait_for_end(scaled(1s)));
}

// ---- Shutdown states ---------------------------------------------------------------

struct ShutdownCase {
  const char* what;
  std::uint32_t grace;
  std::uint32_t mercy;
  Millis gate_opens;         // after the trip
  bool answered;             // the client gets the whole answer
  const char* console_line;  // the line that says how the response ended
};
void PrintTo(const ShutdownCase& c, std::ostream* out) { *out << c.what; }

class ShutdownStates : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutdownStates, ABusyResponseFinishesWithinGraceAndIsCutAfterIt) {
  const ShutdownCase& c = GetParam();
  LoopbackServer server({.keep_alive = 5, .grace = c.grace, .mercy = c.mercy});
  Client client(server.port());
  ConsoleCapture console;
  ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_TRUE(server.site().wait_for_gate(1, scaled(2s)));

  server.trip();
  // Behaviour, not speed: the gate opens after the time the case says.
  std::this_thread::sleep_for(c.gate_opens);
  server.site().open_gate();

  const std::vector<Answer> answers = read_answers(client, 1, scaled(3s));
  EXPECT_TRUE(client.wait_for_end(scaled(2s)));  // closed after it, either way
  ASSERT_TRUE(server.wait_for_closed(1, scaled(2s)));
  const std::string text = console.text();
  if (c.answered) {
    ASSERT_EQ(answers.size(), 1u) << text;
    EXPECT_EQ(answers[0].body, "answer /wait");
  } else {
    EXPECT_EQ(answers.size(), 0u);
    EXPECT_EQ(client.received(), "");  // not a byte of the head
  }
  EXPECT_TRUE(has_line(text, c.console_line));
}

INSTANTIATE_TEST_SUITE_P(
    LoopbackHttp1, ShutdownStates,
    ::testing::Values(
        // Within grace the response goes out whole.
        ShutdownCase{"within_grace", 5, 5, 0ms, true, "   >> Response succeeded."},
        // Grace 0: the states shut the sending side at the trip (closed).
        ShutdownCase{"grace_0", 0, 5, 0ms, false,
                     "   >> Failed to write response: IO driver has terminated."},
        // Grace over, mercy running: the sending side is shut (closed).
        ShutdownCase{"after_grace_in_mercy", 1, 5, 1300ms, false,
                     "   >> Failed to write response: IO driver has terminated."},
        // Grace over and no mercy: expired.
        ShutdownCase{"after_grace_no_mercy", 1, 0, 1300ms, false,
                     "   >> Failed to write response: Shutdown grace timed out."}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return info.param.what; });

}  // namespace
}  // namespace hearth::net::testing
