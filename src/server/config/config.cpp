#include "server/config/config.hpp"

#include "platform/environment.hpp"
#include "platform/system.hpp"

namespace hearth::config {

Config defaults() {
  Config config;
  config.workers = platform::processor_count();
  // The system's fallback when TMPDIR names no usable directory, so that the
  // block never shows an empty path.
  config.temp_dir = platform::temp_directory();
  config.limits = {
      {"bytes", 8192},         // 8KiB
      {"data-form", 2097152},  // 2MiB
      {"file", 1048576},       // 1MiB
      {"form", 32768},         // 32KiB
      {"json", 1048576},       // 1MiB
      {"msgpack", 1048576},    // 1MiB
      {"string", 8192},        // 8KiB
  };
  return config;
}

std::string_view log_level_name(log::Setting setting) {
  switch (setting) {
    case log::Setting::off:
      return "off";
    case log::Setting::critical:
      return "critical";
    case log::Setting::normal:
      return "normal";
    case log::Setting::debug:
      return "debug";
  }
  return "normal";
}

}  // namespace hearth::config
