#include "platform/environment.hpp"

#include <windows.h>

#include <string_view>

#include "platform/windows/text.hpp"

namespace hearth::platform {

// The environment in its UTF-16 form: the C runtime's `environ` is a copy in
// the ANSI code page, which loses every character outside it.
std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  wchar_t* const block = ::GetEnvironmentStringsW();
  if (block == nullptr) return variables;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view variable(entry);
    entry += variable.size() + 1;
    // Names may begin with "=" (the hidden per-drive directories such as
    // "=C:"): the separator is the first "=" after the first character.
    const std::size_t equals = variable.find(L'=', 1);
    if (equals == std::wstring_view::npos) {
      variables.emplace_back(windows::utf8_from_wide(variable), std::string());
    } else {
      variables.emplace_back(windows::utf8_from_wide(variable.substr(0, equals)),
                             windows::utf8_from_wide(variable.substr(equals + 1)));
    }
  }
  ::FreeEnvironmentStringsW(block);
  return variables;
}

// In its UTF-16 form too, for the reason above.
std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = windows::wide_from_utf8(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    // Too small: `length` is the room the value needs, its terminator included.
    if (length >= value.size()) {
      value.resize(length);
      continue;
    }
    value.resize(length);
    return windows::utf8_from_wide(value);
  }
}

// Windows's own rule (TMP, TEMP, USERPROFILE, then the Windows directory), as
// GetTempPathW applies it, separator at the end included: the same path as
// std::filesystem::temp_directory_path gives there. Never empty: should the
// call fail, the Windows directory's Temp.
std::filesystem::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD length = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (length != 0 && length <= MAX_PATH + 1)
    return std::filesystem::path(std::wstring(buffer, length));
  wchar_t windows_directory[MAX_PATH + 1];
  const UINT windows_length = ::GetSystemWindowsDirectoryW(windows_directory, MAX_PATH + 1);
  if (windows_length == 0 || windows_length > MAX_PATH)
    return std::filesystem::path(L"C:\\Windows\\Temp");
  return std::filesystem::path(std::wstring(windows_directory, windows_length)) / L"Temp";
}

}  // namespace hearth::platform
