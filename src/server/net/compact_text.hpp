#pragma once

// A short text in the least memory, for what every idle connection keeps.
// Internal to net/.
//
// Owns:     the text's bytes, inline or on the heap.
// Threads:  a value; used by one thread at a time.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace hearth::net {

// A text kept in 24 bytes rather than a std::string's 32: inline when it has
// at most 23 bytes, else on the heap. For what thousands of idle connections
// keep each, the client's address (every IPv4 address and most IPv6 ones fit):
// those 8 bytes take an idle connection's readiness wait from mimalloc's
// 128-byte size class down to the 112-byte one.
class CompactText {
 public:
  explicit CompactText(std::string_view text) {
    if (text.size() <= capacity) {
      size_ = static_cast<unsigned char>(text.size());
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      return;
    }
    const Heap heap{.text = new char[text.size()], .size = text.size()};
    std::memcpy(heap.text, text.data(), text.size());
    std::memcpy(bytes_, &heap, sizeof heap);
    size_ = on_heap;
  }
  CompactText(CompactText&& other) noexcept : size_(std::exchange(other.size_, 0)) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);  // `other` keeps nothing to free
  }
  CompactText& operator=(CompactText&&) = delete;
  ~CompactText() {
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
static_assert(sizeof(CompactText) == 24);

}  // namespace hearth::net
