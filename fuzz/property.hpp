#pragma once

// What every fuzz driver shares: the input as text, and the check that turns
// a broken property into a crash libFuzzer keeps (it saves the input that
// caused it and stops the run).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace hearth::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run when `holds` is false, naming the property that broke.
inline void require(bool holds, const char* property) noexcept {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace hearth::fuzz
