/*
 * Walks the input once in each direction, decodes one code point at a time and hands it to the
 * append helper for the other encoding. The helpers check nothing, so both loops must pass them
 * only values up to U+10FFFF that are not surrogates. Bad input puts U+FFFD in the output and the
 * walk goes on after it. No state outlives a call.
 */
#include "platform/utf16.hpp"

#include <cstdint>

namespace hearth::platform {
namespace {

constexpr char32_t replacement = 0xFFFD;

// The value's size picks one to four bytes, six bits in each byte after the first: U+20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

void append_utf16(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out.push_back(static_cast<char16_t>(code));
  } else {
    // Leaves at most 20 bits, ten for each surrogate: U+1F600 gives 0xF600, hence D83D DE00.
    code -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
  }
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    // The bounds test must come before the look at the next unit. A high surrogate followed by
    // anything else is replaced alone, and that next unit is then judged by itself.
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      append_utf8(out, replacement);  // a surrogate without its partner
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  // Enough for the whole result: no sequence or invalid piece yields more units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // The length a valid sequence with this lead byte has, and the range its
    // second byte must lie in (which rules out overlong forms, surrogates and
    // values past U+10FFFF, as Unicode's table of well-formed sequences does).
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {  // a continuation byte or a lead byte no sequence has
      append_utf16(out, replacement);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload: the mask is 1F, 0F or 07 for lengths 2, 3 and 4.
    char32_t code = lead & (0xFF >> (length + 1));
    std::size_t taken = 1;
    for (; taken < length && i + taken < text.size(); ++taken) {
      const auto next = static_cast<std::uint8_t>(text[i + taken]);
      const bool fits = taken == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      code = (code << 6) | (next & 0x3F);
    }
    if (taken == length) {
      append_utf16(out, code);
    } else {
      append_utf16(out, replacement);  // the maximal piece that was valid so far
    }
    // At least 1, so the loop advances. A byte that did not fit is not consumed but read again as
    // a lead: E2 82 41 gives U+FFFD, then "A".
    i += taken;
  }
  return out;
}

}  // namespace hearth::platform
