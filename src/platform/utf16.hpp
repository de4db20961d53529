#pragma once

// UTF-16 text, as Windows keeps names, values and messages, turned into the
// UTF-8 that the rest of Hearth speaks, and back. Pure code, built on both
// systems, so that its rules are tested on either.
//
// Owns:     the conversions and their treatment of invalid input.
// Not here: where the UTF-16 comes from (the Windows side of platform/).

#include <string>
#include <string_view>

namespace hearth::platform {

// UTF-8 for `text`. An unpaired surrogate becomes U+FFFD (the replacement
// character, EF BF BD), as does every other code unit that is not part of a
// valid sequence; everything else converts exactly, NUL included.
std::string utf8_from_utf16(std::u16string_view text);

// UTF-16 for `text`. Every byte that does not begin or continue a valid UTF-8
// sequence (overlong forms, surrogates, values past U+10FFFF, a sequence cut
// short) becomes U+FFFD, one for each maximal invalid piece.
std::u16string utf16_from_utf8(std::string_view text);

}  // namespace hearth::platform
