/*
 * Captures up to 128 innermost stack frames and writes their symbols directly to the descriptor,
 * bypassing stdio buffers.
 */
#include "platform/backtrace.hpp"

#include <execinfo.h>
#include <unistd.h>

namespace hearth::platform {

void write_backtrace_to_stderr() noexcept {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

}  // namespace hearth::platform
