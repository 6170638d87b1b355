#include "velk/sim/curve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

namespace velk::sim {

namespace {

double stepped_ramp(const Ramp& c, std::uint64_t t) {
    const double steps = std::floor((c.max - c.min) / c.step) + 1;
    // Saturating conversion: a tiny step over a wide range must not overflow.
    constexpr double kMax = 9.2e18;
    const std::int64_t n = steps >= kMax ? std::numeric_limits<std::int64_t>::max()
                           : steps < 1    ? 1
                                          : static_cast<std::int64_t>(steps);
    const auto k = static_cast<std::int64_t>((t / c.period_ms) % static_cast<std::uint64_t>(n));
    return std::min(c.min + c.step * static_cast<double>(k), c.max);
}

double continuous_ramp(const Ramp& c, std::uint64_t t) {
    // Multiples of the step counted from 0, halves away from zero (std::round).
    return std::round((c.min + (c.max - c.min) * phase(t, c.period_ms)) / c.step) * c.step;
}

double draw_unit(CurveState& s, Rules rules) {
    if (rules == Rules::Stepped) {
        XorShift64 g{s.generator};
        const double u = g.next_unit();
        s.generator = g.state;
        return u;
    }
    XorShift64Star g{s.generator};
    const double u = g.next_unit();
    s.generator = g.state;
    return u;
}

}  // namespace

double phase(std::uint64_t t, std::uint64_t period_ms) {
    if (period_ms == 0) return 0.0;
    return static_cast<double>(t % period_ms) / static_cast<double>(period_ms);
}

double sine(double amplitude, double offset, std::uint64_t t, std::uint64_t period_ms) {
    return offset + amplitude * std::sin(2.0 * std::numbers::pi * phase(t, period_ms));
}

CurveState start_state(const Curve& curve, double initial) {
    CurveState s{kDefaultSeed, initial};
    if (const auto* r = std::get_if<Random>(&curve); r && r->seed != 0) s.generator = r->seed;
    if (const auto* w = std::get_if<RandomWalk>(&curve); w && w->seed != 0) s.generator = w->seed;
    return s;
}

double evaluate(const Curve& curve, CurveState& s, std::uint64_t t, Rules rules) {
    const bool stepped = rules == Rules::Stepped;
    return std::visit(
        [&]<class C>(const C& c) -> double {
            if constexpr (std::is_same_v<C, Constant>) {
                return c.value;
            } else if constexpr (std::is_same_v<C, Sine>) {
                return sine(c.amplitude, c.offset, t, c.period_ms);
            } else if constexpr (std::is_same_v<C, Ramp>) {
                return stepped ? stepped_ramp(c, t) : continuous_ramp(c, t);
            } else if constexpr (std::is_same_v<C, Pulse>) {
                if (stepped) return c.duty > phase(t, c.period_ms) ? c.on : c.off;
                const double in_period = static_cast<double>(t % c.period_ms);
                return in_period < static_cast<double>(c.period_ms) * c.duty ? c.on : c.off;
            } else if constexpr (std::is_same_v<C, Random>) {
                return c.min + draw_unit(s, rules) * (c.max - c.min);
            } else {
                const double u = draw_unit(s, rules);
                const double v = stepped ? s.position + 2 * c.max_step * u - c.max_step
                                         : s.position + c.max_step * (2.0 * u - 1.0);
                s.position = std::clamp(v, c.min, c.max);
                return s.position;
            }
        },
        curve);
}

// Unsigned 64-bit arithmetic: the width max - min always fits there, and step * index never
// exceeds it, so the wrap-around sum read as signed is exact even where the signed difference
// would overflow.
std::int64_t ramp_i64(std::int64_t min, std::int64_t max, std::int64_t step, std::uint64_t period_ms,
                      std::uint64_t t) {
    if (max < min || step < 1) return min;
    const std::uint64_t width = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min);
    const std::uint64_t ustep = static_cast<std::uint64_t>(step);
    const std::uint64_t n = width / ustep;
    const std::uint64_t q = period_ms == 0 ? 0 : t / period_ms;
    const std::uint64_t index = n == UINT64_MAX ? q : q % (n + 1);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + ustep * index);
}

// The full signed 64-bit range has span 2^64, which wraps to 0: every draw is then a value of the
// range, so min + draw is taken as is.
std::int64_t random_i64(std::int64_t min, std::int64_t max, std::uint64_t draw) {
    const std::uint64_t span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min) + 1;
    const std::uint64_t offset = span == 0 ? draw : draw % span;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(min) + offset);
}

std::int64_t walk_i64(std::int64_t min, std::int64_t max, std::int64_t max_step, std::int64_t last,
                      std::uint64_t draw) {
    __int128 d = 0;
    if (max_step > 0) {
        // 2 * max_step + 1 <= 2^64 - 1 for every positive max_step.
        const std::uint64_t m = 2 * static_cast<std::uint64_t>(max_step) + 1;
        d = static_cast<__int128>(draw % m) - max_step;
    }
    const __int128 v = static_cast<__int128>(last) + d;
    if (max < min) return min;
    return static_cast<std::int64_t>(std::clamp<__int128>(v, min, max));
}

}  // namespace velk::sim
