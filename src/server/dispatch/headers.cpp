/*
 * Keeps header fields in one vector in the order given and searches it from the front, folding
 * ASCII letters only. `find` and `set` compare through `iequals`, while `add` compares nothing, so
 * repeated names can coexist until a `set`.
 */
#include "server/dispatch/headers.hpp"

#include <algorithm>

namespace hearth::dispatch {
namespace {
constexpr char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  // The sizes must be compared first, since this form of `std::equal` reads as many characters of
  // `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

const std::string* Headers::find(std::string_view name) const noexcept {
  for (const Header& field : fields_) {
    if (iequals(field.name, name)) return &field.value;
  }
  return nullptr;
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Header& field) { return iequals(field.name, name); });
  if (first == fields_.end()) {
    fields_.push_back(Header{std::string(name), std::move(value)});
    return;
  }
  // The first match keeps its place and its spelling; only its value changes, and later duplicates
  // go.
  first->value = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Header& field) { return iequals(field.name, name); }),
                fields_.end());
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back(Header{std::move(name), std::move(value)});
}

}  // namespace hearth::dispatch
