#include "platform/console.hpp"

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/windows/text.hpp"

namespace hearth::platform {
namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetConsoleMode(handle, &mode) != 0;
}

// The pseudo-terminals of MSYS and Cygwin are named pipes with names like
// \msys-1888ae32e00d56aa-pty0-to-master.
bool is_msys_or_cygwin_terminal(HANDLE handle) {
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  std::vector<std::byte> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
  if (::GetFileInformationByHandleEx(handle, FileNameInfo, info,
                                     static_cast<DWORD>(buffer.size())) == 0) {
    return false;
  }
  const std::string name = windows::utf8_from_wide(
      std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
  return name.find("-pty") != std::string::npos &&
         (name.find("msys-") != std::string::npos || name.find("cygwin-") != std::string::npos);
}

bool add_virtual_terminal_processing(HANDLE handle) {
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode) == 0) return false;
  return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// Every byte as it is, through the handle itself: the C runtime's text mode
// would turn each "\n" into "\r\n" in pipes and files. A console shows the
// bytes in its output code page, which Hearth leaves as the operator set it
// (the code page outlives the process): UTF-8 text beyond ASCII reads right
// in a console set to code page 65001.
void write_all(DWORD which, std::string_view bytes) {
  if (bytes.empty()) return;
  const DWORD saved_error = ::GetLastError();  // logging must not disturb the caller's error
  const HANDLE handle = ::GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      // A failed call (a closed pipe, a full disk, an invalid handle) drops
      // the rest: there is nowhere to report that the console failed.
      if (::WriteFile(handle, bytes.data(), chunk, &written, nullptr) == 0 || written == 0) break;
      bytes.remove_prefix(written);
    }
  }
  ::SetLastError(saved_error);
}

}  // namespace

bool stdout_is_terminal() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(output)) return true;
  if (is_console(::GetStdHandle(STD_INPUT_HANDLE)) ||
      is_console(::GetStdHandle(STD_ERROR_HANDLE))) {
    return false;
  }
  return output != nullptr && output != INVALID_HANDLE_VALUE && is_msys_or_cygwin_terminal(output);
}

bool enable_escape_sequences() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  const auto valid = [](HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  };
  if (!valid(output) || !valid(error)) return false;
  if (!add_virtual_terminal_processing(output)) return false;
  return error == output || add_virtual_terminal_processing(error);
}

void write_stdout(std::string_view bytes) { write_all(STD_OUTPUT_HANDLE, bytes); }

void write_stderr(std::string_view bytes) { write_all(STD_ERROR_HANDLE, bytes); }

}  // namespace hearth::platform
