// The heap policy: the allocator's arena cap, and the debounced return of free memory.
#include <velk/async/memory.hpp>

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

namespace velk::async {

namespace {

constexpr std::string_view kMemoryTarget = "velk_async::memory";

using SteadyClock = std::chrono::steady_clock;

// A return is made only once the heap's resident free memory has grown by this much since the
// last one. What a session or connection frees at its end, the next takes again: given back, every
// page of it is faulted in anew, and on a virtual machine whose host is busy a fault costs 10-90 us
// (an interrogation's pages cost the next master up to a millisecond). Bounded: the process holds
// at most this much more than it would with a return after every teardown.
constexpr std::int64_t kWorthReturning = std::int64_t{4} << 20;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

struct TrimState {
  std::atomic<std::int64_t> quiet_ns{std::chrono::nanoseconds(MemoryPolicy{}.quiet).count()};
  std::atomic<std::int64_t> max_delay_ns{std::chrono::nanoseconds(MemoryPolicy{}.max_delay).count()};
  // The latest request, and the first one since the last return was armed.
  std::atomic<std::int64_t> last{0};
  std::atomic<std::int64_t> first{0};
  // A return is waiting for the requests to go quiet.
  std::atomic<bool> armed{false};
  std::atomic<std::uint64_t> trims{0};
  std::atomic<std::uint64_t> skipped{0};
  // The resident free memory the last return left (lowered when it falls below), -1 before the
  // first. Written by the blocking job that decides a return; two such jobs meet only when one
  // takes longer than `quiet`, and then either's figure will do.
  std::atomic<std::int64_t> floor{-1};
};

// Never destroyed: requests may come from destructors that run while statics are torn down.
TrimState& trim_state() {
  static TrimState* s = new TrimState;
  return *s;
}

// The memory the process holds resident beyond what the allocator has handed out: its free heap
// pages, plus code, stacks and the like, which change little. Unknown without glibc and /proc.
std::optional<std::int64_t> resident_free() {
#if defined(__GLIBC__)
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return std::nullopt;
  long long size = 0, resident = 0;
  const bool read = std::fscanf(f, "%lld %lld", &size, &resident) == 2;
  std::fclose(f);
  if (!read) return std::nullopt;
  const struct mallinfo2 m = mallinfo2();
  const auto in_use = static_cast<std::int64_t>(m.uordblks + m.hblkhd);
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE) - in_use;
#else
  return std::nullopt;
#endif
}

// One request's return, made when worth it (see kWorthReturning).
bool trim_heap_if_worth() {
  TrimState& s = trim_state();
  const auto free_before = resident_free();
  const std::int64_t floor = s.floor.load(std::memory_order_relaxed);
  if (free_before && floor >= 0 && *free_before < floor + kWorthReturning) {
    s.floor.store(std::min(floor, *free_before), std::memory_order_relaxed);
    s.skipped.fetch_add(1);
    return false;
  }
  const bool returned = trim_heap_now();
  s.floor.store(resident_free().value_or(-1), std::memory_order_relaxed);
  return returned;
}

Task<void> trim_when_quiet() {
  TrimState& s = trim_state();
  for (;;) {
    const std::int64_t now = now_ns();
    const std::int64_t due = std::min(s.last.load() + s.quiet_ns.load(), s.first.load() + s.max_delay_ns.load());
    if (now >= due) break;
    co_await sleep(std::chrono::nanoseconds(due - now));
  }
  // Disarmed before the return: a request that comes during it arms the next one.
  s.armed.store(false);
  auto trim = spawn_blocking([] { return trim_heap_if_worth(); });
  co_await std::move(trim);
}

}  // namespace

void set_memory_policy(const MemoryPolicy& policy) {
  TrimState& s = trim_state();
  s.quiet_ns = std::chrono::nanoseconds(policy.quiet).count();
  s.max_delay_ns = std::chrono::nanoseconds(std::max(policy.quiet, policy.max_delay)).count();
#if defined(__GLIBC__)
  const char* env = std::getenv("MALLOC_ARENA_MAX");
  if (policy.max_arenas > 0 && (env == nullptr || *env == '\0'))
    mallopt(M_ARENA_MAX, static_cast<int>(policy.max_arenas));
#endif
}

void release_freed_memory() {
  TrimState& s = trim_state();
  const std::int64_t now = now_ns();
  s.last.store(now);
  if (s.armed.exchange(true)) return;
  s.first.store(now);
  spawn(trim_when_quiet(), kMemoryTarget);
}

bool trim_heap_now() {
  const auto start = SteadyClock::now();
#if defined(__GLIBC__)
  const bool returned = malloc_trim(0) != 0;
#else
  const bool returned = false;
#endif
  trim_state().trims.fetch_add(1);
  log::debug(kMemoryTarget, "heap trimmed in {} us (returned: {})",
             std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count(), returned);
  return returned;
}

std::uint64_t heap_trims() { return trim_state().trims.load(); }

std::uint64_t heap_returns_skipped() { return trim_state().skipped.load(); }

}  // namespace velk::async
