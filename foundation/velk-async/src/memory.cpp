// The heap policy: the allocator's arena cap, and the debounced return of free memory.
#include <velk/async/memory.hpp>

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/log/log.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velk::async {

namespace {

constexpr std::string_view kTarget = "velk_async::memory";

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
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
};

// Never destroyed: requests may come from destructors that run while statics are torn down.
TrimState& trim_state() {
  static TrimState* s = new TrimState;
  return *s;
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
  auto trim = spawn_blocking([] { return trim_heap_now(); });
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
  spawn(trim_when_quiet(), kTarget);
}

bool trim_heap_now() {
  const auto start = Clock::now();
#if defined(__GLIBC__)
  const bool returned = malloc_trim(0) != 0;
#else
  const bool returned = false;
#endif
  trim_state().trims.fetch_add(1);
  log::debug(kTarget, "heap trimmed in {} us (returned: {})",
             std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count(), returned);
  return returned;
}

std::uint64_t heap_trims() { return trim_state().trims.load(); }

}  // namespace velk::async
