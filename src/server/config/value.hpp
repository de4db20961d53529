#pragma once

// The value tree every configuration source is read into: tables, lists,
// texts, characters, integers, floats and booleans, each value remembering the
// source and the profile it came from, so that an error about it can name both.
//
// Owns:     Source, Value, the found-value descriptions of the error report,
//           combining two trees (later wins, tables entry by entry).
// Not here: reading the file and the environment (sources.hpp), judging values
//           for the record (load.hpp).
// Threads:  plain values; built and read on the main thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hearth::config {

// Where a value came from. The built-in defaults are never named in a message.
struct Source {
  enum class Kind : std::uint8_t { defaults, file, environment };
  Kind kind = Kind::defaults;
  std::filesystem::path path{};  // the configuration file, for Kind::file

  friend bool operator==(const Source&, const Source&) = default;
};

struct Value;

// Entries in ascending byte order of their names: the order in which the
// record is taken and limits are shown.
using Table = std::map<std::string, Value>;
using List = std::vector<Value>;

// One character written as 'c' in an environment value, kept as its UTF-8 bytes.
struct Char {
  std::string text;
  friend bool operator==(const Char&, const Char&) = default;
};

// Non-negative integers are always held as `std::uint64_t`; `std::int64_t`
// holds only negative ones, so that "unsigned int" and "signed int" in an
// error follow the sign and not the source's integer type.
using Data =
    std::variant<bool, std::uint64_t, std::int64_t, double, Char, std::string, List, Table>;

struct Value {
  Data data;
  Source source{};
  std::string profile{};  // the profile it was written in, as written

  bool is_table() const { return std::holds_alternative<Table>(data); }
};

// An integer as a Value's data: non-negative numbers as unsigned.
Data integer_data(std::int64_t number);

// The found-value description of the error report: "bool true",
// "unsigned int `8`", "signed int `-1`", "float `1.5`", "char 'c'",
// "string \"text\"" (quotes, backslashes and control characters escaped),
// "map", "sequence".
std::string describe(const Value& value);

// Combines `later` into `earlier`: for the same key the later value wins; two
// tables are combined entry by entry at any depth (the combined table takes
// the later one's source); any other value, a list included, is replaced whole.
void merge_into(Table& earlier, const Table& later);

}  // namespace hearth::config
