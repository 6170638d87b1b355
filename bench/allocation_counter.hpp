// Counts every allocation made through operator new in a benchmark program, so a figure can say how many
// heap allocations one operation costs. Include from exactly one source file of each program.
#pragma once

// The counting operator new takes from malloc, so free() is its match; g++ 12 cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velk::bench {
inline std::atomic<std::uint64_t> allocations{0};
}  // namespace velk::bench

void* operator new(std::size_t n) {
  velk::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
