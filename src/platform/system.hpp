#pragma once

// What Hearth asks the system about itself: the processor count, the default
// of `workers`, and the system's own description of an error number, for the
// console. (The temporary directory is the environment's: environment.hpp.)
//
// Owns:     these queries and their fallbacks.
// Not here: what the configuration does with them (server/config/config.hpp).
// Threads:  any.

#include <cstddef>
#include <string>

namespace hearth::platform {

// The number of logical processors the system reports; 1 when it cannot tell.
std::size_t processor_count() noexcept;

// The system's description of error number `code` (errno on Linux, a Windows
// error code on Windows), in UTF-8 on one line with no trailing line break.
// Tests compare codes, never this wording: it differs between systems and
// between Windows and Wine.
std::string system_error_text(int code);

}  // namespace hearth::platform
