#pragma once
// The process's heap policy. The allocator keeps the memory a thread frees in that thread's arena
// for reuse, and a process that runs for weeks, starting and stopping devices and sessions on the
// runtime's many threads, otherwise holds the high-water mark of every arena for good. So:
//
//   set_memory_policy({});        // once, at start, before the runtime's threads exist
//   ...
//   co_await rt->stop_device();   // a device, a session, a connection let go of large structures:
//   release_freed_memory();       // the free memory goes back to the system a moment later
//
// release_freed_memory() never blocks and may be called from any thread, in a destructor too: it
// only notes the time. The return itself runs once the calls have been quiet for `quiet` (so a
// stop-all of many devices costs one), at the latest `max_delay` after the first call, on the
// runtime's pool for blocking work, never on a context thread; and only when the heap's resident
// free memory has grown by a few MiB since the last return (what a session frees, the next one
// takes again: returned, each of its pages would be faulted in anew).
#include <velk/async/task.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velk::async {

struct MemoryPolicy {
  // At most this many allocator arenas (0: the allocator's own rule). Fewer arenas hold less
  // free memory apart; each thread keeps a small cache of its own, so the runtime's threads meet
  // at an arena's lock only when that cache misses. The MALLOC_ARENA_MAX environment variable,
  // when set, wins.
  unsigned max_arenas = 4;
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds max_delay{2000};
};

// Applies the policy. Call once, at start, before the threads of the runtime are started.
void set_memory_policy(const MemoryPolicy& policy);

// Large structures were freed: hands the allocator's free memory back to the system soon,
// debounced as the policy says. Cheap; never waits; any thread.
void release_freed_memory();

// Returns the allocator's free memory to the system now, on the calling thread (blocking work:
// not on a runtime context). True when some memory was returned.
bool trim_heap_now();

// How many returns have run since the start (for tests and benchmarks).
std::uint64_t heap_trims();

// How many requested returns found too little free memory to give back, and were not made.
std::uint64_t heap_returns_skipped();

}  // namespace velk::async
