#include "site/segments.hpp"

#include <string>
#include <vector>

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

std::optional<std::filesystem::path> relative_path_for(std::string_view request_path,
                                                       std::size_t skip_segments) {
  const std::vector<std::string> segments = dispatch::path_segments(request_path);
  std::vector<std::string_view> components;
  for (std::size_t i = skip_segments; i < segments.size(); ++i) {
    const std::string_view segment = segments[i];
    if (segment == "..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    if (is_refused(segment)) return std::nullopt;
    components.push_back(segment);
  }

  // Joined once: appending component by component re-parses the path each
  // time. The segments are UTF-8; a char8_t string says so where paths are not.
  std::u8string joined;
  for (const std::string_view component : components) {
    if (!joined.empty()) joined += u8'/';
    joined.append(component.begin(), component.end());
  }
  return std::filesystem::path(std::move(joined));
}

}  // namespace hearth::site
