// Bytes from a client through the HTTP/1.1 connection's own request parser
// (with its limit on the head) and on into the rules by
// which dispatch takes a request over: the method, the origin form, the path
// segments, and the UTF-8 test of every header value.

#include <string>

#include <boost/beast/http/error.hpp>

#include "property.hpp"
#include "server/dispatch/method.hpp"
#include "server/dispatch/request.hpp"
#include "server/dispatch/uri.hpp"
#include "server/net/http1_parser.hpp"
#include "server/text/utf8.hpp"

namespace http = boost::beast::http;
using hearth::fuzz::require;

namespace {

// The characters of the origin form, written out again as the property.
bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }
constexpr std::string_view letters_digits =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
bool is_path_char(char c) { return in(letters_digits, c) || in("!$%&'()*+,-./:;=@_~", c); }
bool is_query_char(char c) { return is_path_char(c) || in("?[\\]^`{|}", c); }

// Strict UTF-8 by the table of RFC 3629 section 4, written apart from
// dispatch's decoder so that the two can be compared.
bool reference_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const auto tail = [&](std::size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return at < text.size() && byte(at) >= low && byte(at) <= high;
  };
  while (i < text.size()) {
    const unsigned char b = byte(i);
    if (b <= 0x7F) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF && tail(i + 1)) {
      i += 2;
    } else if (b == 0xE0 && tail(i + 1, 0xA0) && tail(i + 2)) {
      i += 3;
    } else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && tail(i + 1) && tail(i + 2)) {
      i += 3;
    } else if (b == 0xED && tail(i + 1, 0x80, 0x9F) && tail(i + 2)) {
      i += 3;
    } else if (b == 0xF0 && tail(i + 1, 0x90) && tail(i + 2) && tail(i + 3)) {
      i += 4;
    } else if (b >= 0xF1 && b <= 0xF3 && tail(i + 1) && tail(i + 2) && tail(i + 3)) {
      i += 4;
    } else if (b == 0xF4 && tail(i + 1, 0x80, 0x8F) && tail(i + 2) && tail(i + 3)) {
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

void check_target(std::string_view target) {
  if (!hearth::dispatch::is_origin_form(target)) return;
  require(!target.empty() && target.front() == '/', "an origin-form target starts with '/'");
  const std::size_t question = target.find('?');
  for (const char c : target.substr(0, question))
    require(is_path_char(c), "only path characters before '?'");
  if (question != std::string_view::npos) {
    for (const char c : target.substr(question + 1))
      require(is_query_char(c), "only query characters after '?'");
  }

  const std::string_view path = target.substr(0, question);
  for (const std::string& segment : hearth::dispatch::path_segments(path)) {
    require(!segment.empty(), "no empty segment");
    require(hearth::text::is_valid_utf8(segment), "segments are repaired to UTF-8");
  }
}

void check_value(std::string_view value) {
  const bool valid = hearth::text::is_valid_utf8(value);
  require(valid == reference_utf8(value), "the UTF-8 test agrees with RFC 3629");
  const std::string repaired = hearth::text::replace_invalid_utf8(value);
  require(hearth::text::is_valid_utf8(repaired), "repair gives UTF-8");
  require(!valid || repaired == value, "repair keeps valid text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input as one buffer, as the connection hands over what it has
  // buffered; a body (not lent any room) stops the parser at the head's end.
  hearth::net::RequestParser parser;
  const auto fed = parser.feed(boost::asio::const_buffer(data, size));
  require(fed.used <= size, "the parser takes no more than it is given");
  if (size > hearth::net::head_limit && !parser.is_header_done()) {
    require(fed.error == http::error::header_limit, "a head beyond the limit is refused as such");
  }
  const bool stopped =
      fed.error && fed.error != http::error::need_buffer && fed.error != http::error::need_more;
  if (stopped || !parser.is_header_done()) return 0;
  require(fed.used <= hearth::net::head_limit, "no accepted head is over the limit");

  const std::string_view method = parser.method();
  const std::string_view target = parser.target();
  const auto known = hearth::dispatch::method_on_wire(method);
  if (known) {
    // Case-sensitive on the wire: only the upper-case name itself is known.
    require(hearth::dispatch::name_of(*known) == method, "a known method is its own name");
    require(hearth::dispatch::method_named(method) == known, "the override agrees on it");
  }
  check_target(target);

  // Taken over as dispatch does: only the values that are UTF-8, in order.
  hearth::dispatch::Request request;
  request.method = known.value_or(hearth::dispatch::Method::get);
  for (const hearth::dispatch::RawHeader& field : parser.fields()) {
    check_value(field.value);
    if (hearth::text::is_valid_utf8(field.value)) {
      request.headers.add(std::string(field.name), std::string(field.value));
    }
  }
  if (known && hearth::dispatch::is_origin_form(target)) {
    const std::size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request.query = std::string(target.substr(question + 1));
    (void)hearth::dispatch::display(request);  // the request line as the log shows it
  }
  return 0;
}
