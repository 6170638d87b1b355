// velk-async hot paths: event fan-out through broadcast, mutex hand-off, task start-up, the biased
// select around every read, and a loopback echo server reading through it as sessions do.
#include <velk/async/async.hpp>
#include "loopback.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace velk::async;

// Context switches and CPU time of the whole process: a switch is a thread put to sleep or woken,
// the cost the scheduling design decides, and both are far steadier than elapsed time on a
// shared machine (and count the work of every runtime thread, which the CPU column does not).
struct ProcessUsage {
  std::int64_t switches;
  double cpu_us;
};

ProcessUsage process_usage() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {u.ru_nvcsw + u.ru_nivcsw, us(u.ru_utime) + us(u.ru_stime)};
}

struct SwitchCounter {
  explicit SwitchCounter(benchmark::State& s) : state(s), start(process_usage()) {}
  void report(std::int64_t items) {
    if (items <= 0) return;
    const auto end = process_usage();
    state.counters["switches/op"] = static_cast<double>(end.switches - start.switches) / static_cast<double>(items);
    state.counters["cpu_us/op"] = (end.cpu_us - start.cpu_us) / static_cast<double>(items);
  }
  benchmark::State& state;
  ProcessUsage start;
};

// Receivers are parked before the sender starts, so every run measures wake-ups as well as the
// copy into each cursor. The ring is large enough that nobody lags.
void BM_BroadcastSendRecv(benchmark::State& state) {
  const auto receivers = static_cast<int>(state.range(0));
  constexpr int kBatch = 10000;
  SwitchCounter usage(state);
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
  usage.report(state.iterations() * kBatch * receivers);
}
BENCHMARK(BM_BroadcastSendRecv)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// A busy channel: `senders` threads publish into one ring while one receiver takes the records in
// batches with drain(), as the event relays do; nobody parks, so this is the slot protocol itself
// (claim, slot lock, stamp, visit). Arg 1: a ring that has already gone round (its storage all
// there); arg 0: a fresh ring on its first lap.
void BM_BroadcastSendDrain(benchmark::State& state) {
  const auto senders = static_cast<int>(state.range(0));
  const bool lapped = state.range(1) != 0;
  constexpr std::size_t kCapacity = 4096;
  constexpr int kPerSender = 50000;
  std::uint64_t seen = 0;
  std::uint64_t lost = 0;
  for (auto _ : state) {
    auto [tx, rx] = broadcast<std::uint64_t>(kCapacity);
    if (lapped) {
      for (std::size_t i = 0; i < kCapacity; ++i) tx.send(i);
      while (rx.drain([](std::uint64_t) {}, kCapacity)) {
      }
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([tx = tx]() mutable {
        for (int i = 0; i < kPerSender; ++i) tx.send(static_cast<std::uint64_t>(i));
      });
    }
    { auto gone = std::move(tx); }
    std::uint64_t sum = 0;
    for (;;) {
      auto n = rx.drain([&sum](std::uint64_t v) { sum += v; }, 256);
      if (n) {
        seen += *n;
      } else if (n.error().kind == RecvError::Lagged) {
        lost += n.error().skipped;
      } else if (n.error().kind == RecvError::Closed) {
        break;
      }
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * senders * kPerSender);
  state.counters["lost_share"] = static_cast<double>(lost) / static_cast<double>(seen + lost);
}
BENCHMARK(BM_BroadcastSendDrain)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same protocol on one thread, free of the other threads' timing: batches of 256 records sent
// then drained, through a ring that has gone round. The steadiest figure of a record's own cost.
void BM_BroadcastSendThenDrain(benchmark::State& state) {
  constexpr std::size_t kBatch = 256;
  auto [tx, rx] = broadcast<std::uint64_t>(4096);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 4096; ++i) tx.send(i);
  while (rx.drain([](std::uint64_t) {}, 4096)) {
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) tx.send(i);
    auto n = rx.drain([&sum](std::uint64_t v) { sum += v; }, kBatch);
    benchmark::DoNotOptimize(n);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BroadcastSendThenDrain);

// A channel's whole life on one thread: made with room for 4096 records, `range(0)` of them sent and
// drained, dropped. 0 is the channel of a device nobody watches; 4096 a first lap, which pays for
// the ring's storage.
void BM_BroadcastChannelLife(benchmark::State& state) {
  const auto records = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = broadcast<std::uint64_t>(4096);
    for (std::uint64_t i = 0; i < records; ++i) tx.send(i);
    auto n = rx.drain([](std::uint64_t v) { benchmark::DoNotOptimize(v); }, records + 1);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BroadcastChannelLife)->Arg(0)->Arg(4096)->Unit(benchmark::kMicrosecond);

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
  SwitchCounter switches(state);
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
  switches.report(state.iterations() * 1000);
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

Task<int> after_yield(int v) {
  co_await yield_now();
  co_return v;
}

// The operation suspends once before its value: the select arms the token and the deadline and
// parks, as around a read that has to wait. Arg 2: no race at all, the floor.
void BM_RacePendingOp(benchmark::State& state) {
  const auto mode = state.range(0);
  SwitchCounter usage(state);
  block_on([](benchmark::State& state, std::int64_t mode) -> Task<void> {
    CancellationToken token;
    std::optional<Duration> limit;
    if (mode == 1) limit = std::chrono::seconds(30);
    for (auto _ : state) {
      if (mode == 2) {
        auto got = co_await after_yield(1);
        benchmark::DoNotOptimize(got);
      } else {
        auto r = co_await race(after_yield(1), &token, limit);
        benchmark::DoNotOptimize(r.completed());
      }
    }
    state.SetItemsProcessed(state.iterations());
  }(state, mode));
  usage.report(state.iterations());
}
BENCHMARK(BM_RacePendingOp)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// The pattern of a protocol server: every read of a session goes through race() against the
// session's token and a 30 s timeout, then the answer is written back. Clients are plain
// blocking threads on loopback sending a 12-byte request and waiting for its echo, so the
// figure is round trips per second through the kit, as a master would see them.
namespace net = boost::asio;
using net::ip::tcp;

Task<std::size_t> read_some(tcp::socket& s, std::array<std::uint8_t, 260>& buf) {
  boost::system::error_code ec;
  auto n = co_await s.async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return 0;
  co_return n;
}

Task<void> echo_session(tcp::socket s, CancellationToken token, bool raced) {
  std::array<std::uint8_t, 260> buf{};
  for (;;) {
    std::size_t n = 0;
    if (raced) {
      auto r = co_await race(read_some(s, buf), &token, std::chrono::seconds(30));
      if (!r.completed()) co_return;
      n = *r;
    } else {
      n = co_await read_some(s, buf);
    }
    if (n == 0) co_return;
    boost::system::error_code ec;
    co_await net::async_write(s, net::buffer(buf.data(), n), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
  }
}

struct EchoServer {
  explicit EchoServer(bool raced)
      : acceptor(executor(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), raced(raced) {
    port = acceptor.local_endpoint().port();
    accept_task = spawn([](EchoServer& self) -> Task<void> {
      for (;;) {
        // As the transport does: the socket on the next context in turn, its session beside it.
        tcp::socket s(executor());
        co_await self.acceptor.async_accept(s, net::use_awaitable);
        s.set_option(tcp::no_delay(true));
        auto ex = s.get_executor();
        self.sessions.spawn(ex, echo_session(std::move(s), self.token, self.raced));
      }
    }(*this));
  }
  ~EchoServer() {
    token.cancel();
    accept_task.abort();
    block_on([](EchoServer& self) -> Task<void> {
      co_await self.accept_task.join();
      while (co_await self.sessions.join_next()) {
      }
    }(*this));
  }
  tcp::acceptor acceptor;
  bool raced;
  unsigned short port = 0;
  CancellationToken token;
  TaskSet sessions;
  JoinHandle accept_task;
};

// One request/answer exchange; false when the server went away.
bool round_trip(int fd) {
  std::uint8_t req[12] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
  std::uint8_t ans[12];
  if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) return false;
  std::size_t got = 0;
  while (got < sizeof ans) {
    const auto n = ::recv(fd, ans + got, sizeof ans - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void echo(benchmark::State& state, bool raced) {
  const auto clients = static_cast<int>(state.range(0));
  constexpr int kRoundTrips = 2000;
  EchoServer server(raced);
  std::vector<int> fds;
  for (int c = 0; c < clients; ++c) fds.push_back(velk::bench::connect_loopback(server.port));
  bool ok = true;
  for (int fd : fds) ok = ok && fd >= 0 && round_trip(fd);  // sessions up and warm
  if (!ok) state.SkipWithError("loopback connection failed");
  SwitchCounter switches(state);
  for (auto _ : state) {
    if (!ok) break;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int fd : fds) {
      threads.emplace_back([fd, &failed] {
        for (int i = 0; i < kRoundTrips; ++i) {
          if (!round_trip(fd)) {
            failed = true;
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * clients * kRoundTrips);
  switches.report(state.iterations() * clients * kRoundTrips);
}

void BM_EchoThroughRace(benchmark::State& state) { echo(state, true); }
BENCHMARK(BM_EchoThroughRace)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same without race(): the floor set by the sockets and the scheduler.
void BM_EchoPlainRead(benchmark::State& state) { echo(state, false); }
BENCHMARK(BM_EchoPlainRead)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velk::async::Runtime::global().shutdown();
  return 0;
}
