#include "platform/environment.hpp"

#include <string_view>

#include <unistd.h>

namespace hearth::platform {

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos) {
      variables.emplace_back(std::string(variable), std::string());
    } else {
      variables.emplace_back(std::string(variable.substr(0, equals)), std::string(variable.substr(equals + 1)));
    }
  }
  return variables;
}

}  // namespace hearth::platform
