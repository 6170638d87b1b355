// velk-async hot paths: event fan-out through broadcast, mutex hand-off, task start-up.
#include <velk/async/async.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

using namespace velk::async;

// Receivers are parked before the sender starts, so every run measures wake-ups as well as the
// copy into each cursor. The ring is large enough that nobody lags.
void BM_BroadcastSendRecv(benchmark::State& state) {
  const auto receivers = static_cast<int>(state.range(0));
  constexpr int kBatch = 10000;
  block_on([](benchmark::State& state, int receivers) -> Task<void> {
    for (auto _ : state) {
      auto [tx, rx] = broadcast<std::uint64_t>(16384);
      std::vector<JoinHandle> tasks;
      for (int r = 0; r < receivers; ++r) {
        auto sub = r == 0 ? std::move(rx) : tx.subscribe();
        tasks.push_back(spawn([](BroadcastReceiver<std::uint64_t> rx) -> Task<void> {
          std::uint64_t sum = 0;
          for (int i = 0; i < kBatch; ++i) {
            auto v = co_await rx.recv();
            if (v) sum += *v;
          }
          benchmark::DoNotOptimize(sum);
        }(std::move(sub))));
      }
      for (int i = 0; i < kBatch; ++i) tx.send(static_cast<std::uint64_t>(i));
      for (auto& t : tasks) co_await t.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch * receivers);
  }(state, receivers));
}
BENCHMARK(BM_BroadcastSendRecv)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Tasks on different threads contend for one mutex: most acquisitions are hand-offs.
void BM_MutexHandOff(benchmark::State& state) {
  const auto tasks = static_cast<int>(state.range(0));
  constexpr int kRounds = 2000;
  block_on([](benchmark::State& state, int tasks) -> Task<void> {
    Mutex mutex;
    std::uint64_t counter = 0;
    for (auto _ : state) {
      std::vector<JoinHandle> hs;
      for (int t = 0; t < tasks; ++t) {
        hs.push_back(spawn([](Mutex& m, std::uint64_t& counter) -> Task<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto g = co_await m.lock();
            ++counter;
          }
        }(mutex, counter)));
      }
      for (auto& h : hs) co_await h.join();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations() * tasks * kRounds);
  }(state, tasks));
}
BENCHMARK(BM_MutexHandOff)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two tasks pass the lock back and forth strictly: each lock() parks and is handed the lock.
void BM_MutexPingPong(benchmark::State& state) {
  block_on([](benchmark::State& state) -> Task<void> {
    Mutex mutex;
    constexpr int kRounds = 1000;
    for (auto _ : state) {
      auto first = co_await mutex.lock();
      auto other = spawn([](Mutex& m) -> Task<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto g = co_await m.lock();
        }
      }(mutex));
      // Wait until the other task is queued, then alternate.
      while (mutex.waiting() == 0) co_await detail::yield();
      for (int i = 0; i < kRounds; ++i) {
        first.unlock();
        first = co_await mutex.lock();
      }
      first.unlock();
      co_await other.join();
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
  }(state));
}
BENCHMARK(BM_MutexPingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

Task<void> noop() { co_return; }

void BM_SpawnJoin(benchmark::State& state) {
  block_on([](benchmark::State& state) -> Task<void> {
    for (auto _ : state) {
      auto h = spawn(noop());
      co_await h.join();
    }
    state.SetItemsProcessed(state.iterations());
  }(state));
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

void BM_SpawnManyThenJoin(benchmark::State& state) {
  constexpr int kTasks = 1000;
  block_on([](benchmark::State& state) -> Task<void> {
    for (auto _ : state) {
      TaskSet set;
      for (int i = 0; i < kTasks; ++i) set.spawn(noop());
      while (co_await set.join_next()) {
      }
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
  }(state));
}
BENCHMARK(BM_SpawnManyThenJoin)->UseRealTime()->Unit(benchmark::kMicrosecond);

Task<int> ready(int v) { co_return v; }

// A read raced against a token and a deadline, as around every frame of a session; the read
// wins at once, so this is the select's own overhead.
void BM_RaceReadyOp(benchmark::State& state) {
  const bool with_timeout = state.range(0) != 0;
  block_on([](benchmark::State& state, bool with_timeout) -> Task<void> {
    CancellationToken token;
    std::optional<Duration> limit;
    if (with_timeout) limit = std::chrono::seconds(5);
    for (auto _ : state) {
      auto r = co_await race(ready(1), &token, limit);
      benchmark::DoNotOptimize(r.completed());
    }
    state.SetItemsProcessed(state.iterations());
  }(state, with_timeout));
}
BENCHMARK(BM_RaceReadyOp)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
