#include "server/net/guarded_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace hearth::net {
namespace asio = boost::asio;
using asio::ip::tcp;

GuardedSocket::GuardedSocket(tcp::socket socket, const Services& services)
    : socket_(std::move(socket)),
      services_(services),
      shutdown_(services.trigger, services.settings.grace, services.settings.mercy),
      timer_(socket_.get_executor()) {}

GuardedSocket::~GuardedSocket() {
  if (waiting_) services_.trigger.forget(waiter_);
}

void GuardedSocket::watch_trigger() {
  std::weak_ptr<GuardedSocket> self = weak_from_this();
  auto executor = socket_.get_executor();
  waiter_ = services_.trigger.on_trip([self, executor] {
    asio::post(executor, [self] {
      auto connection = self.lock();
      if (!connection) return;
      connection->waiting_ = false;
      // Entering grace now starts its clock even on a silent connection.
      connection->admit();
      if (connection->on_trip_) connection->on_trip_();
      asio::co_spawn(connection->socket_.get_executor(), connection->watch_periods(), asio::detached);
    });
  });
  waiting_ = !tripped();
}

asio::awaitable<void> GuardedSocket::watch_periods() {
  auto self = shared_from_this();
  // Wake whatever waits on the socket when grace ends and when mercy ends, so
  // the next admit moves the states on time.
  for (int period = 0; period < 2 && socket_.is_open(); ++period) {
    if (shutdown_.state() != ConnectionShutdown::State::grace &&
        shutdown_.state() != ConnectionShutdown::State::mercy) {
      break;
    }
    timer_.expires_at(shutdown_.deadline());
    auto [error] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    admit();
  }
}

boost::system::error_code GuardedSocket::admit() {
  return boost::system::error_code(shutdown_.admit([this] {
    boost::system::error_code error;
    socket_.shutdown(tcp::socket::shutdown_send, error);
    return !error;
  }));
}

asio::awaitable<std::size_t> GuardedSocket::read_some(asio::mutable_buffer into,
                                                      boost::system::error_code& error) {
  for (;;) {
    if ((error = admit())) co_return 0;
    auto [failure, count] = co_await socket_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    // A read cancelled by the watch is tried again: the states decide.
    if (failure == asio::error::operation_aborted && socket_.is_open()) continue;
    error = failure;
    co_return count;
  }
}

asio::awaitable<boost::system::error_code> GuardedSocket::write(std::span<const asio::const_buffer> buffers) {
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  std::size_t done = 0;
  while (done < total) {
    if (auto refused = admit()) co_return refused;
    if (done == 0) {
      auto [failure, count] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
      done += count;
      if (failure == asio::error::operation_aborted && socket_.is_open()) continue;
      if (failure) co_return failure;
      continue;
    }
    // Continue from where a cancelled write stopped.
    std::vector<asio::const_buffer> rest;
    std::size_t skip = done;
    for (const auto& buffer : buffers) {
      if (skip >= buffer.size()) {
        skip -= buffer.size();
        continue;
      }
      rest.push_back(buffer + skip);
      skip = 0;
    }
    auto [failure, count] = co_await asio::async_write(socket_, rest, asio::as_tuple(asio::use_awaitable));
    done += count;
    if (failure == asio::error::operation_aborted && socket_.is_open()) continue;
    if (failure) co_return failure;
  }
  co_return boost::system::error_code{};
}

void GuardedSocket::close() noexcept {
  boost::system::error_code ignored;
  if (!socket_.is_open()) return;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  timer_.cancel();
}

}  // namespace hearth::net
