#include "platform/system.hpp"

#include <windows.h>

#include <string_view>

#include "platform/windows/error.hpp"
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
  // The system's messages end with "\r\n", most with a full stop before it,
  // which goes too: the text stands inside Hearth's own sentences ("Failed
  // to write response: ….") as Linux's do, and as Asio's errors give it.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.back() == L'.') text.remove_suffix(1);
  std::string converted = windows::utf8_from_wide(text);
  ::LocalFree(message);
  return converted;
}

namespace windows {
namespace {

class SystemCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "system"; }
  std::string message(int code) const override { return system_error_text(code); }
  std::error_condition default_error_condition(int code) const noexcept override {
    return std::system_category().default_error_condition(code);
  }
};

}  // namespace

const std::error_category& system_category() noexcept {
  static const SystemCategory category;
  return category;
}

}  // namespace windows
}  // namespace hearth::platform
