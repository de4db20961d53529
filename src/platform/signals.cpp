/*
 * Registers and waits within one coroutine, so no signal is caught until the awaitable is first
 * run. `error` is held by reference and must outlive the coroutine.
 */
#include "platform/signals.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hearth::platform {
namespace asio = boost::asio;

asio::awaitable<std::string_view> first_shutdown_signal(asio::any_io_executor executor, std::error_code& error) {
  asio::signal_set signals(executor);
  boost::system::error_code failure;
  signals.add(SIGINT, failure);
#ifdef SIGTERM
  if (!failure) signals.add(SIGTERM, failure);
#endif
  if (failure) {
    // Returning destroys `signals`, which also drops a SIGINT registration made before SIGTERM was
    // refused.
    error = failure;
    co_return std::string_view{};
  }
  auto [wait_error, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // Removing the handlers restores the default treatment for a second signal.
  signals.clear(failure);
  if (wait_error) {
    error = wait_error;
    co_return std::string_view{};
  }
  co_return number == SIGINT ? std::string_view("SIGINT") : std::string_view("SIGTERM");
}

}  // namespace hearth::platform
