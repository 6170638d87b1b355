#include "support.hpp"

#include <memory>

namespace velk::async {
namespace {

using namespace testing;

// Whether a tick completes without the manual clock moving (bounded by a real 30 ms).
Task<bool> ticks_now(Interval& iv) {
  auto r = co_await race(iv.tick(), nullptr, 30ms);
  co_return r.completed();
}

struct MissedCase {
  MissedTick policy;
  int late_ticks;       // ticks delivered at once after a 35 ms stall with a 10 ms period
  Duration next_after;  // next deadline, relative to the start
};

class IntervalPolicy : public ::testing::TestWithParam<MissedCase> {};

TEST_P(IntervalPolicy, MissedTicks) {
  run([](MissedCase c) -> Task<void> {
    ManualClock clock;
    const auto start = clock.now();
    Interval iv(10ms, c.policy, &clock);
    EXPECT_TRUE(co_await ticks_now(iv));  // the first tick fires at once
    EXPECT_FALSE(co_await ticks_now(iv));
    EXPECT_EQ(clock.sleepers(), 0u);  // the abandoned sleep left the clock
    clock.advance(35ms);
    for (int i = 0; i < c.late_ticks; ++i) EXPECT_TRUE(co_await ticks_now(iv)) << i;
    EXPECT_FALSE(co_await ticks_now(iv));
    EXPECT_EQ(iv.next_deadline() - start, c.next_after);
    clock.advance(c.next_after - 35ms);
    EXPECT_TRUE(co_await ticks_now(iv));
    EXPECT_EQ(iv.next_deadline() - start, c.next_after + 10ms);
  }(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Policies, IntervalPolicy,
                         ::testing::Values(MissedCase{MissedTick::Burst, 3, 40ms},
                                           MissedCase{MissedTick::Skip, 1, 40ms}));

TEST(Interval, SkipStaysOnScheduleWhenLateByAnExactMultiple) {
  run([]() -> Task<void> {
    ManualClock clock;
    const auto start = clock.now();
    Interval iv(10ms, MissedTick::Skip, &clock);
    co_await iv.tick();
    clock.advance(30ms);
    co_await iv.tick();  // the tick due at 10 fires late at 30
    EXPECT_EQ(iv.next_deadline() - start, 40ms);
    clock.advance(7ms);
    EXPECT_FALSE(co_await ticks_now(iv));  // 37: the tick due at 40 is still ahead
    clock.advance(3ms);
    EXPECT_TRUE(co_await ticks_now(iv));
  }());
}

TEST(Interval, ResetAndWaitingTickWakesOnAdvance) {
  run([]() -> Task<void> {
    ManualClock clock;
    Interval iv(10ms, MissedTick::Burst, &clock);
    co_await iv.tick();
    clock.advance(5ms);
    iv.reset();
    EXPECT_EQ(iv.next_deadline(), clock.now() + 10ms);
    auto h = spawn([](Interval& iv) -> Task<void> { co_await iv.tick(); }(iv));
    EXPECT_TRUE(co_await eventually([&] { return clock.sleepers() == 1u; }));
    clock.advance(9ms);
    co_await sleep(5ms);
    EXPECT_FALSE(h.is_finished());
    clock.advance(1ms);
    co_await h.join();
  }());
}

TEST(Interval, SystemClockFirstTickAtOnce) {
  run([]() -> Task<void> {
    Interval iv(1h);
    auto r = co_await race(iv.tick(), nullptr, 1s);
    EXPECT_TRUE(r.completed());
    Interval fast(2ms, MissedTick::Burst);
    for (int i = 0; i < 3; ++i) co_await fast.tick();
  }());
}

TEST(Clock, ManualClockMovesWallTimeToo) {
  ManualClock clock;
  const auto wall = clock.wall_now();
  const auto mono = clock.now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - mono, 1500ms);
  EXPECT_EQ(clock.wall_now() - wall, 1500ms);
}

}  // namespace
}  // namespace velk::async
