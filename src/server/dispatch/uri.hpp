#pragma once

// The request target and its path: the origin-form check and the decoded
// path segments.
//
// Owns:     the path and query character sets, splitting and percent-decoding
//           path segments.
// Not here: the segment rules that map segments to files (site/segments.hpp),
//           route patterns (route.hpp), the UTF-8 check and repair that
//           header values and segments go through (text/utf8.hpp).
// Threads:  pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace hearth::dispatch {

// Whether `target` is "/" followed by path characters, optionally followed by
// "?" and query characters, and nothing else. Path characters are the ASCII
// letters and digits and ! $ % & ' ( ) * + , - . / : ; = @ _ ~; the query also
// allows ? [ \ ] ^ ` { | }. "%" passes without its escape being checked. An
// empty target, "*" and the absolute form are refused.
bool is_origin_form(std::string_view target) noexcept;

// The decoded segments of `path` (without its query): split at every "/",
// empty pieces dropped, then each piece percent-decoded on its own, so "%2F"
// gives a "/" inside one segment. "+" stays "+"; an escape that is not "%"
// and two hex digits stays as it is. Decoded bytes that are not valid UTF-8
// are repaired as `text::replace_invalid_utf8` does. "" and "/" give no
// segments.
std::vector<std::string> path_segments(std::string_view path);

}  // namespace hearth::dispatch
