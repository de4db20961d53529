#pragma once

// The server: put together on the main thread (hooks attached, error
// handlers registered, routes mounted), then launched in the order the
// operator sees: final configuration, route table, launch report, bind,
// liftoff, launch line, serving, shutdown.
//
// Owns:     the order of the launch and each of its steps: taking the
//           configuration, the collision check, the launch report, the
//           shutdown signals, serving until the drain ends, and the shutdown
//           sequence (safeguard, message, listeners closed, trip).
// Not here: reporting a launch error (the entry point, with
//           launch_error.hpp), binding and accepting (listener_set.hpp),
//           counting and tripping connections (drain.hpp), what a connection
//           does (connection.hpp), configuration rules (server/config),
//           message forms (server/log).
// Threads:  assembled and launched on the main thread, which then waits; all
//           serving runs on the worker pool.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "server/config/load.hpp"
#include "server/dispatch/hook.hpp"
#include "server/dispatch/route.hpp"
#include "server/net/launch_error.hpp"
#include "server/net/worker_pool.hpp"

namespace hearth::net {

// The configuration sources of this process: its environment and its
// working directory.
config::Sources read_process_sources();

class Server {
 public:
  // Reads the configuration sources again (the reading every setting but the
  // worker count comes from), starts the console log with its defaults and
  // attaches the Shield.
  Server();

  void attach(std::shared_ptr<dispatch::Hook> hook);
  // Each catcher's base becomes `base` followed by its own, normalised.
  void register_catchers(std::string_view base, std::vector<dispatch::Catcher> catchers);
  // Each route is placed under `base`.
  void mount(std::string_view base, std::vector<dispatch::Route> routes);

  // Takes the final configuration from the sources read at construction,
  // then runs the server on `pool` until an orderly shutdown has completed
  // (nothing), or gives the launch error, which the caller reports.
  std::optional<LaunchError> launch(WorkerPool& pool);

 private:
  config::Sources sources_;
  std::vector<std::shared_ptr<dispatch::Hook>> hooks_;
  std::vector<dispatch::Catcher> catchers_;
  std::vector<dispatch::Route> routes_;
};

}  // namespace hearth::net
