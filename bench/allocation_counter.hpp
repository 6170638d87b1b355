// Counts every heap allocation of the process and its bytes, so a benchmark can report what one
// operation costs.
// Include it in exactly one translation unit of a benchmark program: it replaces operator new.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// operator new below takes from malloc, so free() is its match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velk::bench {
inline std::atomic<std::uint64_t> g_allocations{0};
inline std::atomic<std::uint64_t> g_allocated_bytes{0};
inline std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
// Bytes requested so far (what was asked for, not what was freed since).
inline std::uint64_t allocated_bytes() { return g_allocated_bytes.load(std::memory_order_relaxed); }
}  // namespace velk::bench

void* operator new(std::size_t n) {
  velk::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  velk::bench::g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
