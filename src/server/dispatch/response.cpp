/*
 * Reports a body's size from memory alone, unaffected by stripping.
 */
#include "server/dispatch/response.hpp"

namespace hearth::dispatch {

std::optional<std::uint64_t> ResponseBody::known_size() const noexcept {
  if (file_) return std::nullopt;
  return text_.size();
}

}  // namespace hearth::dispatch
