#pragma once

// The entry points of Hearth's configuration: read the sources, take the
// record from them, and print what the operator sees of it.
//
// Owns:     the rules by which each key of the record is judged, and the order
//           in which keys are taken.
// Not here: reading and combining the sources (sources.hpp), sizes (size.hpp),
//           the texts printed (report.hpp).
// Threads:  main thread only.

#include <filesystem>

#include "server/config/config.hpp"
#include "server/config/error.hpp"
#include "server/config/sources.hpp"  // Sources, Environment

namespace hearth::config {

// Reads the defaults, the configuration file and `environment`. Never fails:
// a file that cannot be read or parsed is kept in `Sources::error()` and
// refused when a record is taken.
Sources read_sources(const Environment& environment,
                     const std::filesystem::path& working_directory);

// The record of the combined values, carrying the selected profile's name as
// written; or the first refusal. Keys are taken in ascending byte order of
// their names, entries of tables likewise; keys the record does not know are
// ignored. A file error is returned before any value is judged. The error
// holds the key's name ("PORT", "debug.port") and the value's source.
ConfigResult<Config> take(const Sources& sources);

// Prints the configuration error report (log messages only; the caller ends
// the program). Starts the console log with its defaults first.
void report_error(const ConfigError& error);

// Prints the configuration block, the warning about a file HEARTH_CONFIG
// named that could not be used, and the warnings about outdated keys and
// profiles, as launch messages.
void print_block(const Config& config, const Sources& sources);

}  // namespace hearth::config
