/*
 * Opens files by their wide path, in binary mode; null means failure.
 */
#include "platform/stdio_file.hpp"

#include <stdio.h>

namespace hearth::platform {

std::FILE* open_for_reading(const std::filesystem::path& path) noexcept {
  return ::_wfopen(path.c_str(), L"rb");
}

}  // namespace hearth::platform
