#include "server/net/http1_idle.hpp"

#include <memory>
#include <utility>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>

#include "server/log/log.hpp"
#include "server/net/protocols.hpp"
#include "server/net/task_failure.hpp"

namespace hearth::net {
namespace asio = boost::asio;

namespace {

// Allocates with plain operator new. Asio gives a handler with no allocator
// of its own (or with std::allocator) a block from the loop's small cache of
// recently freed ones, which may be far larger than it needs; for a wait that
// may last for hours that is memory lost.
template <class T>
struct PlainAllocator {
  using value_type = T;
  PlainAllocator() noexcept = default;
  template <class U>
  PlainAllocator(const PlainAllocator<U>&) noexcept {}  // NOLINT: converts like std::allocator
  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    std::allocator<T>().deallocate(block, count);
  }
  friend bool operator==(PlainAllocator, PlainAllocator) noexcept { return true; }
};

}  // namespace

void wait_idle(GuardedSocket::Serving socket, std::string remote) {
  Socket& raw = socket->socket();
  socket->park();
  auto wake = [socket = std::move(socket),
               remote = std::move(remote)](const boost::system::error_code&) mutable {
    socket->unpark();
    if (!socket->socket().is_open()) {  // closed as idle, at shutdown or to make room
      log::protocol([&] { return "Connection from " + remote + " closed while idle."; });
      socket.reset();  // the connection ends here, leaving its worker's list
      return;
    }
    const auto executor = socket->socket().get_executor();
    asio::co_spawn(executor,
                   serve_http1(std::move(socket), boost::beast::flat_buffer(), std::move(remote)),
                   log_task_failure("connection task failed"));
  };
  raw.async_wait(Socket::wait_read, asio::bind_allocator(PlainAllocator<void>(), std::move(wake)));
}

}  // namespace hearth::net
