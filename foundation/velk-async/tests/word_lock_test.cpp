#include <velk/async/word_lock.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::async {
namespace {

// Threads take the lock lap after lap and, inside it, make plain (unsynchronised) changes that a
// second holder would tear: two counters that must stay equal and a count of holders that must be
// one. More threads than processors make holders lose their processor while they hold it, so the
// others go to sleep on the word and are woken by the release.
TEST(WordLock, ExcludesAndHandsOnUnderContention) {
  struct Case {
    int threads;
    int laps;
  };
  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  for (const Case c : {Case{2, 200000}, Case{8, 50000}, Case{4 * cores, 10000}}) {
    SCOPED_TRACE(c.threads);
    WordLock lock;
    std::uint64_t a = 0, b = 0;
    int holders = 0;
    std::atomic<int> overlaps{0}, torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < c.laps; ++i) {
          std::lock_guard lk(lock);
          if (++holders != 1) overlaps.fetch_add(1, std::memory_order_relaxed);
          if (a != b) torn.fetch_add(1, std::memory_order_relaxed);
          ++a;
          ++b;
          --holders;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, std::uint64_t(c.threads) * std::uint64_t(c.laps));
    EXPECT_EQ(b, a);
    EXPECT_FALSE(lock.contended());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

// Waiters asleep on the word when the holder lets go: every one of them gets the lock in turn (a
// lost wake-up leaves a thread asleep and the join hangs), and the last release leaves it free.
TEST(WordLock, ReleaseWakesEverySleeper) {
  for (const int waiters : {1, 3, 16}) {
    SCOPED_TRACE(waiters);
    WordLock lock;
    int got = 0;
    lock.lock();
    std::vector<std::thread> threads;
    for (int t = 0; t < waiters; ++t) {
      threads.emplace_back([&] {
        std::lock_guard lk(lock);
        ++got;
      });
    }
    // A waiter marks the word before it sleeps; the holder's release must then wake one.
    while (!lock.contended()) std::this_thread::yield();
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, waiters);
    EXPECT_FALSE(lock.contended());
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
  }
}

}  // namespace
}  // namespace velk::async
