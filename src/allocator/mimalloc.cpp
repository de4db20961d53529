#include "allocator/allocator.hpp"

#include <mimalloc.h>

namespace hearth::allocator {

void tune_allocator() noexcept {
  // Freed pages are decommitted (their memory handed back to the system)
  // once they have been free for these delays; the pool's tidy tick makes
  // sure that this happens on a worker that has gone quiet (see `collect`).
  // Shorter delays cost throughput: pages freed and reused within
  // milliseconds under load would be decommitted and faulted in again (with
  // no delay for a page, HTTP/2 requests for 8 KiB files took a third more
  // CPU time each).
  mi_option_set(mi_option_allow_decommit, 1);
  mi_option_set(mi_option_decommit_delay, 25);           // ms, for a page
  mi_option_set(mi_option_segment_decommit_delay, 500);  // ms, for a segment's free span
}

namespace {
void collect() noexcept {
  // A collection frees the thread's empty pages, but mimalloc 2.0 only marks
  // their memory to be decommitted after the delay, and carries the marks
  // out at the next page allocated or freed in the same 32 MiB segment, never
  // at a collection. After a spike, a segment that still held a few
  // pages in use kept the marked pages committed for as long as the worker
  // stayed quiet (in some runs 20 to 120 MiB, in others nothing, depending on
  // whether a late free came).
  //
  // So the thread hands its segments over as a thread that ends would, and
  // starts a fresh heap at once. The hand-over frees every empty page (the
  // spare ones that each block size keeps included) and carries out the
  // marks older than the delay in the segments it hands over; every
  // collection, the hand-over of the next tick included, does the same for
  // all segments on the handed-over list. The thread's next allocations take
  // segments back from that list, to hand them over again at the next tick:
  // memory freed after a spike is back within two ticks, busy or quiet. The
  // live blocks stay where they are, and freeing them works as before. Once
  // a second this costs a walk over the thread's pages, as a collection does.
  mi_thread_done();
  mi_thread_init();
}

// A block held for the thread's life keeps its page, and so its segment,
// the thread's own: the thread then finds room for its few allocations
// there and never takes a segment from the handed-over list.
thread_local void* held_block = nullptr;

void hold_a_segment() noexcept {
  if (held_block == nullptr) held_block = mi_malloc(1);
}
}  // namespace

Collector unused_memory_collector() noexcept { return collect; }

ThreadStart uncollected_thread_start() noexcept { return hold_a_segment; }

}  // namespace hearth::allocator
