#pragma once

// The process environment, in the order the system keeps it.

#include <string>
#include <utility>
#include <vector>

namespace hearth::platform {

// Every variable as name and value; an entry without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> process_environment();

}  // namespace hearth::platform
