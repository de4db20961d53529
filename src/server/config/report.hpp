#pragma once

// What the configuration prints: the configuration block at launch, the
// warnings about outdated keys and profiles, and the configuration error
// report. The texts are built as lines first, so that they are tested without
// the console; printing them is one loop.
//
// Owns:     every text, its level, its indentation and its styled pieces.
// Not here: line forms and colours (log.hpp), when the report is printed and
//           ending the program (the callers: main.cpp and the launch).
// Threads:  main thread only.

#include <filesystem>
#include <string>
#include <vector>

#include "server/config/config.hpp"
#include "server/config/error.hpp"
#include "server/config/sources.hpp"
#include "server/log/log.hpp"

namespace hearth::config {

// One message of a report, its text holding styled pieces as log::paint made
// them (with the colour switch as it was when the line was built).
struct ReportLine {
  log::Level level = log::Level::info;
  log::Indent indent = log::Indent::none;
  log::Launch launch = log::Launch::no;
  std::string text;
};

// "TOML file" for the file, "`HEARTH_` environment variable(s)" for the
// environment, empty for the built-in defaults (which are never reported).
std::string source_name(const Source& source);

// The text shown for `path`: relative to `working_directory` when that form
// has fewer components, otherwise `path` unchanged; UTF-8 with "/" between
// components on every system.
std::string shown_path(const std::filesystem::path& path,
                       const std::filesystem::path& working_directory);

// The sub-message text for the kind of `error`, every inserted value a white
// piece: "invalid type: found string \"x\", expected a boolean" and so on.
std::string kind_text(const ConfigError& error);

// The whole error report: the heading error, the kind's error sub-message,
// then "for key KEY" and "in LOCATION SOURCE" (or "in SOURCE") as info
// sub-messages when the key and the source are known.
std::vector<ReportLine> error_report(const ConfigError& error,
                                     const std::filesystem::path& working_directory);

// The heading "Configured for PROFILE." and the eleven setting lines, each
// value a bold piece in the default colours; all launch messages, the lines
// sub-messages.
std::vector<ReportLine> configuration_block(const Config& config);

// The warning that HEARTH_CONFIG names a file Hearth could not use, naming
// the variable, the path and why, and a sub-message saying that no
// configuration file was read; nothing when there is no such file.
std::vector<ReportLine> unusable_file_warning(const Sources& sources);

// The warnings about the outdated keys `env` and `log` in the combined values
// and about profiles named like `dev` or `prod`, each with its sub-messages.
std::vector<ReportLine> deprecation_warnings(const Sources& sources,
                                             const std::filesystem::path& working_directory);

// Emits `lines` through the console log, in order.
void emit_lines(const std::vector<ReportLine>& lines);

}  // namespace hearth::config
