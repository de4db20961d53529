#pragma once

// The server: put together on the main thread (hooks attached, error
// handlers registered, routes mounted), then launched: final configuration,
// route table, launch report, bind, liftoff, launch line, serving, shutdown.
//
// Owns:     the order of the launch, launch errors and their reports, the
//           accept loops (one per worker), the shutdown sequence and its
//           safeguard.
// Not here: what a connection does (connection.hpp), configuration rules
//           (server/config), message forms (server/log).
// Threads:  assembled and launched on the main thread, which then waits; all
//           serving runs on the worker pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/config/load.hpp"
#include "server/dispatch/hook.hpp"
#include "server/dispatch/route.hpp"
#include "server/net/worker_pool.hpp"

namespace hearth::net {

// Why a launch failed. A launch error that is destroyed without anyone having
// asked for its kind reports itself and ends the program with the fatal error
// of its kind (status 101).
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

  LaunchError(LaunchError&& other) noexcept;
  LaunchError& operator=(LaunchError&&) = delete;
  LaunchError(const LaunchError&) = delete;
  ~LaunchError();

  Kind kind() const noexcept {
    inspected_ = true;
    return kind_;
  }

 private:
  explicit LaunchError(Kind kind) : kind_(kind) {}
  [[noreturn]] void report_and_abort() const;

  Kind kind_;
  std::optional<config::ConfigError> config_error_;
  std::string system_text_;
  std::string part_;  // see io
  Pairs route_pairs_, catcher_pairs_;
  mutable bool inspected_ = false;
};

// The configuration sources of this process: its environment and its
// working directory.
config::Sources read_process_sources();

class Server {
 public:
  // Reads the configuration sources again, starts the console log with its
  // defaults and attaches the Shield.
  Server();

  void attach(std::shared_ptr<dispatch::Hook> hook);
  // Each catcher's base becomes `base` followed by its own, normalised.
  void register_catchers(std::string_view base, std::vector<dispatch::Catcher> catchers);
  // Each route is placed under `base`.
  void mount(std::string_view base, std::vector<dispatch::Route> routes);

  // Runs the server until an orderly shutdown has completed (nothing), or
  // gives the launch error.
  std::optional<LaunchError> launch(WorkerPool& pool);

 private:
  config::Sources sources_;
  std::vector<std::shared_ptr<dispatch::Hook>> hooks_;
  std::vector<dispatch::Catcher> catchers_;
  std::vector<dispatch::Route> routes_;
};

}  // namespace hearth::net
