#pragma once

// UTF-8: the strict check and the two repairs Hearth makes of bytes that are
// not UTF-8, and the encoder that the environment's escapes are written with.
//
// Owns:     what a valid sequence is (no overlong forms, no surrogates,
//           nothing above U+10FFFF), the two replacement rules, encoding
//           code points.
// Not here: where each rule applies: the environment's names and values
//           (config/sources.cpp), header values and path segments
//           (dispatch/uri.hpp, dispatch/dispatcher.cpp), file extensions
//           (site/media_types.cpp); UTF-16, as Windows keeps names
//           (platform/utf16.hpp).
// Threads:  pure functions.
//
// A leaf: it includes nothing of Hearth, so that config/, dispatch/ and
// site/ may all use it without a path between them.

#include <cstddef>
#include <string>
#include <string_view>

namespace hearth::text {

// The length of the valid sequence at the start of `bytes`, or 0 when it is
// empty or does not start with a whole valid sequence.
std::size_t sequence_length(std::string_view bytes) noexcept;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every invalid sequence replaced by one U+FFFD: each maximal
// prefix of a valid sequence that breaks off, and each byte that cannot start
// one, counts as one invalid sequence ("\xE2\x82" gives one U+FFFD). Valid
// input comes back unchanged. The rule of decoded path segments and of file
// names.
std::string replace_invalid_utf8(std::string_view bytes);

// `bytes` with every byte that does not begin a whole valid sequence
// replaced by a U+FFFD of its own ("\xE2\x82" gives two), scanning on from
// the byte after it. Valid input comes back unchanged. The rule of the
// environment's names and values.
std::string replace_invalid_bytes(std::string_view bytes);

// Appends the UTF-8 form of `code`, which must be a scalar value (at most
// U+10FFFF and no surrogate).
void append_utf8(std::string& out, char32_t code);

}  // namespace hearth::text
