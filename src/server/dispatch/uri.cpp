/*
 * Checks a request target character by character against two sets, and cuts a path into decoded
 * strings. The two public functions share no state and don't call each other: path_segments
 * neither validates its input nor looks for a query, so a "?" left in its argument ends up inside
 * a segment.
 */
#include "server/dispatch/uri.hpp"

#include <cstddef>
#include <optional>

#include "server/text/utf8.hpp"

namespace hearth::dispatch {
namespace {

constexpr bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool is_path_char(char c) noexcept {
  if (is_alnum(c)) return true;
  constexpr std::string_view others = "!$%&'()*+,-./:;=@_~";
  return others.find(c) != std::string_view::npos;
}

constexpr bool is_query_char(char c) noexcept {
  constexpr std::string_view others = "?[\\]^`{|}";
  return is_path_char(c) || others.find(c) != std::string_view::npos;
}

constexpr std::optional<unsigned char> hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return std::nullopt;
}

// A "%" that starts no valid escape is copied alone and scanning resumes at the very next
// character, so "%%41" gives "%A". The length test keeps both digit reads inside the piece: "%4"
// at its end stays as written.
std::string percent_decode(std::string_view piece) {
  std::string bytes;
  bytes.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] == '%' && piece.size() - i >= 3) {
      const auto high = hex_value(piece[i + 1]);
      const auto low = hex_value(piece[i + 2]);
      if (high && low) {
        bytes.push_back(static_cast<char>((*high << 4) | *low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(piece[i]);
  }
  return bytes;
}

}  // namespace

bool is_origin_form(std::string_view target) noexcept {
  if (target.empty() || target.front() != '/') return false;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  for (const char c : path) {
    if (!is_path_char(c)) return false;
  }
  if (question == std::string_view::npos) return true;
  for (const char c : target.substr(question + 1)) {
    if (!is_query_char(c)) return false;
  }
  return true;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    // Repair has to follow decoding of the whole piece: "%C3%A9" is one valid character only once
    // both bytes stand side by side.
    if (!piece.empty()) segments.push_back(text::replace_invalid_utf8(percent_decode(piece)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace hearth::dispatch
