#pragma once

// The process environment, in the order the system keeps it, and the
// directory for temporary files that it names.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hearth::platform {

// Every variable as name and value; an entry without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> process_environment();

// The value of one variable, as UTF-8; nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

// The directory for temporary files: the one the environment names (TMPDIR,
// or TMP, TEMP, TEMPDIR) when it is an absolute path to a directory;
// otherwise, when that names nothing, something other than a directory or a
// relative path, the system's own fallback, P_tmpdir ("/tmp"). On Windows,
// Windows's own rule as GetTempPathW applies it (TMP, TEMP, USERPROFILE, the
// Windows directory), ending in a separator. Never empty.
std::filesystem::path temp_directory();

}  // namespace hearth::platform
