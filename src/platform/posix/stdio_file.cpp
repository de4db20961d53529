/*
 * Gives fopen's null on failure; otherwise the caller must fclose it.
 */
#include "platform/stdio_file.hpp"

namespace hearth::platform {

std::FILE* open_for_reading(const std::filesystem::path& path) noexcept {
  return std::fopen(path.c_str(), "rb");
}

}  // namespace hearth::platform
