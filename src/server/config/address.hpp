#pragma once

// IP addresses as `address` accepts them: IPv4 in dotted decimal or IPv6 in
// hexadecimal groups; host names are not addresses.
//
// Owns:     the address syntax and its usual text form.
// Not here: binding (net/), the error text for a refused address (load.cpp).
// Threads:  pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace hearth::config {

// The address `text` in its usual text form, or nothing when `text` is no IP
// address. IPv4: four decimal parts of 0 to 255 without leading zeros. IPv6:
// eight groups of one to four hex digits, one "::" for a run of zero groups,
// an IPv4 address as the last two groups; no zone. The form is dotted decimal,
// or lower-case hex with the longest run of two or more zero groups written
// "::" (the first of equal runs) and IPv4-mapped addresses as ::ffff:a.b.c.d.
std::optional<std::string> normalized_ip_address(std::string_view text);

}  // namespace hearth::config
