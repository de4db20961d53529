#include "server/dispatch/uri.hpp"

#include <cstddef>
#include <optional>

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

// The length of the valid UTF-8 sequence at the start of `bytes`, or, when
// it is invalid, the negated length of its maximal valid prefix (at least 1).
// The allowed second bytes exclude overlong forms (E0, F0), surrogates (ED)
// and code points above U+10FFFF (F4).
int sequence_at(std::string_view bytes) noexcept {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return 1;

  int length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return -1;  // a continuation byte, C0, C1 or F5..FF: never a lead byte
  }

  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    const auto c = static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    const unsigned char min = i == 1 ? second_min : 0x80;
    const unsigned char max = i == 1 ? second_max : 0xBF;
    if (c < min || c > max) return -i;
  }
  return length;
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
    if (!piece.empty()) segments.push_back(replace_invalid_utf8(percent_decode(piece)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const int length = sequence_at(bytes);
    if (length < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(length));
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const int length = sequence_at(bytes);
    if (length > 0) {
      text.append(bytes.substr(0, static_cast<std::size_t>(length)));
      bytes.remove_prefix(static_cast<std::size_t>(length));
    } else {
      text.append(replacement);
      bytes.remove_prefix(static_cast<std::size_t>(-length));
    }
  }
  return text;
}

}  // namespace hearth::dispatch
