/*
 * Turns simulation curves into values in a register bank. Kind names and indexes are matched
 * through sim::kind_word, from_parts builds a point with its start state, and apply_points
 * evaluates the points in span order for one elapsed time and writes the results. When two points
 * cover the same address, the later one in the span stays.
 */
#include "velk/modsim/simulate.hpp"

#include <algorithm>
#include <array>

namespace velk::modsim {

// The tick curves stand first in the kinds' list, in the order of the curve variant.
std::string_view simulation_kind_name(std::size_t index) {
  if (index >= std::variant_size_v<Simulation::Kind>) return {};
  return sim::kind_word(static_cast<sim::CurveKind>(index), sim::KeyCase::Snake);
}

std::optional<std::size_t> simulation_kind_index(std::string_view name) {
  for (std::size_t i = 0; i < std::variant_size_v<Simulation::Kind>; ++i) {
    if (simulation_kind_name(i) == name) return i;
  }
  return std::nullopt;
}

std::string_view Simulation::kind_name() const { return sim::kind_word(sim::kind_of(kind), sim::KeyCase::Snake); }

std::expected<void, SimulationError> Simulation::validate() const {
  if (const auto fault = sim::first_fault(kind)) return std::unexpected(SimulationError(*fault));
  return {};
}

SimulatedPoint SimulatedPoint::from_parts(const Simulation& simulation, DataArea area, std::uint16_t address,
                                          std::optional<modbus::RegisterFormat> format) {
  SimulatedPoint p{simulation, sim::start_state(simulation.kind, 0, 1), address, area, std::nullopt};
  // A bit-area point keeps no format, even when the caller passes one; a register point without
  // one becomes Unsigned.
  if (!is_bit_area(area)) p.format = format.value_or(modbus::RegisterFormat::Unsigned);
  return p;
}

modbus::RegisterValue SimulatedPoint::evaluate(std::uint64_t t) {
  return sim::evaluate(simulation.kind, state, t, sim::Rules::Stepped);
}

namespace simulate {

// A string is true when it has characters, so the text "0" counts as true.
bool truth(const modbus::RegisterValue& v) {
  return std::visit(
      []<class T>(const T& x) -> bool {
        if constexpr (std::is_same_v<T, bool>)
          return x;
        else if constexpr (std::is_same_v<T, std::string>)
          return !x.empty();
        else if constexpr (std::is_floating_point_v<T>)
          return !(x == 0);  // NaN counts as true
        else
          return x != 0;
      },
      v);
}

void apply_points(std::span<SimulatedPoint> points, std::uint64_t elapsed_ms, RegisterBank& bank) {
  for (auto& point : points) {
    // The value is computed before the range checks, so a point that cannot be written is still
    // evaluated with its state.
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
    // A value is written whole or not at all: two words at address 9 of a 10-register area give 9
    // + 2 = 11 > 10 and are skipped.
    if (!words || words->empty() || point.address + words->size() > registers.size()) continue;
    std::copy(words->begin(), words->end(), registers.begin() + point.address);
    bank.note_change();
  }
}

}  // namespace simulate

}  // namespace velk::modsim
