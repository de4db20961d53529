#include "platform/system.hpp"

#include <windows.h>

#include <string_view>

#include "platform/windows/text.hpp"

namespace hearth::platform {

std::size_t processor_count() noexcept {
  // Every processor group counts, not only the one the process started in.
  const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return count == 0 ? 1 : count;
}

std::string system_error_text(int code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  if (length == 0 || message == nullptr) return "Unknown error " + std::to_string(code);
  std::wstring_view text(message, length);
  // The system's messages end with "\r\n" (some with a full stop before it).
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string converted = windows::utf8_from_wide(text);
  ::LocalFree(message);
  return converted;
}

}  // namespace hearth::platform
