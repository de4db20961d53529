// A Windows program that waits for Hearth's shutdown signal as the server
// does, for test/windows/ctrl_c_test, which sends it SIGINT through Wine.
// Prints "ready" once the handler is installed, then the name of the signal
// taken (or "none"), then waits twenty seconds, in which a second Ctrl-C must
// end it with the console's default treatment.
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/console.hpp"
#include "platform/signals.hpp"

namespace asio = boost::asio;

int main() {
  asio::io_context context;
  std::error_code installed;
  hearth::platform::ShutdownSignals signals(context.get_executor(), installed);
  if (installed) {
    hearth::platform::write_stdout("not installed: " + installed.message() + "\n");
    return 2;
  }
  hearth::platform::write_stdout("ready\n");
  std::string name;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { name = co_await signals.first(); }, asio::detached);
  context.run_for(std::chrono::seconds(60));
  hearth::platform::write_stdout((name.empty() ? std::string("none") : name) + "\n");
  if (name.empty()) return 3;
  std::this_thread::sleep_for(std::chrono::seconds(20));
  hearth::platform::write_stdout("still running\n");
  return 0;
}
