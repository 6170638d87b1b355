#include "support.hpp"

#include <velk/async/memory.hpp>

namespace velk::async {
namespace {

using namespace testing;

// A stop-all of many devices asks for many returns: they are run as one once the requests are
// quiet, and a stream of requests that never goes quiet still gets one by the latest delay.
TEST(HeapReturn, RequestsAreDebounced) {
  set_memory_policy({.max_arenas = 0, .quiet = 50ms, .max_delay = 400ms});
  run([]() -> Task<void> {
    const auto before = heap_trims();
    for (int i = 0; i < 100; ++i) release_freed_memory();
    CO_ASSERT_TRUE(co_await eventually([&] { return heap_trims() > before; }));
    EXPECT_EQ(heap_trims(), before + 1);

    const auto second = heap_trims();
    const auto start = std::chrono::steady_clock::now();
    while (heap_trims() == second && std::chrono::steady_clock::now() - start < 5s) {
      release_freed_memory();
      co_await sleep(10ms);
    }
    EXPECT_GT(heap_trims(), second);
  }());
  set_memory_policy({.max_arenas = 0});
}

}  // namespace
}  // namespace velk::async
