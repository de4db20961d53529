#include "server/net/http1_parser.hpp"  // first: proves the header stands alone

#include <cstddef>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace hearth::net {
namespace {
namespace http = boost::beast::http;

// Feeds `input` in pieces of `piece` bytes, keeping what the parser left
// for the next feed as the connection's buffer does; gives the last result.
RequestParser::Fed feed_in_pieces(RequestParser& parser, std::string_view input,
                                  std::size_t piece) {
  std::string buffered;
  RequestParser::Fed fed;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    buffered += input.substr(at, piece);
    fed = parser.feed(boost::asio::buffer(buffered));
    buffered.erase(0, fed.used);
    if (fed.error && fed.error != http::error::need_more) return fed;
    if (parser.is_header_done()) return fed;
  }
  return fed;
}

// A head of exactly `size` bytes: a request line, one long field and the end.
std::string head_of_size(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nx-pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

TEST(RequestParser, CountsTheHeadLimitAlikeHoweverTheBytesArrive) {
  struct Case {
    const char* what;
    std::string input;
    bool head_done;       // the head was taken whole
    http::error refused;  // or the error that refused it (need_more: none yet)
  };
  const Case cases[] = {
      // The limit itself is allowed: an off-by-one refuses the largest head.
      {"exactly the limit", head_of_size(head_limit), true, http::error::need_more},
      // One byte more is a 431, although Beast took the head.
      {"one byte over", head_of_size(head_limit + 1), true, http::error::header_limit},
      // Buffered bytes without the head's end count as head: no waiting for
      // the end of a head that is already too long.
      {"no end yet, over the limit", std::string(head_limit + 1, 'G'), false,
       http::error::header_limit},
      // Obsolete line folding longer than it unfolds is malformed (400),
      // not a head over the limit (431).
      {"a long folded value", "GET / HTTP/1.1\r\nx-a: b\r\n " + std::string(5000, 'f') + "\r\n\r\n",
       false, http::error::bad_value},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {c.input.size(), std::size_t{1000}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      RequestParser parser;
      const RequestParser::Fed fed = feed_in_pieces(parser, c.input, piece);
      EXPECT_EQ(parser.is_header_done(), c.head_done);
      if (c.refused == http::error::need_more) {
        EXPECT_FALSE(fed.error) << fed.error.message();
      } else {
        EXPECT_EQ(fed.error, c.refused) << fed.error.message();
      }
    }
  }
}

TEST(RequestParser, KeepsTheHeadAndLendsRoomForTheBody) {
  RequestParser parser;
  const std::string input =
      "POST /a?b HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  RequestParser::Fed fed = parser.feed(boost::asio::buffer(input));
  ASSERT_TRUE(parser.is_header_done());
  EXPECT_EQ(parser.method(), "POST");
  EXPECT_EQ(parser.target(), "/a?b");
  EXPECT_EQ(parser.version(), 10);
  EXPECT_TRUE(parser.has_transfer_encoding());
  ASSERT_EQ(parser.fields().size(), 2u);
  EXPECT_EQ(parser.fields()[1].name, "Transfer-Encoding");  // the name as sent
  EXPECT_EQ(parser.fields()[1].value, "chunked");

  // The body goes into the room lent, three bytes at a time.
  std::string rest = input.substr(fed.used);
  std::string body(3, '\0');
  std::string got;
  for (int round = 0; round < 20 && !parser.is_done(); ++round) {
    parser.lend(body);
    fed = parser.feed(boost::asio::buffer(rest));
    rest.erase(0, fed.used);
    got.append(body.data(), body.size() - parser.room());
    ASSERT_TRUE(!fed.error || fed.error == http::error::need_buffer) << fed.error.message();
  }
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace hearth::net
