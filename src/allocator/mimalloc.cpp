#include "allocator/allocator.hpp"

#include <mimalloc.h>

namespace hearth::allocator {

void tune_allocator() noexcept {
  // Freed pages are decommitted (their memory handed back to the system)
  // once they have been free for these delays, at the next allocation or
  // collection of the thread that owns them; a worker that goes quiet after
  // a spike makes no allocation, so the pool's tidy tick collects instead.
  // Its period (a second) is longer than both delays: the memory of a spike
  // is back at the first or second tick after the load. Shorter delays cost
  // throughput: pages freed and reused within milliseconds under load would
  // be decommitted and faulted in again (with no delay, 17% fewer HTTP/2
  // 64 KiB requests per second).
  mi_option_set(mi_option_allow_decommit, 1);
  mi_option_set(mi_option_decommit_delay, 25);           // ms, for a page
  mi_option_set(mi_option_segment_decommit_delay, 500);  // ms, for a segment's free span
}

namespace {
void collect() noexcept {
  // Not forced: a forced collection would also decommit pages freed a moment
  // ago on a busy worker, which the next requests fault in again.
  mi_collect(false);
}
}  // namespace

Collector unused_memory_collector() noexcept { return collect; }

}  // namespace hearth::allocator
