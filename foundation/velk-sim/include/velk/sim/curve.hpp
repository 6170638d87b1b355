// The value curves of the simulators: one definition of their parameters, the generators behind
// the random kinds and one evaluator. The project formats keep their own keys, records and
// messages; only the parameters and the arithmetic live here.
//
// The simulators do not all compute a curve the same way (their projects promise different
// sequences), so the evaluator takes the rules it follows: `Rules::Stepped` (DL/T 645) and
// `Rules::Continuous` (IEC 104) for floating-point curves, and the signed 64-bit helpers at the
// end for the Modbus simulator, whose ramp and random kinds yield integers.
#pragma once

#include <cstdint>
#include <variant>

namespace velk::sim {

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

// Fraction of the period elapsed at `t_ms`; a zero period counts as the period's start.
double phase(std::uint64_t t_ms, std::uint64_t period_ms);

// offset + amplitude * sin(2 pi phase).
double sine(double amplitude, double offset, std::uint64_t t_ms, std::uint64_t period_ms);

// Floating-point curves (IEC 104 and DL/T 645 points).
struct Constant {
    double value = 0.0;
    bool operator==(const Constant&) const = default;
};
struct Sine {
    std::uint64_t period_ms = 0;
    double amplitude = 0.0;
    double offset = 0.0;
    bool operator==(const Sine&) const = default;
};
struct Ramp {
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;
    std::uint64_t period_ms = 0;
    bool operator==(const Ramp&) const = default;
};
struct Pulse {
    double on = 0.0;
    double off = 0.0;
    std::uint64_t period_ms = 0;
    double duty = 0.0;
    bool operator==(const Pulse&) const = default;
};
struct Random {
    std::uint64_t seed = 0;
    double min = 0.0;
    double max = 0.0;
    bool operator==(const Random&) const = default;
};
struct RandomWalk {
    std::uint64_t seed = 0;
    double min = 0.0;
    double max = 0.0;
    double max_step = 0.0;
    bool operator==(const RandomWalk&) const = default;
};

// Alternatives in kind order: constant, sine, ramp, pulse, random, random walk.
using Curve = std::variant<Constant, Sine, Ramp, Pulse, Random, RandomWalk>;

enum class Rules : std::uint8_t {
    // Ramp: min + step * k, k counting whole periods and starting again past max. Pulse: on while
    // duty > phase. Random kinds on XorShift64; a walk moves by 2 * max_step * u - max_step.
    Stepped,
    // Ramp: rises through each period from min towards max, rounded to multiples of step. Pulse:
    // on while the time into the period < period * duty. Random kinds on XorShift64Star; a walk
    // moves by max_step * (2u - 1).
    Continuous,
};

// What a curve keeps from one evaluation to the next.
struct CurveState {
    std::uint64_t generator = kDefaultSeed;
    double position = 0.0;  // a random walk's last value
    bool operator==(const CurveState&) const = default;
};

// The start state: the curve's seed (kDefaultSeed for a seed of 0 and for the kinds without one)
// and the walk starting at `initial`.
CurveState start_state(const Curve& curve, double initial);

// The curve's value at `t_ms` since the start; advances the generator once for the random kinds.
// Periods are checked by the project formats: a zero period is not evaluated.
double evaluate(const Curve& curve, CurveState& state, std::uint64_t t_ms, Rules rules);

// Signed 64-bit curves (Modbus points). All exact for every range of signed 64-bit bounds.
// min + step * (q mod (n + 1)), q = t / period, n = (max - min) / step; min when the range or the
// step is invalid.
std::int64_t ramp_i64(std::int64_t min, std::int64_t max, std::int64_t step, std::uint64_t period_ms,
                      std::uint64_t t_ms);
// min + (draw mod (max - min + 1)).
std::int64_t random_i64(std::int64_t min, std::int64_t max, std::uint64_t draw);
// last + (draw mod (2 max_step + 1)) - max_step, clamped to min ... max (min when max < min).
std::int64_t walk_i64(std::int64_t min, std::int64_t max, std::int64_t max_step, std::int64_t last,
                      std::uint64_t draw);

}  // namespace velk::sim
