/*
 * Converts paths between UTF-8 text and Windows' wide strings; backslashes become "/" on the way
 * out, while the way in leaves separators alone.
 */
#include "platform/path.hpp"

#include <algorithm>

#include "platform/windows/text.hpp"

namespace hearth::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(windows::wide_from_utf8(text));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  std::string text = windows::utf8_from_wide(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace hearth::platform
