#pragma once

// The request target and its path: the origin-form check, the decoded path
// segments, and the UTF-8 checks that header values and segments go through.
//
// Owns:     the path and query character sets, splitting and percent-decoding
//           path segments, strict UTF-8 validation and lossy repair.
// Not here: the segment rules that map segments to files (site/segments.hpp),
//           route patterns (route.hpp).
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
// are repaired as `replace_invalid_utf8` does. "" and "/" give no segments.
std::vector<std::string> path_segments(std::string_view path);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid sequence replaced by one U+FFFD: each maximal
// prefix of a valid sequence that breaks off, and each byte that cannot start
// one, counts as one invalid sequence. Valid input comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace hearth::dispatch
