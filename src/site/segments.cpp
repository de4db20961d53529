#include "site/segments.hpp"

#include <string>
#include <vector>

#include "platform/path.hpp"
#include "server/dispatch/uri.hpp"

namespace hearth::site {
namespace {

// Rules 2 to 8, after ".." has been taken care of. A leading "." refuses
// "." itself and hidden names such as ".env"; ":" would name a drive or an
// alternate data stream; "/" and "\" can only come from a decoded escape and
// would split one segment into several components.
bool is_refused(std::string_view segment) noexcept {
  if (segment.starts_with('.')) return true;
  if (segment.starts_with('*')) return true;
  if (segment.find(':') != std::string_view::npos) return true;
  if (segment.ends_with('>') || segment.ends_with('<')) return true;
  return segment.find_first_of("/\\") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> relative_text_for(std::span<const std::string> segments,
                                             std::size_t skip_segments) {
  // Components are never empty and never hold "/", so ".." removes the text
  // after the last "/" (or everything): no list of components is needed.
  std::string joined;
  for (std::size_t i = skip_segments; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (segment == "..") {
      const std::size_t slash = joined.rfind('/');
      joined.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (is_refused(segment)) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

std::optional<std::filesystem::path> relative_path_for(std::string_view request_path,
                                                       std::size_t skip_segments) {
  const std::vector<std::string> segments = dispatch::path_segments(request_path);
  std::optional<std::string> joined = relative_text_for(segments, skip_segments);
  if (!joined) return std::nullopt;
  return platform::path_from_utf8(*joined);
}

}  // namespace hearth::site
