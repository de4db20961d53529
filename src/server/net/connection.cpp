#include "server/net/connection.hpp"

#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include <boost/version.hpp>

#include "server/log/log.hpp"
#include "server/net/guarded_socket.hpp"
#include "server/net/protocols.hpp"

namespace hearth::net {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::string_view client_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t first_read_size = 1024;

// What a read that never waits found, as a read gives it: the bytes, an
// error (end of stream included), or neither when nothing has arrived yet.
GuardedSocket::Read read_if_there(GuardedSocket& socket, asio::mutable_buffer into) {
  const GuardedSocket::Taken taken = socket.read_now(into);
  switch (taken.what) {
    case platform::Peek::bytes:
      return {.count = taken.count};
    case platform::Peek::none_yet:
      return {};
    case platform::Peek::closed:
      return {.error = asio::error::eof};
    case platform::Peek::reset:
      return {.error = asio::error::connection_reset};
    case platform::Peek::failed:
      break;
  }
  return {.error = taken.error};
}
}  // namespace

namespace {
// What Asio knows of a socket (its mode, whether another descriptor may refer
// to it) is kept in flags that its public interface sets only through a
// system call each; its own accept would set them alike. A pointer to the
// protected member, named through a derived class, reaches them.
// Asio keeps these flags in its implementation, not its interface: a Boost
// other than the one Hearth is built and tested with must be checked anew.
// The same holds for the flag of co_spawn's that serve_connection sets.
static_assert(BOOST_VERSION == 108100,
              "adopt_accepted and serve_connection reach Boost 1.81's socket and co_spawn state");
struct SocketState : Socket {
  static asio::detail::socket_ops::state_type& of(Socket& socket) noexcept {
    return (socket.*&SocketState::impl_).get_implementation().state_;
  }
};
}  // namespace

Socket adopt_accepted(asio::io_context& loop, const tcp& protocol, platform::SocketHandle handle,
                      boost::system::error_code& error) {
  Socket socket(loop.get_executor());
  socket.assign(protocol, handle, error);
  if (error) return socket;
  namespace ops = asio::detail::socket_ops;
  // Made by accept4 with SOCK_NONBLOCK, and no duplicate of it exists: its
  // close takes it out of the loop's poll set by itself.
  ops::state_type& state = SocketState::of(socket);
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  return socket;
}

std::string closing_reason(const boost::system::error_code& error) {
  if (error == asio::error::eof) return "the client closed it";
  if (error == asio::error::operation_aborted) return "shutdown";
  return error.message();
}

// Asio formats an IPv4 address with inet_ntop, which goes through the C
// library's printf: about 1,200 of the 32,000 instructions a new connection
// costs in user space, and code that is cold again by the next accept.
std::string address_text(const asio::ip::address& address) {
  if (!address.is_v4()) return address.to_string();
  const asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
  std::array<char, 16> text{};
  char* out = text.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *out++ = '.';
    out = std::to_chars(out, text.data() + text.size(), bytes[i]).ptr;
  }
  return std::string(text.data(), out);
}

asio::awaitable<void> serve_connection(Socket socket, tcp::endpoint peer,
                                       const Services& services) {
  // The protocol side's claim: this frame's until a protocol takes it over.
  GuardedSocket::Serving guarded;
  try {
    // From here on the guarded socket tells the server when the connection is gone.
    guarded = GuardedSocket::open(std::move(socket), services);
  } catch (const std::exception& failure) {
    log::error(std::string("connection task failed: ") + failure.what());
    services.drain.abandoned(socket.get_executor().context());
    co_return;
  }
  try {
    std::string remote = address_text(peer.address());
    log::protocol([&] { return "Connection from " + remote + " accepted."; });

    guarded->watch_trigger();
    // Nothing received yet: idle.
    guarded->close_on_trip();

    // Read until the bytes either are the whole preface or stop being a prefix of it.
    // The bytes go straight into `received`, which HTTP/1.1 takes over as
    // its read buffer: a buffer in this frame would stay allocated for the
    // whole life of the connection, and a copy would cost an allocation.
    boost::beast::flat_buffer received;
    const auto text = [&received] {
      return std::string_view(static_cast<const char*>(received.data().data()), received.size());
    };
    // The first read is tried at once: a client's request usually follows
    // its connection so closely that it is there by the accept, and a read
    // that does not wait costs no reactor operation, no queued completion
    // and no frame. Only when nothing has arrived yet does the read wait.
    bool first = true;
    while (received.size() < client_preface.size() && client_preface.starts_with(text())) {
      const asio::mutable_buffer into = received.prepare(first_read_size);
      GuardedSocket::Read read;
      if (std::exchange(first, false)) read = read_if_there(*guarded, into);
      if (read.count == 0 && !read.error) read = co_await guarded->read_some(into);
      received.commit(read.count);
      if (read.error) {
        log::protocol([&] {
          return "Connection from " + remote +
                 " closed before its first request: " + closing_reason(read.error) + ".";
        });
        guarded->close();
        co_return;
      }
    }
    if (text().starts_with(client_preface)) {
      co_await serve_http2(std::move(guarded), std::string(text()), std::move(remote));
    } else {
      co_await serve_http1(std::move(guarded), std::move(received), std::move(remote));
    }
  } catch (const std::exception& failure) {
    // Nothing a client sends should get here; the connection ends, the server goes on.
    log::error(std::string("connection task failed: ") + failure.what());
  }
  // A connection whose request had arrived by the accept is served to its
  // close without ever waiting, inside the accept loop's call of co_spawn.
  // co_spawn then passes once more through the loop's queue before it calls
  // the completion handler (so that no handler runs inside its own call):
  // about 1,000 of a new connection's instructions, and code to fetch. This
  // task's handler only logs a failure (log_task_failure) and may run here,
  // so the task says that it has been resumed from the loop already, which
  // is all co_spawn asks before it calls the handler at once.
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

}  // namespace hearth::net
