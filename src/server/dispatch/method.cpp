/*
 * Converts between methods and their names through one table indexed by the enum's value. The two
 * lookups differ only in how they compare: `method_named` folds ASCII case, `method_on_wire` does
 * not.
 */
#include "server/dispatch/method.hpp"

#include <array>

#include "server/dispatch/headers.hpp"

namespace hearth::dispatch {
namespace {
// The order must be that of `Method`, because the functions below cast between index and
// enumerator: index 3 is both "DELETE" and `Method::delete_`.
constexpr std::array<std::string_view, 9> names = {"GET",  "PUT",   "POST",    "DELETE", "OPTIONS",
                                                   "HEAD", "TRACE", "CONNECT", "PATCH"};
}  // namespace

std::string_view name_of(Method method) noexcept { return names[static_cast<std::size_t>(method)]; }

std::optional<Method> method_named(std::string_view text) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (iequals(names[i], text)) return static_cast<Method>(i);
  }
  return std::nullopt;
}

std::optional<Method> method_on_wire(std::string_view text) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<Method>(i);
  }
  return std::nullopt;
}

bool is_payload_method(Method method) noexcept {
  return method == Method::put || method == Method::post || method == Method::delete_ ||
         method == Method::patch;
}

}  // namespace hearth::dispatch
