#include "platform/thread.hpp"

#include <windows.h>

#include <limits>

#include "platform/windows/text.hpp"

// Kernel32 has exported these since Windows 10 1607, and MinGW-w64's import
// library has them, but its headers (version 10) do not declare them.
extern "C" {
__declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
__declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
}

namespace hearth::platform {
namespace {
std::string& full_name_slot() {
  thread_local std::string name;
  return name;
}
}  // namespace

void name_this_thread(std::string_view full_name) {
  full_name_slot() = std::string(full_name);
  // Windows keeps the whole name; a failure leaves the system's name unset,
  // and Hearth's own checks read the slot above.
  ::SetThreadDescription(::GetCurrentThread(), windows::wide_from_utf8(full_name).c_str());
}

const std::string& this_thread_name() noexcept { return full_name_slot(); }

std::string system_thread_name() {
  wchar_t* description = nullptr;
  if (FAILED(::GetThreadDescription(::GetCurrentThread(), &description))) return {};
  std::string name = windows::utf8_from_wide(description);
  ::LocalFree(description);
  return name;
}

std::size_t system_thread_name_limit() noexcept { return std::numeric_limits<std::size_t>::max(); }

// Windows has no fixed count of threads per process: what limits them is the
// memory their stacks take, which is found only when a thread is made.
std::optional<std::size_t> thread_limit() noexcept { return std::nullopt; }

}  // namespace hearth::platform
