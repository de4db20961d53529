#pragma once

// The nine request methods Hearth knows, their names and the payload rule.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hearth::dispatch {

enum class Method : std::uint8_t { get, put, post, delete_, options, head, trace, connect, patch };

// The upper-case name, such as "GET".
std::string_view name_of(Method method) noexcept;

// The method named `text`, compared ignoring ASCII case; nothing for any other
// text (an extension method such as PROPFIND).
std::optional<Method> method_named(std::string_view text) noexcept;

// PUT, POST, DELETE and PATCH.
bool is_payload_method(Method method) noexcept;

}  // namespace hearth::dispatch
