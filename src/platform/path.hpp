#pragma once

// Paths as Hearth's text: the one place where UTF-8 text becomes a path
// object and a path becomes text again.
//
// Owns:     the conversion both ways. Above platform/ a path's text is UTF-8
//           with "/" between its components, on every system. On POSIX that
//           is the path's own form; on Windows a path holds UTF-16, and
//           building one from a narrow string would read its bytes in the
//           ANSI code page ("café" would become "cafÃ©").
// Not here: opening files (file.hpp, stdio_file.hpp).
// Threads:  any.

#include <filesystem>
#include <string>
#include <string_view>

namespace hearth::platform {

// The path for UTF-8 `text`, "/" or the system's separator between components.
// Invalid UTF-8 becomes U+FFFD on Windows; on POSIX the bytes are kept as they are.
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of `path`, with "/" between its components (Windows' "\"
// turned into "/"). Invalid UTF-16 becomes U+FFFD.
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace hearth::platform
