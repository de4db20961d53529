#include "platform/file_send.hpp"

// Windows sends file bytes with TransmitFile, which needs overlapped I/O on
// the completion port; until that is built, this side declines: `cached`
// cannot tell, so Hearth reads file bytes and writes them as before.

namespace hearth::platform {

Cached cached(File&, std::uint64_t, std::uint64_t, Shrink) noexcept { return Cached::unknown; }

std::uint64_t load(File&, std::uint64_t, std::uint64_t, std::error_code& error) noexcept {
  error = std::make_error_code(std::errc::operation_not_supported);
  return 0;
}

std::optional<std::uint64_t> position(File&) noexcept { return std::nullopt; }

FileSent send_file(SocketHandle, std::span<const char>, File&, std::uint64_t,
                   std::size_t) noexcept {
  return FileSent{.what = Sent::failed,
                  .failure = std::make_error_code(std::errc::operation_not_supported)};
}

// No pipe lends file pages to a socket here: HTTP/2 reads file bytes into
// its writes instead.
std::unique_ptr<PagePipe> PagePipe::open(std::size_t) noexcept { return nullptr; }

PagePipe::~PagePipe() = default;

PagePipe::Moved PagePipe::put(std::span<const char>) noexcept {
  return Moved{.failure = std::make_error_code(std::errc::operation_not_supported)};
}

PagePipe::Moved PagePipe::put_file(File&, std::uint64_t, std::size_t) noexcept {
  return Moved{.failure = std::make_error_code(std::errc::operation_not_supported)};
}

PagePipe::Moved PagePipe::push(SocketHandle, bool) noexcept {
  return Moved{.failure = std::make_error_code(std::errc::operation_not_supported)};
}

}  // namespace hearth::platform
