#pragma once

// A file opened for reading through the C library, for the one reader that
// wants a whole small file as bytes (the configuration file).
//
// Owns:     turning a path into the name the system's C library takes (the
//           path's own narrow form on Linux, its wide form on Windows, where
//           a narrow name would go through the ANSI code page).
// Not here: the site's files (platform/file.hpp).
// Threads:  any.

#include <cstdio>
#include <filesystem>

namespace hearth::platform {

// Opens `path` for reading in binary mode (no line-end translation). Null
// when it cannot be opened, with errno set to the reason.
std::FILE* open_for_reading(const std::filesystem::path& path) noexcept;

}  // namespace hearth::platform
