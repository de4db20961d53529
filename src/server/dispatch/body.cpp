/*
 * Puts a small buffer in front of a request's byte stream and gives the response sink its default
 * behaviour. Peeking fills the buffer from the source, and reading empties it before touching the
 * source again, so peeked bytes are delivered once and in order. Both share the end flag, which
 * stops further reads of the source once it is set.
 */
#include "server/dispatch/body.hpp"

#include <algorithm>
#include <cstring>

namespace hearth::dispatch {

boost::asio::awaitable<std::error_code> Body::peek(std::size_t count) {
  while (source_ != nullptr && !ended_ && buffer_.size() < count) {
    char chunk[64];
    std::error_code error;
    // Never asks for more than is still missing: with 5 of 14 bytes buffered it wants 9.
    const std::size_t want = std::min(sizeof chunk, count - buffer_.size());
    const std::size_t got = co_await source_->read_some(std::span<char>(chunk, want), error);
    if (error) co_return error;
    if (got == 0) {
      ended_ = true;
      break;
    }
    buffer_.append(chunk, got);
  }
  co_return std::error_code{};
}

boost::asio::awaitable<std::size_t> Body::read_some(std::span<char> into, std::error_code& error) {
  if (!buffer_.empty()) {
    const std::size_t count = std::min(into.size(), buffer_.size());
    std::memcpy(into.data(), buffer_.data(), count);
    buffer_.erase(0, count);
    co_return count;
  }
  // An empty target must not reach the source: the 0 it reads would be taken for the end of the
  // body.
  if (source_ == nullptr || ended_ || into.empty()) co_return 0;
  const std::size_t got = co_await source_->read_some(into, error);
  if (got == 0) ended_ = true;
  co_return got;
}

}  // namespace hearth::dispatch

namespace hearth::dispatch {
namespace {

class FileErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "hearth.file"; }
  std::string message(int) const override { return "file ended before its measured length"; }
};

}  // namespace

boost::asio::awaitable<std::error_code> ResponseSink::write_file(const FilePart&, bool& declined) {
  declined = true;
  co_return std::error_code{};
}

bool ResponseSink::reserve(std::size_t) noexcept { return true; }

boost::asio::awaitable<void> ResponseSink::wait_for_room() { co_return; }

std::error_code file_ended_early() noexcept {
  // An error code holds a pointer to its category, and categories compare by address, so one
  // static object serves every call.
  static const FileErrors category;
  return std::error_code(1, category);
}

}  // namespace hearth::dispatch
