// Size texts of `limits`: a digit string is its number, the unit's letter
// case never matters, and a size shown and read back lands within the
// rounding of the shown hundredths.

#include "server/config/size.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "property.hpp"

using hearth::config::parse_size;
using hearth::config::show_size;
using hearth::fuzz::require;

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void check_round_trip(std::uint64_t bytes) {
  const std::string shown = show_size(bytes);
  const auto read = parse_size(shown);
  require(read.has_value(), "a shown size reads back");
  const std::size_t symbol = shown.find_first_not_of("0123456789.");
  require(symbol != std::string::npos, "a shown size has a unit");
  const auto unit = parse_size("1" + shown.substr(symbol));
  require(unit.has_value(), "the shown unit is a unit");
  if (shown.find('.') == std::string::npos) {
    require(*read == bytes, "a size shown without hundredths is exact");
    return;
  }
  // Hundredths to the nearest: half a hundredth of the unit, plus the byte
  // that reading cuts off.
  const std::uint64_t distance = *read > bytes ? *read - bytes : bytes - *read;
  require(distance <= *unit / 200 + 1, "a shown size is within its rounding");
}

// "W.F unit" lies between "W unit" and one unit more: the fraction adds less
// than a whole unit, however many digits it has.
void check_fraction(std::string_view text, std::uint64_t size) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return;
  const std::size_t unit_start = text.find_first_not_of("0123456789", dot + 1);
  const std::string unit_text(
      text.substr(unit_start == std::string_view::npos ? text.size() : unit_start));
  const auto whole = parse_size(std::string(text.substr(0, dot)) + unit_text);
  const auto unit = parse_size("1" + unit_text);
  require(whole && unit, "the whole part with its unit is a size");
  require(size >= *whole, "a fraction never lowers a size");
  if (*whole != std::numeric_limits<std::uint64_t>::max()) {
    require(size - *whole < *unit, "a fraction adds less than one unit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = hearth::fuzz::text_of(data, size);
  const auto parsed = parse_size(input);
  require(parsed == parse_size(lowered(input)), "the letter case of a unit does not matter");

  if (!input.empty() && input.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t number = 0;
    const auto [end, failure] = std::from_chars(input.data(), input.data() + input.size(), number);
    if (failure == std::errc{}) {
      require(parsed == number, "a digit string is its number of bytes");
    } else {
      require(!parsed, "a digit string beyond 64 bits is refused");
    }
  }
  if (parsed) {
    check_fraction(input, *parsed);
    check_round_trip(*parsed);
  }

  // The first eight bytes as a size, so that every magnitude is shown.
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, data, std::min(size, sizeof bytes));
  check_round_trip(bytes);
  return 0;
}
