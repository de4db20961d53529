#pragma once

// The HTTP/1.1 request parser: Beast's parser with Hearth's own storage for
// the head, and the one limit on a head (`head_limit` bytes of buffered
// input), counted the same however the bytes arrive. Internal to net/; the
// fuzz driver of request heads feeds it as the connection does.
//
// Owns:     the head's text (method, target, fields), the head limit and how
//           its overrun and obsolete line folding are reported, where body
//           bytes go.
// Not here: reading from the socket, the answers to a refused head, the
//           target's limit and form (http1.cpp).
// Threads:  one parser belongs to one connection's loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "server/dispatch/request.hpp"

namespace hearth::net {

// Bytes of buffered input for one request head; more is answered 431.
inline constexpr std::size_t head_limit = 417'792;

// Beast's request parser with Hearth's own storage for the head. Beast's
// own fields hold at most 64 KiB per name or value, which would make a
// limit of their own; here the one limit on a head is `head_limit`, which
// `feed` counts, so Beast is given no limit. The body goes to the memory
// lent with `lend`, as Beast's buffer_body does.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // What one `feed` did.
  struct Fed {
    std::size_t used = 0;  // bytes taken from the input; the rest is for later
    // `need_more` when the head (or the lent room) wants more input;
    // `header_limit` for a head over `head_limit`; `bad_value` for a folded
    // field value longer than it unfolds (obsolete line folding, refused as
    // malformed); `need_buffer` when the lent room is full; otherwise what
    // Beast's parser reported.
    boost::beast::error_code error;
  };
  // Gives `input`, all that is buffered, to the parser. While the head is
  // incomplete, everything still buffered belongs to it as well: a head is
  // over the limit as soon as the buffer holds more than `head_limit` bytes
  // without its end.
  Fed feed(boost::asio::const_buffer input);

  std::string_view method() const noexcept { return view(method_); }
  std::string_view target() const noexcept { return view(target_); }
  int version() const noexcept { return version_; }
  bool has_transfer_encoding() const noexcept { return transfer_encoding_; }
  // The fields in order, as views into the parser: valid while it lives and
  // parses no further head.
  const std::vector<dispatch::RawHeader>& fields();

  // Where the next body bytes go; nothing lent (or all of it filled) makes
  // `feed` stop with `need_buffer`. Gives the room left from an earlier lend.
  void lend(std::span<char> into) noexcept { room_ = into; }
  std::size_t room() const noexcept { return room_.size(); }

 private:
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  struct FieldSpan {
    Span name;
    Span value;
  };

  std::string_view view(Span span) const noexcept {
    return std::string_view(text_).substr(span.at, span.size);
  }
  Span keep(std::string_view text);

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body,
                           boost::beast::error_code& error) override {
    return store(body, error);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& error) override {
    return store(body, error);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  std::size_t store(boost::beast::string_view body, boost::beast::error_code& error);

  std::string text_;  // the method, the target and every name and value, one after another
  Span method_;
  Span target_;
  int version_ = 11;
  bool transfer_encoding_ = false;
  std::size_t head_bytes_ = 0;  // of the head, taken so far
  std::vector<FieldSpan> spans_;
  std::vector<dispatch::RawHeader> fields_;  // made from `spans_` once `text_` stops growing
  std::span<char> room_;
};

}  // namespace hearth::net
