#pragma once

// Thread names. Hearth keeps each thread's full name for its own checks and
// gives the operating system as much of it as the system takes (15 bytes on
// Linux, so "hearth-worker-thread" shows as "hearth-worker-t"; Windows takes
// it whole).

#include <cstddef>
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

}  // namespace hearth::platform
