#include "platform/signals.hpp"

#include <windows.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/windows/error.hpp"

namespace hearth::platform {
namespace asio = boost::asio;

// Windows has no SIGTERM for a console program: Ctrl-C (CTRL_C_EVENT) is the
// one shutdown signal. The console calls the handler on a thread of its own;
// the handler hands the event over through a channel that is safe to send on
// from any thread, and keeps the one message until the wait takes it.
struct ShutdownSignals::Caught {
  explicit Caught(const asio::any_io_executor& executor) : events(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> events;
  bool installed = false;

  // The set that waits for Ctrl-C now, or none. Guarded by `current_mutex`,
  // which the console's thread holds while it sends, so that a set being
  // destroyed is never sent to.
  static inline std::mutex current_mutex;
  static inline Caught* current = nullptr;

  // Only the first Ctrl-C is taken. Ctrl-Break, the closing of the console,
  // log-off and system shutdown, and every Ctrl-C after the first get the
  // console's default treatment (FALSE: the next handler, in the end
  // ExitProcess).
  static BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    const std::lock_guard lock(current_mutex);
    if (current == nullptr) return FALSE;
    current->events.try_send(boost::system::error_code{});
    current = nullptr;  // a second Ctrl-C ends the process at once
    return TRUE;
  }

  void remove() {
    if (!installed) return;
    {
      const std::lock_guard lock(current_mutex);
      if (current == this) current = nullptr;
    }
    ::SetConsoleCtrlHandler(&Caught::on_console_event, FALSE);
    installed = false;
  }
};

ShutdownSignals::ShutdownSignals(asio::any_io_executor executor, std::error_code& error)
    : caught_(std::make_unique<Caught>(executor)) {
  {
    const std::lock_guard lock(Caught::current_mutex);
    Caught::current = caught_.get();
  }
  if (::SetConsoleCtrlHandler(&Caught::on_console_event, TRUE) == 0) {
    error = windows::system_error(static_cast<int>(::GetLastError()));
    const std::lock_guard lock(Caught::current_mutex);
    Caught::current = nullptr;
    return;
  }
  caught_->installed = true;
}

ShutdownSignals::~ShutdownSignals() { caught_->remove(); }

asio::awaitable<std::string_view> ShutdownSignals::first() {
  if (!caught_->installed) co_return std::string_view{};
  auto [wait_error] = co_await caught_->events.async_receive(asio::as_tuple(asio::use_awaitable));
  // Removing the handler restores the default treatment for a second Ctrl-C.
  caught_->remove();
  if (wait_error) co_return std::string_view{};
  // The name the console log gives it on every system.
  co_return std::string_view("SIGINT");
}

}  // namespace hearth::platform
