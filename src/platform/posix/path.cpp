#include "platform/path.hpp"

namespace hearth::platform {

// A POSIX path is its bytes, which Hearth keeps as UTF-8, with "/" already.
std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string utf8_from_path(const std::filesystem::path& path) { return path.native(); }

}  // namespace hearth::platform
