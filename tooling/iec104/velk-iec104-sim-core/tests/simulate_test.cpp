/*
 * Checks curve evaluation, point preparation and the tick period without a station or a clock:
 * sample times are plain integers handed to evaluate. The curve states come from entry() or from
 * prepare_points, and evaluate changes them in place, as a random walk has to go on from where it
 * stopped. The expected random numbers are exact, so another default seed or another order of
 * operations in the generator fails here.
 */
#include "velk/iec104sim/simulate.hpp"

#include <gtest/gtest.h>

namespace velk::iec104sim::simulate {
namespace {

PointSimState entry(decltype(Iec104Simulation::curve) c, double position = 0.0, std::uint64_t gen = kDefaultSeed) {
  return PointSimState{Iec104Simulation{c}, position, gen, 1};
}

TEST(Simulate, GeneratorSequence) {
  std::uint64_t x = kDefaultSeed;
  EXPECT_DOUBLE_EQ(next_unit(x), 0.052790873358508184);
  EXPECT_DOUBLE_EQ(next_unit(x), 0.33112028100185353);
  EXPECT_DOUBLE_EQ(next_unit(x), 0.6573173557412489);
}

TEST(Simulate, CurveValuesAtSampleTimes) {
  struct Case {
    decltype(Iec104Simulation::curve) curve;
    std::uint64_t t;
    double expected;
  };
  // The ramp at 5000 ms stands at 5, which is 2.5 steps of 2, hence 3 steps and 6. The pulse at
  // 1100 ms is 100 ms into its second period, below the 250 ms of high time, so it is high again.
  const Case cases[] = {
      {curve::Sine{1000, 10, 5}, 0, 5},
      {curve::Sine{1000, 10, 5}, 250, 15},
      {curve::Sine{1000, 10, 5}, 750, -5},
      {curve::Ramp{0, 10, 2, 10000}, 0, 0},
      {curve::Ramp{0, 10, 2, 10000}, 5000, 6},  // 2.5 steps round away from zero
      {curve::Ramp{0, 10, 2, 10000}, 9999, 10},
      {curve::Ramp{1, 10, 3, 10000}, 0, 0},  // multiples of the step from 0, below min
      {curve::Pulse{1, 0, 1000, 0.25}, 249, 1},
      {curve::Pulse{1, 0, 1000, 0.25}, 250, 0},
      {curve::Pulse{1, 0, 1000, 0.25}, 1100, 1},
      {curve::Pulse{1, 0, 1000, 0.0}, 0, 0},
      {curve::Pulse{1, 0, 1000, 1.0}, 999, 1},
  };
  for (const auto& c : cases) {
    auto e = entry(c.curve);
    EXPECT_NEAR(evaluate(e, c.t), c.expected, 1e-9) << c.curve.index() << " at " << c.t;
    EXPECT_EQ(e.generator, kDefaultSeed);  // deterministic curves leave the generator alone
  }
}

TEST(Simulate, RandomAndWalkStayInRange) {
  auto r = entry(curve::Random{0, 2, 4});
  // entry() seeds the state with kDefaultSeed, so this is the first number of GeneratorSequence
  // scaled to the range: 2 + 0.0528 * (4 - 2), about 2.1056.
  EXPECT_DOUBLE_EQ(evaluate(r, 0), 2 + 0.052790873358508184 * 2);
  auto w = entry(curve::RandomWalk{0, 0, 10, 3}, 5.0);
  for (int i = 0; i < 1000; ++i) {
    const double v = evaluate(w, static_cast<std::uint64_t>(i));
    ASSERT_GE(v, 0.0);
    ASSERT_LE(v, 10.0);
    // The value returned must be the position kept, since the next step starts from there.
    ASSERT_EQ(v, w.position);
  }
}

TEST(Simulate, PrepareLeavesOutConstantsAndSeedsGenerators) {
  std::vector<Iec104SimPoint> points{
      {1, PointKind::Float, 0, false, Iec104Simulation{curve::Constant{3}}},
      {2, PointKind::Float, 0, false, Iec104Simulation{curve::Sine{1000, 1, 0}}},
      {3, PointKind::Float, 0, false, std::nullopt},
      {4, PointKind::Float, 5, false, Iec104Simulation{curve::RandomWalk{0, 0, 10, 1}}},
      {5, PointKind::Float, 5, false, Iec104Simulation{curve::Random{42, 0, 10}}},
  };
  auto list = prepare_points(points);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ioa, 2u);
  EXPECT_EQ((*list)[0].position, 0.0);
  EXPECT_EQ((*list)[0].generator, kDefaultSeed);
  EXPECT_EQ((*list)[1].ioa, 4u);
  EXPECT_EQ((*list)[1].position, 5.0);
  // A seed of 0 in the curve is replaced by this constant, while 42 below is kept as given.
  EXPECT_EQ((*list)[1].generator, 0x9E3779B97F4A7C15ull);
  EXPECT_EQ((*list)[2].generator, 42u);

  // The first bad curve ends the preparation with its bare text, even after a good one.
  points[1].simulation = Iec104Simulation{curve::Ramp{0, 10, 0, 1}};
  auto bad = prepare_points(points);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "锯齿需要 0<step≤max-min 且 period>0");
}

TEST(Simulate, TickPeriodFloorAndCeiling) {
  EXPECT_EQ(tick_period(20), std::chrono::milliseconds(50));
  EXPECT_EQ(tick_period(500), std::chrono::milliseconds(500));
  // The largest interval must not turn negative when it becomes a signed millisecond count.
  EXPECT_GT(tick_period(std::numeric_limits<std::uint64_t>::max()).count(), 0);
}

}  // namespace
}  // namespace velk::iec104sim::simulate
