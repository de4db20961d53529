#pragma once

// Thread names. Hearth keeps each thread's full name for its own checks and
// gives the operating system as much of it as the system takes (15 bytes on
// Linux, so "hearth-worker-thread" shows as "hearth-worker-t").

#include <string>
#include <string_view>

namespace hearth::platform {

// Names the calling thread.
void name_this_thread(std::string_view full_name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& this_thread_name() noexcept;

}  // namespace hearth::platform
