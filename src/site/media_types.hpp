#pragma once

// The media type table: which `Content-Type` a file response gets from the
// extension of its path.
//
// Owns:     the 42 extensions and their media types, the extension rule.
// Not here: opening files and building responses (static_files.hpp).
// Threads:  pure functions over constant data.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hearth::site {

// The exact `Content-Type` text for `extension` (without its "."), compared
// ignoring ASCII case: "PNG" gives "image/png". Nothing for an extension
// outside the table, the empty one included; there is no fallback type.
std::optional<std::string_view> media_type_for(std::string_view extension);

// The text after the last "." of the last component of `path`, provided that
// component has a "." that is not its first character: "site.min.css" gives
// "css", "name." gives "", ".htaccess" and "README" give nothing. Bytes that
// are not valid UTF-8 are replaced by U+FFFD.
std::optional<std::string> extension_of(const std::filesystem::path& path);
// The same for a path held as UTF-8 text with "/" between its components, as
// a view into `path` with its bytes as they are (no table entry has bytes
// that need repair): what a response's Content-Type is chosen by.
std::optional<std::string_view> extension_in(std::string_view path) noexcept;

}  // namespace hearth::site
