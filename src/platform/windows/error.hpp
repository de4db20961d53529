#pragma once

// The Windows side's system errors: a code of the Windows API (GetLastError,
// WSAGetLastError) as a std::error_code whose text is the system's own
// description in UTF-8. The C++ library's system category gives the
// description in the console's ANSI code page, which is not UTF-8 on most
// non-English systems; Hearth writes UTF-8 everywhere.
// Only files of src/platform/windows/ include it.

#include <system_error>

namespace hearth::platform::windows {

// Named "system" and compared with std::errc as the library's own system
// category compares the same codes; only the text differs.
const std::error_category& system_category() noexcept;

inline std::error_code system_error(int code) noexcept { return {code, system_category()}; }

}  // namespace hearth::platform::windows
