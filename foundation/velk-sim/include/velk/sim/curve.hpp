// The value curves of every simulator: one definition of their parameters and kind names, the
// generators behind the random kinds, their parameter rules and the evaluators. The project
// formats keep their own records and messages; the curves' JSON form is written once, in
// curve_json.hpp, with each format's key casing.
//
// Two families: the tick curves (constant, sine, ramp, pulse, random, random walk) of the Modbus,
// DL/T 645 and IEC 104 points, evaluated at whole milliseconds since the start, and the time curves
// (constant, sine between bounds, gradient, on-off pulse, noise) of the OPC UA points, pure
// functions of the time in seconds. The simulators do not all compute a tick curve the same way
// (their projects promise different sequences), so its evaluator takes the rules it follows:
// `Rules::Stepped` (DL/T 645, and the Modbus simulator with its integer bounds) and
// `Rules::Continuous` (IEC 104).
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velk::sim {

// Every kind of curve, in one list: its word in a project is kind_word (below). Each curve record
// names its own as `kKind`.
enum class CurveKind : std::uint8_t { Constant, Sine, Ramp, Pulse, Random, RandomWalk, Gradient, Noise };

// How a project format writes its keys: "period_ms" or "periodMs". CamelOrSnake writes camel case
// and reads either (a format that once wrote snake case).
enum class KeyCase : std::uint8_t { Snake, Camel, CamelOrSnake };

// "constant", "sine", "ramp", "pulse", "random", "random_walk" ("randomWalk" in camel case),
// "gradient", "noise".
std::string_view kind_word(CurveKind kind, KeyCase keys);
// "Constant", "Sine", ..., "RandomWalk": the kind's name in the JSON reader's messages.
std::string_view kind_type_name(CurveKind kind);

// Xorshift64 step (13, 7, 17). The new state is both stored and drawn; a state of 0 stays 0, so
// callers replace seeds of 0.
struct XorShift64 {
  std::uint64_t state = 1;

  std::uint64_t next() {
    std::uint64_t x = state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state = x;
    return x;
  }
  // One step; u = (state >> 11) * 2^-53, so 0 <= u < 1.
  double next_unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  bool operator==(const XorShift64&) const = default;
};

// Xorshift64* (12, 25, 27, then the multiplier): the state steps as above, the drawn number is the
// state times 0x2545F4914F6CDD1D.
struct XorShift64Star {
  std::uint64_t state = 1;

  std::uint64_t next() {
    std::uint64_t x = state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    state = x;
    return x * 0x2545F4914F6CDD1Dull;
  }
  double next_unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  bool operator==(const XorShift64Star&) const = default;
};

// The start state of a generator whose seed is 0 in the floating-point simulators.
inline constexpr std::uint64_t kDefaultSeed = 0x9E3779B97F4A7C15ull;

// Whole milliseconds of steady time since `start`: the time a simulator's tick evaluates its curves
// at. 0 before the start.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// A project's tick interval as the period of its tick's timer, at least `floor_ms`. A longer interval
// than a timer holds (counted in nanoseconds from the clock's epoch, it would wrap, and a period that
// wraps below zero runs the tick without pause) means "practically never": it is capped at about 24
// days.
constexpr std::chrono::milliseconds tick_period(std::uint64_t interval_ms, std::uint64_t floor_ms = 1) {
  constexpr std::uint64_t kCeiling = 0x7fff'ffff;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(interval_ms, std::min(floor_ms, kCeiling), kCeiling)));
}

// Fraction of the period elapsed at `t_ms`; a zero period counts as the period's start.
double phase(std::uint64_t t_ms, std::uint64_t period_ms);

// offset + amplitude * sin(2 pi phase).
double sine(double amplitude, double offset, std::uint64_t t_ms, std::uint64_t period_ms);

// The six curves over two parameter types: `Value`, what a constant and a pulse hold, and
// `Number`, the bounds and steps of the ramp and the random kinds. The IEC 104 and DL/T 645 points
// take doubles for both (`Curve`); a Modbus point holds register values between signed 64-bit
// bounds.
template <class Value>
struct ConstantOf {
  static constexpr CurveKind kKind = CurveKind::Constant;
  Value value{};
  bool operator==(const ConstantOf&) const = default;
};
struct Sine {
  static constexpr CurveKind kKind = CurveKind::Sine;
  std::uint64_t period_ms = 0;
  double amplitude = 0.0;
  double offset = 0.0;
  bool operator==(const Sine&) const = default;
};
template <class Number>
struct RampOf {
  static constexpr CurveKind kKind = CurveKind::Ramp;
  Number min{};
  Number max{};
  Number step{};
  std::uint64_t period_ms = 0;
  bool operator==(const RampOf&) const = default;
};
template <class Value>
struct PulseOf {
  static constexpr CurveKind kKind = CurveKind::Pulse;
  Value on{};
  Value off{};
  std::uint64_t period_ms = 0;
  double duty = 0.0;
  bool operator==(const PulseOf&) const = default;
};
template <class Number>
struct RandomOf {
  static constexpr CurveKind kKind = CurveKind::Random;
  std::uint64_t seed = 0;
  Number min{};
  Number max{};
  bool operator==(const RandomOf&) const = default;
};
template <class Number>
struct RandomWalkOf {
  static constexpr CurveKind kKind = CurveKind::RandomWalk;
  std::uint64_t seed = 0;
  Number min{};
  Number max{};
  Number max_step{};
  bool operator==(const RandomWalkOf&) const = default;
};

// Alternatives in kind order: constant, sine, ramp, pulse, random, random walk.
template <class Value, class Number>
using CurveOf =
    std::variant<ConstantOf<Value>, Sine, RampOf<Number>, PulseOf<Value>, RandomOf<Number>, RandomWalkOf<Number>>;

// Floating-point curves (IEC 104 and DL/T 645 points).
using Constant = ConstantOf<double>;
using Ramp = RampOf<double>;
using Pulse = PulseOf<double>;
using Random = RandomOf<double>;
using RandomWalk = RandomWalkOf<double>;
using Curve = CurveOf<double, double>;

enum class Rules : std::uint8_t {
  // Ramp: min + step * k, k counting whole periods and starting again past max. Pulse: on while
  // duty > phase. Random kinds on XorShift64; a walk moves by 2 * max_step * u - max_step.
  // With integer bounds the same rules in exact integer arithmetic (ramp_i64, random_i64,
  // walk_i64 below), drawing whole XorShift64 numbers.
  Stepped,
  // Ramp: rises through each period from min towards max, rounded to multiples of step. Pulse:
  // on while the time into the period < period * duty. Random kinds on XorShift64Star; a walk
  // moves by max_step * (2u - 1). Floating-point bounds only.
  Continuous,
};

// What a curve keeps from one evaluation to the next.
template <class Number>
struct CurveStateOf {
  std::uint64_t generator = kDefaultSeed;
  Number position{};  // a random walk's last value
  bool operator==(const CurveStateOf&) const = default;
};
using CurveState = CurveStateOf<double>;

// The start state: the curve's seed, `zero_seed` for a seed of 0 and for the kinds without one,
// and the walk starting at `initial`. The floating-point simulators start such generators at
// kDefaultSeed, the Modbus simulator at 1.
template <class Value, class Number>
CurveStateOf<Number> start_state(const CurveOf<Value, Number>& curve, std::type_identity_t<Number> initial,
                                 std::uint64_t zero_seed = kDefaultSeed) {
  CurveStateOf<Number> s{zero_seed, initial};
  if (const auto* r = std::get_if<RandomOf<Number>>(&curve); r && r->seed != 0) s.generator = r->seed;
  if (const auto* w = std::get_if<RandomWalkOf<Number>>(&curve); w && w->seed != 0) s.generator = w->seed;
  return s;
}

// The broken parameter rule of a curve, shared by the project formats that state these texts.
enum class CurveFault : std::uint8_t { ZeroPeriod, InvalidRange, NonPositiveStep, DutyOutOfRange, NonPositiveMaxStep };

// "period must be non-zero", "simulation range is invalid: min exceeds max", "ramp step must be
// positive", "duty cycle must be in 0.0..=1.0", "random walk max step must be positive".
std::string_view to_string(CurveFault f);

// The first rule the curve breaks, in order: the period (sine, ramp, pulse), then the range
// (ramp, random kinds), the ramp's step, the pulse's duty (NaN breaks it) and the walk's step.
template <class Value, class Number>
std::optional<CurveFault> first_fault(const CurveOf<Value, Number>& curve) {
  return std::visit(
      []<class C>(const C& c) -> std::optional<CurveFault> {
        if constexpr (std::is_same_v<C, Sine>) {
          if (c.period_ms == 0) return CurveFault::ZeroPeriod;
        } else if constexpr (std::is_same_v<C, RampOf<Number>>) {
          if (c.period_ms == 0) return CurveFault::ZeroPeriod;
          if (c.min > c.max) return CurveFault::InvalidRange;
          if (!(c.step > 0)) return CurveFault::NonPositiveStep;
        } else if constexpr (std::is_same_v<C, PulseOf<Value>>) {
          if (c.period_ms == 0) return CurveFault::ZeroPeriod;
          if (!(c.duty >= 0.0 && c.duty <= 1.0)) return CurveFault::DutyOutOfRange;
        } else if constexpr (std::is_same_v<C, RandomOf<Number>>) {
          if (c.min > c.max) return CurveFault::InvalidRange;
        } else if constexpr (std::is_same_v<C, RandomWalkOf<Number>>) {
          if (c.min > c.max) return CurveFault::InvalidRange;
          if (!(c.max_step > 0)) return CurveFault::NonPositiveMaxStep;
        }
        return std::nullopt;
      },
      curve);
}

// Signed 64-bit curves (Modbus points). All exact for every range of signed 64-bit bounds.
// min + step * (q mod (n + 1)), q = t / period, n = (max - min) / step; min when the range or the
// step is invalid.
std::int64_t ramp_i64(std::int64_t min, std::int64_t max, std::int64_t step, std::uint64_t period_ms,
                      std::uint64_t t_ms);
// min + (draw mod (max - min + 1)).
std::int64_t random_i64(std::int64_t min, std::int64_t max, std::uint64_t draw);
// last + (draw mod (2 max_step + 1)) - max_step, clamped to min ... max (min when max < min).
std::int64_t walk_i64(std::int64_t min, std::int64_t max, std::int64_t max_step, std::int64_t last, std::uint64_t draw);

// The floating-point arithmetic behind evaluate.
namespace detail {
double stepped_ramp(const Ramp& c, std::uint64_t t_ms);
double continuous_ramp(const Ramp& c, std::uint64_t t_ms);
// One draw in [0, 1) from the generator of the rules; advances `generator`.
double draw_unit(std::uint64_t& generator, Rules rules);
}  // namespace detail

// The curve's value at `t_ms` since the start; advances the generator once for the random kinds.
// Periods are checked by the project formats: a zero period is not evaluated. A constant or a
// pulse gives its own value; the other kinds give a double (sine, floating-point bounds) or a
// signed 64-bit number (integer bounds), converted to `Value`.
template <class Value, class Number>
Value evaluate(const CurveOf<Value, Number>& curve, CurveStateOf<Number>& s, std::uint64_t t_ms, Rules rules) {
  constexpr bool integer = std::is_integral_v<Number>;
  static_assert(integer ? std::is_same_v<Number, std::int64_t> : std::is_same_v<Number, double>,
                "curve bounds are doubles or signed 64-bit integers");
  assert(!integer || rules == Rules::Stepped);
  const bool stepped = rules == Rules::Stepped;
  return std::visit(
      [&]<class C>(const C& c) -> Value {
        if constexpr (std::is_same_v<C, ConstantOf<Value>>) {
          return c.value;
        } else if constexpr (std::is_same_v<C, Sine>) {
          return Value(sine(c.amplitude, c.offset, t_ms, c.period_ms));
        } else if constexpr (std::is_same_v<C, RampOf<Number>>) {
          if constexpr (integer)
            return Value(ramp_i64(c.min, c.max, c.step, c.period_ms, t_ms));
          else
            return Value(stepped ? detail::stepped_ramp(c, t_ms) : detail::continuous_ramp(c, t_ms));
        } else if constexpr (std::is_same_v<C, PulseOf<Value>>) {
          if (stepped) return c.duty > phase(t_ms, c.period_ms) ? c.on : c.off;
          const double in_period = static_cast<double>(t_ms % c.period_ms);
          return in_period < static_cast<double>(c.period_ms) * c.duty ? c.on : c.off;
        } else if constexpr (std::is_same_v<C, RandomOf<Number>>) {
          if constexpr (integer) {
            XorShift64 g{s.generator};
            const std::uint64_t draw = g.next();
            s.generator = g.state;
            return Value(random_i64(c.min, c.max, draw));
          } else {
            return Value(c.min + detail::draw_unit(s.generator, rules) * (c.max - c.min));
          }
        } else {
          if constexpr (integer) {
            XorShift64 g{s.generator};
            const std::uint64_t draw = g.next();
            s.generator = g.state;
            s.position = walk_i64(c.min, c.max, c.max_step, s.position, draw);
          } else {
            const double u = detail::draw_unit(s.generator, rules);
            const double v =
                stepped ? s.position + 2 * c.max_step * u - c.max_step : s.position + c.max_step * (2.0 * u - 1.0);
            s.position = std::clamp(v, c.min, c.max);
          }
          return Value(s.position);
        }
      },
      curve);
}

// ---- the time curves (OPC UA points) ----

// offset (min + max) / 2 and amplitude (max - min) / 2 around it, one turn per period_s (at least
// 1 ms).
struct SineBetween {
  static constexpr CurveKind kKind = CurveKind::Sine;
  double min = 0.0;
  double max = 0.0;
  double period_s = 0.0;
  bool operator==(const SineBetween&) const = default;
};
// A triangle wave from min up to max and back, at rate_per_s units a second (at least 0.001).
struct Gradient {
  static constexpr CurveKind kKind = CurveKind::Gradient;
  double min = 0.0;
  double max = 0.0;
  double rate_per_s = 0.0;
  bool operator==(const Gradient&) const = default;
};
// 1 for on_s seconds, then 0 for off_s seconds (each at least 1 ms).
struct OnOff {
  static constexpr CurveKind kKind = CurveKind::Pulse;
  double on_s = 0.0;
  double off_s = 0.0;
  bool operator==(const OnOff&) const = default;
};
// A fixed sum of three sines between min and max: looks random, never is.
struct Noise {
  static constexpr CurveKind kKind = CurveKind::Noise;
  double min = 0.0;
  double max = 0.0;
  double period_s = 0.0;
  bool operator==(const Noise&) const = default;
};

// Alternatives in kind order: constant, sine, gradient, pulse, noise.
using TimeCurve = std::variant<Constant, SineBetween, Gradient, OnOff, Noise>;

// The curve's value `t_s` seconds after the start.
double value_at(const TimeCurve& curve, double t_s);

// The kind of the alternative a curve variant holds.
template <class... C>
CurveKind kind_of(const std::variant<C...>& curve) {
  return std::visit([]<class K>(const K&) { return K::kKind; }, curve);
}

}  // namespace velk::sim
