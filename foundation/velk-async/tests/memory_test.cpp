#include "support.hpp"

#include <velk/async/memory.hpp>

#include <memory>
#include <vector>

namespace velk::async {
namespace {

using namespace testing;

// Returns made, and returns found not worth making: each request that went quiet ends as one.
std::uint64_t returns_decided() { return heap_trims() + heap_returns_skipped(); }

// A stop-all of many devices asks for many returns: they are run as one once the requests are
// quiet, and a stream of requests that never goes quiet still gets one by the latest delay.
TEST(HeapReturn, RequestsAreDebounced) {
  set_memory_policy({.max_arenas = 0, .quiet = 50ms, .max_delay = 400ms});
  run([]() -> Task<void> {
    const auto before = returns_decided();
    for (int i = 0; i < 100; ++i) release_freed_memory();
    CO_ASSERT_TRUE(co_await eventually([&] { return returns_decided() > before; }));
    EXPECT_EQ(returns_decided(), before + 1);

    const auto second = returns_decided();
    const auto start = std::chrono::steady_clock::now();
    while (returns_decided() == second && std::chrono::steady_clock::now() - start < 5s) {
      release_freed_memory();
      co_await sleep(10ms);
    }
    EXPECT_GT(returns_decided(), second);
  }());
  set_memory_policy({.max_arenas = 0});
}

// Free memory the allocator keeps resident: blocks of 64 KiB, touched, every other one freed, so
// that the free ones cannot merge into the heap's top (which the allocator gives back by itself).
struct FreeButResident {
  std::vector<std::unique_ptr<char[]>> kept;
  explicit FreeButResident(std::size_t mib) {
    std::vector<std::unique_ptr<char[]>> all;
    for (std::size_t i = 0; i < mib * 16; ++i) all.push_back(std::make_unique<char[]>(64 * 1024));
    for (std::size_t i = 0; i < all.size(); i += 2) kept.push_back(std::move(all[i]));
  }
};

// What a session frees at its end, the next one takes again: a return after it would only have
// the next session fault its pages in anew. Only megabytes freed since the last return make one.
TEST(HeapReturn, MadeOnlyWhenMegabytesAreFree) {
  set_memory_policy({.max_arenas = 0, .quiet = 20ms, .max_delay = 200ms});
  run([]() -> Task<void> {
    // The first sets the level the next are measured against.
    const auto first = returns_decided();
    release_freed_memory();
    CO_ASSERT_TRUE(co_await eventually([&] { return returns_decided() > first; }));

    const auto trims = heap_trims();
    const auto skipped = heap_returns_skipped();
    {
      std::vector<std::unique_ptr<char[]>> session;
      for (int i = 0; i < 64; ++i) session.push_back(std::make_unique<char[]>(1024));
    }
    release_freed_memory();
    CO_ASSERT_TRUE(co_await eventually([&] { return heap_returns_skipped() > skipped; }));
    EXPECT_EQ(heap_trims(), trims);

    const FreeButResident freed(16);
    release_freed_memory();
    CO_ASSERT_TRUE(co_await eventually([&] { return heap_trims() > trims; }));
    EXPECT_EQ(heap_returns_skipped(), skipped + 1);
  }());
  set_memory_policy({.max_arenas = 0});
}

}  // namespace
}  // namespace velk::async
