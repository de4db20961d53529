#include "server/dispatch/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hearth::dispatch {
namespace asio = boost::asio;

asio::awaitable<void> Blocking::run(std::function<void()> work) const {
  // co_spawn runs the call on the blocking pool and completes on the caller's
  // executor, so the request's task never leaves its own worker thread.
  co_await asio::co_spawn(
      executor_,
      [&work]() -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace hearth::dispatch
