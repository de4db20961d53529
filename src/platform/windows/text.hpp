#pragma once

// The Windows side's one place where text changes form: UTF-8 (with "/"
// separators above platform/) to the wide strings of the Windows API, and back.
// Only files of src/platform/windows/ include it.

#include <string>
#include <string_view>

namespace hearth::platform::windows {

std::wstring wide_from_utf8(std::string_view text);
// Invalid UTF-16 (an unpaired surrogate) becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

}  // namespace hearth::platform::windows
