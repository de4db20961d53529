#pragma once

// The configuration sources: the built-in defaults, the file Hearth.toml and
// the HEARTH_ environment variables, read into profiles of values and
// combined by precedence.
//
// Owns:     profile selection, locating and reading the file, reading the
//           environment and its value syntax, combining profiles.
// Not here: judging values and building the record (load.hpp), texts
//           (report.hpp). Nothing here reads the process environment or the
//           working directory: everything takes them as arguments.
//           `net::read_process_sources` (net/server.hpp) reads both for
//           `read_sources` (load.hpp), and load.cpp's reports read the
//           working directory to show paths relative to it.
// Threads:  main thread only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/config/config.hpp"
#include "server/config/error.hpp"
#include "server/config/value.hpp"

namespace hearth::config {

// Variables in the process's order, as (name, value).
using Environment = std::vector<std::pair<std::string, std::string>>;

// The names built from the server name.
inline constexpr std::string_view env_prefix = "HEARTH_";
inline constexpr std::string_view profile_variable = "HEARTH_PROFILE";
inline constexpr std::string_view file_variable = "HEARTH_CONFIG";
inline constexpr std::string_view default_file_name = "Hearth.toml";
inline constexpr std::string_view default_profile = "debug";

// A named table of values. Names compare ignoring ASCII case and keep the
// case they were first written with.
struct Profile {
  std::string name;
  Table values;
};

// A configuration file that HEARTH_CONFIG named and Hearth could not use: no
// file is read then (Hearth.toml is not looked for either), which the block
// warns about.
struct UnusableFile {
  enum class Reason {
    missing,      // an absolute path to nothing
    not_regular,  // an absolute path to a directory or another kind of file
    not_found,    // a relative path that is a regular file in no directory searched
  };
  std::filesystem::path named;  // as the variable gave it, trimmed
  Reason reason = Reason::missing;
};

// Where the configuration file was looked for, and what came of it.
struct FileSearch {
  std::optional<std::filesystem::path> file;  // the file to read
  std::optional<UnusableFile> unusable;       // set only when HEARTH_CONFIG names no file
};

// What one reading of the sources gives: the values of every profile (each
// source combined into it in source order), the selected profile, and the
// error met while reading the file, if any.
class Sources {
 public:
  Sources() = default;
  // `profiles` in source order: defaults, the file's tables, the environment.
  // Profiles whose names are equal ignoring case are combined in that order.
  Sources(std::string selected, const std::vector<Profile>& profiles,
          std::optional<ConfigError> error = std::nullopt,
          std::optional<UnusableFile> unusable_file = std::nullopt);

  // The selected profile's name as written (`debug` unless the profile
  // variable says otherwise).
  const std::string& selected() const { return selected_; }
  // The file's read or parse error; a record cannot be taken when there is one.
  const std::optional<ConfigError>& error() const { return error_; }
  // The file HEARTH_CONFIG named when it could not be used.
  const std::optional<UnusableFile>& unusable_file() const { return unusable_file_; }
  // Every profile that some source holds values for, in order of appearance.
  const std::vector<Profile>& profiles() const { return profiles_; }
  // The profile named `name` ignoring case, or null.
  const Profile* find(std::string_view name) const;

  // The combined values: `default`, then the selected profile (when it is
  // neither `default` nor `global` and some source has values for it), then
  // `global`; later values win, tables combine entry by entry.
  Table combined() const;

 private:
  std::string selected_{default_profile};
  std::vector<Profile> profiles_;
  std::optional<ConfigError> error_;
  std::optional<UnusableFile> unusable_file_;
};

// The selected profile: the value, unchanged, of the first variable whose
// name trimmed of white space equals HEARTH_PROFILE ignoring case; `debug`
// without one.
std::string select_profile(const Environment& environment);

// The configuration file: HEARTH_CONFIG's value (found like the profile
// variable, then trimmed) or Hearth.toml. An absolute path is used when it is
// an existing regular file; a relative one is tried in `working_directory`,
// then in each parent up to the root. No file when no candidate is a regular
// file, which is not an error; when HEARTH_CONFIG named the path, the search
// says so in `unusable`.
FileSearch search_file(const Environment& environment,
                       const std::filesystem::path& working_directory);

// The file of `search_file`, if any.
std::optional<std::filesystem::path> locate_file(const Environment& environment,
                                                 const std::filesystem::path& working_directory);

// The profiles of the TOML `text` read from `path`, one per top-level table.
// A syntax error is a message error with the reader's description, line and
// column; a top-level entry that is not a table refuses the whole file. Either
// error carries the file as its source.
ConfigResult<std::vector<Profile>> parse_file(std::string_view text,
                                              const std::filesystem::path& path);

// Reads the file at `path` and parses it; a file that cannot be read is a
// message error with the system's description.
ConfigResult<std::vector<Profile>> read_file(const std::filesystem::path& path);

// The `global` values of the environment: every variable whose name begins
// with HEARTH_ ignoring case (but not HEARTH_PROFILE), its trimmed, lower-cased
// remainder split at "." into a key path; remainders that are empty or hold an
// empty piece are skipped. A later variable replaces an earlier value at the
// same path. HEARTH_CONFIG becomes the key `config`, which the record ignores.
Table read_environment(const Environment& environment);

// An environment value by the value syntax: true/false, {key = value, ...},
// [value, ...], "text" with TOML basic-string escapes, 'c', and otherwise a
// bare word up to the next , { } [ or ]: a float if it holds "." and reads as
// one, else an unsigned or signed integer, else the word as text. A value that
// does not parse, or is followed by anything but blanks, is the whole value
// as written, as text. Every value is stamped as the environment's, in `global`.
Value parse_env_value(std::string_view text);

// The built-in defaults as values of the `default` profile.
Table default_values(const Config& defaults);

}  // namespace hearth::config
