#include "server/net/http1_response.hpp"  // first: proves the header stands alone

#include <string>

#include <gtest/gtest.h>

#include "server/dispatch/headers.hpp"

namespace hearth::net {
namespace {

// The head without its `date` field, which changes every second.
std::string without_date(const std::string& head) {
  const std::size_t at = head.find("date: ");
  if (at == std::string::npos) return head;
  return head.substr(0, at) + head.substr(head.find("\r\n", at) + 2);
}

TEST(ResponseHead, FramesTheBodyAndTheConnectionForEachVersion) {
  dispatch::Headers fields;
  fields.add("Content-Type", "text/plain");
  struct Case {
    const char* what;
    bool has_length;
    bool body_follows;
    Version version;
    bool keep_open;  // what the request allows
    std::string expected;
    Framing framing;
    bool kept_open;
  };
  const Case cases[] = {
      // Known size: content-length, names in lower case, the connection kept.
      {"sized, 1.1", true, true, Version::http11, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 12\r\n\r\n", Framing::length,
       true},
      // Unknown size in HTTP/1.1: chunked, and still kept open.
      {"unsized, 1.1", false, true, Version::http11, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n",
       Framing::chunked, true},
      // Unknown size in HTTP/1.0: no chunked coding, the close ends the body.
      {"unsized, 1.0 keep-alive", false, true, Version::http10, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nconnection: close\r\n\r\n", Framing::close,
       false},
      // An HTTP/1.0 client that asked to keep the connection is told so.
      {"sized, 1.0 keep-alive", true, true, Version::http10, true,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 12\r\nconnection: "
       "keep-alive\r\n\r\n",
       Framing::length, true},
      // No body at all: an explicit zero length, and the close announced.
      {"no body, closing", false, false, Version::http11, false,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 0\r\nconnection: "
       "close\r\n\r\n",
       Framing::length, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dispatch::ResponseHead head{.status = 200,
                                      .headers = &fields,
                                      .has_content_length = c.has_length,
                                      .content_length = 12};
    std::string out = "left over";
    const HeadSaid said = write_response_head(out, head, c.body_follows, c.version, c.keep_open);
    EXPECT_EQ(without_date(out), c.expected);
    EXPECT_NE(out.find("\r\ndate: "), std::string::npos);
    EXPECT_EQ(said.framing, c.framing);
    EXPECT_EQ(said.keep_open, c.kept_open);
  }
}

TEST(ResponseHead, LayerAnswersAndChunkFraming) {
  EXPECT_EQ(without_date(layer_answer(431)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: "
            "close\r\n\r\n");
  EXPECT_EQ(chunk_size_line(4096), "1000\r\n");
  EXPECT_EQ(chunk_tail(5, false), "\r\n");
  EXPECT_EQ(chunk_tail(5, true), "\r\n0\r\n\r\n");
  EXPECT_EQ(chunk_tail(0, true), "0\r\n\r\n");
  EXPECT_EQ(chunk_tail(0, false), "");  // an empty chunk that is not the last: nothing
}

}  // namespace
}  // namespace hearth::net
