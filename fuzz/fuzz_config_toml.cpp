// A configuration file's text through the whole reading: TOML into profiles,
// combined with the built-in defaults, the record taken, and the block or
// the error report built as the operator would see them. Taking the record
// twice gives the same answer, and a record that is taken obeys the rules
// of its keys.

#include <filesystem>
#include <string>
#include <vector>

#include "property.hpp"
#include "server/config/address.hpp"
#include "server/config/config.hpp"
#include "server/config/load.hpp"
#include "server/config/report.hpp"
#include "server/config/sources.hpp"

namespace config = hearth::config;
using hearth::fuzz::require;

namespace {

const std::filesystem::path working_directory = "/fuzz/site";
const std::filesystem::path file = working_directory / config::default_file_name;

// Read once: the processor count and the temporary directory do not change.
const config::Table& defaults() {
  static const config::Table values = config::default_values(config::defaults());
  return values;
}

config::Sources sources_of(std::string_view text) {
  std::vector<config::Profile> profiles{config::Profile{.name = "default", .values = defaults()}};
  auto read = config::parse_file(text, file);
  if (!read) return config::Sources(std::string(config::default_profile), profiles, read.error());
  profiles.insert(profiles.end(), read->begin(), read->end());
  return config::Sources(std::string(config::default_profile), profiles);
}

bool is_ident(std::string_view ident) {
  if (ident.empty() || ident.front() < 33 || ident.front() > 126) return false;
  for (const char c : ident) {
    if (!((c >= 32 && c <= 126) || c == '\t')) return false;
  }
  return true;
}

std::string joined(const std::vector<config::ReportLine>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.text + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = hearth::fuzz::text_of(data, size);
  const config::Sources sources = sources_of(text);
  const auto record = config::take(sources);
  const auto again = config::take(sources_of(text));
  require(record.has_value() == again.has_value(), "the same text is taken the same way");

  if (!record) {
    if (sources.error()) {
      require(record.error().source && record.error().source->kind == config::Source::Kind::file,
              "a file error names the file");
    }
    const std::string report = joined(config::error_report(record.error(), working_directory));
    require(report == joined(config::error_report(again.error(), working_directory)),
            "the same error is reported");
    return 0;
  }
  require(!sources.error(), "no record from a file that does not read");
  require(config::normalized_ip_address(record->address).has_value(), "the address is an address");
  if (record->ident) require(is_ident(*record->ident), "an identity is visible ASCII");
  const std::string block = joined(config::configuration_block(*record));
  require(block == joined(config::configuration_block(*again)),
          "the same record is shown the same way");
  (void)config::deprecation_warnings(sources, working_directory);
  return 0;
}
