/*
 * Registration happens in the constructor and waiting in first(), so a signal that arrives in
 * between is queued by the signal set and completes the later wait. `installed` links the two: it
 * is set once every registration has succeeded, and first() resets it after its wait. A further
 * call to first() therefore gives "" at once.
 */
#include "platform/signals.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hearth::platform {
namespace asio = boost::asio;

struct ShutdownSignals::Caught {
  explicit Caught(asio::any_io_executor executor) : signals(std::move(executor)) {}
  asio::signal_set signals;
  bool installed = false;
};

ShutdownSignals::ShutdownSignals(asio::any_io_executor executor, std::error_code& error)
    : caught_(std::make_unique<Caught>(std::move(executor))) {
  boost::system::error_code failure;
  caught_->signals.add(SIGINT, failure);
#ifdef SIGTERM
  if (!failure) caught_->signals.add(SIGTERM, failure);
#endif
  if (failure) {
    boost::system::error_code ignored;
    // SIGINT may already be registered when SIGTERM is refused; clearing removes it too. The
    // separate `ignored` keeps the first error intact for the caller.
    caught_->signals.clear(ignored);
    error = failure;
    return;
  }
  caught_->installed = true;
}

ShutdownSignals::~ShutdownSignals() = default;  // the signal set gives the signals back

asio::awaitable<std::string_view> ShutdownSignals::first() {
  if (!caught_->installed) co_return std::string_view{};
  auto [wait_error, number] =
      co_await caught_->signals.async_wait(asio::as_tuple(asio::use_awaitable));
  // Removing the handlers restores the default treatment for a second signal.
  boost::system::error_code ignored;
  caught_->signals.clear(ignored);
  caught_->installed = false;
  if (wait_error) co_return std::string_view{};
  co_return number == SIGINT ? std::string_view("SIGINT") : std::string_view("SIGTERM");
}

}  // namespace hearth::platform
