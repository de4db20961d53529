#pragma once

// Sizes, the values of `limits`: a count of bytes, read from an integer or a
// text such as "10 MiB", and shown in the shortest exact-looking unit.
//
// Owns:     the unit table, the scanning rules of size texts, the display form.
// Not here: which limits exist (config.cpp), where the value came from (the
//           caller adds key and source to an error).
// Threads:  pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/config/error.hpp"
#include "server/config/value.hpp"

namespace hearth::config {

// The size written as `text`: digits with at most one ".", then an optional
// unit (B, kB, KiB, MB, MiB, ... EB, EiB, ASCII case ignored, spaces allowed
// before it). Nothing when the text breaks the rules: empty, a leading "." or
// space, a stray character, an unknown unit, a fraction without a unit or with
// B, a whole part beyond 64 bits or a fraction beyond 32 bits. Values past the
// largest 64-bit number stop there instead of wrapping.
std::optional<std::uint64_t> parse_size(std::string_view text);

// A size of `limits` from a value of any source: an integer is a count of
// bytes (a negative one gives 0); a text follows `parse_size`, and one it
// refuses is an invalid value expecting "byte unit string"; any other type is
// an invalid type expecting "a byte unit as an integer or string". The error
// carries no key or source yet.
ConfigResult<std::uint64_t> size_from(const Value& value);

// The display form: "512B" below 1000 bytes, else the quotient in the decimal
// or power-of-two unit of the size's magnitude ("3kB", "32KiB") with the
// remainder in hundredths when there is one ("1.46KiB", "1.01kB").
std::string show_size(std::uint64_t bytes);

}  // namespace hearth::config
