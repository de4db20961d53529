#pragma once

// The configuration record: every setting Hearth reads, with the built-in
// defaults, and the one function that yields a record from all the sources.
//
// Owns:     the record and its defaults, the seam `load` that reads the sources
//           (defaults, Hearth.toml, HEARTH_ variables) and takes a record.
// Not here: how sources are read and combined (sources.hpp), size values
//           (size.hpp), the texts of the block and the error report (report.hpp).
// Threads:  taken on the main thread; read-only once the listener is bound.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/log/log.hpp"

namespace hearth::config {

// The fixed display name of the server software.
inline constexpr std::string_view server_name = log::server_name;

struct Shutdown {
  bool ctrlc = true;
  std::uint32_t grace = 2;  // seconds
  std::uint32_t mercy = 3;  // seconds
  bool force = true;
};

// A path written as text, or a list of byte values.
using TlsSource = std::variant<std::filesystem::path, std::vector<std::uint8_t>>;
struct Tls {
  TlsSource certs;
  TlsSource key;
};

struct Config {
  std::string profile = "debug";      // the selected profile's name, as written
  std::string address = "127.0.0.1";  // an IP address in its usual text form
  std::uint16_t port = 8000;
  std::size_t workers = 1;                      // defaults() puts the processor count here
  std::uint32_t keep_alive = 5;                 // seconds; 0 turns keep-alive off
  std::map<std::string, std::uint64_t> limits;  // name -> bytes, in byte order of names
  std::optional<Tls> tls;
  std::optional<std::string> ident = std::string(server_name);  // nothing: no Server header
  std::filesystem::path temp_dir;
  log::Setting log_level = log::Setting::normal;
  Shutdown shutdown;
  bool cli_colors = true;
};

// The built-in defaults: the processor count for `workers`, the system's
// temporary directory for `temp_dir` (its fallback, /tmp, when TMPDIR names no
// usable directory), the seven default limits.
Config defaults();

// The word of a `log_level` setting, in lower case: "off", "critical",
// "normal" or "debug".
std::string_view log_level_name(log::Setting setting);

}  // namespace hearth::config
