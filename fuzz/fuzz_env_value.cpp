// Environment values by Hearth's value syntax: any bytes give a value (text
// at worst), every value is stamped as the environment's, and a value written
// out again in the same syntax reads back as the same value. The input is
// also read as a whole environment, one NAME=VALUE per line.

#include "server/config/sources.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <variant>

#include "property.hpp"

using namespace hearth::config;
using hearth::fuzz::require;

namespace {

// An empty key is not bare, so a table entry with an empty name is written as `""` and not as
// nothing before the `=`.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Quotes, backslashes and ASCII control bytes are escaped, while bytes from 0x80 up pass through
// unchanged, so multi-byte text keeps its exact bytes.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `value` in the value syntax. Floats keep 17 significant digits and always a
// "." so that they read back as floats.
std::string written(const Value& value) {
  return std::visit(
      [](const auto& data) -> std::string {
        using T = std::decay_t<decltype(data)>;
        // The last `else` takes whatever type no earlier branch names and walks it as a table, so
        // a new alternative in `Data` needs a branch of its own before it.
        if constexpr (std::is_same_v<T, bool>) {
          return data ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          return std::to_string(data);
        } else if constexpr (std::is_same_v<T, double>) {
          char digits[64];
          // `std::to_chars` writes no terminator, so the returned end delimits the text. 0.5 gives
          // `5.00000000000000000e-01`, and even the longest double stays far below 64 characters.
          const auto end =
              std::to_chars(digits, digits + sizeof digits, data, std::chars_format::scientific, 17)
                  .ptr;
          return std::string(digits, end);
        } else if constexpr (std::is_same_v<T, Char>) {
          return "'" + data.text + "'";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return in_quotes(data);
        } else if constexpr (std::is_same_v<T, List>) {
          std::string out = "[";
          for (std::size_t i = 0; i < data.size(); ++i) out += (i ? ", " : "") + written(data[i]);
          return out + "]";
        } else {
          std::string out = "{";
          bool first = true;
          for (const auto& [key, entry] : data) {
            out += first ? "" : ", ";
            first = false;
            out += (is_bare_key(key) ? key : in_quotes(key)) + " = " + written(entry);
          }
          return out + "}";
        }
      },
      value.data);
}

// Equal data at every depth, and every value stamped as the environment's.
bool same(const Value& a, const Value& b);
// Compares data only: `source` and `profile` play no part, which is why the driver checks them
// separately with `stamped`. It calls `same` for nested values, hence the declaration ahead of it.
bool same_data(const Data& a, const Data& b) {
  // With the same alternative on both sides, each `std::get` on `b` below can't throw. It also
  // makes an unsigned 1 differ from a floating 1.
  if (a.index() != b.index()) return false;
  if (const auto* list = std::get_if<List>(&a)) {
    const List& other = std::get<List>(b);
    if (list->size() != other.size()) return false;
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!same((*list)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* table = std::get_if<Table>(&a)) {
    const Table& other = std::get<Table>(b);
    if (table->size() != other.size()) return false;
    // Equal sizes let `j` go without an end check of its own. Entries are compared by position, so
    // both tables must iterate in the same order.
    for (auto i = table->begin(), j = other.begin(); i != table->end(); ++i, ++j) {
      if (i->first != j->first || !same(i->second, j->second)) return false;
    }
    return true;
  }
  if (const auto* text = std::get_if<std::string>(&a)) return *text == std::get<std::string>(b);
  if (const auto* c = std::get_if<Char>(&a)) return *c == std::get<Char>(b);
  if (const auto* f = std::get_if<double>(&a)) return *f == std::get<double>(b);
  if (const auto* u = std::get_if<std::uint64_t>(&a)) return *u == std::get<std::uint64_t>(b);
  if (const auto* s = std::get_if<std::int64_t>(&a)) return *s == std::get<std::int64_t>(b);
  return std::get<bool>(a) == std::get<bool>(b);
}
bool same(const Value& a, const Value& b) { return same_data(a.data, b.data); }

// Recurses through lists and tables, so one wrongly marked item deep inside fails the whole value.
bool stamped(const Value& value) {
  if (value.source.kind != Source::Kind::environment || value.profile != "global") return false;
  if (const auto* list = std::get_if<List>(&value.data)) {
    for (const Value& item : *list) {
      if (!stamped(item)) return false;
    }
  }
  if (const auto* table = std::get_if<Table>(&value.data)) {
    for (const auto& [key, entry] : *table) {
      if (!stamped(entry)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = hearth::fuzz::text_of(data, size);

  const Value value = parse_env_value(input);
  require(stamped(value), "every value is the environment's, in `global`");
  require(same(value, parse_env_value(input)), "the same text gives the same value");
  // A non-negative integer has to arrive as `std::uint64_t`. The type matters because `written`
  // prints 5 alike for both integer types, while `same` tells them apart.
  if (const auto* integer = std::get_if<std::int64_t>(&value.data))
    require(*integer < 0, "signed means negative");
  if (const auto* number = std::get_if<double>(&value.data))
    require(std::isfinite(*number), "floats are finite");
  require(same(parse_env_value(written(value)), value), "a value written out reads back as itself");

  // The same bytes as a whole environment.
  Environment environment;
  // The `min` covers a last line without a newline. For `A=1\nB`, the first pass removes 4 bytes
  // and leaves `B`; the second would remove 2 but is held to 1, which ends the loop.
  for (std::string_view rest = input; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // Only the first `=` splits, so `A=b=c` is `A` with the value `b=c`. A line without one
    // becomes a name with an empty value.
    const std::size_t equals = line.find('=');
    environment.emplace_back(
        std::string(line.substr(0, equals)),
        equals == std::string_view::npos ? std::string() : std::string(line.substr(equals + 1)));
  }
  for (const auto& [key, entry] : read_environment(environment)) {
    require(stamped(entry), "environment variables fill `global`");
  }
  (void)select_profile(environment);
  return 0;
}
