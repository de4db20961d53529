#include "platform/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/windows/error.hpp"
#include "platform/windows/socket_errors.hpp"

namespace hearth::platform {

Peek windows::peek_after_error(int code) noexcept {
  switch (code) {
    case WSAEWOULDBLOCK:  // a socket in non-blocking mode, read meanwhile
      return Peek::none_yet;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return Peek::reset;
    default:
      return Peek::failed;
  }
}

namespace {

std::error_code last_socket_error() noexcept { return windows::system_error(::WSAGetLastError()); }

// Whether something can be read from `socket` now: bytes, the peer's end of
// its side, or a reset (each makes a socket readable). A look with a zero
// timeout leaves the socket's blocking mode to Asio, which does not expect
// it to change behind its back.
bool readable_now(SOCKET socket, std::error_code& failure) noexcept {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval no_wait{0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &no_wait);
  if (ready == SOCKET_ERROR) failure = last_socket_error();
  return ready > 0;
}

}  // namespace

Received receive_now(SocketHandle handle, std::span<char> into, Receive mode) noexcept {
  Received received;
  if (into.empty()) return received;
  const auto socket = static_cast<SOCKET>(handle);
  std::error_code failure;
  if (!readable_now(socket, failure)) {
    if (failure) received = {.what = Peek::failed, .failure = failure};
    return received;  // Peek::none_yet
  }
  const int size = into.size() > INT_MAX ? INT_MAX : static_cast<int>(into.size());
  const int got = ::recv(socket, into.data(), size, mode == Receive::peek ? MSG_PEEK : 0);
  if (got > 0) {
    received.what = Peek::bytes;
    received.count = static_cast<std::size_t>(got);
    return received;
  }
  if (got == 0) {
    received.what = Peek::closed;
    return received;
  }
  const int code = ::WSAGetLastError();
  received.what = windows::peek_after_error(code);
  if (received.what == Peek::failed) received.failure = windows::system_error(code);
  return received;
}

std::error_code prepare_listener(SocketHandle handle, Family family) noexcept {
  const auto socket = static_cast<SOCKET>(handle);
  const BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) == SOCKET_ERROR) {
    return last_socket_error();
  }
  if (family == Family::ipv6) {
    const DWORD off = 0;
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                     sizeof off) == SOCKET_ERROR) {
      return last_socket_error();
    }
  }
  return {};
}

}  // namespace hearth::platform
