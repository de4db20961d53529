#include "server/net/file_send.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/file_send.hpp"
#include "server/dispatch/body.hpp"
#include "server/net/guarded_socket.hpp"

namespace hearth::net {
namespace asio = boost::asio;

asio::awaitable<std::error_code> send_file(GuardedSocket& socket, std::span<const char> head,
                                           platform::File& file, std::uint64_t offset,
                                           std::uint64_t count, Push push) {
  Socket& stream = socket.socket();
  if (const boost::system::error_code refused = socket.admit()) co_return refused;
  // The system's send never waits: the socket must not block. Asio's own
  // asynchronous operations have usually set this already.
  if (stream.is_open() && !stream.native_non_blocking()) {
    boost::system::error_code error;
    stream.native_non_blocking(true, error);
    if (error) co_return error;
  }
  std::size_t head_done = 0;
  std::uint64_t done = 0;
  for (;;) {
    if (!stream.is_open())
      co_return boost::system::error_code(asio::error::operation_aborted);  // closed meanwhile
    const std::size_t call =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, file_send_unit));
    const platform::FileSent sent = platform::send_file(
        stream.native_handle(), head.subspan(head_done), file, offset + done, call);
    head_done += sent.head;
    done += sent.body;
    switch (sent.what) {
      case platform::Sent::all:
        if (done < count) continue;
        if (push == Push::now) {
          // Turning TCP_NODELAY on sends what is held back at once; it stays
          // on, and the next head's MSG_MORE still joins it to its body.
          boost::system::error_code ignored;
          stream.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        }
        co_return std::error_code{};
      case platform::Sent::file_ended:
        co_return dispatch::file_ended_early();
      case platform::Sent::failed:
        // A send that failed because the states shut the sending side says why.
        if (const boost::system::error_code refused = socket.admit()) co_return refused;
        co_return sent.failure;
      case platform::Sent::socket_full:
        break;
    }
    const auto [waited] =
        co_await stream.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (const boost::system::error_code refused = socket.admit()) co_return refused;
    // Woken by the watch (aborted): the states have decided above; go on.
    if (waited && waited != asio::error::operation_aborted) co_return waited;
  }
}

}  // namespace hearth::net
