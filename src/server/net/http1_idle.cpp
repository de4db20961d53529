#include "server/net/http1_idle.hpp"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "server/log/log.hpp"
#include "server/net/compact_text.hpp"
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

// What the pending readiness wait holds: the connection's one claim and the
// client's address. An allocator of its own (see PlainAllocator), named here
// rather than bound around it, which would cost the wait 8 bytes more and
// with them the next size class.
class IdleWake {
 public:
  using allocator_type = PlainAllocator<void>;

  IdleWake(GuardedSocket::Serving socket, const std::string& remote)
      : socket_(std::move(socket)), remote_(remote) {}

  allocator_type get_allocator() const noexcept { return {}; }

  void operator()(const boost::system::error_code&) {
    socket_->unpark();
    if (!socket_->socket().is_open()) {  // closed as idle, at shutdown or to make room
      log::protocol([&] { return "Connection from " + remote_.text() + " closed while idle."; });
      socket_.reset();  // the connection ends here, leaving its worker's list
      return;
    }
    const auto executor = socket_->socket().get_executor();
    asio::co_spawn(executor,
                   serve_http1(std::move(socket_), boost::beast::flat_buffer(), remote_.text()),
                   log_task_failure("connection task failed"));
  }

 private:
  GuardedSocket::Serving socket_;
  CompactText remote_;
};

}  // namespace

void wait_idle(GuardedSocket::Serving socket, std::string remote) {
  Socket& raw = socket->socket();
  socket->park();
  raw.async_wait(Socket::wait_read, IdleWake(std::move(socket), remote));
}

}  // namespace hearth::net
