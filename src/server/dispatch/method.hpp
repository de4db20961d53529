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
// text (an extension method such as PROPFIND). For the method override of a
// form, whose value may be written in any case.
std::optional<Method> method_named(std::string_view text) noexcept;

// The method of a request line or of HTTP/2's `:method`: one of the nine
// upper-case names exactly. Methods are case-sensitive on the wire, so "get"
// or "Head" is an extension method and gives nothing, like PROPFIND.
std::optional<Method> method_on_wire(std::string_view text) noexcept;

// PUT, POST, DELETE and PATCH.
bool is_payload_method(Method method) noexcept;

}  // namespace hearth::dispatch
