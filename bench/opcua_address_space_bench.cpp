// Namespace 0 is built into the address space of every simulated server when it starts: one build of
// the 331 nodes and 650 references, with its heap allocations and bytes, and its ratio to deep-copying
// the finished address space (`x_copy`), measured in the same run: a copy allocates the same content
// without deciding anything, the limit a build cannot beat.
#include "allocation_counter.hpp"
#include "velk/opcua/namespace0.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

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
  const auto a0 = velk::bench::allocations();
  const auto b0 = velk::bench::allocated_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    AddressSpace space;
    auto n = namespace0::build(space);
    benchmark::DoNotOptimize(n);
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iterations;
  state.counters["allocs_per_build"] = static_cast<double>(velk::bench::allocations() - a0) / iterations;
  state.counters["bytes_per_build"] = static_cast<double>(velk::bench::allocated_bytes() - b0) / iterations;
  state.counters["x_copy"] = ns / limit;
}
BENCHMARK(BM_Namespace0Build)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
