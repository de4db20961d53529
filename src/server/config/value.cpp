/*
 * Turns configuration values into text for messages and combines trees of them. A description
 * comes from visiting a value's variant with a function object that has one overload for each
 * alternative; texts and characters go through an escaping helper first. Combining walks the later
 * tree and changes the earlier one in place, recursing only where both sides hold a table.
 */
#include "server/config/value.hpp"

#include <array>
#include <charconv>
#include <system_error>

namespace hearth::config {
namespace {

// Backslash escapes for the quote that encloses `text`, backslashes and
// control characters; everything else, UTF-8 included, stays as it is.
std::string escaped(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xc3 could be negative, pass
    // the test for less than 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr std::string_view digits = "0123456789abcdef";
      out += "\\u{";
      if (byte >= 0x10) out += digits[byte >> 4];
      out += digits[byte & 0xf];
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

std::string number_text(double number) {
  // The shortest text that reads back as the same double takes at most 24 characters, so 64 leave
  // room.
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  if (ec != std::errc{}) return "?";
  return std::string(buffer.data(), end);
}

struct Describe {
  std::string operator()(bool b) const { return b ? "bool true" : "bool false"; }
  std::string operator()(std::uint64_t n) const {
    return "unsigned int `" + std::to_string(n) + "`";
  }
  std::string operator()(std::int64_t n) const { return "signed int `" + std::to_string(n) + "`"; }
  std::string operator()(double d) const { return "float `" + number_text(d) + "`"; }
  std::string operator()(const Char& c) const { return "char '" + escaped(c.text, '\'') + "'"; }
  std::string operator()(const std::string& s) const {
    return "string \"" + escaped(s, '"') + "\"";
  }
  std::string operator()(const List&) const { return "sequence"; }
  std::string operator()(const Table&) const { return "map"; }
};

}  // namespace

Data integer_data(std::int64_t number) {
  if (number < 0) return number;
  return static_cast<std::uint64_t>(number);
}

std::string describe(const Value& value) { return std::visit(Describe{}, value.data); }

void merge_into(Table& earlier, const Table& later) {
  for (const auto& [name, value] : later) {
    const auto found = earlier.find(name);
    if (found == earlier.end()) {
      earlier.emplace(name, value);
      continue;
    }
    Value& old = found->second;
    if (old.is_table() && value.is_table()) {
      // Entries found only in the earlier table stay, with their own source: {x: 1, y: 2} combined
      // with {y: 3} gives {x: 1, y: 3}.
      merge_into(std::get<Table>(old.data), std::get<Table>(value.data));
      old.source = value.source;
      old.profile = value.profile;
    } else {
      old = value;
    }
  }
}

}  // namespace hearth::config
