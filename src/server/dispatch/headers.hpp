#pragma once

// Ordered header fields, names compared ignoring ASCII case.

#include <string>
#include <string_view>
#include <vector>

namespace hearth::dispatch {

struct Header {
  std::string name;
  std::string value;
};

// ASCII case-insensitive equality, used for header names and media types.
bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  // The first value of `name`, or nullptr.
  const std::string* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // Replaces every earlier value of `name`; a new name goes to the end.
  void set(std::string_view name, std::string value);
  // Appends without looking at earlier values.
  void add(std::string name, std::string value);

  const std::vector<Header>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }
  void reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Header> fields_;
};

}  // namespace hearth::dispatch
