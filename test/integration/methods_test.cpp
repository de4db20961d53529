// Methods as the client sends them: names are case-sensitive on the wire, an
// answer to HEAD never carries body bytes (whichever path produced it), and
// a form's method override never changes the framing the client expects.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

constexpr std::string_view page_404 = "<h1>not here</h1>\n";
constexpr std::string_view page_default = "<h1>some error</h1>\n";
constexpr std::size_t built_in_html_size = 436;  // the built-in 500 document, in HTML

// A client that waits for bytes that never come fails after this, not after
// the harness's default 10 s.
constexpr auto short_wait = 3s;

TempSite site_with_pages() {
  return TempSite{{"www/static/index.html", "<h1>home</h1>"},
                  {"www/static/a.txt", "A text"},
                  {"www/error/404.html", std::string(page_404)},
                  {"www/error/500.html", "<h1>broken</h1>\n"},
                  {"www/error/default.html", std::string(page_default)}};
}

// No error page at all: every error ends in the built-in document.
TempSite site_without_pages() { return TempSite{{"www/static/a.txt", "A text"}}; }

RequestOptions form_override(std::string_view method) {
  return RequestOptions{.method = "POST",
                        .headers = {"Content-Type: application/x-www-form-urlencoded"},
                        .body = "_method=" + std::string(method),
                        .has_body = true,
                        .timeout = short_wait};
}

class WireMethods : public ::testing::TestWithParam<Protocol> {
 protected:
  TempSite site_ = site_with_pages();
  RunningServer server_ = RunningServer::start(site_);
};

TEST_P(WireMethods, OnlyTheUpperCaseNamesAreMethods) {
  struct Case {
    std::string_view method;
    long status;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET", 200, "A text"},
      {"get", 400, page_default},  // served as GET by a server that ignores case
      {"Get", 400, page_default},
      {"head", 400, page_default},  // treated as HEAD (no body) by one that ignores case
      {"hEAD", 400, page_default},
      {"post", 400, page_default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    RequestOptions options{.method = std::string(c.method), .timeout = short_wait};
    const Reply reply = request(server_.port(), GetParam(), "/a.txt", options);
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
    if (c.status == 400) {
      EXPECT_TRUE(server_.wait_for_output(
          "Error: Bad incoming request: invalid or unrecognized method: " + std::string(c.method) +
              "\n",
          scaled(2s)))
          << server_.output();
      EXPECT_EQ(reply.header("server"), std::nullopt);  // a bad request gets no identity
    }
  }
  EXPECT_EQ(server_.output().find("GET /a.txt:"), server_.output().rfind("GET /a.txt:"))
      << "only the upper-case GET is logged as a GET";
}

TEST_P(WireMethods, EveryAnswerToHeadHasItsHeadersAndNoBody) {
  const TempSite bare = site_without_pages();
  RunningServer bare_server = RunningServer::start(bare);
  struct Case {
    std::string_view why;
    const RunningServer& server;
    std::string_view target;
    long status;
    std::size_t length;  // the GET's length
  };
  const Case cases[] = {
      {"a bad request's page", server_, "/a|b", 400, page_default.size()},
      {"a bad request's built-in document", bare_server, "/a|b", 500, built_in_html_size},
      {"the 404 page", server_, "/missing.html", 404, page_404.size()},
      {"the built-in document", bare_server, "/missing.html", 500, built_in_html_size},
      {"a file", server_, "/a.txt", 200, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Reply reply =
        request(c.server.port(), GetParam(), c.target, {.method = "HEAD", .timeout = short_wait});
    // HTTP/2 clients refuse DATA on a HEAD stream; the bytes of HTTP/1.1 are
    // looked for by the pipelined test below.
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(reply.body, "");
  }
}

TEST_P(WireMethods, FormOverrideToHeadIsAnsweredWithTheBodyItAnnounces) {
  struct Case {
    std::string_view method;
    std::string_view target;
    long status;
    std::string_view body;
  };
  const Case cases[] = {
      {"head", "/index.html", 200, "<h1>home</h1>"},  // the override's value ignores case
      {"HEAD", "/missing.html", 404, page_404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = request(server_.port(), GetParam(), c.target, form_override(c.method));
    EXPECT_EQ(reply.error, "");  // a client that waits for announced bytes times out
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(reply.body, c.body);
    // Dispatch still treats it as a HEAD: the console shows it so.
    EXPECT_TRUE(server_.wait_for_output("HEAD " + std::string(c.target) + ":\n", scaled(2s)));
  }
  EXPECT_TRUE(server_.wait_for_output("Autohandling HEAD request."));
}

INSTANTIATE_TEST_SUITE_P(Protocols, WireMethods, ::testing::Values(Protocol::http1, Protocol::h2c),
                         protocol_name);

// ---- HTTP/1.1 on a raw socket: what follows a head on the connection ------

std::string post_form(std::string_view target, std::string_view form) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + std::string(form);
}

TEST(WireMethodsHttp1, ResponseAfterAnAnswerToHeadArrivesIntact) {
  const TempSite site = site_with_pages();
  const TempSite bare = site_without_pages();
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  RunningServer bare_server = RunningServer::start(bare, {{"HEARTH_LOG_LEVEL", "critical"}});
  constexpr std::string_view next = "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string_view why;
    const RunningServer& server;
    std::string first;
    Answering answering;  // how the client frames the first response
    long status;
    std::size_t length;
    std::string_view body;
  };
  const Case cases[] = {
      {"HEAD of a bad target", server, "HEAD /a|b HTTP/1.1\r\nHost: x\r\n\r\n", Answering::head,
       400, page_default.size(), ""},
      {"HEAD of a bad target, the built-in document", bare_server,
       "HEAD /a|b HTTP/1.1\r\nHost: x\r\n\r\n", Answering::head, 500, built_in_html_size, ""},
      {"HEAD of a missing file", server, "HEAD /missing.html HTTP/1.1\r\nHost: x\r\n\r\n",
       Answering::head, 404, page_404.size(), ""},
      {"HEAD of a file", server, "HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", Answering::head, 200, 6,
       ""},
      // Sent as POST: the client reads the announced body.
      {"a POST overridden to HEAD", server, post_form("/index.html", "_method=head"),
       Answering::other, 200, 13, "<h1>home</h1>"},
      {"an extension method head", server, "head /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
       Answering::other, 400, page_default.size(), page_default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string received = exchange(c.server.port(), c.first + std::string(next), short_wait);
    std::string_view rest = received;
    const std::optional<Reply> first = take_response(rest, c.answering);
    if (!first) {
      ADD_FAILURE() << "no whole first response:\n" << received;
      continue;
    }
    EXPECT_EQ(first->status, c.status) << received;
    EXPECT_EQ(first->header("content-length"), std::to_string(c.length)) << received;
    EXPECT_EQ(first->body, c.body);
    const std::optional<Reply> second = take_response(rest, Answering::other);
    if (!second) {
      ADD_FAILURE() << "the next response is not where it belongs:\n" << received;
      continue;
    }
    EXPECT_EQ(second->status, 200) << received;
    EXPECT_EQ(second->body, "A text");
    EXPECT_EQ(rest, "") << "bytes after the last response";
  }
}

TEST(WireMethodsHttp1, LayersOwnAnswerToHeadIsAHeadOnly) {
  // A head that does not parse is answered by the connection layer itself,
  // with no body either way, and the connection closes after it.
  const TempSite site = site_with_pages();
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  const std::string received =
      exchange(server.port(), "HEAD /a.txt HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", short_wait);
  std::string_view rest = received;
  const std::optional<Reply> reply = take_response(rest, Answering::head);
  ASSERT_TRUE(reply) << received;
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->header("content-length"), "0");
  EXPECT_EQ(rest, "") << "nothing after the head";
}

}  // namespace
}  // namespace hearth::testing
