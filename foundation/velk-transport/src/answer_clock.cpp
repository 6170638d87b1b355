// The clock an answer's write is timed by (see WriteStart): the processor's time-stamp counter,
// its rate learnt against the steady clock.
#include "velk/transport/stream.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace velk::transport::detail {

namespace {

// Long enough that a microsecond's uncertainty in either pair of readings is lost in it.
constexpr std::chrono::milliseconds kLearnAfter{100};
// A pair's spread may move the learnt rate by this fraction at most.
constexpr std::uint64_t kSpreadParts = 10'000;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

#if defined(__x86_64__)
// The counter ticks at one rate whatever the processor's speed and sleep states, and the kernel
// keeps it in step across processors: what `constant_tsc`/`nonstop_tsc` mean, as the processor
// itself tells.
bool counter_keeps_rate() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  __cpuid(0x80000007, a, b, c, d);
  return (d & (1u << 8)) != 0;
}

TickReading read_ticks() {
  TickReading r;
  r.before = __rdtsc();
  r.steady_ns = steady_ns();
  r.after = __rdtsc();
  return r;
}

// The first pair, taken as the library loads. The process's first reading of the steady clock
// binds the call and maps the clock's page, tens of microseconds between the pair's two counter
// readings: one reading first keeps the pair tight, so that the rate is learnt at the first write
// a tenth of a second later rather than seconds later.
TickReading first_reading() {
  (void)steady_ns();
  return read_ticks();
}

const bool kCounterUsable = counter_keeps_rate();
const TickReading kLoaded = kCounterUsable ? first_reading() : TickReading{};
#endif

}  // namespace

std::atomic<std::uint64_t> soonest_answer_ticks{0};

std::optional<std::uint64_t> soonest_answer_in_ticks(const TickReading& first, const TickReading& now) {
  if (first.after < first.before || now.after < now.before || now.before <= first.after) return std::nullopt;
  const std::int64_t ns = now.steady_ns - first.steady_ns;
  if (ns < std::chrono::nanoseconds(kLearnAfter).count()) return std::nullopt;
  // The steady reading lies between its pair's two counter readings: the middles are the best
  // guess, and the spreads bound how far off they may be.
  const std::uint64_t ticks = (now.before - first.before) / 2 + (now.after - first.after) / 2;
  const std::uint64_t spread = (first.after - first.before) + (now.after - now.before);
  if (spread > ticks / kSpreadParts) return std::nullopt;
  const auto soonest =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(ticks) *
                                 std::chrono::nanoseconds(kSoonestAnswer).count() / static_cast<std::uint64_t>(ns));
  if (soonest == 0) return std::nullopt;
  return soonest;
}

WriteStart write_begins_on_steady_clock() {
#if defined(__x86_64__)
  if (kCounterUsable) {
    const TickReading now = read_ticks();
    if (const auto soonest = soonest_answer_in_ticks(kLoaded, now))
      soonest_answer_ticks.store(*soonest, std::memory_order_relaxed);
    return WriteStart{static_cast<std::uint64_t>(now.steady_ns), 0};
  }
#endif
  return WriteStart{static_cast<std::uint64_t>(steady_ns()), 0};
}

}  // namespace velk::transport::detail
