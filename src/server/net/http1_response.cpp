#include "server/net/http1_response.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "server/dispatch/headers.hpp"
#include "server/net/http_date.hpp"

namespace hearth::net {
namespace http = boost::beast::http;

namespace {

// Room for a typical response head: status line, a handful of fields, date.
constexpr std::size_t head_reserve = 512;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void append_lower(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out += text;
  // Bounds held in locals: a store through a char may alias the string's own
  // size and pointer, which indexing would read again for every byte.
  char* const end = out.data() + out.size();
  for (char* c = out.data() + at; c != end; ++c) *c = lower(*c);
}

// Appends a number in decimal.
void append_decimal(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

std::string_view reason(unsigned status) {
  return std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
}

}  // namespace

HeadSaid write_response_head(std::string& out, const dispatch::ResponseHead& head,
                             bool body_follows, Version version, bool keep_open) {
  HeadSaid said{.keep_open = keep_open};
  // Appended in place: one buffer for the whole head, usually no allocation
  // beyond its first. By hand rather than through fmt: on a new connection
  // fmt's formatting code is cold, and its instruction fetches were 3 % of
  // the misses of a new connection.
  out.clear();
  out.reserve(head_reserve);
  out += "HTTP/1.1 ";
  append_decimal(out, head.status);
  out += ' ';
  out += reason(head.status);
  out += "\r\n";
  for (const dispatch::Header& field : head.headers->fields()) {
    append_lower(out, field.name);
    out += ": ";
    out += field.value;
    out += "\r\n";
  }
  if (head.has_content_length) {
    out += "content-length: ";
    append_decimal(out, head.content_length);
    out += "\r\n";
  } else if (body_follows && version == Version::http10) {
    said.framing = Framing::close;  // no chunked coding in HTTP/1.0: the close ends the body
    said.keep_open = false;
  } else if (body_follows) {
    said.framing = Framing::chunked;
    out += "transfer-encoding: chunked\r\n";
  } else {
    out += "content-length: 0\r\n";
  }
  if (!said.keep_open) {
    out += "connection: close\r\n";
  } else if (version == Version::http10) {
    out += "connection: keep-alive\r\n";
  }
  out += "date: ";
  out += http_date();
  out += "\r\n\r\n";
  return said;
}

std::string layer_answer(unsigned status) {
  return fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\ndate: {}\r\n\r\n",
                     status, reason(status), http_date());
}

std::string chunk_size_line(std::size_t size) { return fmt::format("{:x}\r\n", size); }

std::string_view chunk_tail(std::size_t size, bool last) noexcept {
  static constexpr std::string_view chunk_end = "\r\n";
  static constexpr std::string_view chunk_end_last = "\r\n0\r\n\r\n";
  static constexpr std::string_view last_only = "0\r\n\r\n";
  if (size == 0) return last ? last_only : std::string_view();
  return last ? chunk_end_last : chunk_end;
}

}  // namespace hearth::net
