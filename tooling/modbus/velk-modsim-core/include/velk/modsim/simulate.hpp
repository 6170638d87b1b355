// Point simulation: the rules that drive single points of a register bank on every tick, their
// parameter check, the per-point runtime state and the evaluation that writes into a bank.
#pragma once

#include "velk/modbus/bank.hpp"
#include "velk/modbus/value.hpp"
#include "velk/sim/curve.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velk::modsim {

// Points live in the data areas of the server's register bank; the project and the register
// commands name the areas as the bank does.
using modbus::data_area_from_str;
using modbus::DataArea;
using modbus::is_bit_area;
using modbus::RegisterBank;

// The generator of the random simulations and the fault injector (xorshift64, 13, 7, 17); a state
// of 0 would stay 0, so seeds of 0 are replaced by 1.
using XorShift64 = sim::XorShift64;

// The shared curves over register values: a constant or a pulse holds a value of any register
// kind, the ramp and the random kinds have signed 64-bit bounds.
namespace simulation {
using Constant = sim::ConstantOf<modbus::RegisterValue>;
using Sine = sim::Sine;
using Ramp = sim::RampOf<std::int64_t>;
using Pulse = sim::PulseOf<modbus::RegisterValue>;
using Random = sim::RandomOf<std::int64_t>;
using RandomWalk = sim::RandomWalkOf<std::int64_t>;
}  // namespace simulation

// The curve rule a simulation breaks; its text is the shared rule's ("period must be non-zero",
// "simulation range is invalid: min exceeds max", ...).
class SimulationError {
 public:
  explicit SimulationError(sim::CurveFault fault) : fault_(fault) {}

  sim::CurveFault fault() const { return fault_; }
  std::string message() const { return std::string(sim::to_string(fault_)); }

  bool operator==(const SimulationError&) const = default;

 private:
  sim::CurveFault fault_;
};

struct Simulation {
  // Alternatives in kind order; JSON tags "constant", "sine", "ramp", "pulse", "random", "random_walk".
  using Kind = sim::CurveOf<modbus::RegisterValue, std::int64_t>;
  Kind kind;

  // The JSON `kind` text of the alternative.
  std::string_view kind_name() const;
  // The checks of the kind, in order; the first failure is returned.
  std::expected<void, SimulationError> validate() const;

  bool operator==(const Simulation&) const = default;
};

// JSON `kind` text ("random_walk") for an alternative index and back.
std::string_view simulation_kind_name(std::size_t index);
std::optional<std::size_t> simulation_kind_index(std::string_view name);

// The runtime form of one point simulation of a device, built anew at every device start.
struct SimulatedPoint {
  Simulation simulation;
  // The generator starts at the seed (1 for seed 0) for Random / RandomWalk, at 1 otherwise; the
  // walk starts at 0.
  sim::CurveStateOf<std::int64_t> state{1, 0};
  std::uint16_t address = 0;
  DataArea area = DataArea::HoldingRegisters;
  // In register areas the point's format or `unsigned`; always none in bit areas.
  std::optional<modbus::RegisterFormat> format;

  // Built from a project point (its `sim`, `area`, `address` and optional `format`).
  static SimulatedPoint from_parts(const Simulation& simulation, DataArea area, std::uint16_t address,
                                   std::optional<modbus::RegisterFormat> format);

  // Evaluates the curve at `elapsed_ms` by the stepped rules; advances the generator once for
  // the random kinds.
  modbus::RegisterValue evaluate(std::uint64_t elapsed_ms);

  bool operator==(const SimulatedPoint&) const = default;
};

namespace simulate {

// Evaluates the points in order and stores each value into `bank` (the caller holds the bank's
// write lock and the point list's lock). Windows do not apply. A value the format cannot convert,
// or words that would end past the area, leave the bank unchanged for that point, silently; every
// write, changed value or not, adds one to the bank's change counter. Never fails.
void apply_points(std::span<SimulatedPoint> points, std::uint64_t elapsed_ms, RegisterBank& bank);

// The truth of a value stored into a coil or discrete input.
bool truth(const modbus::RegisterValue& v);

}  // namespace simulate

}  // namespace velk::modsim
