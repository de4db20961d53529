#include "server/net/http1_idle.hpp"

#include <cstring>
#include <memory>
#include <utility>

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

// The client's address while the connection waits, in 24 bytes rather than
// a std::string's 32: inline when it fits (every IPv4 address and most IPv6
// ones), else on the heap. Those 8 bytes take the wait's operation from
// mimalloc's 128-byte size class down to the 112-byte one.
class WaitingText {
 public:
  explicit WaitingText(const std::string& text) {
    if (text.size() <= capacity) {
      size_ = static_cast<unsigned char>(text.size());
      std::memcpy(bytes_, text.data(), text.size());
      return;
    }
    const Heap heap{.text = new char[text.size()], .size = text.size()};
    std::memcpy(heap.text, text.data(), text.size());
    std::memcpy(bytes_, &heap, sizeof heap);
    size_ = on_heap;
  }
  WaitingText(WaitingText&& other) noexcept : size_(std::exchange(other.size_, 0)) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);  // `other` keeps nothing to free
  }
  WaitingText& operator=(WaitingText&&) = delete;
  ~WaitingText() {
    if (size_ == on_heap) delete[] heap().text;
  }

  std::string text() const {
    if (size_ != on_heap) return std::string(bytes_, size_);
    const Heap held = heap();
    return std::string(held.text, held.size);
  }

 private:
  struct Heap {
    char* text;
    std::size_t size;
  };
  static constexpr std::size_t capacity = 23;
  static constexpr unsigned char on_heap = 0xff;
  Heap heap() const noexcept {
    Heap held;
    std::memcpy(&held, bytes_, sizeof held);
    return held;
  }

  char bytes_[capacity];  // the text, or with `on_heap` where it is
  unsigned char size_;    // the text's length, or `on_heap`
  static_assert(sizeof(Heap) <= capacity);
};
static_assert(sizeof(WaitingText) == 24);

// What the pending readiness wait holds: the connection's one claim and the
// client's address. An allocator of its own (see PlainAllocator), named here
// rather than bound around it, which would cost the wait 8 bytes more.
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
    asio::co_spawn(executor, serve_http1(std::move(socket_), std::string(), remote_.text()),
                   log_task_failure("connection task failed"));
  }

 private:
  GuardedSocket::Serving socket_;
  WaitingText remote_;
};

}  // namespace

void wait_idle(GuardedSocket::Serving socket, std::string remote) {
  Socket& raw = socket->socket();
  socket->park();
  raw.async_wait(Socket::wait_read, IdleWake(std::move(socket), remote));
}

}  // namespace hearth::net
