/*
 * Turns a station's points into tick entries and computes their values. prepare_points sets up
 * each entry's generator and position once. evaluate then lends both to the shared curve code and
 * stores them back, so successive calls continue one sequence. Entries must therefore be kept
 * between ticks, as rebuilding them restarts every random curve.
 */
#include "velk/iec104sim/simulate.hpp"

#include <algorithm>
#include <limits>

namespace velk::iec104sim::simulate {

double next_unit(std::uint64_t& x) {
  sim::XorShift64Star g{x};
  const double u = g.next_unit();
  x = g.state;
  return u;
}

double evaluate(PointSimState& e, std::uint64_t t) {
  sim::CurveState state{e.generator, e.position};
  const double v = sim::evaluate(e.curve.curve, state, t, sim::Rules::Continuous);
  e.generator = state.generator;
  e.position = state.position;
  return v;
}

std::expected<std::vector<PointSimState>, std::string> prepare_points(std::span<const Iec104SimPoint> points) {
  std::vector<PointSimState> out;
  for (const Iec104SimPoint& p : points) {
    if (!p.simulation) continue;
    if (auto r = p.simulation->validate(); !r) return std::unexpected(std::move(r.error()));
    const auto& curve = p.simulation->curve;
    if (std::holds_alternative<curve::Constant>(curve)) continue;
    PointSimState s{*p.simulation, 0.0, kDefaultSeed, p.ioa};
    // A seed of 0 keeps kDefaultSeed, because a xorshift state of 0 would stay 0 forever.
    if (const auto* r = std::get_if<curve::Random>(&curve); r && r->seed != 0) s.generator = r->seed;
    if (const auto* w = std::get_if<curve::RandomWalk>(&curve)) {
      // A walk starts at the point's configured value.
      s.position = p.value;
      if (w->seed != 0) s.generator = w->seed;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::chrono::milliseconds tick_period(std::uint64_t tick_interval_ms) {
  return sim::tick_period(tick_interval_ms, static_cast<std::uint64_t>(kMinTickPeriod.count()));
}

}  // namespace velk::iec104sim::simulate
