#pragma once

// A call trace of the calling thread, written straight to standard error.

namespace hearth::platform {

void write_backtrace_to_stderr() noexcept;

}  // namespace hearth::platform
