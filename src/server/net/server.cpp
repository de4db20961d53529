#include "server/net/server.hpp"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "platform/environment.hpp"
#include "platform/signals.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/shield.hpp"
#include "server/log/launch_report.hpp"
#include "server/log/log.hpp"
#include "server/net/connection.hpp"
#include "server/net/drain.hpp"
#include "server/net/listener_set.hpp"
#include "server/net/task_failure.hpp"

namespace hearth::net {
namespace asio = boost::asio;

// ---- Assembly --------------------------------------------------------------

config::Sources read_process_sources() {
  std::error_code failed;
  std::filesystem::path working_directory = std::filesystem::current_path(failed);
  // Without a working directory there is no relative file to find.
  if (failed) working_directory.clear();
  return config::read_sources(platform::process_environment(), working_directory);
}

Server::Server() : sources_(read_process_sources()) {
  log::start(log::Setting::normal, log::Colors::on);
  attach(std::make_shared<dispatch::Shield>());
}

void Server::attach(std::shared_ptr<dispatch::Hook> hook) { hooks_.push_back(std::move(hook)); }

void Server::register_catchers(std::string_view base, std::vector<dispatch::Catcher> catchers) {
  for (dispatch::Catcher& catcher : catchers) {
    catcher.base = dispatch::join_base(base, catcher.base);
    catchers_.push_back(std::move(catcher));
  }
}

void Server::mount(std::string_view base, std::vector<dispatch::Route> routes) {
  for (dispatch::Route& route : routes) {
    route.base = dispatch::join_base(base, "");
    route.pattern = dispatch::parse_pattern(route.full_path());
    routes_.push_back(std::move(route));
  }
}

// ---- The steps of the launch -----------------------------------------------

namespace {

using Hooks = std::vector<std::shared_ptr<dispatch::Hook>>;

// The collisions of the route table, or nothing when there are none.
std::optional<LaunchError> collisions_of(const dispatch::RouteTable& table) {
  LaunchError::Pairs route_pairs, catcher_pairs;
  for (const auto& [a, b] : table.route_collisions())
    route_pairs.emplace_back(display(*a), display(*b));
  for (const auto& [a, b] : table.catcher_collisions())
    catcher_pairs.emplace_back(display(*a), display(*b));
  if (route_pairs.empty() && catcher_pairs.empty()) return std::nullopt;
  return LaunchError::collisions(std::move(route_pairs), std::move(catcher_pairs));
}

// The configuration block, then the routes, the catchers and the hooks.
void print_launch_report(const config::Config& config, const config::Sources& sources,
                         const dispatch::RouteTable& table, const Hooks& hooks) {
  config::print_block(config, sources);
  if (!log::shows(log::Level::warning, log::Launch::yes)) return;
  std::vector<const dispatch::Route*> routes;
  for (const auto& route : table.routes()) routes.push_back(&route);
  dispatch::sort_for_report(routes);
  std::vector<std::string> items;
  for (const auto* route : routes) items.push_back(display(*route));
  log::print_block("Routes", items);

  std::vector<const dispatch::Catcher*> catchers;
  for (const auto& catcher : table.catchers()) catchers.push_back(&catcher);
  dispatch::sort_for_report(catchers);
  items.clear();
  for (const auto* catcher : catchers) items.push_back(display(*catcher));
  log::print_block("Catchers", items);

  items.clear();
  for (const auto& hook : hooks) {
    const std::uint8_t kinds = hook->kinds();
    items.push_back(
        log::hook_line(hook->name(), {.ignite = (kinds & dispatch::HookKind::ignite) != 0,
                                      .liftoff = (kinds & dispatch::HookKind::liftoff) != 0,
                                      .request = (kinds & dispatch::HookKind::request) != 0,
                                      .response = (kinds & dispatch::HookKind::response) != 0,
                                      .singleton = (kinds & dispatch::HookKind::singleton) != 0}));
  }
  log::print_block("Fairings", items);
}

void run_liftoff_hooks(const Hooks& hooks) {
  for (const auto& hook : hooks) {
    if (hook->kinds() & dispatch::HookKind::liftoff) hook->on_liftoff();
  }
}

// The shutdown signals, caught from now on so that a Ctrl-C right after the
// launch line is already a shutdown request (a signal that comes before
// anyone waits for it is kept for the wait). A handler the system refuses is
// `refused`, which the signal task reports as a warning; no descriptor or
// memory for the signal set at all ends the launch.
struct Signals {
  std::unique_ptr<platform::ShutdownSignals> caught;
  std::error_code refused;
};
boost::system::result<Signals, LaunchError> catch_signals(const WorkerPool& pool) {
  Signals signals;
  try {
    // Made on worker 0's thread, where Asio's signal service registers its
    // pipe with that loop (see worker_pool.cpp).
    pool.run_on(0, [&] {
      signals.caught =
          std::make_unique<platform::ShutdownSignals>(pool.executor(0), signals.refused);
    });
  } catch (const boost::system::system_error& failure) {
    const boost::system::error_code& error = failure.code();
    return LaunchError::io(error.message() + " (os error " + std::to_string(error.value()) + ")",
                           "the shutdown signals");
  }
  return signals;
}

// On worker 0, a thread of the pool, as the safeguard requires; in this
// order: safeguard, message, every listener closed, trip. The listeners close
// before any connection hears of the shutdown: a client whose idle connection
// closes must not reconnect into the gap.
void shut_down(const config::Shutdown& settings, ListenerSet& listeners, ShutdownTrigger& trigger) {
  if (settings.force) arm_safeguard(safeguard_delay(settings.grace, settings.mercy));
  log::info("Received shutdown request. Waiting for pending I/O...");
  listeners.close();
  trigger.trip();
}

// Waits for the first shutdown signal and runs the shutdown sequence. The
// only thing that trips the trigger.
asio::awaitable<void> listen_for_signal(Signals signals, config::Shutdown settings,
                                        ListenerSet& listeners, ShutdownTrigger& trigger) {
  if (signals.refused) {
    log::warning("Failed to enable `ctrl-c` shutdown signal: " + signals.refused.message());
    co_return;
  }
  const std::string_view name = co_await signals.caught->first();
  if (name.empty()) co_return;
  log::warning("Received " + std::string(name) + ". Requesting shutdown.");
  shut_down(settings, listeners, trigger);
}

// What every connection shares, kept until the last connection and the last
// of the server's tasks have gone: the destructor waits for the drain before
// any member goes.
struct Serving {
  Serving(WorkerPool& pool, const config::Config& config,
          std::shared_ptr<const dispatch::RouteTable> table, const Hooks& hooks)
      : blocking(pool.blocking_executor()),
        dispatcher(std::move(table), hooks, config.ident, blocking),
        drain(pool.loops(), trigger),
        services{.dispatcher = dispatcher,
                 .trigger = trigger,
                 .settings = {.keep_alive = config.keep_alive,
                              .grace = config.shutdown.grace,
                              .mercy = config.shutdown.mercy},
                 .drain = drain} {}
  ~Serving() {
    if (trigger.tripped()) drain.wait_closed();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  ShutdownTrigger trigger;
  const dispatch::Blocking blocking;
  const dispatch::Dispatcher dispatcher;
  Drain drain;
  const Services services;
};

// Serves until the signal task has tripped the trigger and the drain has
// seen every connection and every task of the server go. With no signal
// task (`ctrlc` false) that is never: the process ends by its signal.
void serve(WorkerPool& pool, const config::Config& config,
           std::shared_ptr<const dispatch::RouteTable> table, const Hooks& hooks,
           ListenerSet& listeners, std::optional<Signals> signals) {
  Serving serving(pool, config, std::move(table), hooks);
  listeners.start(serving.services);
  if (signals) {
    serving.drain.task_started();
    asio::co_spawn(
        pool.executor(0),
        listen_for_signal(std::move(*signals), config.shutdown, listeners, serving.trigger),
        [&drain = serving.drain](std::exception_ptr failure) {
          log_task_failure("task failed")(failure);
          drain.task_ended();  // the drain waits for this call
        });
  }
  serving.drain.wait_closed();
}

}  // namespace

std::optional<LaunchError> Server::launch(WorkerPool& pool) {
  config::ConfigResult<config::Config> taken = config::take(sources_);
  if (!taken) return LaunchError::configuration(taken.error());
  config::Config config = std::move(*taken);
  log::start(config.log_level, config.cli_colors ? log::Colors::on : log::Colors::off);

  auto table = std::make_shared<const dispatch::RouteTable>(routes_, catchers_);
  if (std::optional<LaunchError> collisions = collisions_of(*table)) return collisions;
  print_launch_report(config, sources_, *table, hooks_);

  auto bound = ListenerSet::bind(pool, config.address, config.port);
  if (!bound) return std::move(bound).error();
  std::unique_ptr<ListenerSet> listeners = std::move(*bound);
  // Everything printed from now on shows the bound values.
  if (const auto endpoint = listeners->local_endpoint()) {
    config.address = endpoint->address().to_string();
    config.port = endpoint->port();
  }

  run_liftoff_hooks(hooks_);
  std::optional<Signals> signals;
  if (config.shutdown.ctrlc) {
    auto caught = catch_signals(pool);
    if (!caught) return std::move(caught).error();
    signals = std::move(*caught);
  }
  log::print_launch_line(config.address, config.port);

  serve(pool, config, std::move(table), hooks_, *listeners, std::move(signals));
  return std::nullopt;
}

}  // namespace hearth::net
