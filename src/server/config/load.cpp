/*
 * Turns the operator's settings into a judged Config record, and prints what came of it.
 * read_sources gathers the built-in defaults, the configuration file and the environment into
 * profiles, keeping a file error for later instead of failing. take returns that error first;
 * otherwise it combines the profiles into one table and lets Taker run one rule per key until the
 * first refusal. The rules see only a value and return it converted or refused, while Taker knows
 * where the value stands and adds key and source to the error. report_error prints such a refusal,
 * print_block the accepted record.
 */
#include "server/config/load.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/path.hpp"
#include "server/config/address.hpp"
#include "server/config/report.hpp"
#include "server/config/size.hpp"
#include "server/config/text.hpp"

namespace hearth::config {
namespace {

using Kind = ConfigError::Kind;

// The expected texts of the rules.
constexpr std::string_view expect_address = "IP address";
// The number texts name a width, not a range: u8 ends at 255, u16 at 65535 and u32 at 4294967295,
// while usize follows std::size_t of the platform.
constexpr std::string_view expect_u8 = "u8";
constexpr std::string_view expect_u16 = "u16";
constexpr std::string_view expect_u32 = "u32";
constexpr std::string_view expect_usize = "usize";
constexpr std::string_view expect_map = "a map";
constexpr std::string_view expect_ident = "a server ident string or `false`";
constexpr std::string_view expect_path = "path string";
constexpr std::string_view expect_string = "a string";
constexpr std::string_view expect_boolean = "a boolean";
constexpr std::string_view expect_tls_source = "a path string or a list of bytes";

// Key and source stay unset here, because a rule sees only the value; `located` adds them later.
// `expected` is copied into a string, so a caller may pass a temporary such as the result of
// name_list.
ConfigError refusal(Kind kind, const Value& value, std::string_view expected) {
  return ConfigError{.kind = kind, .found = describe(value), .expected = std::string(expected)};
}

// The key's name as the report shows it: the key path in upper case for the
// environment ("LIMITS.JSON"), the profile and the path for the file
// ("default.limits.json").
std::string key_name(const Value& value, std::string_view path) {
  // The environment case leaves the profile out of the name. The two other kinds share the form
  // below, and a value without a profile is named by its path alone, with no leading dot.
  switch (value.source.kind) {
    case Source::Kind::environment:
      return to_ascii_upper(path);
    case Source::Kind::file:
    case Source::Kind::defaults:
      break;
  }
  return value.profile.empty() ? std::string(path) : value.profile + "." + std::string(path);
}

// `error` with the key and source of `value` added.
ConfigError located(ConfigError error, const Value& value, std::string_view path) {
  // Only key and source are overwritten; kind and texts stay as the rule set them. For an item
  // inside a list the caller passes the value of the whole list, so the report names the key that
  // holds it.
  error.key = key_name(value, path);
  error.source = value.source;
  return error;
}

// Shared by the number rules below. A number that does not fit is an invalid value, anything that
// is not an integer an invalid type, so the report can tell "300 for a u8" from "text for a u8".
template <class Number>
ConfigResult<Number> unsigned_from(const Value& value, std::string_view expected) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.data)) {
    // The check must come before the cast, which would wrap silently: 300 as a u8 would become 44.
    // Where Number is as wide as 64 bits, this never refuses.
    if (*n > std::numeric_limits<Number>::max())
      return refusal(Kind::invalid_value, value, expected);
    return static_cast<Number>(*n);
  }
  // A signed integer is refused whatever its amount; it still counts as a number, hence invalid
  // value and not invalid type.
  if (std::holds_alternative<std::int64_t>(value.data)) {
    return refusal(Kind::invalid_value, value, expected);
  }
  return refusal(Kind::invalid_type, value, expected);
}

ConfigResult<std::uint8_t> u8_from(const Value& value) {
  return unsigned_from<std::uint8_t>(value, expect_u8);
}
ConfigResult<std::uint16_t> u16_from(const Value& value) {
  return unsigned_from<std::uint16_t>(value, expect_u16);
}
ConfigResult<std::uint32_t> u32_from(const Value& value) {
  return unsigned_from<std::uint32_t>(value, expect_u32);
}
ConfigResult<std::size_t> usize_from(const Value& value) {
  return unsigned_from<std::size_t>(value, expect_usize);
}

// Takes a real boolean only: the text "true" or the number 1 is refused as an invalid type.
ConfigResult<bool> boolean_from(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.data)) return *b;
  return refusal(Kind::invalid_type, value, expect_boolean);
}

// The record holds the normalized form, not the text as written. A text that does not parse gives
// Kind::message, which kind_text prints as it stands, without an "expected" part.
ConfigResult<std::string> address_from(const Value& value) {
  const auto* text = std::get_if<std::string>(&value.data);
  if (text == nullptr) return refusal(Kind::invalid_type, value, expect_address);
  if (std::optional<std::string> address = normalized_ip_address(*text)) return std::move(*address);
  return ConfigError{.kind = Kind::message, .found = "invalid IP address syntax"};
}

// A text that can stand as a header value (RFC 9110, section 5.5): not
// empty, visible ASCII characters with blanks and tabs only between them. A
// blank or tab at either end would be cut by HTTP/1.1 clients and makes
// HTTP/2 clients refuse the whole response, so it is refused at the end as
// well as at the start.
bool is_valid_ident(std::string_view text) {
  // Bytes of 128 and up fail in either case: they are negative where char is signed and above 126
  // where it is not. So UTF-8 text beyond ASCII is refused.
  const auto visible = [](char c) { return c >= 33 && c <= 126; };
  // The empty check has to stand first, as front() and back() are undefined on an empty view.
  if (text.empty() || !visible(text.front()) || !visible(text.back())) return false;
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return visible(c) || c == ' ' || c == '\t'; });
}

// Three outcomes share one key: a valid text gives that ident, `false` gives none, and `true` is
// refused because it names no text to send.
ConfigResult<std::optional<std::string>> ident_from(const Value& value) {
  if (const auto* b = std::get_if<bool>(&value.data)) {
    if (*b) return refusal(Kind::invalid_value, value, expect_ident);
    // This is a success holding an empty optional, not a refusal; configuration_block shows it as
    // "disabled".
    return std::optional<std::string>();
  }
  const auto* text = std::get_if<std::string>(&value.data);
  if (text == nullptr) return refusal(Kind::invalid_type, value, expect_ident);
  if (!is_valid_ident(*text)) return refusal(Kind::invalid_value, value, expect_ident);
  return std::optional<std::string>(*text);
}

// Compares the text with the name of each setting, ignoring case, so "Debug" and "debug" give the
// same level.
ConfigResult<log::Setting> log_level_from(const Value& value) {
  const auto* text = std::get_if<std::string>(&value.data);
  if (text == nullptr) return refusal(Kind::invalid_type, value, expect_string);
  constexpr log::Setting settings[] = {log::Setting::critical, log::Setting::normal,
                                       log::Setting::debug, log::Setting::off};
  // Collects the names already tried. The list is complete only when the loop ends without a
  // match, which is the one case that uses it.
  std::vector<std::string> words;
  for (const log::Setting setting : settings) {
    if (equals_ignoring_case(*text, log_level_name(setting))) return setting;
    words.emplace_back(log_level_name(setting));
  }
  return refusal(Kind::invalid_value, value, name_list(words));
}

// Converts the text only: whether the path exists or is a directory is not looked at here.
ConfigResult<std::filesystem::path> path_from(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value.data))
    return platform::path_from_utf8(*text);
  return refusal(Kind::invalid_type, value, expect_path);
}

// Takes the record from the combined values key by key; every refusal gets
// the key's name and the value's source on its way out.
class Taker {
 public:
  // Keeps a reference, not a copy, so the table must outlive the Taker; table_at also hands out
  // pointers into it.
  explicit Taker(const Table& values) : values_(values) {}

  // Fills one Config in place and returns it only if no step refused, so a half-filled record
  // never leaves this method.
  ConfigResult<Config> take(std::string profile) const {
    Config config;
    config.profile = std::move(profile);
    // Every key in ascending byte order of its name; the first refusal stops.
    const std::function<std::optional<ConfigError>()> steps[] = {
        [&] { return entry(values_, "", "address", address_from, config.address); },
        [&] { return entry(values_, "", "cli_colors", boolean_from, config.cli_colors); },
        [&] { return entry(values_, "", "ident", ident_from, config.ident); },
        [&] { return entry(values_, "", "keep_alive", u32_from, config.keep_alive); },
        [&] { return limits(config.limits); },
        [&] { return entry(values_, "", "log_level", log_level_from, config.log_level); },
        [&] { return entry(values_, "", "port", u16_from, config.port); },
        [&] { return shutdown(config.shutdown); },
        [&] { return entry(values_, "", "temp_dir", path_from, config.temp_dir); },
        [&] { return tls(config.tls); },
        [&] { return entry(values_, "", "workers", usize_from, config.workers); },
    };
    // Each step runs only after the ones before it succeeded. With both a bad `address` and a bad
    // `port`, the operator sees `address` alone until it is mended.
    for (const auto& step : steps) {
      if (std::optional<ConfigError> error = step()) return std::move(*error);
    }
    return config;
  }

 private:
  // An empty table path marks a top-level key: "" and "port" give "port", "limits" and "json" give
  // "limits.json".
  static std::string joined(std::string_view table_path, std::string_view name) {
    if (table_path.empty()) return std::string(name);
    return std::string(table_path) + "." + std::string(name);
  }

  // Takes `name` of `table` with `rule` into `field`; a missing entry leaves
  // the field as it is.
  template <class Rule, class Field>
  static std::optional<ConfigError> entry(const Table& table, std::string_view table_path,
                                          std::string_view name, Rule rule, Field& field) {
    const auto found = table.find(std::string(name));
    if (found == table.end()) return std::nullopt;
    // The rule works on its own result, and the field is assigned only after success, so a refused
    // value never reaches the record.
    auto taken = rule(found->second);
    if (!taken) return located(taken.error(), found->second, joined(table_path, name));
    field = std::move(*taken);
    return std::nullopt;
  }

  // The table at `name`, or an invalid type when something else stands there.
  ConfigResult<const Table*> table_at(std::string_view name) const {
    // Three outcomes: null when the key is absent, which callers treat as nothing to do, a pointer
    // when a table stands there, and an error otherwise. Callers must test the result first and
    // the pointer second.
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) return nullptr;
    if (const auto* table = std::get_if<Table>(&found->second.data)) return table;
    return located(refusal(Kind::invalid_type, found->second, expect_map), found->second, name);
  }

  // Names are free here, unlike in the other tables: each entry is taken as a size, and none is
  // ignored as unknown.
  std::optional<ConfigError> limits(std::map<std::string, std::uint64_t>& limits) const {
    const auto table = table_at("limits");
    if (!table) return table.error();
    if (*table == nullptr) return std::nullopt;
    // Once a table is present it replaces the map as a whole, so the record holds exactly the
    // table's names. Without a table the map is left alone.
    limits.clear();
    for (const auto& [name, value] : **table) {
      auto size = size_from(value);
      if (!size) return located(size.error(), value, joined("limits", name));
      limits.emplace(name, *size);
    }
    return std::nullopt;
  }

  // The entries are optional one by one: a table with only `grace` changes that field and leaves
  // the other three.
  std::optional<ConfigError> shutdown(Shutdown& shutdown) const {
    const auto table = table_at("shutdown");
    if (!table) return table.error();
    if (*table == nullptr) return std::nullopt;
    // Entries in byte order too: ctrlc, force, grace, mercy.
    const Table& entries = **table;
    std::optional<ConfigError> error =
        entry(entries, "shutdown", "ctrlc", boolean_from, shutdown.ctrlc);
    // The `!error` tests keep the first refusal; without them a later success would overwrite it
    // with nothing.
    if (!error) error = entry(entries, "shutdown", "force", boolean_from, shutdown.force);
    if (!error) error = entry(entries, "shutdown", "grace", u32_from, shutdown.grace);
    if (!error) error = entry(entries, "shutdown", "mercy", u32_from, shutdown.mercy);
    return error;
  }

  // The table itself may be absent, but once present it needs both fields. With `key` alone in
  // profile "default", the error is a missing field `certs` for key "default.tls".
  std::optional<ConfigError> tls(std::optional<Tls>& tls) const {
    const auto table = table_at("tls");
    if (!table) return table.error();
    if (*table == nullptr) return std::nullopt;
    // The lookup cannot throw, as table_at has just found this entry. The whole value is needed
    // because a missing field has no value, and so no source, of its own.
    const Value& whole = values_.at("tls");
    // Both sources are gathered aside, so `tls` is set only when the pair is complete.
    Tls taken;
    const std::pair<std::string_view, TlsSource*> fields[] = {{"certs", &taken.certs},
                                                              {"key", &taken.key}};
    // `certs` is looked at before `key`, so it is the one reported when both are missing.
    for (const auto& [name, field] : fields) {
      const auto found = (*table)->find(std::string(name));
      if (found == (*table)->end()) {
        return located(ConfigError{.kind = Kind::missing_field, .found = std::string(name)}, whole,
                       "tls");
      }
      auto source = tls_source_from(found->second);
      if (!source) return located(source.error(), found->second, joined("tls", name));
      *field = std::move(*source);
    }
    tls = std::move(taken);
    return std::nullopt;
  }

  // A path written as text, or a list of byte values.
  static ConfigResult<TlsSource> tls_source_from(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value.data)) {
      return TlsSource(platform::path_from_utf8(*text));
    }
    const auto* list = std::get_if<List>(&value.data);
    if (list == nullptr) return refusal(Kind::invalid_type, value, expect_tls_source);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(list->size());
    // The first bad item ends the list. An item of 256 is reported as an invalid value expecting a
    // u8, under the key of the list, without its position.
    for (const Value& item : *list) {
      auto byte = u8_from(item);
      if (!byte) return byte.error();
      bytes.push_back(*byte);
    }
    return TlsSource(std::move(bytes));
  }

  const Table& values_;
};

}  // namespace

// Builds the profiles in a fixed order: built-in defaults, then those of the file, then "global"
// from the environment.
Sources read_sources(const Environment& environment,
                     const std::filesystem::path& working_directory) {
  std::vector<Profile> profiles;
  profiles.push_back(Profile{.name = "default", .values = default_values(defaults())});
  std::optional<ConfigError> error;
  FileSearch search = search_file(environment, working_directory);
  // Without a file this is skipped and no error arises; a named file that could not be used
  // travels on in `search.unusable`.
  if (const auto& path = search.file) {
    auto file = read_file(*path);
    if (file) {
      profiles.insert(profiles.end(), file->begin(), file->end());
    } else {
      // Reading goes on after a file error, so the returned Sources still hold the defaults and
      // the environment.
      error = std::move(file).error();
    }
  }
  Table global = read_environment(environment);
  // With no variables set there is no "global" profile at all, rather than an empty one.
  if (!global.empty()) profiles.push_back(Profile{.name = "global", .values = std::move(global)});
  return Sources(select_profile(environment), profiles, std::move(error),
                 std::move(search.unusable));
}

ConfigResult<Config> take(const Sources& sources) {
  if (sources.error()) return *sources.error();
  // Kept in a local because the Taker refers to it for as long as it works. The finished Config
  // has its own copies of the values.
  const Table values = sources.combined();
  return Taker(values).take(sources.selected());
}

void report_error(const ConfigError& error) {
  // Idempotent: installs the logger only if nothing did yet. Whoever started it
  // before did so with these same defaults, as the final configuration is
  // applied only once a record has been taken.
  log::start(log::Setting::normal, log::Colors::on);
  // Taking the error code keeps current_path from throwing. On failure the directory is an empty
  // path, and shown_path then gives absolute paths in full.
  std::error_code failed;
  const std::filesystem::path working_directory = std::filesystem::current_path(failed);
  // The lines must be built after the log has started, since their colours are fixed at the moment
  // of building.
  emit_lines(error_report(error, working_directory));
}

// Unlike report_error this does not start the log, so the caller must have done so. The two
// warning lists are often empty, and then emit nothing.
void print_block(const Config& config, const Sources& sources) {
  std::error_code failed;
  const std::filesystem::path working_directory = std::filesystem::current_path(failed);
  emit_lines(configuration_block(config));
  emit_lines(unusable_file_warning(sources));
  emit_lines(deprecation_warnings(sources, working_directory));
}

}  // namespace hearth::config
