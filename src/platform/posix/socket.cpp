#include "platform/socket.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace hearth::platform {

Received receive_now(SocketHandle socket, std::span<char> into, Receive mode) noexcept {
  Received received;
  if (into.empty()) return received;
  const int flags = MSG_DONTWAIT | (mode == Receive::peek ? MSG_PEEK : 0);
  for (;;) {
    const ssize_t got = ::recv(socket, into.data(), into.size(), flags);
    if (got > 0) {
      received.what = Peek::bytes;
      received.count = static_cast<std::size_t>(got);
    } else if (got == 0) {
      received.what = Peek::closed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      received.what = Peek::none_yet;
    } else if (errno == ECONNRESET) {
      received.what = Peek::reset;
    } else {
      received.what = Peek::failed;
      received.failure = std::error_code(errno, std::system_category());
    }
    return received;
  }
}

std::error_code prepare_listener(SocketHandle socket, Family) noexcept {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

SocketHandle duplicate_socket(SocketHandle socket, std::error_code& error) noexcept {
  const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) error = std::error_code(errno, std::system_category());
  return copy;
}

void close_socket(SocketHandle socket) noexcept { ::close(socket); }

}  // namespace hearth::platform
