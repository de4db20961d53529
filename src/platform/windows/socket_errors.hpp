#pragma once

// The Windows side's naming of a failed receive: which Windows Sockets error
// codes mean "nothing yet", which mean the peer reset, and which are failures.
// Only files of src/platform/windows/ and their tests include it.

#include "platform/socket.hpp"

namespace hearth::platform::windows {

// What a receive that failed with `code` (WSAGetLastError) found. Windows'
// own codes: WSAEWOULDBLOCK is not EWOULDBLOCK and WSAECONNRESET does not
// compare equal to std::errc::connection_reset, so neither is asked of the
// C library.
Peek peek_after_error(int code) noexcept;

}  // namespace hearth::platform::windows
