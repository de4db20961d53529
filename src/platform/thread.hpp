#pragma once

// Thread names, and how many threads the system would ever let this process
// have. Hearth keeps each thread's full name for its own checks and gives the
// operating system as much of it as the system takes (15 bytes on Linux, so
// "hearth-worker-thread" shows as "hearth-worker-t"; Windows takes it whole).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hearth::platform {

// Names the calling thread.
void name_this_thread(std::string_view full_name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& this_thread_name() noexcept;

// The calling thread's name as the system holds it (what a debugger or the
// process list shows): the first system_thread_name_limit() bytes of the
// full name; "" when the system cannot tell.
std::string system_thread_name();
// 15 on Linux; no limit on Windows, which keeps the whole name.
std::size_t system_thread_name_limit() noexcept;

// The most threads this process could have by the system's fixed limits
// (on Linux the lowest of kernel.threads-max, kernel.pid_max, the user's
// RLIMIT_NPROC unless the user is root, and the control group's pids.max),
// or nothing when no limit is known. Not what is free at the moment: a count
// below it may still be refused when the threads are made.
std::optional<std::size_t> thread_limit() noexcept;

}  // namespace hearth::platform
