/*
 * Computes simulated signal values from a curve's parameters and a point in time, with matching
 * integer versions for ramps, random draws and walks. Nothing here keeps state between calls: the
 * generator state, the last walk value and the raw draw all come from the caller. The integer-time
 * functions take milliseconds, while value_at takes seconds as a double. Out-of-range parameters
 * are mostly absorbed by fallbacks and clamps rather than reported.
 */
#include "velk/sim/curve.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>
#include <type_traits>

namespace velk::sim {

namespace detail {

// Holds each level for one period_ms, then starts again from min. With min 0, max 10 and step 4
// there are floor(2.5) + 1 = 3 levels: 0, 4, 8. period_ms divides t, so it must be non-zero.
double stepped_ramp(const Ramp& c, std::uint64_t t) {
  const double steps = std::floor((c.max - c.min) / c.step) + 1;
  // Saturating conversion: a tiny step over a wide range must not overflow.
  constexpr double kMax = 9.2e18;
  const std::int64_t n = steps >= kMax ? std::numeric_limits<std::int64_t>::max()
                         : steps < 1   ? 1
                                       : static_cast<std::int64_t>(steps);
  const auto k = static_cast<std::int64_t>((t / c.period_ms) % static_cast<std::uint64_t>(n));
  return std::min(c.min + c.step * static_cast<double>(k), c.max);
}

// Here period_ms spans the whole sweep from min to max, not a single step as in stepped_ramp.
double continuous_ramp(const Ramp& c, std::uint64_t t) {
  // Multiples of the step counted from 0, halves away from zero (std::round).
  return std::round((c.min + (c.max - c.min) * phase(t, c.period_ms)) / c.step) * c.step;
}

// The rules pick the generator, so one seed gives a different sequence under each. The advanced
// state is written back; without that every call would repeat the same draw.
double draw_unit(std::uint64_t& generator, Rules rules) {
  if (rules == Rules::Stepped) {
    XorShift64 g{generator};
    const double u = g.next_unit();
    generator = g.state;
    return u;
  }
  XorShift64Star g{generator};
  const double u = g.next_unit();
  generator = g.state;
  return u;
}

}  // namespace detail

double phase(std::uint64_t t, std::uint64_t period_ms) {
  if (period_ms == 0) return 0.0;
  // The remainder is taken in integers first, so a large t loses no precision: t 2500 with period
  // 1000 gives 0.5.
  return static_cast<double>(t % period_ms) / static_cast<double>(period_ms);
}

double sine(double amplitude, double offset, std::uint64_t t, std::uint64_t period_ms) {
  return offset + amplitude * std::sin(2.0 * std::numbers::pi * phase(t, period_ms));
}

namespace {

// Every kind's words, in CurveKind order: snake case, camel case, its name in messages.
struct KindNames {
  std::string_view snake;
  std::string_view camel;
  std::string_view type;
};
constexpr KindNames kKindNames[] = {
    {"constant", "constant", "Constant"}, {"sine", "sine", "Sine"},       {"ramp", "ramp", "Ramp"},
    {"pulse", "pulse", "Pulse"},          {"random", "random", "Random"}, {"random_walk", "randomWalk", "RandomWalk"},
    {"gradient", "gradient", "Gradient"}, {"noise", "noise", "Noise"},
};
// The table is indexed by the enum's value, so a kind added before Noise without its row fails to
// build. The order of the rows is not checked.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(CurveKind::Noise) + 1);

}  // namespace

std::string_view kind_word(CurveKind kind, KeyCase keys) {
  const auto& names = kKindNames[static_cast<std::size_t>(kind)];
  // Every casing but Snake gets the camel word, CamelOrSnake included.
  return keys == KeyCase::Snake ? names.snake : names.camel;
}

std::string_view kind_type_name(CurveKind kind) { return kKindNames[static_cast<std::size_t>(kind)].type; }

std::string_view to_string(CurveFault f) {
  switch (f) {
    case CurveFault::ZeroPeriod:
      return "period must be non-zero";
    case CurveFault::InvalidRange:
      return "simulation range is invalid: min exceeds max";
    case CurveFault::NonPositiveStep:
      return "ramp step must be positive";
    case CurveFault::DutyOutOfRange:
      return "duty cycle must be in 0.0..=1.0";
    case CurveFault::NonPositiveMaxStep:
      return "random walk max step must be positive";
  }
  return {};
}

// Unsigned 64-bit arithmetic: the width max - min always fits there, and step * index never
// exceeds it, so the wrap-around sum read as signed is exact even where the signed difference
// would overflow.
std::int64_t ramp_i64(std::int64_t min, std::int64_t max, std::int64_t step, std::uint64_t period_ms, std::uint64_t t) {
  if (max < min || step < 1) return min;
  const std::uint64_t width = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
  const std::uint64_t ustep = static_cast<std::uint64_t>(step);
  // Index of the last level, so a cycle has n + 1 levels: min 0, max 10, step 4 gives n = 2 and
  // the values 0, 4, 8.
  const std::uint64_t n = width / ustep;
  const std::uint64_t q = period_ms == 0 ? 0 : t / period_ms;
  // For the full 64-bit range with step 1, n + 1 would wrap to 0 and the modulo would divide by
  // zero.
  const std::uint64_t index = n == UINT64_MAX ? q : q % (n + 1);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + ustep * index);
}

// The full signed 64-bit range has span 2^64, which wraps to 0: every draw is then a value of the
// range, so min + draw is taken as is.
std::int64_t random_i64(std::int64_t min, std::int64_t max, std::uint64_t draw) {
  const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min) + 1;
  // For -1..1 the span is 3, so a draw of 7 gives offset 1 and the result 0.
  const std::uint64_t offset = span == 0 ? draw : draw % span;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + offset);
}

std::int64_t walk_i64(std::int64_t min, std::int64_t max, std::int64_t max_step, std::int64_t last,
                      std::uint64_t draw) {
  // 128 bits wide because last + d can leave the 64-bit range before it is clamped.
  __int128 d = 0;
  if (max_step > 0) {
    // 2 * max_step + 1 <= 2^64 - 1 for every positive max_step.
    const std::uint64_t m = 2 * static_cast<std::uint64_t>(max_step) + 1;
    // Maps the draw onto -max_step..max_step: with max_step 2, m is 5 and a draw of 9 gives 4 - 2
    // = 2.
    d = static_cast<__int128>(draw % m) - max_step;
  }
  const __int128 v = static_cast<__int128>(last) + d;
  // Must come before the clamp, which is undefined when its lower bound exceeds the upper.
  if (max < min) return min;
  return static_cast<std::int64_t>(std::clamp<__int128>(v, min, max));
}

double value_at(const TimeCurve& curve, double t) {
  constexpr double kTwoPi = 6.283185307179586;
  return std::visit(
      [t](const auto& c) -> double {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Constant>) {
          return c.value;
        } else if constexpr (std::is_same_v<C, SineBetween>) {
          return (c.min + c.max) * 0.5 + (c.max - c.min) * 0.5 * std::sin(t * kTwoPi / std::max(c.period_s, 0.001));
        } else if constexpr (std::is_same_v<C, Gradient>) {
          // A triangle wave: up from min to max, then back down at the same rate, whose sign is
          // ignored. With 0..10 at rate 2, t = 7 gives f = 14, past the range by 4, hence 6. The
          // floors keep fmod's divisor above zero.
          const double r = std::max(std::fabs(c.rate_per_s), 0.001);
          const double range = std::max(std::fabs(c.max - c.min), 2.220446049250313e-16);
          double f = std::fmod(r * t, 2.0 * range);
          if (f < 0.0) f += 2.0 * range;
          return f <= range ? c.min + f : c.max - (f - range);
        } else if constexpr (std::is_same_v<C, OnOff>) {
          // The on part comes first in each period: on 1 and off 2 give 1 for t in [0, 1) and 0 up
          // to 3.
          const double on = std::max(c.on_s, 0.001);
          const double period = std::max(c.off_s, 0.001) + on;
          double f = std::fmod(t, period);
          // fmod keeps the sign of t, so a negative time is shifted back into the period.
          if (f < 0.0) f += std::fabs(period);
          return f < on ? 1.0 : 0.0;
        } else {
          const double a = t * kTwoPi / std::max(c.period_s, 0.01);
          // The weights sum to 1, so s stays within -1..1. No generator is involved: the same t
          // always gives the same value.
          const double s = 0.55 * std::sin(a) + 0.3 * std::sin(2.317 * a) + 0.15 * std::sin(5.903 * a);
          return (c.max - c.min) * 0.5 * s + (c.min + c.max) * 0.5;
        }
      },
      curve);
}

}  // namespace velk::sim
