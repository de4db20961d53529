// `Accept` values from clients: the preferred range is always one the value
// holds, its weight (when it has one) lies within 0 to 1, and written out
// again it reads back as itself.

#include "server/dispatch/media_type.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "property.hpp"

using hearth::dispatch::MediaType;
using hearth::fuzz::require;

namespace {

bool is_token(std::string_view text) {
  constexpr std::string_view others = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && others.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// type "/" subtype, then ";name=value" with the value as a token when it is
// one, else as a quoted string with '"' and '\' escaped.
std::string written(const MediaType& type) {
  std::string text = type.top + "/" + type.sub;
  for (const auto& [name, value] : type.parameters) {
    text += ";" + name + "=";
    if (is_token(value)) {
      text += value;
      continue;
    }
    text += '"';
    for (const char c : value) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

bool same(const MediaType& a, const MediaType& b) {
  return a.top == b.top && a.sub == b.sub && a.parameters == b.parameters;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = hearth::fuzz::text_of(data, size);
  const auto preferred = hearth::dispatch::preferred_type(input);
  const auto again = hearth::dispatch::preferred_type(input);
  require(preferred.has_value() == again.has_value() && (!preferred || same(*preferred, *again)),
          "the same value gives the same preference");
  if (!preferred) return 0;

  require(is_token(preferred->top) && is_token(preferred->sub), "type and subtype are tokens");
  for (const auto& parameter : preferred->parameters)
    require(is_token(parameter.first), "parameter names are tokens");

  if (!preferred->parameters.empty()) {
    const auto& [name, value] = preferred->parameters.front();
    if (equals_ignoring_case(name, "q") && value.size() <= 5) {
      double weight = -1;
      const auto [end, failure] =
          std::from_chars(value.data(), value.data() + value.size(), weight);
      require(failure == std::errc{} && end == value.data() + value.size(), "a weight is a number");
      require(!std::isnan(weight) && weight >= 0 && weight <= 1, "a weight lies within 0 to 1");
    }
  }

  // An empty list prefers "*/*", which is then not among the ranges.
  const std::string text = written(*preferred);
  if (!(preferred->top == "*" && preferred->sub == "*" && preferred->parameters.empty())) {
    require(input.find(preferred->top + "/" + preferred->sub) != std::string_view::npos,
            "the preferred range is one of the value's ranges");
  }
  const auto single = hearth::dispatch::parse_media_type(text);
  require(single && same(*single, *preferred), "the range written out parses as itself");
  const auto alone = hearth::dispatch::preferred_type(text);
  require(alone && same(*alone, *preferred), "a list of one range prefers that range");
  return 0;
}
