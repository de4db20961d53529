#include "allocator/allocator.hpp"

namespace hearth::allocator {

// Hearth sets no option of the system's allocator.
void tune_allocator() noexcept {}

// Nor does it ask it for collections: no collector, and no tick for one.
Collector unused_memory_collector() noexcept { return nullptr; }

// Nor does a thread need anything at its start.
ThreadStart uncollected_thread_start() noexcept { return nullptr; }

}  // namespace hearth::allocator
