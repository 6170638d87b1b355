#include "velk/iec104sim/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace velk::iec104sim::simulate {

double next_unit(std::uint64_t& x) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const std::uint64_t out = x * 0x2545F4914F6CDD1Dull;
    return static_cast<double>(out >> 11) * 0x1.0p-53;
}

double evaluate(PointSimState& e, std::uint64_t t) {
    return std::visit(
        [&](const auto& c) -> double {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, curve::Sine>) {
                const double phase = static_cast<double>(t % c.period_ms) / static_cast<double>(c.period_ms);
                return c.offset + c.amplitude * std::sin(2.0 * std::numbers::pi * phase);
            } else if constexpr (std::is_same_v<C, curve::Ramp>) {
                const double phase = static_cast<double>(t % c.period_ms) / static_cast<double>(c.period_ms);
                // Multiples of the step counted from 0, halves away from zero (std::round).
                return std::round((c.min + (c.max - c.min) * phase) / c.step) * c.step;
            } else if constexpr (std::is_same_v<C, curve::Pulse>) {
                const double in_period = static_cast<double>(t % c.period_ms);
                return in_period < static_cast<double>(c.period_ms) * c.duty ? c.on : c.off;
            } else if constexpr (std::is_same_v<C, curve::Random>) {
                return c.min + next_unit(e.generator) * (c.max - c.min);
            } else if constexpr (std::is_same_v<C, curve::RandomWalk>) {
                const double u = next_unit(e.generator);
                e.position = std::clamp(e.position + c.max_step * (2.0 * u - 1.0), c.min, c.max);
                return e.position;
            } else {
                return c.value;  // never in a tick list
            }
        },
        e.curve.curve);
}

std::expected<std::vector<PointSimState>, std::string> prepare_points(std::span<const Iec104SimPoint> points) {
    std::vector<PointSimState> out;
    for (const Iec104SimPoint& p : points) {
        if (!p.simulation) continue;
        if (auto r = p.simulation->validate(); !r) return std::unexpected(std::move(r.error()));
        const auto& curve = p.simulation->curve;
        if (std::holds_alternative<curve::Constant>(curve)) continue;
        PointSimState s{*p.simulation, 0.0, kDefaultSeed, p.ioa};
        if (const auto* r = std::get_if<curve::Random>(&curve); r && r->seed != 0) s.generator = r->seed;
        if (const auto* w = std::get_if<curve::RandomWalk>(&curve)) {
            s.position = p.value;
            if (w->seed != 0) s.generator = w->seed;
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::chrono::milliseconds tick_period(std::uint64_t tick_interval_ms) {
    const auto floor = static_cast<std::uint64_t>(kMinTickPeriod.count());
    // A longer period than a timer can hold means "practically never": cap it instead of wrapping.
    constexpr std::uint64_t kCeiling = std::numeric_limits<std::int32_t>::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp(tick_interval_ms, floor, kCeiling)));
}

}  // namespace velk::iec104sim::simulate
