#include "velk/transport/stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using velk::transport::WriteStart;
using velk::transport::detail::soonest_answer_in_ticks;
using velk::transport::detail::TickReading;

namespace {

// A counter at `per_ns` ticks a nanosecond, read `lead` ticks before and `lag` after the steady
// clock reads `steady_ns`.
TickReading reading(double per_ns, std::int64_t steady_ns, std::uint64_t lead, std::uint64_t lag) {
  const auto at = static_cast<std::uint64_t>(1e12 + per_ns * static_cast<double>(steady_ns));
  return TickReading{at - lead, steady_ns, at + lag};
}

}  // namespace

TEST(AnswerClock, RateLearntOnlyFromReadingsFarAndTightEnough) {
  constexpr std::int64_t kMs = 1'000'000;
  struct Case {
    std::string name;
    TickReading first;
    TickReading now;
    std::optional<std::uint64_t> soonest;  // kSoonestAnswer (8 us) in ticks
  };
  const Case cases[] = {
      {"3 GHz, a tenth of a second apart", reading(3.0, 5 * kMs, 30, 30), reading(3.0, 105 * kMs, 30, 30), 24'000},
      {"2.5 GHz, a second apart", reading(2.5, 0, 40, 20), reading(2.5, 1'000 * kMs, 20, 40), 20'000},
      {"1 GHz, a slow first pair", reading(1.0, 0, 900, 0), reading(1.0, 100 * kMs, 0, 0), 8'000},
      {"too soon after the first", reading(3.0, 5 * kMs, 30, 30), reading(3.0, 104 * kMs, 30, 30), std::nullopt},
      // A thread preempted for a millisecond between its reads: the middle may be half of it off.
      {"first pair preempted", reading(3.0, 0, 3'000'000, 0), reading(3.0, 200 * kMs, 30, 30), std::nullopt},
      {"later pair preempted", reading(3.0, 0, 30, 30), reading(3.0, 200 * kMs, 0, 3'000'000), std::nullopt},
      {"preempted, then long enough after", reading(3.0, 0, 3'000'000, 0), reading(3.0, 400'000 * kMs, 30, 30), 24'000},
      {"the counter behind the first", reading(3.0, 0, 30, 30),
       TickReading{1'000'000'000'000 - 1, 200 * kMs, 1'000'000'000'000}, std::nullopt},
      {"a pair read backwards", reading(3.0, 0, 30, 30), TickReading{2'000'000'000'000, 200 * kMs, 1'999'999'999'000},
       std::nullopt},
      {"the steady clock behind the first", reading(3.0, 200 * kMs, 30, 30),
       TickReading{2'000'000'000'000, 0, 2'000'000'000'100}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = soonest_answer_in_ticks(c.first, c.now);
    ASSERT_EQ(got.has_value(), c.soonest.has_value()) << c.name;
    // The ticks' middles round by one either way.
    if (got) EXPECT_NEAR(static_cast<double>(*got), static_cast<double>(*c.soonest), 1.0) << c.name;
  }
}

TEST(AnswerClock, AWriteIsSoonOnlyWithinTheLimitAndAfterItBegan) {
  const auto steady_ns = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  const std::uint64_t steady_now = steady_ns();
  struct Case {
    std::string name;
    WriteStart start;
    bool soon;
  };
  // Whichever clock is in use, the start is a reading of it (not timed: a loaded machine may hold
  // this thread longer than the limit between any two calls).
  {
#if defined(__x86_64__)
    const std::uint64_t ticks_before = __rdtsc();
#endif
    const std::uint64_t steady_before = steady_ns();
    const WriteStart start = velk::transport::write_begins();
    const std::uint64_t steady_after = steady_ns();
#if defined(__x86_64__)
    const std::uint64_t ticks_after = __rdtsc();
    if (start.soonest != 0) {
      EXPECT_GE(start.at, ticks_before);
      EXPECT_LE(start.at, ticks_after);
    }
#endif
    if (start.soonest == 0) {
      EXPECT_GE(start.at, steady_before);
      EXPECT_LE(start.at, steady_after);
    }
  }
  std::vector<Case> cases = {
      {"began a second ago, steady clock", WriteStart{steady_now - 1'000'000'000, 0}, false},
      {"began 8 us ago, steady clock", WriteStart{steady_now - 8'000, 0}, false},
  };
#if defined(__x86_64__)
  const std::uint64_t ticks = __rdtsc();
  cases.push_back({"counter: a limit far ahead", WriteStart{ticks, std::uint64_t{1} << 50}, true});
  cases.push_back({"counter: the limit passed", WriteStart{ticks - 48'000, 24'000}, false});
  // Read on a processor whose counter runs ahead of this one's: not taken for a quick write.
  cases.push_back({"counter: a start ahead of now", WriteStart{ticks + 1'000'000'000, 24'000}, false});
#endif
  for (const auto& c : cases) EXPECT_EQ(velk::transport::before_any_reply(c.start), c.soon) << c.name;
}
