#pragma once

// Media types and the preferred type of an `Accept` header.
//
// Owns:     parsing one media type (a `Content-Type` value), parsing an
//           `Accept` value and choosing its preferred range, agreement.
// Not here: the extension table (site/media_types.hpp).
// Threads:  pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hearth::dispatch {

struct MediaType {
  std::string top;                                              // "text", or "*"
  std::string sub;                                              // "html", or "*"
  std::vector<std::pair<std::string, std::string>> parameters;  // in order, values unquoted

  bool is(std::string_view top_type, std::string_view sub_type) const noexcept;  // ignores case
};

// One media type with parameters, as in a `Content-Type` value; nothing when
// the text does not follow the syntax.
std::optional<MediaType> parse_media_type(std::string_view text);

// The preferred range of an `Accept` value; nothing when the value does not
// follow the syntax. An empty list gives "*/*".
std::optional<MediaType> preferred_type(std::string_view accept_value);

// Top-level types agree and subtypes agree; a part agrees with "*" or with an
// equal part ignoring ASCII case.
bool agrees(const MediaType& a, const MediaType& b) noexcept;

}  // namespace hearth::dispatch
