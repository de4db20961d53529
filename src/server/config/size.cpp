#include "server/config/size.hpp"

#include <array>
#include <limits>

#include "server/config/text.hpp"

namespace hearth::config {
namespace {

__extension__ using Wide = unsigned __int128;  // room for a 32-bit fraction times an EiB

constexpr std::uint64_t max_size = std::numeric_limits<std::uint64_t>::max();

struct Unit {
  std::string_view symbol;
  std::uint64_t bytes;
};

constexpr std::uint64_t power(std::uint64_t base, int exponent) {
  std::uint64_t result = 1;
  for (int i = 0; i < exponent; ++i) result *= base;
  return result;
}

constexpr std::array<Unit, 13> units = {{
    {"B", 1},
    {"kB", power(1000, 1)},
    {"KiB", power(1024, 1)},
    {"MB", power(1000, 2)},
    {"MiB", power(1024, 2)},
    {"GB", power(1000, 3)},
    {"GiB", power(1024, 3)},
    {"TB", power(1000, 4)},
    {"TiB", power(1024, 4)},
    {"PB", power(1000, 5)},
    {"PiB", power(1024, 5)},
    {"EB", power(1000, 6)},
    {"EiB", power(1024, 6)},
}};

bool is_unit_char(char c) {
  switch (ascii_lower(c)) {
    case 'b':
    case 'e':
    case 'g':
    case 'i':
    case 'k':
    case 'm':
    case 'p':
    case 't':
    case ' ':
      return true;
    default:
      return false;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits as a number no larger than `max`; nothing when empty or larger.
std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > max_size - b ? max_size : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > max_size / a) return max_size;
  return a * b;
}

// The unit pairs by magnitude, largest first. There is no pair for 10^15:
// sizes from there to below 10^18 are shown in TB or TiB.
struct UnitPair {
  Unit decimal, binary;
};
constexpr std::array<UnitPair, 5> pairs = {{
    {units[11], units[12]},
    {units[7], units[8]},
    {units[5], units[6]},
    {units[3], units[4]},
    {units[1], units[2]},
}};

}  // namespace

std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t unit_start = text.size();
  std::size_t dot = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) continue;
    if (c == '.' && dot == std::string_view::npos && i != 0) {
      dot = i;
      continue;
    }
    if (is_unit_char(c) && i != 0) {
      unit_start = i;
      break;
    }
    return std::nullopt;
  }
  const std::string_view number = text.substr(0, unit_start);
  std::string_view unit_text = text.substr(unit_start);
  for (const char c : unit_text) {
    if (!is_unit_char(c)) return std::nullopt;
  }
  while (!unit_text.empty() && unit_text.front() == ' ') unit_text.remove_prefix(1);

  std::uint64_t unit = 1;
  if (!unit_text.empty()) {
    const Unit* found = nullptr;
    for (const Unit& candidate : units) {
      if (equals_ignoring_case(candidate.symbol, unit_text)) found = &candidate;
    }
    if (found == nullptr) return std::nullopt;
    unit = found->bytes;
  }

  const std::string_view whole_digits = number.substr(0, dot);
  const std::optional<std::uint64_t> whole = digits_value(whole_digits, max_size);
  if (!whole) return std::nullopt;
  std::uint64_t size = saturating_mul(*whole, unit);
  if (dot != std::string_view::npos) {
    if (unit == 1) return std::nullopt;  // bytes have no fraction
    const std::string_view fraction_digits = number.substr(dot + 1);
    const std::optional<std::uint64_t> fraction =
        digits_value(fraction_digits, std::numeric_limits<std::uint32_t>::max());
    if (!fraction) return std::nullopt;
    // Exact: the fraction's digits over 10^digits, times the unit, cut to bytes.
    // The fraction is below 2^32 and the unit below 2^61, so past 38 digits
    // (where 10^digits no longer fits 128 bits) the part is below one byte.
    if (fraction_digits.size() <= 38) {
      Wide scale = 1;
      for (std::size_t i = 0; i < fraction_digits.size(); ++i) scale *= 10;
      const Wide part = static_cast<Wide>(*fraction) * unit / scale;
      size = saturating_add(size, static_cast<std::uint64_t>(part));
    }
  }
  return size;
}

ConfigResult<std::uint64_t> size_from(const Value& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value.data)) return *n;
  if (std::holds_alternative<std::int64_t>(value.data)) return std::uint64_t{0};
  if (const auto* text = std::get_if<std::string>(&value.data)) {
    if (const auto size = parse_size(*text)) return *size;
    return ConfigError{.kind = ConfigError::Kind::invalid_value,
                       .found = describe(value),
                       .expected = "byte unit string"};
  }
  return ConfigError{.kind = ConfigError::Kind::invalid_type,
                     .found = describe(value),
                     .expected = "a byte unit as an integer or string"};
}

std::string show_size(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + "B";
  const UnitPair* pair = &pairs.back();
  for (const UnitPair& candidate : pairs) {
    if (bytes >= candidate.decimal.bytes) {
      pair = &candidate;
      break;
    }
  }
  const Unit& unit = bytes % pair->decimal.bytes < pair->binary.bytes - pair->decimal.bytes
                         ? pair->decimal
                         : pair->binary;
  std::uint64_t quotient = bytes / unit.bytes;
  const std::uint64_t remainder = bytes % unit.bytes;
  if (remainder == 0) return std::to_string(quotient) + std::string(unit.symbol);
  // Hundredths to the nearest, halves up. A remainder just short of a whole
  // unit rounds to 100 hundredths: that carries into the whole part, so 2047
  // bytes show as 2.00KiB rather than a misleading 1.100KiB.
  auto hundredths = static_cast<std::uint64_t>((static_cast<Wide>(remainder) * 200 + unit.bytes) /
                                               (static_cast<Wide>(unit.bytes) * 2));
  if (hundredths == 100) {
    ++quotient;
    hundredths = 0;
  }
  std::string shown = std::to_string(quotient);
  shown += '.';
  if (hundredths < 10) shown += '0';
  shown += std::to_string(hundredths);
  shown += unit.symbol;
  return shown;
}

}  // namespace hearth::config
