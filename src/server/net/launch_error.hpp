#pragma once

// Why a launch failed, as a value that `Server::launch` returns, and its
// report: the lines on the console and the abort reason of the fatal error
// that follows them.
//
// Owns:     the kinds of launch errors, their report texts and abort reasons.
// Not here: ending the process (fatal.hpp, called by the entry point), the
//           configuration error report itself (server/config/report.hpp).
// Threads:  made and reported on the main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/config/error.hpp"

namespace hearth::net {

class LaunchError {
 public:
  enum class Kind : std::uint8_t { configuration, io, bind, collisions };
  using Pairs = std::vector<std::pair<std::string, std::string>>;  // display forms

  static LaunchError configuration(config::ConfigError error);
  // `part` names what the system refused when it is not the address's
  // resolution ("the shutdown signals"); the notice then names it and the
  // system's text too.
  static LaunchError io(std::string system_text, std::string part = {});
  static LaunchError bind(std::string system_text);
  static LaunchError collisions(Pairs routes, Pairs catchers);
  // An I/O error with no text: only for result<T, LaunchError>, which needs
  // one to exist.
  LaunchError() = default;

  Kind kind() const noexcept { return kind_; }

  // Prints the report of this error through the console log, at the level in
  // force now: the configuration report for a configuration error, else the
  // error line and its sub-messages.
  void report() const;
  // The abort reason of the fatal error that follows the report, such as
  // "aborting due to socket bind error".
  std::string abort_reason() const;

 private:
  explicit LaunchError(Kind kind) : kind_(kind) {}
  void report_collisions() const;

  Kind kind_ = Kind::io;
  std::optional<config::ConfigError> config_error_;
  std::string system_text_;
  std::string part_;  // see io
  Pairs route_pairs_, catcher_pairs_;
};

}  // namespace hearth::net
