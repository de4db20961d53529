#pragma once

// Responses: optional status, ordered headers and a body stream.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/file.hpp"
#include "server/dispatch/headers.hpp"

namespace hearth::dispatch {

// What a response sends after its head: nothing, fixed bytes, or an open file
// read in chunks as it goes.
class ResponseBody {
 public:
  // The largest piece of a body handed to the connection layer at once,
  // for files and bytes alike.
  static constexpr std::size_t chunk_size = 4096;

  ResponseBody() = default;  // empty, size 0
  static ResponseBody bytes(std::string_view text) {
    return ResponseBody(text);
  }  // text outlives the response
  static ResponseBody file(platform::File file) { return ResponseBody(std::move(file)); }

  // The size when known without touching a file.
  std::optional<std::uint64_t> known_size() const noexcept;
  bool is_file() const noexcept { return file_.has_value(); }
  platform::File* file() noexcept { return file_ ? &*file_ : nullptr; }
  std::string_view text() const noexcept { return text_; }

  // HEAD: keeps the size (a file stays for measuring) and loses the bytes.
  void strip() noexcept { stripped_ = true; }
  bool stripped() const noexcept { return stripped_; }

 private:
  explicit ResponseBody(std::string_view text) : text_(text) {}
  explicit ResponseBody(platform::File file) : file_(std::move(file)) {}

  std::string_view text_;
  std::optional<platform::File> file_;
  bool stripped_ = false;
};

struct Response {
  std::optional<std::uint16_t> status;  // none: written as 200
  Headers headers;
  ResponseBody body;
};

}  // namespace hearth::dispatch
