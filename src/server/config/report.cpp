/*
 * Builds the configuration's messages as lists of ReportLine and sends them to the console log in
 * a separate last step. error_report joins the text for the error's kind with its key and place,
 * configuration_block lays out the accepted record, and the two warning functions inspect the
 * sources and return an empty list when nothing is amiss. Small helpers fix the styling, so colour
 * and level are decided while a line is built, and emit_lines only passes them on.
 */
#include "server/config/report.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "platform/path.hpp"
#include "server/config/size.hpp"
#include "server/config/text.hpp"

namespace hearth::config {
namespace {

using Kind = ConfigError::Kind;

// Marks the pieces taken from the operator's input or setup, so that they stand out from the fixed
// wording around them.
std::string white(std::string_view text) { return log::colored(text, log::Color::white); }

// Sets the warning level together with the launch mark, so even a plain setting line of the block
// carries level warning.
ReportLine launch_line(std::string text, log::Indent indent) {
  return ReportLine{.level = log::Level::warning,
                    .indent = indent,
                    .launch = log::Launch::yes,
                    .text = std::move(text)};
}

// The label brings its own colon and blank and stays unstyled; only the value is bold. Both are
// copied into the line, so temporaries may be passed.
ReportLine setting(std::string_view label, std::string_view value) {
  return launch_line(std::string(label) + log::bold_default(value), log::Indent::sub);
}

std::string_view word(bool value) { return value ? "true" : "false"; }

// "in LOCATION NAME" for a source with a location, "in NAME" otherwise.
std::string location_text(const Source& source, const std::filesystem::path& working_directory) {
  // For a file the path is white and the source name plain, as in "in conf/a.toml TOML file". The
  // environment has no path, so its name takes the white piece.
  if (source.kind == Source::Kind::file) {
    return "in " + white(shown_path(source.path, working_directory)) + " " + source_name(source);
  }
  return "in " + white(source_name(source));
}

// One retired name and what to write in its place. The views point at literals, so they stay valid
// for the whole run.
struct Outdated {
  std::string_view name, replacement;
};
constexpr Outdated outdated_keys[] = {{"env", "profile"}, {"log", "log_level"}};
// Profile names are matched as prefixes ignoring case, while the keys above must match exactly.
constexpr Outdated outdated_profiles[] = {{"dev", "debug"}, {"prod", "release"}};

}  // namespace

// The built-in defaults fall out of the switch to the empty text; error_report drops them before
// asking for a location.
std::string source_name(const Source& source) {
  switch (source.kind) {
    case Source::Kind::file:
      return "TOML file";
    case Source::Kind::environment:
      return "`" + std::string(env_prefix) + "` environment variable(s)";
    case Source::Kind::defaults:
      break;
  }
  return "";
}

std::string shown_path(const std::filesystem::path& path,
                       const std::filesystem::path& working_directory) {
  // Works on the text of the paths alone: the disk is not touched and symbolic links are not
  // followed.
  const std::filesystem::path relative = path.lexically_relative(working_directory);
  // Empty means there is no relative form, for example when one path is absolute and the other is
  // not.
  if (relative.empty()) return platform::utf8_from_path(path);
  const auto components = [](const std::filesystem::path& p) {
    return std::distance(p.begin(), p.end());
  };
  // The root counts as a component. From /srv/app, /srv/app/conf/a.toml has 5 and conf/a.toml has
  // 2, so the short form wins. From /srv/app/x, /etc/h.toml has 3 but ../../../etc/h.toml has 5,
  // so the full path stays; a tie keeps it too.
  return platform::utf8_from_path(components(relative) < components(path) ? relative : path);
}

// Which fields are read depends on the kind: `found` by all of them, `expected` by the type,
// value, length and key type kinds, and `listed` by the two unknown kinds.
std::string kind_text(const ConfigError& error) {
  const std::string found = white(error.found);
  const std::string expected = white(error.expected);
  switch (error.kind) {
    case Kind::message:
      // Here `found` is the whole sentence, not a value to insert, so it is returned without
      // colour.
      return error.found;
    case Kind::invalid_type:
      return "invalid type: found " + found + ", expected " + expected;
    case Kind::invalid_value:
      return "invalid value " + found + ", expected " + expected;
    case Kind::invalid_length:
      return "invalid length " + found + ", expected " + expected;
    case Kind::unknown_variant:
      return "unknown variant: found `" + found + "`, expected `" + white(name_list(error.listed)) +
             "`";
    case Kind::unknown_field:
      return "unknown field: found `" + found + "`, expected `" + white(name_list(error.listed)) +
             "`";
    case Kind::missing_field:
      return "missing field `" + found + "`";
    case Kind::duplicate_field:
      return "duplicate field `" + found + "`";
    case Kind::signed_out_of_range:
      return "signed integer `" + found + "` is out of range";
    case Kind::unsigned_out_of_range:
      return "unsigned integer `" + found + "` is out of range";
    case Kind::unsupported_type:
      return "unsupported type `" + found + "`";
    case Kind::unsupported_key_type:
      return "unsupported type `" + found + "` for key: must be `" + expected + "`";
  }
  // Reached only by a kind outside the listed enumerators; the raw text is then better than none.
  return error.found;
}

std::vector<ReportLine> error_report(const ConfigError& error,
                                     const std::filesystem::path& working_directory) {
  // The order is the layout: the heading comes first, and the sub-messages are indented beneath
  // it.
  std::vector<ReportLine> lines;
  lines.push_back(
      {.level = log::Level::error,
       .text = std::string(server_name) + " configuration extraction from provider failed."});
  lines.push_back(
      {.level = log::Level::error, .indent = log::Indent::sub, .text = kind_text(error)});
  // Key and source are tested separately, so an error that has only one of them still gets that
  // line.
  if (error.key) {
    lines.push_back({.level = log::Level::info,
                     .indent = log::Indent::sub,
                     .text = "for key " + white(*error.key)});
  }
  // The built-in defaults are never named, and no value of theirs is ever refused.
  if (error.source && error.source->kind != Source::Kind::defaults) {
    lines.push_back({.level = log::Level::info,
                     .indent = log::Indent::sub,
                     .text = location_text(*error.source, working_directory)});
  }
  return lines;
}

std::vector<ReportLine> configuration_block(const Config& config) {
  // Entries follow the map's order of names: form at 32768 and json at 1048576 give "form = 32KiB,
  // json = 1MiB". An empty map leaves the value blank.
  std::string limits;
  for (const auto& [name, bytes] : config.limits) {
    // The separator goes before every entry but the first, so none trails at the end.
    if (!limits.empty()) limits += ", ";
    limits += name + " = " + show_size(bytes);
  }
  // Both periods are whole seconds: 2 and 3 are shown as "grace = 2s, mercy = 3s".
  const std::string shutdown = "ctrlc = " + std::string(word(config.shutdown.ctrlc)) +
                               ", force = " + std::string(word(config.shutdown.force)) +
                               ", grace = " + std::to_string(config.shutdown.grace) +
                               "s, mercy = " + std::to_string(config.shutdown.mercy) + "s";
  // "disabled" stands for an absent ident and for a keep-alive of 0, which would otherwise read
  // "0s"; a keep-alive of 5 reads "5s".
  return {
      launch_line("Configured for " + config.profile + ".", log::Indent::none),
      setting("address: ", config.address),
      setting("port: ", std::to_string(config.port)),
      setting("workers: ", std::to_string(config.workers)),
      setting("ident: ", config.ident ? *config.ident : "disabled"),
      setting("keep-alive: ",
              config.keep_alive == 0 ? "disabled" : std::to_string(config.keep_alive) + "s"),
      setting("limits: ", limits),
      setting("tls: ", "disabled"),  // Hearth has no TLS, whatever `tls` holds
      setting("temp dir: ", platform::utf8_from_path(config.temp_dir)),
      setting("log level: ", log_level_name(config.log_level)),
      setting("cli colors: ", word(config.cli_colors)),
      setting("shutdown: ", shutdown),
  };
}

std::vector<ReportLine> unusable_file_warning(const Sources& sources) {
  const std::optional<UnusableFile>& unusable = sources.unusable_file();
  if (!unusable) return {};
  // Completes the sentence begun below with the variable and the path, so each reason is a clause
  // without a full stop.
  std::string_view why;
  switch (unusable->reason) {
    case UnusableFile::Reason::missing:
      why = "which does not exist";
      break;
    case UnusableFile::Reason::not_regular:
      why = "which is not a regular file";
      break;
    case UnusableFile::Reason::not_found:
      why = "which is a regular file neither in the working directory nor in any of its parents";
      break;
  }
  // Only the second line is a launch message; the heading is an ordinary warning.
  return {
      {.level = log::Level::warning,
       .text = "`" + white(file_variable) + "` names " +
               white(platform::utf8_from_path(unusable->named)) + ", " + std::string(why) + "."},
      launch_line("no configuration file was read: the built-in defaults and `" +
                      std::string(env_prefix) + "` variables apply",
                  log::Indent::sub),
  };
}

std::vector<ReportLine> deprecation_warnings(const Sources& sources,
                                             const std::filesystem::path& working_directory) {
  std::vector<ReportLine> lines;
  // Looks at the combined table, so a key is warned about once, with the source of the value that
  // prevailed, however many profiles set it.
  const Table values = sources.combined();
  for (const Outdated& key : outdated_keys) {
    const auto found = values.find(std::string(key.name));
    if (found == values.end()) continue;
    lines.push_back({.level = log::Level::warning,
                     .text = "found value for deprecated config key `" + white(key.name) + "`"});
    // A place is given only for a value from the file; for one from the environment the
    // replacement line follows directly.
    if (found->second.source.kind == Source::Kind::file) {
      lines.push_back(
          launch_line(location_text(found->second.source, working_directory), log::Indent::sub));
    }
    lines.push_back(launch_line("key has been by replaced by `" + white(key.replacement) + "`",
                                log::Indent::sub));
  }

  std::vector<std::string_view> names;
  for (const Profile& profile : sources.profiles()) names.push_back(profile.name);
  // Sorting decides which profile is named when several match: with "dev2" and "Dev1", the warning
  // shows "Dev1". Stable sorting keeps names that differ only in case in the order of the
  // profiles.
  std::stable_sort(names.begin(), names.end(), less_ignoring_case);
  for (const Outdated& profile : outdated_profiles) {
    const auto found = std::find_if(names.begin(), names.end(), [&](std::string_view name) {
      // A prefix is enough, so "development" counts as `dev` and "Production" as `prod`. The
      // search stops at the first match, giving at most one warning per outdated name.
      return starts_with_ignoring_case(name, profile.name);
    });
    if (found == names.end()) continue;
    lines.push_back({.level = log::Level::warning,
                     .text = "found set deprecated profile `" + white(*found) + "`"});
    lines.push_back(launch_line("profile was replaced by `" + white(profile.replacement) + "`",
                                log::Indent::sub));
  }
  return lines;
}

// Order matters, as each sub-message belongs to the heading emitted before it. An empty list
// prints nothing, so callers need not test for one.
void emit_lines(const std::vector<ReportLine>& lines) {
  for (const ReportLine& line : lines) {
    log::emit(log::Message{
        .level = line.level, .text = line.text, .indent = line.indent, .launch = line.launch});
  }
}

}  // namespace hearth::config
