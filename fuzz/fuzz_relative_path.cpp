// Request paths into file paths below the site root: whatever the client
// sends, the path is relative, never climbs, never names a hidden file, and
// no component holds a character that means something else to a file system.

#include "site/segments.hpp"

#include <string>

#include "platform/file.hpp"
#include "property.hpp"
#include "server/dispatch/uri.hpp"
#include "server/text/utf8.hpp"

using hearth::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = hearth::fuzz::text_of(data, size);
  const auto path = hearth::site::relative_path_for(input);
  if (!path) return 0;

  require(!path->is_absolute() && !path->has_root_path(), "the path is relative");
  bool has_nul = false;
  bool has_percent = false;
  std::size_t count = 0;
  for (const auto& part : *path) {
    const std::string component = part.string();
    ++count;
    require(!component.empty(), "no empty component");
    require(component != "..", "never above the root");
    require(!component.starts_with('.'), "no component starting with a dot");
    require(!component.starts_with('*'), "no component starting with '*'");
    require(component.find_first_of("\\:/") == std::string::npos,
            "no '\\', ':' or '/' inside a component");
    require(!component.ends_with('<') && !component.ends_with('>'),
            "no component ending in '<' or '>'");
    require(hearth::text::is_valid_utf8(component), "components are UTF-8");
    has_nul = has_nul || component.find('\0') != std::string::npos;
    has_percent = has_percent || component.find('%') != std::string::npos;
  }
  require(count <= hearth::dispatch::path_segments(input).size(),
          "no more components than segments");

  // A decoded "%00" is not a segment rule: the opener refuses it before the
  // name reaches the system, which would cut it short at the NUL. Refused
  // before any system call, so this touches no file.
  if (has_nul)
    require(!hearth::platform::File::open_regular("www/static" / *path),
            "a NUL never opens a file");

  // Nothing left to decode: mapping the result again gives it back.
  if (!has_percent) {
    const auto again = hearth::site::relative_path_for("/" + path->generic_string());
    require(again && *again == *path, "an accepted path maps to itself");
  }
  return 0;
}
