/*
 * Copies variables out of the C environment into owned strings, and picks an absolute temporary
 * directory or a fixed fallback.
 */
#include "platform/environment.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace hearth::platform {

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  // The environ pointer itself can be null, for instance after clearenv().
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Only the first "=" splits, so "A=b=c" gives the name "A" and the value "b=c".
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) {
      variables.emplace_back(std::string(variable), std::string());
    } else {
      variables.emplace_back(std::string(variable.substr(0, equals)),
                             std::string(variable.substr(equals + 1)));
    }
  }
  return variables;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing still gives an empty string, not nullopt.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path temp_directory() {
  std::error_code failed;
  // With the error_code overload, a name that is no directory sets failed instead of throwing.
  std::filesystem::path named = std::filesystem::temp_directory_path(failed);
  // A relative directory would move with the working directory.
  if (!failed && named.is_absolute()) return named;
  return P_tmpdir;
}

}  // namespace hearth::platform
