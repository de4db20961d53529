#include "platform/windows/text.hpp"

#include "platform/utf16.hpp"

namespace hearth::platform::windows {

// wchar_t is a UTF-16 code unit on Windows: the same bits as char16_t.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring wide_from_utf8(std::string_view text) {
  const std::u16string converted = utf16_from_utf8(text);
  return std::wstring(converted.begin(), converted.end());
}

std::string utf8_from_wide(std::wstring_view text) {
  const std::u16string units(text.begin(), text.end());
  return utf8_from_utf16(units);
}

}  // namespace hearth::platform::windows
