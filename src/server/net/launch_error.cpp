/*
 * Builds launch errors and turns them into console lines and an abort reason. Each named
 * constructor sets the kind and fills only the fields that kind uses; reporting and the abort
 * reason then both branch on the kind, so a new kind needs a case in each. Collisions carry two
 * lists, printed by a helper of their own.
 */
#include "server/net/launch_error.hpp"

#include <string_view>

#include "server/config/load.hpp"
#include "server/log/log.hpp"

namespace hearth::net {

LaunchError LaunchError::configuration(config::ConfigError error) {
  LaunchError launch_error(Kind::configuration);
  launch_error.config_error_ = std::move(error);
  return launch_error;
}

LaunchError LaunchError::io(std::string system_text, std::string part) {
  LaunchError launch_error(Kind::io);
  launch_error.system_text_ = std::move(system_text);
  launch_error.part_ = std::move(part);
  return launch_error;
}

LaunchError LaunchError::bind(std::string system_text) {
  LaunchError launch_error(Kind::bind);
  launch_error.system_text_ = std::move(system_text);
  return launch_error;
}

LaunchError LaunchError::collisions(Pairs routes, Pairs catchers) {
  LaunchError launch_error(Kind::collisions);
  launch_error.route_pairs_ = std::move(routes);
  launch_error.catcher_pairs_ = std::move(catchers);
  return launch_error;
}

void LaunchError::report() const {
  const std::string server(log::server_name);
  switch (kind_) {
    case Kind::configuration:
      // The optional is filled here: only configuration() sets this kind, and it stores the error
      // before returning.
      config::report_error(*config_error_);
      return;
    case Kind::io:
      log::error(server + " failed to launch due to an I/O error.");
      // With part "the shutdown signals" and text "X" this prints "the shutdown signals: X"; an
      // empty part leaves the system's text alone.
      log::info(part_.empty() ? system_text_ : part_ + ": " + system_text_, log::Indent::sub);
      return;
    case Kind::bind:
      log::error(server + " failed to bind network socket to given address/port.");
      log::info(system_text_, log::Indent::sub);
      return;
    case Kind::collisions:
      report_collisions();
      return;
  }
}

void LaunchError::report_collisions() const {
  const std::string server(log::server_name);
  const auto report = [&](std::string_view word, const Pairs& pairs) {
    // An empty list prints no heading, so a launch with only catcher collisions shows no route
    // section.
    if (pairs.empty()) return;
    log::error(server + " failed to launch due to the following " + std::string(word) +
               " collisions:");
    for (const auto& [first, second] : pairs) {
      log::info(first + " " +
                    log::colored("collides with", log::Color::red, log::Attribute::italic) + " " +
                    second,
                log::Indent::sub);
    }
  };
  report("route", route_pairs_);
  report("catcher", catcher_pairs_);
  log::info("Note: Route collisions can usually be resolved by ranking routes.", log::Indent::sub);
}

std::string LaunchError::abort_reason() const {
  switch (kind_) {
    case Kind::configuration:
      return "aborting due to invalid configuration";
    case Kind::io:
      // Without a part the reason stays generic, and the system's text appears only in the report.
      // A default-constructed error also ends here, as its kind is io and its part empty.
      if (part_.empty()) return "aborting due to i/o error";
      return "aborting due to i/o error: " + part_ + ": " + system_text_;
    case Kind::bind:
      return "aborting due to socket bind error";
    case Kind::collisions:
      // Leaves the switch for the return below, which also gives the function a value on the path
      // after it.
      break;
  }
  return "routing collisions detected";
}

}  // namespace hearth::net
