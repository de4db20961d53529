/*
 * Finds the media type for a file's extension. The extension is cut from the text after the last
 * dot of the last path segment, then looked up in a fixed table without regard to ASCII case.
 * Native paths are first turned into UTF-8 text, so that both kinds of path go through the same
 * cutting rule.
 */
#include "site/media_types.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <type_traits>

#include "platform/utf16.hpp"
#include "server/text/utf8.hpp"

namespace hearth::site {
namespace {

struct Entry {
  std::string_view extension;  // lower case
  std::string_view media_type;
};

// The array size must equal the number of rows: with fewer rows the rest would be empty entries,
// and the empty extension of "name." would match one.
constexpr std::array<Entry, 42> media_types{{
    {"txt", "text/plain; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"js", "application/javascript"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"flac", "audio/flac"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"weba", "audio/webm"},
    {"ogg", "video/ogg"},
    {"ogv", "video/ogg"},
    {"pdf", "application/pdf"},
    {"ttf", "application/font-sfnt"},
    {"otf", "application/font-sfnt"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"mp4", "video/mp4"},
    {"mpeg4", "video/mp4"},
    {"wasm", "application/wasm"},
    {"aac", "audio/aac"},
    {"ics", "text/calendar"},
    {"bin", "application/octet-stream"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"mov", "video/quicktime"},
    {"zip", "application/zip"},
}};

// Folds A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass through
// unchanged.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `lower` is already in lower case.
bool equals_lower(std::string_view text, std::string_view lower) noexcept {
  // The sizes are compared first because std::equal takes no end for `lower` and would read past
  // it if `text` were longer.
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

// The native form of a file name as UTF-8 text, invalid sequences replaced.
template <class Char>
std::string lossy_text(std::basic_string_view<Char> native) {
  if constexpr (std::is_same_v<Char, char>) {
    return text::replace_invalid_utf8(native);
  } else {
    // Wide names are UTF-16 where the system keeps them so.
    return platform::utf8_from_utf16(std::u16string(native.begin(), native.end()));
  }
}

}  // namespace

std::optional<std::string_view> media_type_for(std::string_view extension) {
  // The first match wins, and its view points at a string literal, so it stays valid after the
  // call.
  for (const Entry& entry : media_types) {
    if (equals_lower(extension, entry.extension)) return entry.media_type;
  }
  return std::nullopt;
}

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  // Repair never adds or removes a ".", so the rule can look at the text.
  using Native = std::filesystem::path::string_type;
  // A copy, because filename() returns a temporary path that is gone after this statement.
  const Native file_name = path.filename().native();
  const std::string name = lossy_text(std::basic_string_view<Native::value_type>(file_name));
  const std::optional<std::string_view> extension = extension_in(name);
  if (!extension) return std::nullopt;
  // Copied out, since the view points into the local `name`.
  return std::string(*extension);
}

std::optional<std::string_view> extension_in(std::string_view path) noexcept {
  const std::size_t slash = path.rfind('/');
  // Cutting at the last slash keeps a directory's dot out: "a.b/readme" has no extension, not
  // "b/readme".
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot alone marks no extension, so ".profile" gives nothing, while "a.tar.gz" gives
  // "gz" and "name." gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace hearth::site
