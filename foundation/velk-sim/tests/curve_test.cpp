/*
 * Checks the values a simulator produces from curves, both floating-point and integer. The main
 * path is start_state, which builds the state a curve needs, then evaluate, which takes that state
 * with a time and a set of rules. The random kinds advance the state's generator when evaluated,
 * so their results depend on the calls before them, and expected values come from a second
 * generator or from a helper given a fixed draw. Separate tests pin the order in which first_fault
 * reports broken rules, value_at on time curves, and the limits tick_period puts on an interval.
 */
#include "velk/sim/curve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::sim {
namespace {

using RampOfI64 = RampOf<std::int64_t>;

// The plain generator returns the state it keeps, while the star generator returns a word that
// differs from its state, so both are pinned. The first plain word, 0x40822041, is the 1082269761
// that the integer test below relies on.
TEST(Generators, FirstDrawsFromOneAreTheKnownWords) {
  XorShift64 plain{1};
  EXPECT_EQ(plain.next(), 0x40822041u);
  EXPECT_EQ(plain.state, 0x40822041u);
  XorShift64Star star{1};
  EXPECT_EQ(star.next(), 0x47e4ce4b896cdd1dull);
  EXPECT_EQ(star.state, 0x2000001u);
}

// One curve with parallel lists: values[i] is expected at times[i], so the two must have equal
// length.
struct Case {
  std::string name;
  Curve curve;
  Rules rules;
  std::vector<std::uint64_t> times;
  std::vector<double> values;
};

// Sample times sit on both sides of each boundary. With step 3 the ramp has four values, 0, 3, 6
// and 9, so it wraps at 4000; with step 4 it has only 0, 4 and 8 and wraps at 3000. The continuous
// ramp at 250 is 25 before rounding, hence 30, and at 240 it is 24, hence 20.
TEST(Evaluate, TimeCurvesFollowTheirRules) {
  const std::vector<Case> cases = {
      {"constant", Constant{4.5}, Rules::Stepped, {0, 99999}, {4.5, 4.5}},
      {"sine start, quarter, three quarters", Sine{1000, 2.0, 10.0}, Rules::Stepped, {0, 250, 1750}, {10.0, 12.0, 8.0}},
      {"sine, continuous rules alike", Sine{1000, 2.0, 10.0}, Rules::Continuous, {0, 250}, {10.0, 12.0}},
      // One step per period up to the highest multiple not above max, then min again.
      {"stepped ramp", Ramp{0, 10, 3, 1000}, Rules::Stepped, {0, 999, 1000, 3000, 4000}, {0, 0, 3, 9, 0}},
      {"stepped ramp never passes max", Ramp{0, 10, 4, 1000}, Rules::Stepped, {2000, 3000}, {8, 0}},
      // Through the period from min towards max, rounded to the step, halves away from zero.
      {"continuous ramp", Ramp{0, 100, 10, 1000}, Rules::Continuous, {0, 250, 240, 999, 1000}, {0, 30, 20, 100, 0}},
      {"pulse by phase", Pulse{1, 0, 1000, 0.5}, Rules::Stepped, {0, 499, 500, 1499, 1500}, {1, 1, 0, 1, 0}},
      {"pulse by time", Pulse{1, 0, 1000, 0.5}, Rules::Continuous, {0, 499, 500, 1499, 1500}, {1, 1, 0, 1, 0}},
      {"pulse with duty 0 stays off", Pulse{1, 0, 1000, 0.0}, Rules::Continuous, {0, 500}, {0, 0}},
  };
  for (const auto& c : cases) {
    // One state serves all the times of a case, as it would in a running simulation.
    auto state = start_state(c.curve, 0.0);
    for (std::size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_DOUBLE_EQ(evaluate(c.curve, state, c.times[i], c.rules), c.values[i]) << c.name << " at " << c.times[i];
    }
  }
}

TEST(Evaluate, RandomKindsDrawOnceFromTheirRulesGenerator) {
  struct RandomCase {
    Rules rules;
    std::uint64_t seed;
    std::uint64_t first_state;  // the generator after one draw from `seed` (0: kDefaultSeed)
  };
  // Advances a separate generator once, giving the state evaluate must leave behind. A second draw
  // inside evaluate would fail the comparison.
  auto step = [](Rules r, std::uint64_t s) {
    if (r == Rules::Stepped) {
      XorShift64 g{s};
      g.next();
      return g.state;
    }
    XorShift64Star g{s};
    g.next();
    return g.state;
  };
  for (const auto rules : {Rules::Stepped, Rules::Continuous}) {
    // Seed 0 needs a replacement because a xorshift generator at zero stays at zero for good.
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{7}}) {
      const Curve random = Random{seed, -5.0, 5.0};
      auto a = start_state(random, 0.0);
      EXPECT_EQ(a.generator, seed == 0 ? kDefaultSeed : seed);
      const double v = evaluate(random, a, 0, rules);
      EXPECT_EQ(a.generator, step(rules, seed == 0 ? kDefaultSeed : seed));
      EXPECT_GE(v, -5.0);
      EXPECT_LT(v, 5.0);
      // Equal seeds give equal sequences.
      auto b = start_state(random, 0.0);
      // The time differs from the first call's 0 on purpose: the value depends on the generator,
      // not on the time.
      EXPECT_EQ(evaluate(random, b, 123, rules), v);
    }
  }
}

TEST(Evaluate, RandomWalkStartsAtTheInitialValueAndStaysInRange) {
  for (const auto rules : {Rules::Stepped, Rules::Continuous}) {
    const Curve walk = RandomWalk{3, 0.0, 10.0, 0.5};
    auto s = start_state(walk, 5.0);
    EXPECT_EQ(s.position, 5.0);
    const double first = evaluate(walk, s, 0, rules);
    EXPECT_LE(std::abs(first - 5.0), 0.5);
    // The new value is stored as the position, so the next step starts from it.
    EXPECT_EQ(s.position, first);
    // A step larger than the range ends on a bound.
    const Curve wide = RandomWalk{3, 0.0, 1.0, 1000.0};
    // Seed 3 makes these 20 draws repeatable.
    auto w = start_state(wide, 0.5);
    for (int i = 0; i < 20; ++i) {
      const double v = evaluate(wide, w, 0, rules);
      EXPECT_TRUE(v == 0.0 || v == 1.0) << v;
    }
  }
}

TEST(IntegerCurves, ExactAcrossTheWholeRange) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(ramp_i64(0, 10, 3, 1000, 3500), 9);
  EXPECT_EQ(ramp_i64(0, 10, 3, 1000, 4000), 0);
  // The full range holds 2^64 values, one more than an unsigned 64-bit count can express, so the
  // count must not wrap to zero and be used as a divisor.
  EXPECT_EQ(ramp_i64(kMin, kMax, 1, 1, 5), kMin + 5);
  EXPECT_EQ(ramp_i64(5, 1, 1, 1000, 3000), 5);  // invalid range: min
  EXPECT_EQ(random_i64(kMin, kMax, 0), kMin);
  EXPECT_EQ(random_i64(kMin, kMax, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(random_i64(-2, 2, 7), 0);      // -2 + 7 mod 5
  // A largest step of 2 allows five moves, -2 to 2, so the draw is reduced mod 5 and shifted down
  // by 2 before it is added to position 5.
  EXPECT_EQ(walk_i64(0, 10, 2, 5, 0), 3);  // 0 mod 5 - 2
  EXPECT_EQ(walk_i64(0, 10, 2, 5, 4), 7);  // 4 mod 5 - 2
  EXPECT_EQ(walk_i64(0, 10, 2, 0, 0), 0);  // clamped at min
  // The draw reduces to a move of +kMax from position kMax. The plain sum would overflow, so the
  // clamp has to work without forming it.
  EXPECT_EQ(walk_i64(kMin, kMax, kMax, kMax, 2 * static_cast<std::uint64_t>(kMax)), kMax);
}

// The same rules, in the same order, for floating-point and for integer bounds; a NaN breaks the
// rules that compare it.
TEST(CurveRules, FirstBrokenRuleInOrder) {
  using IntCurve = CurveOf<int, std::int64_t>;
  const double nan = std::nan("");
  // Rows that break several rules fix the order. Ramp{10, 0, 0, 0} has a zero period, reversed
  // bounds and a zero step, and reports the period; with period 1 it reports the range. Equal
  // bounds and a duty of exactly 1.0 are accepted.
  const std::vector<std::pair<Curve, std::optional<CurveFault>>> floating = {
      {Constant{nan}, std::nullopt},
      {Sine{0, 1, 0}, CurveFault::ZeroPeriod},
      {Ramp{10, 0, 0, 0}, CurveFault::ZeroPeriod},
      {Ramp{10, 0, 0, 1}, CurveFault::InvalidRange},
      {Ramp{0, 10, nan, 1}, CurveFault::NonPositiveStep},
      {Ramp{5, 5, 0.5, 1}, std::nullopt},
      {Pulse{1, 0, 1, nan}, CurveFault::DutyOutOfRange},
      {Pulse{1, 0, 1, 1.0}, std::nullopt},
      {Random{0, 2, 1}, CurveFault::InvalidRange},
      {RandomWalk{0, 0, 1, 0}, CurveFault::NonPositiveMaxStep},
      {RandomWalk{0, 0, 1, 0.1}, std::nullopt},
  };
  for (std::size_t i = 0; i < floating.size(); ++i) EXPECT_EQ(first_fault(floating[i].first), floating[i].second) << i;
  const std::vector<std::pair<IntCurve, std::optional<CurveFault>>> integer = {
      {RampOfI64{0, 10, 0, 1}, CurveFault::NonPositiveStep},
      {RampOfI64{0, 10, 1, 1}, std::nullopt},
      {PulseOf<int>{1, 0, 0, 2.0}, CurveFault::ZeroPeriod},
      {RandomWalkOf<std::int64_t>{0, 2, 1, 0}, CurveFault::InvalidRange},
      {RandomWalkOf<std::int64_t>{0, 1, 2, -1}, CurveFault::NonPositiveMaxStep},
  };
  for (std::size_t i = 0; i < integer.size(); ++i) EXPECT_EQ(first_fault(integer[i].first), integer[i].second) << i;
  EXPECT_EQ(to_string(CurveFault::ZeroPeriod), "period must be non-zero");
  EXPECT_EQ(to_string(CurveFault::DutyOutOfRange), "duty cycle must be in 0.0..=1.0");
}

// Integer bounds: the stepped rules computed exactly, the generator drawn as whole numbers.
TEST(Evaluate, IntegerBoundsFollowTheSteppedRulesExactly) {
  using IntCurve = CurveOf<int, std::int64_t>;
  const IntCurve ramp = RampOfI64{0, 10, 3, 1000};
  // The last argument seeds the generator when the curve brings no seed of its own: the ramp and
  // the random curve with seed 0 start from 1, while the walk below keeps its 7.
  auto s = start_state(ramp, 0, 1);
  EXPECT_EQ(s.generator, 1u);
  EXPECT_EQ(evaluate(ramp, s, 3500, Rules::Stepped), 9);
  const IntCurve random = RandomOf<std::int64_t>{0, -2, 2};
  auto r = start_state(random, 0, 1);
  // 1082269761 mod 5 is 1, so the value is -1.
  EXPECT_EQ(evaluate(random, r, 0, Rules::Stepped), -2 + static_cast<int>(1082269761ull % 5));
  EXPECT_EQ(r.generator, 1082269761ull);
  const IntCurve walk = RandomWalkOf<std::int64_t>{7, 0, 10, 2};
  auto w = start_state(walk, 5, 1);
  EXPECT_EQ(w.generator, 7u);
  XorShift64 g{7};
  const int moved = evaluate(walk, w, 0, Rules::Stepped);
  EXPECT_EQ(moved, walk_i64(0, 10, 2, 5, g.next()));
  EXPECT_EQ(w.position, moved);
}

// The time curves of the OPC UA points at sample times, negative ones included.
TEST(TimeCurves, SampleTimes) {
  const TimeCurve sine = SineBetween{0, 10, 4};
  const TimeCurve gradient = Gradient{0, 10, 2};
  const TimeCurve falling = Gradient{0, 10, -2};
  const TimeCurve flat = Gradient{3, 3, 1};
  const TimeCurve pulse = OnOff{1, 1};
  const TimeCurve pulse_no_off = OnOff{1, 0};
  const TimeCurve noise = Noise{-4, 6, 10};
  const TimeCurve constant = Constant{2.5};
  // Hides the Case declared at the top. It refers to the curves instead of copying them, so they
  // must outlive the table.
  struct Case {
    const TimeCurve& curve;
    double t;
    double want;
  };
  const Case cases[] = {
      {sine, 0, 5},      {sine, 1, 10},      {sine, 3, 0},      {gradient, 0, 0},          {gradient, 2, 4},
      {gradient, 5, 10}, {gradient, 6, 8},   {gradient, 10, 0}, {gradient, 11, 2},         {gradient, -1, 2},
      {falling, 6, 8},   {flat, 7.3, 3},     {pulse, 0, 1},     {pulse, 0.999, 1},         {pulse, 1, 0},
      {pulse, 1.5, 0},   {pulse, 2, 1},      {pulse, -0.5, 0},  {pulse_no_off, 1.0005, 0}, {pulse_no_off, 1.0015, 1},
      {noise, 0, 1},     {constant, 9, 2.5},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(value_at(c.curve, c.t), c.want, 1e-9) << kind_type_name(kind_of(c.curve)) << " t=" << c.t;

  // Noise stays inside its range.
  for (double t = 0; t < 50; t += 0.37) {
    const double v = value_at(noise, t);
    EXPECT_TRUE(v >= -4 && v <= 6) << t;
  }
}

// A project's interval becomes a timer's period that neither wraps (2^63 ms and up turned negative,
// and the tick then ran without pause) nor overflows the clock's nanoseconds.
TEST(TickPeriod, FloorAndCeiling) {
  using std::chrono::milliseconds;
  // About 24.8 days in milliseconds, the largest value of a signed 32-bit integer.
  constexpr milliseconds kCeiling(0x7fff'ffff);
  struct Case { std::uint64_t interval, floor; milliseconds period; };
  // Covers an interval that passes unchanged, two raised to the floor (0 to 1, 20 to 50), one
  // exactly at the ceiling and three above it.
  for (const auto& c : {Case{100, 1, milliseconds(100)}, Case{0, 1, milliseconds(1)}, Case{20, 50, milliseconds(50)},
                        Case{0x7fff'ffff, 1, kCeiling}, Case{std::uint64_t{1} << 40, 1, kCeiling},
                        Case{std::uint64_t{1} << 63, 1, kCeiling}, Case{std::numeric_limits<std::uint64_t>::max(), 10, kCeiling}}) {
    EXPECT_EQ(tick_period(c.interval, c.floor), c.period) << c.interval << " from " << c.floor;
  }
  // An overflow in the conversion or the addition would put this deadline in the past.
  const auto far = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(kCeiling);
  EXPECT_GT(far, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace velk::sim
