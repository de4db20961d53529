#pragma once

// The segment rules: how the decoded path of a request becomes a file path
// below the site root, and which paths are refused.
//
// Owns:     the order of the rules (".." first, then the refusals).
// Not here: decoding the path (dispatch/uri.hpp), touching the file system
//           (static_files.hpp).
// Threads:  a pure function.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hearth::site {

// The relative path for `request_path` (the URI's path, without its query),
// or nothing when a segment is refused. The path is split into decoded
// segments, the first `skip_segments` (those of the route's base) are
// skipped, and each remaining segment is checked in this order: ".." removes
// the last component, and at the root does nothing; a segment that begins
// with "." or "*", contains ":", "/" or "\", or ends with ">" or "<" refuses
// the whole path; any other segment becomes one component. No segments give
// the empty path, the root itself. The result is never absolute and never
// holds "..". Touches no file.
std::optional<std::filesystem::path> relative_path_for(std::string_view request_path,
                                                       std::size_t skip_segments = 0);

// The same rules for segments already decoded (`dispatch::path_segments`),
// giving the relative path as UTF-8 text with "/" between components: what
// the Static handler joins to its root for every request.
std::optional<std::string> relative_text_for(std::span<const std::string> segments,
                                             std::size_t skip_segments = 0);

}  // namespace hearth::site
