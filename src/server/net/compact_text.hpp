#pragma once

// A short text in the least memory, for what every idle connection keeps.
// Internal to net/.
//
// Owns:     the text's characters, packed into the object or on the heap.
// Threads:  a value; used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace hearth::net {

// A text kept in 8 bytes rather than a std::string's 32: packed into those 8
// bytes, 4 bits a character, when it has at most 15 characters and each is a
// digit or a dot (every IPv4 address in dotted decimal), else as a
// std::string on the heap. For what thousands of idle connections keep each,
// the client's address: the 24 bytes take an idle connection's readiness wait
// from mimalloc's 128-byte size class down to the 96-byte one.
class CompactText {
 public:
  explicit CompactText(std::string_view text) : word_(packed(text)) {
    if (word_ == not_packed) word_ = reinterpret_cast<std::uintptr_t>(new std::string(text));
  }
  CompactText(CompactText&& other) noexcept : word_(std::exchange(other.word_, empty)) {}
  CompactText& operator=(CompactText&&) = delete;
  ~CompactText() {
    if (on_heap()) delete held();
  }

  std::string text() const {
    if (on_heap()) return *held();
    std::string text;
    for (std::size_t i = 0; i < capacity; ++i) {
      const auto code = static_cast<unsigned>((word_ >> (4 * (i + 1))) & 0xf);
      if (code == end) break;
      text.push_back(code == dot ? '.' : static_cast<char>('0' + code));
    }
    return text;
  }

 private:
  // The lowest 4 bits: `tag` when packed, 0 for a std::string's address
  // (aligned to at least 8). Above them, character i in bits 4i+4 to 4i+7:
  // a digit's value, `dot`, or `end` after the last one.
  static constexpr std::size_t capacity = 15;
  static constexpr unsigned dot = 10, end = 0xf;
  static constexpr std::uintptr_t tag = 1;
  static constexpr std::uintptr_t empty = ~std::uintptr_t{0xf} | tag;  // every character `end`
  static constexpr std::uintptr_t not_packed = 0;
  static_assert(sizeof(std::uintptr_t) * 8 >= 4 * (capacity + 1));

  // `text` packed, or `not_packed` when it cannot be.
  static std::uintptr_t packed(std::string_view text) noexcept {
    if (text.size() > capacity) return not_packed;
    std::uintptr_t word = empty;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      unsigned code = 0;
      if (c >= '0' && c <= '9') {
        code = static_cast<unsigned>(c - '0');
      } else if (c == '.') {
        code = dot;
      } else {
        return not_packed;
      }
      const unsigned shift = static_cast<unsigned>(4 * (i + 1));
      word = (word & ~(std::uintptr_t{0xf} << shift)) | (std::uintptr_t{code} << shift);
    }
    return word;
  }
  bool on_heap() const noexcept { return (word_ & 0xf) != tag; }
  std::string* held() const noexcept { return reinterpret_cast<std::string*>(word_); }

  std::uintptr_t word_;
};
static_assert(sizeof(CompactText) == 8);

}  // namespace hearth::net
