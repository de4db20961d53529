#pragma once

// The allocator of the hearth binary, as the executable links it: mimalloc
// on Linux (mimalloc.cpp), the system's own elsewhere and in the builds that
// bring an allocator of their own, the sanitizers' (system.cpp). Only the
// executable compiles one of the two; the library and its tests know neither.
//
// Owns:     the allocator's options and when a thread gives back the memory
//           it no longer uses.
// Not here: when that is asked for (the worker pool's tidy tick,
//           worker_pool.hpp).
// Threads:  `tune_allocator` on the main thread before any other thread
//           starts; the collector on any thread, for that thread's own heap.

namespace hearth::allocator {

// Sets the options that the collector relies on. Called first
// thing in main.
void tune_allocator() noexcept;

// A collector returns to the system the pages of the calling thread's heap
// that no longer hold a block and have been free for a while (the allocator's own
// delays, well under a second), at the latest at its next call, so that the
// memory of a spike goes back once the load has passed, even on a thread that
// allocates nothing after it. Cheap when nothing is free: a walk over the
// thread's pages and segments.
using Collector = void (*)() noexcept;

// The collector of the linked allocator, or null when it needs none (the
// system's allocator, which Hearth asks for no collection).
Collector unused_memory_collector() noexcept;

// Run first thing on a thread that never calls the collector (the blocking
// pool's), or null when the allocator needs nothing of the kind. With
// mimalloc it gives the thread memory of its own for as long as it runs: a
// thread without any would take over, at its first allocation, memory that a
// worker's collector handed over, with the worker's blocks in it, and keep
// what the worker frees there, since the thread never collects.
using ThreadStart = void (*)() noexcept;
ThreadStart uncollected_thread_start() noexcept;

}  // namespace hearth::allocator
