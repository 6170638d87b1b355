/*
 * Checks simulated Modbus values from parameter validation through to storage in a register bank.
 * Tests build a point from a simulation kind, evaluate it at chosen millisecond times and compare
 * with hand-worked results. Sine, ramp and pulse results depend only on the time passed in,
 * whereas random and random walk points carry state, so the order and number of their evaluations
 * matter. The last groups push points through apply_points and read back registers, bits and the
 * change counter.
 */
#include "velk/modsim/simulate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velk::modsim;
using namespace velk::modsim::simulation;
using velk::modbus::RegisterFormat;
using velk::modbus::RegisterValue;

namespace {

constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();

// Builds a point without validating its parameters, which lets a test evaluate a ramp with zero
// step and zero period. Leaving the format empty hands the choice to from_parts: unsigned for a
// register area, none for a bit area.
SimulatedPoint point(Simulation::Kind k, DataArea area = DataArea::HoldingRegisters, std::uint16_t address = 0,
                     std::optional<RegisterFormat> format = std::nullopt) {
  return SimulatedPoint::from_parts(Simulation{std::move(k)}, area, address, format);
}

// std::get throws if the variant holds another alternative, so these two helpers also pin the
// result type: ramp, random and random walk yield int64, sine yields double.
std::int64_t as_i64(const RegisterValue& v) { return std::get<std::int64_t>(v); }
double as_f64(const RegisterValue& v) { return std::get<double>(v); }

// The xorshift64 (13, 7, 17) sequence from seed 1, computed independently.
constexpr std::uint64_t kSeq1[] = {1082269761ull, 1152992998833853505ull, 11177516664432764457ull,
                                   17678023832001937445ull, 9659130143999365733ull};

}  // namespace

// The generator must stay bit-exact, since the random tests below derive their expected values
// from the same draws. next_unit keeps the top 53 bits of a draw: 1082269761 >> 11 is 528452, and
// 528452 / 2^53 gives 5.866995778092132e-11.
TEST(XorShift, ReplaysKnownSequence) {
  XorShift64 rng{1};
  for (auto expected : kSeq1) EXPECT_EQ(rng.next(), expected);
  XorShift64 five{5};
  EXPECT_EQ(five.next(), 5411348805ull);
  EXPECT_EQ(five.next(), 5764964994168997191ull);
  XorShift64 u{1};
  EXPECT_DOUBLE_EQ(u.next_unit(), 5.866995778092132e-11);
  EXPECT_DOUBLE_EQ(u.next_unit(), 0.06250387570981197);
}

// Several rows break more than one rule and so fix the order of the checks: period comes before
// range or duty cycle, and range before step. Ramp{10, 0, 0, 0} breaks all three ramp rules and
// reports the period.
TEST(SimulationValidate, Table) {
  struct Case {
    Simulation::Kind kind;
    std::string result;
  };
  // NaN compares false with everything, so a duty test written as "below 0 or above 1" would let
  // it through; the table requires it to be rejected.
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {Constant{RegisterValue{std::string("x")}}, "ok"},
      {Sine{0, 1, 0}, "period must be non-zero"},
      {Sine{1, -5, 1e300}, "ok"},
      {Ramp{10, 0, 0, 0}, "period must be non-zero"},
      {Ramp{10, 0, 0, 1}, "simulation range is invalid: min exceeds max"},
      {Ramp{0, 10, 0, 1}, "ramp step must be positive"},
      {Ramp{5, 5, 1, 1}, "ok"},
      {Pulse{true, false, 0, 2.0}, "period must be non-zero"},
      {Pulse{true, false, 1, 1.01}, "duty cycle must be in 0.0..=1.0"},
      {Pulse{true, false, 1, nan}, "duty cycle must be in 0.0..=1.0"},
      {Pulse{true, false, 1, 0.0}, "ok"},
      {Pulse{true, false, 1, 1.0}, "ok"},
      {Random{0, 2, 1}, "simulation range is invalid: min exceeds max"},
      {Random{0, 1, 1}, "ok"},
      {RandomWalk{0, 2, 1, 0}, "simulation range is invalid: min exceeds max"},
      {RandomWalk{0, 1, 2, 0}, "random walk max step must be positive"},
      {RandomWalk{0, 1, 2, 1}, "ok"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = Simulation{cases[i].kind}.validate();
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), cases[i].result) << "case " << i;
  }
}

// The value is offset + amplitude * sin(2 pi t / period). With period 4000, t = 1000 is a quarter
// turn, giving 5 + 10 = 15, and t = 3000 gives 5 - 10 = -5.
TEST(SimulationEvaluate, Sine) {
  auto p = point(Sine{4000, 10.0, 5.0});
  EXPECT_DOUBLE_EQ(as_f64(p.evaluate(0)), 5.0);
  EXPECT_DOUBLE_EQ(as_f64(p.evaluate(1000)), 15.0);
  EXPECT_DOUBLE_EQ(as_f64(p.evaluate(4000)), 5.0);
  EXPECT_NEAR(as_f64(p.evaluate(3000)), -5.0, 1e-9);
}

// A ramp has (max - min) / step + 1 positions, by integer division, and t / period modulo that
// count picks one. Here 10 / 3 + 1 = 4 positions give 0, 3, 6, 9, so the maximum of 10 is never
// reached and t = 4000 starts again at 0.
TEST(SimulationEvaluate, Ramp) {
  auto p = point(Ramp{0, 10, 3, 1000});
  const std::vector<std::pair<std::uint64_t, std::int64_t>> table = {{0, 0},    {999, 0},  {1000, 3}, {2500, 6},
                                                                     {3999, 9}, {4000, 0}, {5000, 3}};
  for (auto [t, v] : table) EXPECT_EQ(as_i64(p.evaluate(t)), v) << t;
  auto flat = point(Ramp{7, 7, 1, 10});
  EXPECT_EQ(as_i64(flat.evaluate(12345)), 7);
  // Widths beyond the signed range: no overflow, values stay within [min, max].
  auto wide = point(Ramp{kI64Min, kI64Max, 1, 1});
  EXPECT_EQ(as_i64(wide.evaluate(0)), kI64Min);
  EXPECT_EQ(as_i64(wide.evaluate(5)), kI64Min + 5);
  auto wide_step = point(Ramp{kI64Min, kI64Max, kI64Max, 1});  // n = 2: min, min + max, min + 2 max
  EXPECT_EQ(as_i64(wide_step.evaluate(1)), -1);
  EXPECT_EQ(as_i64(wide_step.evaluate(2)), kI64Max - 1);
  EXPECT_EQ(as_i64(wide_step.evaluate(3)), kI64Min);
  // Two positions and a period of 1 make the result t modulo 2; the largest t is odd, hence 1.
  auto huge_t = point(Ramp{0, 1, 1, 1});
  EXPECT_EQ(as_i64(huge_t.evaluate(std::numeric_limits<std::uint64_t>::max())), 1);
  // Unchecked parameters never divide by zero.
  EXPECT_EQ(as_i64(point(Ramp{3, 9, 0, 0}).evaluate(50)), 3);
}

// The first value holds while (t mod period) / period is strictly below the duty cycle. At 0.25 of
// 1000 ms, phase 249 is still on and 250 is off.
TEST(SimulationEvaluate, Pulse) {
  auto quarter = point(Pulse{std::uint16_t{1}, std::uint16_t{0}, 1000, 0.25});
  EXPECT_EQ(quarter.evaluate(0), RegisterValue{std::uint16_t{1}});
  EXPECT_EQ(quarter.evaluate(249), RegisterValue{std::uint16_t{1}});
  EXPECT_EQ(quarter.evaluate(250), RegisterValue{std::uint16_t{0}});
  EXPECT_EQ(quarter.evaluate(1999), RegisterValue{std::uint16_t{0}});
  EXPECT_EQ(quarter.evaluate(2000), RegisterValue{std::uint16_t{1}});
  // The strict comparison makes both extremes exact: duty 0.0 is off even at phase 0, and duty 1.0
  // is still on at the last phase, 99 of 100.
  auto never = point(Pulse{true, false, 100, 0.0});
  auto always = point(Pulse{true, false, 100, 1.0});
  for (std::uint64_t t : {0, 50, 99, 100}) {
    EXPECT_EQ(never.evaluate(t), RegisterValue{false});
    EXPECT_EQ(always.evaluate(t), RegisterValue{true});
  }
}

// Each evaluation consumes one draw whatever the time, so repeated calls at t = 0 walk through the
// sequence. The result is min + draw mod (max - min + 1); the first draw, 1082269761 mod 11, gives
// 1.
TEST(SimulationEvaluate, RandomReplaysItsSeed) {
  auto p = point(Random{1, 0, 10});
  for (std::uint64_t expected : kSeq1) EXPECT_EQ(as_i64(p.evaluate(0)), static_cast<std::int64_t>(expected % 11));
  auto zero = point(Random{0, 0, 10});
  auto one = point(Random{1, 0, 10});
  // Xorshift maps a zero state to zero forever, so seed 0 is replaced by 1 and replays the same
  // values as seed 1.
  EXPECT_EQ(zero.state.generator, 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(zero.evaluate(0), one.evaluate(0));
  auto fixed = point(Random{42, -3, -3});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(as_i64(fixed.evaluate(0)), -3);
  // Full signed range: the span wraps to 0 and every draw is taken as is.
  auto full = point(Random{1, kI64Min, kI64Max});
  EXPECT_EQ(as_i64(full.evaluate(0)), static_cast<std::int64_t>(kI64Min + static_cast<std::int64_t>(kSeq1[0])));
  // The span is -5 - (-10) + 1 = 6, and 1082269761 mod 6 = 3, so the first value is -7.
  auto negative = point(Random{1, -10, -5});
  for (std::uint64_t expected : kSeq1) {
    EXPECT_EQ(as_i64(negative.evaluate(0)), -10 + static_cast<std::int64_t>(expected % 6));
  }
}

TEST(SimulationEvaluate, RandomWalk) {
  auto p = point(RandomWalk{1, 100, 200, 5});
  // d = draw mod 11 - 5: -4, 4, 4, 3, -5; starts at 0, clamped into [100, 200].
  const std::int64_t expected[] = {100, 104, 108, 111, 106};
  for (auto v : expected) EXPECT_EQ(as_i64(p.evaluate(0)), v);
  // The clamped position is what is kept between calls: the first step reaches -4, is stored as
  // 100, and the next +4 gives 104 rather than 0.
  EXPECT_EQ(p.state.position, 106);
  // The largest step: 2 * max_step + 1 = 2^64 - 1 fits, the sum never overflows.
  auto big = point(RandomWalk{1, kI64Min, kI64Max, kI64Max});
  for (int i = 0; i < 100; ++i) (void)big.evaluate(0);
  // The start at 0 lies far below the range, so the first call must already clamp. Only the lower
  // bound is tested because no int64 can exceed kI64Max.
  auto edge = point(RandomWalk{3, kI64Max - 1, kI64Max, kI64Max});
  for (int i = 0; i < 10; ++i) EXPECT_GE(as_i64(edge.evaluate(0)), kI64Max - 1);
}

TEST(ApplyPoints, StoresIntoTheBank) {
  RegisterBank bank;
  std::vector<SimulatedPoint> points = {
      point(Constant{RegisterValue{std::string("ABC")}}, DataArea::HoldingRegisters, 10, RegisterFormat::String),
      point(Constant{RegisterValue{1.0f}}, DataArea::InputRegisters, 0, RegisterFormat::FloatSwap),
      point(Constant{RegisterValue{std::string("x")}}, DataArea::Coils, 3),
      point(Constant{RegisterValue{0.0}}, DataArea::DiscreteInputs, 4),
      point(Ramp{0, 10, 3, 1000}, DataArea::HoldingRegisters, 20),  // no format: unsigned
  };
  EXPECT_FALSE(points[2].format);
  EXPECT_EQ(points[4].format, RegisterFormat::Unsigned);
  simulate::apply_points(points, 2000, bank);
  const auto hr = bank.registers(DataArea::HoldingRegisters);
  // Text is packed two characters per register, high byte first, and an odd length is padded with
  // a zero byte: "ABC" becomes 0x4142, 0x4300.
  EXPECT_EQ(hr[10], 0x4142);
  EXPECT_EQ(hr[11], 0x4300);
  EXPECT_EQ(hr[20], 6);
  // 1.0f is 0x3F800000; the swapped format puts the low word first, so the high word 0x3F80 lands
  // in the second register.
  EXPECT_EQ(bank.registers(DataArea::InputRegisters)[1], 0x3F80);
  EXPECT_EQ(bank.bits(DataArea::Coils)[3], 1);
  EXPECT_EQ(bank.bits(DataArea::DiscreteInputs)[4], 0);
  // The counter rises once per stored point, not per register: the string and the float fill two
  // registers each, yet five points count five.
  EXPECT_EQ(bank.change_counter(), 5u);
  simulate::apply_points(points, 2000, bank);  // same values: still counted
  EXPECT_EQ(bank.change_counter(), 10u);
}

// Each point fails for its own reason: a two-register value starting at the last register, a
// negative number as unsigned, a fraction as signed, a coil past 9999, and a string that fills no
// register. A skipped point leaves the change counter alone.
TEST(ApplyPoints, SkipsWhatCannotBeStored) {
  RegisterBank bank;
  std::vector<SimulatedPoint> points = {
      point(Constant{RegisterValue{std::uint32_t{7}}}, DataArea::HoldingRegisters, 9999, RegisterFormat::Long),
      point(Constant{RegisterValue{std::int16_t{-1}}}, DataArea::HoldingRegisters, 0, RegisterFormat::Unsigned),
      point(Constant{RegisterValue{1.5}}, DataArea::InputRegisters, 0, RegisterFormat::Signed),
      point(Constant{RegisterValue{true}}, DataArea::Coils, 10000),
      point(Constant{RegisterValue{std::string("")}}, DataArea::HoldingRegisters, 0, RegisterFormat::String),
  };
  simulate::apply_points(points, 0, bank);
  EXPECT_EQ(bank.change_counter(), 0u);
  // The long value would put its first word here, so a zero shows that a value which does not fit
  // is dropped whole, not written in part.
  EXPECT_EQ(bank.registers(DataArea::HoldingRegisters)[9999], 0);
  // A later point overwrites an earlier one at the same place.
  std::vector<SimulatedPoint> two = {
      point(Constant{RegisterValue{std::uint16_t{1}}}, DataArea::HoldingRegisters, 5),
      point(Constant{RegisterValue{std::uint16_t{2}}}, DataArea::HoldingRegisters, 5),
  };
  simulate::apply_points(two, 0, bank);
  EXPECT_EQ(bank.registers(DataArea::HoldingRegisters)[5], 2);
}

// Numbers count as true when they differ from zero, which makes NaN true and negative zero false;
// strings are true when non-empty.
TEST(ApplyPoints, Truth) {
  EXPECT_TRUE(simulate::truth(RegisterValue{std::nan("")}));
  EXPECT_FALSE(simulate::truth(RegisterValue{-0.0f}));
  EXPECT_TRUE(simulate::truth(RegisterValue{std::int64_t{-1}}));
  EXPECT_FALSE(simulate::truth(RegisterValue{std::string()}));
}

TEST(SimulationKinds, Names) {
  EXPECT_EQ((Simulation{RandomWalk{}}).kind_name(), "random_walk");
  EXPECT_EQ(simulation_kind_index("pulse"), 3u);
  // Lookup is case-sensitive, and an unknown name yields an empty result.
  EXPECT_FALSE(simulation_kind_index("Pulse"));
  EXPECT_EQ(simulation_kind_name(1), "sine");
}
