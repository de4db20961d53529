#include "allocator/allocator.hpp"

#include <mimalloc.h>

namespace hearth::allocator {

void tune_allocator() noexcept {
  // A page is decommitted (its memory handed back to the system) as soon as
  // its last block is freed, or at the tidy tick's collection when its blocks
  // came back from another thread or it sat retired as the last page of its
  // size. With a delay, the page would only be marked for a later decommit,
  // which mimalloc 2.0 carries out at the next page allocated or freed in the
  // same 32 MiB segment, never at a collection: after a spike, a segment that
  // still held a few pages in use kept tens of MiB of marked pages for as
  // long as the worker stayed quiet, in some runs and not in others.
  // Decommitting at once costs system calls and page faults when pages are
  // freed and taken again under load: per hundred HTTP/2 requests for bodies
  // copied through Hearth's buffers, some 8 calls and 60 faults more.
  //
  // A segment whose pages are all free waits in mimalloc's cache for this
  // delay before it is decommitted, at the next tidy tick (a second, longer
  // than the delay): a busy worker that frees and takes whole segments within
  // milliseconds does not fault them in again.
  mi_option_set(mi_option_allow_decommit, 1);
  mi_option_set(mi_option_decommit_delay, 0);            // ms, for a page
  mi_option_set(mi_option_segment_decommit_delay, 500);  // ms, for a whole free segment
}

namespace {
void collect() noexcept {
  // Not forced: a forced collection would also decommit the spare pages and
  // the free segments that a busy worker freed a moment ago, which the next
  // requests fault in again.
  mi_collect(false);
}
}  // namespace

Collector unused_memory_collector() noexcept { return collect; }

}  // namespace hearth::allocator
