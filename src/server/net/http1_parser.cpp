#include "server/net/http1_parser.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace hearth::net {
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
// Enough for the heads of nearly every client; a larger one grows as before.
constexpr std::size_t first_text_reserve = 4096;
constexpr std::size_t first_fields_reserve = 16;
}  // namespace

RequestParser::RequestParser() {
  header_limit(std::numeric_limits<std::uint32_t>::max());
  body_limit(boost::none);
}

RequestParser::Fed RequestParser::feed(boost::asio::const_buffer input) {
  Fed fed;
  const bool in_head = !is_header_done();
  if (in_head && text_.empty()) {
    // The head's text is at most the bytes it takes: one allocation for the
    // text of a head that arrived whole, and one for its fields, where
    // growing with every field cost a reallocation each.
    text_.reserve(std::min(input.size(), first_text_reserve));
    spans_.reserve(first_fields_reserve);
  }
  fed.used = put(input, fed.error);
  if (!in_head) return fed;
  // The parser stops at the end of the head and takes only whole lines, so
  // what it has taken of this head, and while the head is incomplete
  // everything still buffered too, belongs to the head: the count is the
  // same however the bytes arrived.
  head_bytes_ += fed.used;
  const std::size_t at_least =
      is_header_done() ? head_bytes_ : head_bytes_ + (input.size() - fed.used);
  if (at_least > head_limit) {
    fed.error = http::error::header_limit;
  } else if (fed.error == http::error::header_limit) {
    // With no limit of its own, the parser's header_limit can only mean a
    // folded field value longer than it unfolds (4 KiB): obsolete line
    // folding, which a server may refuse as malformed.
    fed.error = http::error::bad_value;
  }
  return fed;
}

const std::vector<dispatch::RawHeader>& RequestParser::fields() {
  if (fields_.size() != spans_.size()) {
    fields_.clear();
    fields_.reserve(spans_.size());
    for (const FieldSpan& field : spans_) fields_.push_back({view(field.name), view(field.value)});
  }
  return fields_;
}

RequestParser::Span RequestParser::keep(std::string_view text) {
  const Span span{text_.size(), text.size()};
  text_ += text;
  return span;
}

void RequestParser::on_request_impl(http::verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code&) {
  method_ = keep(std::string_view(method.data(), method.size()));
  target_ = keep(std::string_view(target.data(), target.size()));
  version_ = version;
}

void RequestParser::on_field_impl(http::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code&) {
  if (name == http::field::transfer_encoding) transfer_encoding_ = true;
  const Span kept_name = keep(std::string_view(name_string.data(), name_string.size()));
  spans_.push_back({kept_name, keep(std::string_view(value.data(), value.size()))});
}

std::size_t RequestParser::store(beast::string_view body, beast::error_code& error) {
  const std::size_t count = std::min(room_.size(), body.size());
  if (count > 0) std::memcpy(room_.data(), body.data(), count);
  room_ = room_.subspan(count);
  if (count < body.size()) error = http::error::need_buffer;
  return count;
}

}  // namespace hearth::net
