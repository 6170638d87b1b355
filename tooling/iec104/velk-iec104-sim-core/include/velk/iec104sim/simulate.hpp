// Point curves on the simulation tick: the tick list of a station (`prepare_points`), the curve
// evaluation at a time since the station started (`evaluate`) and the generator behind "random"
// and "randomWalk" (xorshift64*, so that equal seeds give equal sequences on every machine).
#pragma once

#include "velk/iec104sim/project.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velk::iec104sim::simulate {

// The start state of a generator whose seed is 0, and of the curves that use no generator.
inline constexpr std::uint64_t kDefaultSeed = sim::kDefaultSeed;
// Ticks never come faster than this, whatever the project asks.
inline constexpr std::chrono::milliseconds kMinTickPeriod{50};

struct PointSimState {
  Iec104Simulation curve;
  double position = 0.0;  // a random walk's current value
  std::uint64_t generator = kDefaultSeed;
  std::uint32_t ioa = 0;
  bool operator==(const PointSimState&) const = default;
};

// The next number in [0, 1) with 53 significant bits; advances `state`.
double next_unit(std::uint64_t& state);

// The curve's value at `t_ms` since the start; advances the entry's generator and walk position.
double evaluate(PointSimState& entry, std::uint64_t t_ms);

// The tick list of one device's points in point order: points without a curve and "constant"
// curves are left out. The first curve that fails its check ends it with that curve's bare text.
std::expected<std::vector<PointSimState>, std::string> prepare_points(std::span<const Iec104SimPoint> points);

// The tick period for a project's interval (never below kMinTickPeriod).
std::chrono::milliseconds tick_period(std::uint64_t tick_interval_ms);

}  // namespace velk::iec104sim::simulate
