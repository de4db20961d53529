// HTTP/1.1 message framing on raw sockets: where one request ends and the
// next begins. Ambiguous or malformed framing is refused with 400 and the
// connection closed, or read the one way RFC 9112 allows; a keep-alive
// connection never answers bytes of a body as a request of their own, and
// pipelined requests with bodies are answered once each, in order.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

namespace hearth::testing {
namespace {
using namespace std::chrono_literals;

// Every file answers with a marker of its own, so a response shows which
// request it belongs to.
TempSite marked_site() {
  return TempSite{{"www/static/a.txt", "A"},          {"www/static/b.txt", "B"},
                  {"www/static/c.txt", "C"},          {"www/static/z.txt", "Z"},
                  {"www/static/index.html", "INDEX"}, {"www/error/404.html", "NF"},
                  {"www/error/500.html", "FAIL"},     {"www/error/default.html", "ERR"}};
}

// Ends every row: answered "200:Z" only if the connection is still in step.
constexpr std::string_view closing_get =
    "GET /z.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The responses in `bytes`, each summarised as "status:body", separated by
// spaces; a response that cannot be parsed ends the list with "?".
std::string summarise(std::string_view bytes) {
  std::string summary;
  while (!bytes.empty()) {
    if (!summary.empty()) summary += ' ';
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("HTTP/1.1 ") || head_end == std::string_view::npos ||
        bytes.size() < 12) {
      return summary + "?";
    }
    const std::string_view status = bytes.substr(9, 3);
    std::string head(bytes.substr(0, head_end + 2));
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    bytes.remove_prefix(head_end + 4);
    std::string body;
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        const std::size_t line_end = bytes.find("\r\n");
        if (line_end == std::string_view::npos) return summary + "?";
        const std::size_t size = std::stoul(std::string(bytes.substr(0, line_end)), nullptr, 16);
        bytes.remove_prefix(line_end + 2);
        if (size == 0) {
          if (!bytes.starts_with("\r\n")) return summary + "?";
          bytes.remove_prefix(2);
          break;
        }
        if (bytes.size() < size + 2) return summary + "?";
        body += bytes.substr(0, size);
        bytes.remove_prefix(size + 2);
      }
    } else {
      const std::size_t at = head.find("\r\ncontent-length: ");
      const std::size_t size = at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
      if (bytes.size() < size) return summary + "?";
      body = bytes.substr(0, size);
      bytes.remove_prefix(size);
    }
    summary += fmt::format("{}:{}", status, body);
  }
  return summary;
}

struct Conversation {
  std::string responses;  // summarised
  bool closed = false;    // the server closed the connection within the wait
};

// Sends `bytes` in pieces of at most `piece` bytes (all at once when 0),
// then reads until the server closes, for at most `limit`.
Conversation converse(std::uint16_t port, std::string_view bytes, std::size_t piece = 0,
                      std::chrono::milliseconds limit = 3s) {
  RawClient client(port);
  EXPECT_GE(client.fd(), 0);
  const int on = 1;
  ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!client.send(bytes.substr(at, piece))) break;  // the server may close early, after a 400
  }
  std::string received = client.receive(limit);
  Conversation conversation;
  conversation.closed = client.closed_by_server(10ms);
  conversation.responses = summarise(received);
  return conversation;
}

TEST(Framing, AmbiguousOrMalformedFramingIsRefusedOrReadAsTheRfcRequires) {
  const TempSite site = marked_site();
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  // A request smuggled inside a body: answered "200:B" only by a server
  // that reads the body with the wrong length.
  const std::string smuggled = "GET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;                     // followed by `closing_get`
    std::string expected;                    // the summarised responses
    std::optional<std::string> alternative;  // the other reading RFC 9112 allows, if any
  };
  const Case cases[] = {
      // Content-Length and chunked together: 400, or chunked wins and the
      // connection closes after the one response. Catches Content-Length
      // winning ("200:A 200:Z") and chunked winning on a connection that
      // stays open, which answers the smuggled request ("200:A 200:B 200:Z").
      {"Content-Length then Transfer-Encoding",
       fmt::format("GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n"
                   "0\r\n\r\n{}",
                   5 + smuggled.size(), smuggled),
       "400:", "200:A"},
      // The same with the fields the other way round: catches a check made
      // only when Content-Length comes second.
      {"Transfer-Encoding then Content-Length",
       fmt::format("GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                   "chunked\r\nContent-Length: {}\r\n\r\n"
                   "0\r\n\r\n{}",
                   5 + smuggled.size(), smuggled),
       "400:", "200:A"},
      // Two differing lengths are an unrecoverable error: catches "first
      // wins" or "last wins", either of which answers part of the body.
      {"two differing Content-Length fields",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc" +
           smuggled,
       "400:", std::nullopt},
      // The same as a list in one field: catches a parser that reads the
      // number up to the comma.
      {"a Content-Length list of differing values",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 30\r\n\r\nabc" + smuggled,
       "400:", std::nullopt},
      // Trailing garbage in the length: catches strtoul-style leniency that reads 3.
      {"a Content-Length with trailing garbage",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3x\r\n\r\nabc" + smuggled,
       "400:", std::nullopt},
      // A sign is no digit: catches a parser that accepts "+3".
      {"a signed Content-Length",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc" + smuggled,
       "400:", std::nullopt},
      // A chunk size that is no hex number: the body cannot be delimited, so
      // the connection closes (the head was good, so the answer may already
      // be out). Catches a reader that skips the bad line and goes on.
      {"an invalid chunk size",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n" +
           smuggled,
       "200:A", "400:"},
      // A chunk size past 64 bits: catches a size that wraps around to a
      // small number and frames the smuggled request as the next one.
      {"an overflowing chunk size",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n" +
           smuggled,
       "200:A", "400:"},
      // Obsolete line folding: 400, or the fold read as a space, which makes
      // the value "close" and ends the connection after "200:A". Catches a
      // continuation line that is dropped ("200:A 200:Z") or read as a field.
      {"obsolete line folding", "GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection:\r\n close\r\n\r\n",
       "400:", "200:A"},
      // Whitespace between a field name and the colon must be refused:
      // catches a name that is trimmed, so the length is honoured by this
      // server but perhaps not by a proxy in front of it.
      {"whitespace before the colon",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\nhello" + smuggled,
       "400:", std::nullopt},
      // A tab there is no different: catches a check for the space alone.
      {"a tab before the colon",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length\t: 5\r\n\r\nhello" + smuggled,
       "400:", std::nullopt},
      // Bare LF line ends in the head: 400, or read as line ends. Catches a
      // head that swallows the next request, or a connection left waiting.
      {"bare LF line ends in the head", "GET /a.txt HTTP/1.1\nHost: x\n\n", "400:", "200:A 200:Z"},
      // Bare LF in the chunked framing: the body ends there or is refused,
      // but nothing of it is answered as a request. Catches "0\n\n" or the
      // data taken for a request line.
      {"bare LF line ends in chunked framing",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
       "200:A", "200:A 200:Z"},
      // Well-formed for contrast: chunk extensions and a trailer field are
      // consumed. Catches a reader that leaves them for the next request.
      {"chunk extensions and a trailer",
       "GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n",
       "200:A 200:Z", std::nullopt},
      // An empty body by length, then the next request at once: catches a
      // reader that waits for a byte that is not coming.
      {"Content-Length 0", "GET /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "200:A 200:Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation conversation = converse(server.port(), c.request + std::string(closing_get));
    EXPECT_TRUE(conversation.responses == c.expected ||
                (c.alternative && conversation.responses == *c.alternative))
        << "answered: " << conversation.responses;
    EXPECT_TRUE(conversation.closed) << "the connection was left open, waiting";
  }
  // None of it hurt the server.
  EXPECT_EQ(converse(server.port(), closing_get).responses, "200:Z");
}

// A request whose Transfer-Encoding does not end in chunked ("chunked,
// identity", "gzip", "identity") has a body of unknown length: 400 and a
// closed connection (RFC 9112 section 6.3). Once it was read as having no
// body, and the bytes of its body were answered as the next request
// ("200:A 200:B 200:Z"): a proxy in front that read the body differently
// would have been smuggled the request inside it.
TEST(Framing, TransferCodingOtherThanChunkedLastIsRefused) {
  const TempSite site = marked_site();
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  for (const char* codings : {"chunked, identity", "gzip", "identity"}) {
    SCOPED_TRACE(codings);
    const Conversation conversation = converse(
        server.port(), fmt::format("GET /a.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: {}\r\n\r\n"
                                   "GET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n{}",
                                   codings, closing_get));
    EXPECT_EQ(conversation.responses, "400:");
    EXPECT_TRUE(conversation.closed);
  }
}

// Requests with bodies (form POSTs that the override answers as GETs, POSTs
// that get 404, by length and chunked) between plain GETs, all in one go.
std::string pipelined_requests() {
  const std::string pad(100 * 1024, 'p');  // drained after the override's peek
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string long_form = "_method=GET&pad=" + pad;
  std::string bytes;
  bytes += fmt::format("POST /a.txt HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}", form,
                       long_form.size(), long_form);
  bytes += "GET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  // The override's field split across chunks, then a large chunk.
  bytes += fmt::format(
      "POST /c.txt HTTP/1.1\r\nHost: x\r\n{}Transfer-Encoding: chunked\r\n\r\n"
      "4\r\n_met\r\n6\r\nhod=GE\r\n5\r\nT&x=1\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      form, pad.size(), pad);
  bytes += "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n";
  bytes += "POST /a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  // A body that looks like a request: it must stay a body.
  const std::string request_like = "GET /b.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  bytes += fmt::format(
      "POST /b.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      request_like.size(), request_like);
  bytes += fmt::format("POST /c.txt HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                       request_like.size(), request_like);
  bytes += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  bytes += closing_get;
  return bytes;
}

TEST(Framing, PipelinedRequestsWithBodiesAreAnsweredOnceEachInOrder) {
  const TempSite site = marked_site();
  RunningServer server = RunningServer::start(site, {{"HEARTH_LOG_LEVEL", "critical"}});
  const std::string bytes = pipelined_requests();
  // All at once, in pieces that end anywhere (inside heads, chunk-size lines
  // and bodies), and in tiny pieces: the framing may not depend on where
  // the reads happen to end.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{997}, std::size_t{13}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Conversation conversation = converse(server.port(), bytes, piece, 10s);
    EXPECT_EQ(conversation.responses,
              "200:A 200:B 200:C 404:NF 404:NF 404:NF 404:NF 200:INDEX 200:Z");
    EXPECT_TRUE(conversation.closed);
  }
}

}  // namespace
}  // namespace hearth::testing
