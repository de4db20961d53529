#pragma once

// The fatal error: the one way start-up and launch failures end the process.

#include <source_location>
#include <string_view>

namespace hearth::net {

// Writes the fatal-error notice to standard error (the thread's name, the
// abort `reason` and where it was raised; the first fatal error of the
// process adds a hint on getting a call trace, and prints the trace when
// HEARTH_BACKTRACE is set to anything but "0"), then ends the process with
// exit status 101. Never goes through the console log.
[[noreturn]] void fatal(std::string_view reason, std::source_location where = std::source_location::current());

}  // namespace hearth::net
