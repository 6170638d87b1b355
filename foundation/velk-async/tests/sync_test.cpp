#include "support.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace velk::async {
namespace {

using namespace testing;

// Appends to a shared log from many tasks.
struct Order {
  std::mutex m;
  std::vector<int> seen;
  void add(int v) {
    std::lock_guard lk(m);
    seen.push_back(v);
  }
  std::vector<int> get() {
    std::lock_guard lk(m);
    return seen;
  }
};

TEST(Mutex, ServesWaitersInArrivalOrder) {
  run([]() -> Task<void> {
    Mutex mutex;
    auto order = std::make_shared<Order>();
    auto held = co_await mutex.lock();
    std::vector<JoinHandle> tasks;
    for (int i = 0; i < 16; ++i) {
      tasks.push_back(spawn([](Mutex& m, std::shared_ptr<Order> order, int i) -> Task<void> {
        auto g = co_await m.lock();
        order->add(i);
        co_await detail::yield();  // hold across a suspension so the next one really waits
      }(mutex, order, i)));
      CO_ASSERT_TRUE(co_await eventually([&] { return mutex.waiting() == std::size_t(i + 1); }));
    }
    EXPECT_FALSE(mutex.try_lock().has_value());
    held.unlock();
    for (auto& t : tasks) co_await t.join();
    std::vector<int> expected(16);
    for (int i = 0; i < 16; ++i) expected[i] = i;
    EXPECT_EQ(order->get(), expected);
    EXPECT_FALSE(mutex.is_locked());
  }());
}

TEST(Mutex, TimedLockGivesUpAndLeavesLockUsable) {
  run([]() -> Task<void> {
    Mutex mutex;
    {
      auto held = co_await mutex.lock();
      auto r = co_await mutex.lock_for(20ms);
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(mutex.waiting(), 0u);
    }
    EXPECT_FALSE(mutex.is_locked());
    auto r = co_await mutex.lock_for(20ms);
    EXPECT_TRUE(r.has_value());
    r.reset();
    EXPECT_TRUE(mutex.try_lock().has_value());
  }());
}

// A holder releases while a waiter is aborted at random moments around the hand-off; afterwards
// nothing may be held and no permit may be missing.
TEST(AbortRace, MutexAndSemaphoreLeakNothing) {
  run([]() -> Task<void> {
    Mutex mutex;
    Semaphore sem(2);
    std::mt19937 rng(7);
    constexpr int kRounds = 10000;
    int acquired = 0;
    auto hits = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kRounds; ++i) {
      auto guard = co_await mutex.lock();
      auto permits = co_await sem.acquire(2);
      CO_ASSERT_TRUE(permits.has_value());
      auto victim = spawn([](Mutex& m, Semaphore& s, std::shared_ptr<std::atomic<int>> hits) -> Task<void> {
        auto g = co_await m.lock();
        auto p = co_await s.acquire();
        if (p) hits->fetch_add(1);
        co_await detail::yield();
      }(mutex, sem, hits));
      const int yields = static_cast<int>(rng() % 3);
      for (int y = 0; y < yields; ++y) co_await detail::yield();
      if (rng() % 2) {
        victim.abort();
        guard.unlock();
        permits.reset();
      } else {
        guard.unlock();
        permits.reset();
        victim.abort();
      }
      co_await victim.join();
    }
    acquired = hits->load();
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.try_lock().has_value());
    EXPECT_EQ(sem.available(), 2u);
    EXPECT_EQ(sem.waiting(), 0u);
    // Both outcomes should have happened, or the test raced nothing.
    EXPECT_GT(acquired, 0);
    EXPECT_LT(acquired, kRounds);
  }());
}

TEST(RwLock, QueuedWriterHoldsBackLaterReadersThenReadersShare) {
  run([]() -> Task<void> {
    RwLock lock;
    auto order = std::make_shared<Order>();
    auto first = co_await lock.read();
    // W1, R2, R3, W4 queue in this order behind the reader. The readers run on different threads:
    // each holds its read lock until both are in, which only sharing allows.
    auto readers_in = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle> tasks;
    const bool writers[] = {true, false, false, true};
    for (int i = 0; i < 4; ++i) {
      tasks.push_back(spawn([](RwLock& l, std::shared_ptr<Order> order, std::shared_ptr<std::atomic<int>> in, int i,
                               bool w) -> Task<void> {
        if (w) {
          auto g = co_await l.write();
          order->add(i * 10);
          co_await sleep(2ms);
          order->add(i * 10 + 1);
        } else {
          auto g = co_await l.read();
          order->add(i * 10);
          in->fetch_add(1);
          co_await eventually([&in] { return in->load() >= 2; });
          order->add(i * 10 + 1);
        }
      }(lock, order, readers_in, i, writers[i])));
      CO_ASSERT_TRUE(co_await eventually([&] { return lock.waiting() == std::size_t(i + 1); }));
    }
    // Fair: the queued writer keeps new readers out.
    EXPECT_FALSE(lock.try_read().has_value());
    EXPECT_FALSE((co_await lock.read_for(10ms)).has_value());
    first.unlock();
    for (auto& t : tasks) co_await t.join();
    auto seen = order->get();
    CO_ASSERT_TRUE(seen.size() == 8u);
    EXPECT_EQ(seen[0], 0);  // W1 alone
    EXPECT_EQ(seen[1], 1);
    // R2 and R3 overlap.
    EXPECT_TRUE((seen[2] == 10 && seen[3] == 20) || (seen[2] == 20 && seen[3] == 10));
    EXPECT_EQ(seen[6], 30);  // W4 last, alone
    EXPECT_EQ(seen[7], 31);
  }());
}

TEST(RwLock, WriterTimingOutAtHeadLetsReadersBehindIn) {
  run([]() -> Task<void> {
    RwLock lock;
    auto reader = co_await lock.read();
    auto writer = spawn([](RwLock& l) -> Task<void> {
      auto w = co_await l.write_for(1s);
      EXPECT_FALSE(w.has_value());
    }(lock));
    CO_ASSERT_TRUE(co_await eventually([&] { return lock.waiting() == 1u; }));
    auto second = co_await lock.read_for(10s);  // queued behind the writer until it gives up
    EXPECT_TRUE(second.has_value());
    co_await writer.join();
    second.reset();
    reader.unlock();
    EXPECT_TRUE(lock.try_write().has_value());
  }());
}

TEST(Semaphore, FifoCloseAndDroppedAcquire) {
  run([]() -> Task<void> {
    Semaphore sem(1);
    auto one = sem.try_acquire();
    CO_ASSERT_TRUE(one.has_value());
    // A big request at the head holds back a small one behind it.
    auto big = spawn([](Semaphore& s) -> Task<void> {
      auto p = co_await s.acquire(2);
      EXPECT_FALSE(p.has_value());  // closed below before it got both
    }(sem));
    CO_ASSERT_TRUE(co_await eventually([&] { return sem.waiting() == 1u; }));
    sem.add_permits(1);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_FALSE(sem.try_acquire().has_value());
    // A pending acquire that is dropped takes nothing.
    auto dropped = spawn([](Semaphore& s) -> Task<void> { (void)co_await s.acquire(1); }(sem));
    CO_ASSERT_TRUE(co_await eventually([&] { return sem.waiting() == 2u; }));
    dropped.abort();
    co_await dropped.join();
    EXPECT_EQ(sem.waiting(), 1u);
    EXPECT_EQ(sem.available(), 1u);
    sem.close();
    co_await big.join();
    EXPECT_FALSE((co_await sem.acquire()).has_value());
    one.reset();
    EXPECT_EQ(sem.available(), 2u);
  }());
}

TEST(Semaphore, PermitsOutliveSemaphore) {
  std::optional<SemaphorePermit> p;
  {
    Semaphore sem(3);
    p = sem.try_acquire(2);
    ASSERT_TRUE(p.has_value());
  }
  p.reset();  // must not touch freed memory
}

// The sleeper wakes with true whether the ring came before its sleep, during it (from another
// thread), or as the last Ring went unrung; it has left the bell's list after.
TEST(Doorbell, RingBeforeOrDuringTheSleepWakesIt) {
  enum class When { Before, DuringFromAnotherThread, RingDroppedUnrung };
  for (const When when : {When::Before, When::DuringFromAnotherThread, When::RingDroppedUnrung}) {
    run([](When when) -> Task<void> {
      const auto mine = co_await boost::asio::this_coro::executor;
      Doorbell bell;
      std::optional<Doorbell::Ring> ring(bell.ring());
      if (when == When::Before) (*ring)();
      CancellationToken token;
      bool woke = false;
      // Started in place: parked on the bell when spawn returns, unless already rung.
      auto sleeper = spawn(mine, [](Doorbell& b, CancellationToken t, bool& woke) -> Task<void> {
        woke = co_await b.wait(t);
      }(bell, token, woke));
      EXPECT_EQ(bell.sleepers(), when == When::Before ? 0u : 1u) << static_cast<int>(when);
      if (when == When::DuringFromAnotherThread) std::thread([&] { (*ring)(); }).join();
      if (when == When::RingDroppedUnrung) ring.reset();
      co_await sleeper.join();
      EXPECT_TRUE(woke) << static_cast<int>(when);
      EXPECT_EQ(bell.sleepers(), 0u);
      // A second ring does nothing more.
      if (ring) (*ring)();
      EXPECT_TRUE(bell.is_rung());
    }(when));
  }
}

TEST(Doorbell, CancelledTokenEndsTheSleepUnrung) {
  run([]() -> Task<void> {
    const auto mine = co_await boost::asio::this_coro::executor;
    Doorbell bell;
    auto ring = bell.ring();
    CancellationToken token;
    std::optional<bool> woke;
    auto sleeper = spawn(mine, [](Doorbell& b, CancellationToken t, std::optional<bool>& woke) -> Task<void> {
      woke = co_await b.wait(t);
    }(bell, token, woke));
    EXPECT_EQ(bell.sleepers(), 1u);
    token.cancel();
    co_await sleeper.join();
    EXPECT_EQ(woke, std::optional<bool>(false));
    EXPECT_EQ(bell.sleepers(), 0u);
    ring();  // rung after its sleeper left: nobody to wake, nothing kept waiting
    EXPECT_TRUE(bell.is_rung());
    // A token cancelled before the sleep wins over a bell already rung.
    EXPECT_FALSE(co_await bell.wait(token));
  }());
}

// The ring comes from another thread while the task looks at the bell and parks: in whichever
// order they meet, the sleep ends. A look and a park that are not one step lose some of these.
TEST(Doorbell, RingRacingTheSleepIsNeverLost) {
  run([]() -> Task<void> {
    CancellationToken token;
    for (int round = 0; round < 500; ++round) {
      Doorbell bell;
      std::thread ringer([ring = bell.ring()] { ring(); });
      auto slept = co_await race(bell.wait(token), nullptr, 5s);
      ringer.join();
      CO_ASSERT_TRUE(slept.completed() && *slept);
    }
  }());
}

}  // namespace
}  // namespace velk::async
