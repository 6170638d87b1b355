#include "velk/modsim/simulate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace velk::modsim {

namespace {

constexpr std::array<std::string_view, 6> kKindNames = {"constant", "sine", "ramp", "pulse", "random", "random_walk"};

}  // namespace

std::string SimulationError::message() const {
    switch (kind_) {
        case Kind::ZeroParameter: return fmt::format("{} must be non-zero", parameter_);
        case Kind::InvalidRange: return "simulation range is invalid: min exceeds max";
        case Kind::NonPositiveStep: return "ramp step must be positive";
        case Kind::DutyOutOfRange: return "duty cycle must be in 0.0..=1.0";
        case Kind::NonPositiveMaxStep: return "random walk max step must be positive";
    }
    return {};
}

std::string_view simulation_kind_name(std::size_t index) {
    return index < kKindNames.size() ? kKindNames[index] : std::string_view{};
}

std::optional<std::size_t> simulation_kind_index(std::string_view name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) return i;
    }
    return std::nullopt;
}

std::string_view Simulation::kind_name() const { return kKindNames[kind.index()]; }

std::expected<void, SimulationError> Simulation::validate() const {
    using K = SimulationError::Kind;
    const auto fail = [](SimulationError e) { return std::unexpected(e); };
    return std::visit(
        [&]<class T>(const T& s) -> std::expected<void, SimulationError> {
            using namespace simulation;
            if constexpr (std::is_same_v<T, Sine>) {
                if (s.period_ms == 0) return fail(SimulationError::zero_parameter("period"));
            } else if constexpr (std::is_same_v<T, Ramp>) {
                if (s.period_ms == 0) return fail(SimulationError::zero_parameter("period"));
                if (s.max < s.min) return fail(SimulationError::of(K::InvalidRange));
                if (s.step < 1) return fail(SimulationError::of(K::NonPositiveStep));
            } else if constexpr (std::is_same_v<T, Pulse>) {
                if (s.period_ms == 0) return fail(SimulationError::zero_parameter("period"));
                if (!(s.duty >= 0.0 && s.duty <= 1.0)) return fail(SimulationError::of(K::DutyOutOfRange));
            } else if constexpr (std::is_same_v<T, Random>) {
                if (s.max < s.min) return fail(SimulationError::of(K::InvalidRange));
            } else if constexpr (std::is_same_v<T, RandomWalk>) {
                if (s.max < s.min) return fail(SimulationError::of(K::InvalidRange));
                if (s.max_step < 1) return fail(SimulationError::of(K::NonPositiveMaxStep));
            }
            return {};
        },
        kind);
}

SimulatedPoint SimulatedPoint::from_parts(const Simulation& sim, DataArea area, std::uint16_t address,
                                          std::optional<modbus::RegisterFormat> format) {
    SimulatedPoint p{sim, 1, 0, address, area, std::nullopt};
    if (const auto* r = std::get_if<simulation::Random>(&sim.kind)) p.rng_state = r->seed == 0 ? 1 : r->seed;
    if (const auto* w = std::get_if<simulation::RandomWalk>(&sim.kind)) p.rng_state = w->seed == 0 ? 1 : w->seed;
    if (!is_bit_area(area)) p.format = format.value_or(modbus::RegisterFormat::Unsigned);
    return p;
}

modbus::RegisterValue SimulatedPoint::evaluate(std::uint64_t t) {
    return std::visit(
        [&]<class T>(const T& s) -> modbus::RegisterValue {
            using namespace simulation;
            if constexpr (std::is_same_v<T, Constant>) {
                return s.value;
            } else if constexpr (std::is_same_v<T, Sine>) {
                return sim::sine(s.amplitude, s.offset, t, s.period_ms);
            } else if constexpr (std::is_same_v<T, Ramp>) {
                return sim::ramp_i64(s.min, s.max, s.step, s.period_ms, t);
            } else if constexpr (std::is_same_v<T, Pulse>) {
                return s.duty > sim::phase(t, s.period_ms) ? s.on : s.off;
            } else if constexpr (std::is_same_v<T, Random>) {
                XorShift64 rng{rng_state};
                const auto draw = rng.next();
                rng_state = rng.state;
                return sim::random_i64(s.min, s.max, draw);
            } else {
                XorShift64 rng{rng_state};
                const auto draw = rng.next();
                rng_state = rng.state;
                walk_value = sim::walk_i64(s.min, s.max, s.max_step, walk_value, draw);
                return walk_value;
            }
        },
        simulation.kind);
}

namespace simulate {

bool truth(const modbus::RegisterValue& v) {
    return std::visit(
        []<class T>(const T& x) -> bool {
            if constexpr (std::is_same_v<T, bool>) return x;
            else if constexpr (std::is_same_v<T, std::string>) return !x.empty();
            else if constexpr (std::is_floating_point_v<T>) return !(x == 0);  // NaN counts as true
            else return x != 0;
        },
        v);
}

void apply_points(std::span<SimulatedPoint> points, std::uint64_t elapsed_ms, RegisterBank& bank) {
    for (auto& point : points) {
        const auto value = point.evaluate(elapsed_ms);
        if (is_bit_area(point.area)) {
            auto bits = bank.bits(point.area);
            if (point.address >= bits.size()) continue;
            bits[point.address] = truth(value) ? 1 : 0;
            bank.note_change();
            continue;
        }
        const auto words = modbus::to_registers(point.format.value_or(modbus::RegisterFormat::Unsigned), value);
        auto registers = bank.registers(point.area);
        if (!words || words->empty() || point.address + words->size() > registers.size()) continue;
        std::copy(words->begin(), words->end(), registers.begin() + point.address);
        bank.note_change();
    }
}

}  // namespace simulate

}  // namespace velk::modsim
