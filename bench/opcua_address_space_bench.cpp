// Namespace 0 is built into the address space of every simulated server when it starts: one build of
// the 331 nodes and 650 references, with its heap allocations and bytes, and its ratio to deep-copying
// the finished address space (`x_copy`), measured in the same run: a copy allocates the same content
// without deciding anything, the limit a build cannot beat.
// g++ 12 pairs the counting operator new with free().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "velk/opcua/namespace0.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velk::opcua;

// Nanoseconds per deep copy of a built address space.
double copy_ns(const AddressSpace& built) {
    constexpr int kRounds = 200;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        AddressSpace copy = built;
        benchmark::DoNotOptimize(copy.nodes.size());
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kRounds;
}

void BM_Namespace0Build(benchmark::State& state) {
    AddressSpace built;
    if (!namespace0::build(built)) state.SkipWithError("namespace 0 build failed");
    const double limit = copy_ns(built);
    const auto a0 = g_allocations.load();
    const auto b0 = g_bytes.load();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        AddressSpace space;
        auto n = namespace0::build(space);
        benchmark::DoNotOptimize(n);
    }
    const auto iterations = static_cast<double>(state.iterations());
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iterations;
    state.counters["allocs_per_build"] = static_cast<double>(g_allocations.load() - a0) / iterations;
    state.counters["bytes_per_build"] = static_cast<double>(g_bytes.load() - b0) / iterations;
    state.counters["x_copy"] = ns / limit;
}
BENCHMARK(BM_Namespace0Build)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
