#include "server/net/server.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "platform/environment.hpp"
#include "platform/signals.hpp"
#include "platform/socket.hpp"
#include "server/config/report.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/shield.hpp"
#include "server/log/launch_report.hpp"
#include "server/log/log.hpp"
#include "server/net/connection.hpp"
#include "server/net/fatal.hpp"
#include "server/net/idle_connections.hpp"
#include "server/net/task_failure.hpp"
#include "server/net/worker_loads.hpp"

namespace hearth::net {
namespace asio = boost::asio;
using asio::ip::tcp;

// ---- Launch errors ---------------------------------------------------------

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

LaunchError::LaunchError(LaunchError&& other) noexcept
    : kind_(other.kind_),
      config_error_(std::move(other.config_error_)),
      system_text_(std::move(other.system_text_)),
      part_(std::move(other.part_)),
      route_pairs_(std::move(other.route_pairs_)),
      catcher_pairs_(std::move(other.catcher_pairs_)),
      inspected_(other.inspected_) {
  other.inspected_ = true;  // the moved-from shell has nothing to report
}

LaunchError::~LaunchError() {
  if (!inspected_ && std::uncaught_exceptions() == 0) report_and_abort();
}

void LaunchError::report_and_abort() const {
  const std::string server(log::server_name);
  switch (kind_) {
    case Kind::configuration:
      config::report_error(*config_error_);
      fatal("aborting due to invalid configuration");
    case Kind::io:
      log::error(server + " failed to launch due to an I/O error.");
      if (part_.empty()) {
        log::info(system_text_, log::Indent::sub);
        fatal("aborting due to i/o error");
      }
      log::info(part_ + ": " + system_text_, log::Indent::sub);
      fatal("aborting due to i/o error: " + part_ + ": " + system_text_);
    case Kind::bind:
      log::error(server + " failed to bind network socket to given address/port.");
      log::info(system_text_, log::Indent::sub);
      fatal("aborting due to socket bind error");
    case Kind::collisions:
      break;
  }
  const auto report = [&](std::string_view word, const Pairs& pairs) {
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
  fatal("routing collisions detected");
}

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

// ---- Serving ---------------------------------------------------------------

namespace {

std::string system_text(const boost::system::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// What the main thread waits for: the trigger, then the last connection.
struct Drain {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t open = 0;
  std::size_t accepting = 0;  // accept loops still running
  bool tripped = false;
};

// One worker's descriptor of the listening socket and its accept loop's
// retry timer, both on that worker's loop, where they are used and closed.
struct Listener {
  Listener(asio::io_context& loop, tcp protocol) : acceptor(loop), retry(loop), protocol(protocol) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  tcp protocol;
};

// Every worker accepts on a descriptor of its own for the one listening
// socket, and mostly serves what it accepts itself (see WorkerLoads).
// A failure that persists (out of descriptors, say) reaches every loop at
// once; one of them, the reporter, tells the operator about it as a single
// accept loop would, and the others wait out the same delays in silence. The
// reporter gives the part up with its first accept that succeeds.
class AcceptReports {
 public:
  // Whether the loop `index` reports the failure it just had: it already
  // does, or no loop does.
  bool claim(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (!reporter_) reporter_ = index;
    return *reporter_ == index;
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (reporter_ == index) reporter_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<std::size_t> reporter_;
};

struct Accepted {
  boost::system::error_code error;
  Socket socket;
  tcp::endpoint peer;
  std::size_t worker;
};

// The next connection from the listen queue, with the worker that is to serve
// it. The worker is chosen once the connection is there, by the counts of
// that moment (a choice made before the wait would go by counts from before
// it, and a burst would pile onto the workers that were idle then); a
// connection for another worker moves to that worker's loop before its first
// operation.
asio::awaitable<Accepted> accept_one(Listener& listener, std::size_t index, WorkerPool& pool,
                                     const WorkerLoads& loads) {
  tcp::endpoint peer;
  auto [error, socket] = co_await listener.acceptor.async_accept(
      pool.loop(index).get_executor(), peer, asio::as_tuple(asio::use_awaitable));
  const std::size_t worker = error ? index : loads.choose(index);
  if (worker == index) co_return Accepted{error, std::move(socket), peer, index};
  boost::system::error_code refused;
  const Socket::native_handle_type handle = socket.release(refused);
  // Not released: it stays where it is.
  if (refused) co_return Accepted{{}, std::move(socket), peer, index};
  Socket moved(pool.loop(worker).get_executor());
  moved.assign(listener.protocol, handle, refused);
  if (refused) {
    platform::close_socket(handle);
    co_return Accepted{asio::error::connection_aborted, std::move(moved), peer, worker};
  }
  co_return Accepted{{}, std::move(moved), peer, worker};
}

// Whether an accept failed for want of a descriptor or of the kernel's
// memory for a socket: what closing idle connections gives back.
bool is_out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors ||
         error == boost::system::errc::too_many_files_open_in_system ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

// How many idle connections each worker closes when an accept fails for want
// of descriptors. More than one: a new connection needs a descriptor for its
// socket and then one for the file it asks for, and a batch spares a stream
// of new clients an accept error each. Few enough that a busy site at its
// limit loses only its oldest idle connections, which their clients reopen.
constexpr std::size_t idle_closed_per_failure = 8;

// Accepts until the listener is closed at shutdown; every accepted socket
// gets its own task, on this worker's loop or on a less busy one.
asio::awaitable<void> accept_connections(Listener& listener, std::size_t index, WorkerPool& pool,
                                         WorkerLoads& loads, AcceptReports& reports,
                                         const Services& services, Drain& drain) {
  constexpr auto retry_delay = std::chrono::milliseconds(250);
  // Found now, while there are descriptors: the lookup is not worth making
  // when they have run out (a sanitizer's checks of it would need some).
  IdleConnections& idle = IdleConnections::of(pool.loop(index));
  bool delay_pending = false;
  bool reporting = false;
  while (listener.acceptor.is_open() && !services.trigger.tripped()) {
    // Every ask for a connection, and every resumption after a wait, begins
    // with a first pass.
    bool first_pass = true;
    for (;;) {
      if (delay_pending && first_pass) {
        if (reporting) log::error("optimistically retrying now");
        delay_pending = false;
      } else if (delay_pending) {
        if (reporting) log::error("retrying in 250ms");
        listener.retry.expires_after(retry_delay);
        co_await listener.retry.async_wait(asio::as_tuple(asio::use_awaitable));
        break;  // resumed after a wait: a first pass again, the delay still set
      }
      first_pass = false;
      auto [error, socket, peer, worker] = co_await accept_one(listener, index, pool, loads);
      if (!error) {
        loads.opened(worker);
        if (reporting) {
          reports.release(index);
          reporting = false;
        }
        // Counted before its task starts, so that the drain waits for it. A
        // connection accepted just as the trigger trips is served like any
        // other and meets the shutdown states at its first operation.
        {
          std::lock_guard lock(drain.mutex);
          ++drain.open;
        }
        const auto executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), peer, services),
                       log_task_failure("task failed"));
        break;
      }
      if (!listener.acceptor.is_open()) co_return;  // closed at shutdown
      if (error == asio::error::connection_refused || error == asio::error::connection_reset ||
          error == asio::error::connection_aborted) {
        log::debug("accepted connection already errored: " + error.message());
        continue;
      }
      // Anything else (out of file descriptors, say) may persist: back off.
      reporting = reporting || reports.claim(index);
      if (reporting) log::error("connection accept error: " + error.message());
      // Idle connections have no time limit: make room by closing the oldest
      // of this worker's, so that clients holding many cannot lock new ones
      // out. The next pass retries at once, and finds the room.
      if (is_out_of_descriptors(error)) idle.close_oldest(idle_closed_per_failure);
      delay_pending = true;
    }
  }
}

asio::awaitable<void> listen_for_signal(std::unique_ptr<platform::ShutdownSignals> signals,
                                        std::error_code installed, ShutdownTrigger& trigger,
                                        std::function<void()> begin_shutdown) {
  if (installed) {
    log::warning("Failed to enable `ctrl-c` shutdown signal: " + installed.message());
    co_return;
  }
  const std::string_view name = co_await signals->first();
  if (name.empty()) co_return;
  log::warning("Received " + std::string(name) + ". Requesting shutdown.");
  // The listener closes before any connection hears of the shutdown: a client
  // whose idle connection closes must not reconnect into the gap.
  begin_shutdown();
  trigger.trip();
}

}  // namespace

std::optional<LaunchError> Server::launch(WorkerPool& pool) {
  config::ConfigResult<config::Config> taken = config::take(sources_);
  if (!taken) return LaunchError::configuration(taken.error());
  config::Config config = std::move(*taken);
  log::start(config.log_level, config.cli_colors ? log::Colors::on : log::Colors::off);

  auto table = std::make_shared<const dispatch::RouteTable>(routes_, catchers_);
  {
    LaunchError::Pairs route_pairs, catcher_pairs;
    for (const auto& [a, b] : table->route_collisions())
      route_pairs.emplace_back(display(*a), display(*b));
    for (const auto& [a, b] : table->catcher_collisions())
      catcher_pairs.emplace_back(display(*a), display(*b));
    if (!route_pairs.empty() || !catcher_pairs.empty()) {
      return LaunchError::collisions(std::move(route_pairs), std::move(catcher_pairs));
    }
  }

  config::print_block(config, sources_);
  if (log::shows(log::Level::warning, log::Launch::yes)) {
    std::vector<const dispatch::Route*> routes;
    for (const auto& route : table->routes()) routes.push_back(&route);
    dispatch::sort_for_report(routes);
    std::vector<std::string> items;
    for (const auto* route : routes) items.push_back(display(*route));
    log::print_block("Routes", items);

    std::vector<const dispatch::Catcher*> catchers;
    for (const auto& catcher : table->catchers()) catchers.push_back(&catcher);
    dispatch::sort_for_report(catchers);
    items.clear();
    for (const auto* catcher : catchers) items.push_back(display(*catcher));
    log::print_block("Catchers", items);

    items.clear();
    for (const auto& hook : hooks_) {
      const std::uint8_t kinds = hook->kinds();
      items.push_back(log::hook_line(hook->name(),
                                     {.ignite = (kinds & dispatch::HookKind::ignite) != 0,
                                      .liftoff = (kinds & dispatch::HookKind::liftoff) != 0,
                                      .request = (kinds & dispatch::HookKind::request) != 0,
                                      .response = (kinds & dispatch::HookKind::response) != 0,
                                      .singleton = (kinds & dispatch::HookKind::singleton) != 0}));
    }
    log::print_block("Fairings", items);
  }

  // Bind. A port in use by a listener is refused, as everywhere. POSIX
  // systems also refuse a port that only closed connections (TIME_WAIT) still
  // hold, which Windows allows: SO_REUSEADDR gives POSIX the same behaviour,
  // so a restarted Hearth binds its port at once. It never shares a port with
  // a live listener (that would take SO_REUSEPORT). No other option is set.
  boost::system::error_code error;
  const asio::ip::address address = asio::ip::make_address(config.address, error);
  if (error) return LaunchError::io(system_text(error));
  const tcp::endpoint endpoint(address, config.port);
  std::vector<std::unique_ptr<Listener>> listeners;
  listeners.push_back(std::make_unique<Listener>(pool.loop(0), endpoint.protocol()));
  tcp::acceptor& acceptor = listeners.front()->acceptor;
  acceptor.open(endpoint.protocol(), error);
  // No socket at all is the system short of descriptors, not a refused address.
  if (error) return LaunchError::io(system_text(error), "the listening socket");
#ifndef _WIN32
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(1024, error);
  if (error) return LaunchError::bind(system_text(error));
  // The other workers accept on descriptors of their own for the same
  // socket. A system that refuses one is out of descriptors at launch, and
  // would be at the first connections too: that ends the launch.
  for (std::size_t i = 1; i < pool.size(); ++i) {
    const std::string part = "the listening socket of worker " + std::to_string(i);
    std::error_code refused;
    const int copy = platform::duplicate_socket(acceptor.native_handle(), refused);
    if (copy < 0)
      return LaunchError::io(
          refused.message() + " (os error " + std::to_string(refused.value()) + ")", part);
    auto listener = std::make_unique<Listener>(pool.loop(i), endpoint.protocol());
    listener->acceptor.assign(endpoint.protocol(), copy, error);
    if (error) {
      platform::close_socket(copy);
      return LaunchError::io(system_text(error), part);
    }
    listeners.push_back(std::move(listener));
  }
  if (const tcp::endpoint bound = acceptor.local_endpoint(error); !error) {
    config.address = bound.address().to_string();
    config.port = bound.port();
  }

  for (const auto& hook : hooks_) {
    if (hook->kinds() & dispatch::HookKind::liftoff) hook->on_liftoff();
  }
  // The handlers are installed before the launch line: a Ctrl-C right after
  // it is already a shutdown request (a signal that comes before anyone waits
  // for it is kept for the wait).
  std::error_code installed;
  std::unique_ptr<platform::ShutdownSignals> signals;
  if (config.shutdown.ctrlc) {
    // A handler the system refuses is the warning below; no descriptor or
    // memory for the signal set at all ends the launch.
    try {
      signals = std::make_unique<platform::ShutdownSignals>(pool.executor(0), installed);
    } catch (const boost::system::system_error& failure) {
      return LaunchError::io(system_text(failure.code()), "the shutdown signals");
    }
  }
  log::print_launch_line(config.address, config.port);

  const dispatch::Blocking blocking(pool.blocking_executor());
  const dispatch::Dispatcher dispatcher(table, hooks_, config.ident, blocking);
  ShutdownTrigger trigger;
  Drain drain;
  WorkerLoads loads(pool.size());
  const Services services{
      .dispatcher = dispatcher,
      .trigger = trigger,
      .settings = {.keep_alive = config.keep_alive,
                   .grace = config.shutdown.grace,
                   .mercy = config.shutdown.mercy},
      .connection_closed =
          [&drain, &loads, &pool] {
            // On the connection's own worker, which its accept counted it to.
            if (const std::optional<std::size_t> worker = pool.current_worker()) loads.closed(*worker);
            std::lock_guard lock(drain.mutex);
            --drain.open;
            // Until the trip the main thread waits for the trip alone: waking
            // it for every connection would cost a context switch each.
            if (drain.tripped) drain.changed.notify_all();
          },
  };
  const ShutdownTrigger::Waiter waiter = trigger.on_trip([&drain] {
    std::lock_guard lock(drain.mutex);
    drain.tripped = true;
    drain.changed.notify_all();
  });
  AcceptReports reports;
  drain.accepting = listeners.size();
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    asio::co_spawn(pool.executor(i), accept_connections(*listeners[i], i, pool, loads, reports, services, drain),
                   [&drain](std::exception_ptr failure) {
                     log_task_failure("task failed")(failure);
                     std::lock_guard lock(drain.mutex);
                     --drain.accepting;
                     drain.changed.notify_all();
                   });
  }
  // On worker 0, which owns the first listener and is a thread of the pool,
  // as the safeguard requires; in this order: safeguard, message, listeners
  // closed. Each listener is closed on its own loop, and this waits for every
  // one, so that no connection hears of the shutdown before all are closed
  // (the other loops never wait for worker 0, so the wait is short). Run
  // once, by the signal task before it trips the trigger, or else after the
  // trip (both on worker 0, so the flag needs no lock).
  const auto begin_shutdown = [&listeners, &pool, shutdown = config.shutdown,
                               begun = std::make_shared<bool>(false)] {
    if (*begun) return;
    *begun = true;
    if (shutdown.force) arm_safeguard(safeguard_delay(shutdown.grace, shutdown.mercy));
    log::info("Received shutdown request. Waiting for pending I/O...");
    const auto close = [](Listener& listener) {
      boost::system::error_code ignored;
      listener.acceptor.close(ignored);
      listener.retry.cancel();
    };
    close(*listeners.front());
    std::vector<std::future<void>> closed;
    for (std::size_t i = 1; i < listeners.size(); ++i) {
      closed.push_back(asio::post(pool.executor(i),
                                  asio::use_future([&close, &listener = *listeners[i]] { close(listener); })));
    }
    for (std::future<void>& done : closed) done.get();
  };
  if (signals) {
    asio::co_spawn(pool.executor(0),
                   listen_for_signal(std::move(signals), installed, trigger, begin_shutdown),
                   log_task_failure("task failed"));
  }

  std::unique_lock lock(drain.mutex);
  drain.changed.wait(lock, [&] { return drain.tripped; });
  lock.unlock();
  asio::post(pool.executor(0), begin_shutdown);
  lock.lock();
  drain.changed.wait(lock, [&] { return drain.open == 0 && drain.accepting == 0; });
  lock.unlock();
  trigger.forget(waiter);
  // Each listener belongs to its worker's loop, and the signal task ran on
  // worker 0's: let every loop finish with them before they go.
  for (std::size_t i = 0; i < listeners.size(); ++i) asio::post(pool.executor(i), asio::use_future).get();
  return std::nullopt;
}

}  // namespace hearth::net
