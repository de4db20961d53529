/*
 * Wraps single socket system calls so that callers get named results instead of errno values.
 * Receiving and sending pass MSG_DONTWAIT, so they don't wait even on a blocking socket, while
 * accept_now relies on the listener's own non-blocking mode. These three repeat a call that a
 * signal interrupted (EINTR) and report a lack of data, room or connections as an ordinary result,
 * not a failure.
 */
#include "platform/socket.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace hearth::platform {

Received receive_now(SocketHandle socket, std::span<char> into, Receive mode) noexcept {
  Received received;
  // A recv of zero bytes can return 0, which below would be taken for a closed peer.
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

SentNow send_now(SocketHandle socket, std::span<const std::span<const char>> pieces) noexcept {
  // Room for every piece a caller gives at once; any beyond it are left to
  // the caller's next send, as a full socket's would be.
  std::array<iovec, 16> vectors{};
  // With 20 pieces, 16 go into this call and `count` covers at most their bytes, so the caller
  // must resume from `count`.
  const std::size_t count = std::min(pieces.size(), vectors.size());
  for (std::size_t i = 0; i < count; ++i) {
    // iovec has no const form; sendmsg only reads through the pointer.
    vectors[i].iov_base = const_cast<char*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = count;
  SentNow sent;
  for (;;) {
    const ssize_t taken = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (taken >= 0) {
      sent.count = static_cast<std::size_t>(taken);
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // A full socket skips this branch and returns a count of 0 with no failure, which is how
      // callers tell it from a broken connection.
      sent.failure = std::error_code(errno, std::system_category());
    }
    return sent;
  }
}

std::error_code prepare_listener(SocketHandle socket, Family) noexcept {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

std::size_t descriptor_limit() noexcept {
  rlimit limit{};
  // A limit that can't be read counts as no limit.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > std::numeric_limits<std::size_t>::max())
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

Accepted accept_now(SocketHandle listener, void* address, std::size_t address_capacity,
                    std::size_t descriptor_limit) noexcept {
  for (;;) {
    // accept4 overwrites `size` with the address's length, so each attempt starts again from the
    // full capacity.
    socklen_t size = static_cast<socklen_t>(address_capacity);
    const int socket =
        ::accept4(listener, static_cast<sockaddr*>(address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket >= 0) {
      const auto number = static_cast<std::size_t>(socket);
      // With a limit of 1024 and new descriptor 1000, 1001 to 1023 may be free: 1024 - 1000 - 1 =
      // 23. A descriptor at or above the limit gives 0, since the unsigned subtraction would wrap.
      return Accepted{
          .what = Accept::socket,
          .socket = socket,
          .address_size = static_cast<std::size_t>(size),
          .descriptors_left = number < descriptor_limit ? descriptor_limit - number - 1 : 0};
    }
    if (errno == EINTR) continue;
    // Linux reports a connection that failed while it waited in the queue
    // as ECONNABORTED (or EPROTO): there may be another one behind it.
    if (errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Accepted{};
    return Accepted{.what = Accept::failed,
                    .failure = std::error_code(errno, std::system_category())};
  }
}

SocketHandle duplicate_socket(SocketHandle socket, std::error_code& error) noexcept {
  // The 0 asks for the lowest free descriptor. `error` is left untouched on success.
  const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) error = std::error_code(errno, std::system_category());
  return copy;
}

void close_socket(SocketHandle socket) noexcept { ::close(socket); }

}  // namespace hearth::platform
