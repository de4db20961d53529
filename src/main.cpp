// Hearth's entry point and the only place the site is put together: read the
// configuration for the worker count, start the pool, assemble the site
// (error pages at "/", the Static handler for www/static at "/"), launch, and
// report a launch error.

#include <memory>
#include <optional>
#include <string>

#include "allocator/allocator.hpp"
#include "platform/file.hpp"
#include "platform/path.hpp"
#include "platform/thread.hpp"
#include "server/config/load.hpp"
#include "server/log/log.hpp"
#include "server/net/fatal.hpp"
#include "server/net/server.hpp"
#include "server/net/worker_pool.hpp"
#include "site/error_pages.hpp"
#include "site/static_files.hpp"

namespace {

using namespace hearth;

// The main task: assembly and launch, on the main thread.
void run_main_task(net::WorkerPool& pool) {
  net::Server server;
  server.register_catchers("/", site::error_pages(platform::path_from_utf8("www/error")));

  const std::string root = "www/static";
  if (!platform::is_directory(platform::path_from_utf8(root))) {
    log::error(std::string(site::static_handler_name) + " path '" +
               log::colored(root, log::Color::white) + "' is not a directory.");
    log::warning("Aborting early to prevent inevitable handler failure.", log::Indent::sub);
    net::fatal("bad " + std::string(site::static_handler_name) + " path: refusing to continue");
  }
  const auto files = std::make_shared<site::StaticFiles>(platform::path_from_utf8(root));
  server.mount("/", {files->route()});

  // Reported when the main task is done with the result, under the log
  // level the launch set.
  if (const std::optional<net::LaunchError> error = server.launch(pool)) {
    error->report();
    net::fatal(error->abort_reason());
  }
}

}  // namespace

int main() {
  allocator::tune_allocator();
  platform::name_this_thread("main");

  const config::ConfigResult<config::Config> first = config::take(net::read_process_sources());
  if (!first) {
    config::report_error(first.error());
    net::fatal("aborting due to configuration error(s)");
  }
  if (first->workers == 0) net::fatal("Worker threads cannot be set to 0");

  std::optional<net::WorkerPool> pool;
  try {
    pool.emplace(first->workers, allocator::unused_memory_collector(),
                 allocator::uncollected_thread_start());
  } catch (const std::exception& refused) {  // a PoolError names the part and the system's error
    net::fatal(std::string("failed to create the worker pool: ") + refused.what());
  }
  run_main_task(*pool);
  pool->stop();
  return 0;
}
