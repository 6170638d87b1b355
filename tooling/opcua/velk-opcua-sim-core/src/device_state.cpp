// Point state of a running simulated server and the value binding of its variables.
#include "velk/opcuasim/device_state.hpp"

#include <exception>

#include <fmt/format.h>

#include "velk/opcua/debug.hpp"
#include "velk/opcuasim/value.hpp"

namespace velk::opcuasim {

CompiledPoints compile_points(const OpcuaSimDevice& device, std::uint16_t ns) {
  CompiledPoints out;
  out.specs.reserve(device.points.size());
  out.initial.reserve(device.points.size());
  for (std::size_t k = 0; k < device.points.size(); ++k) {
    const OpcuaSimPoint& p = device.points[k];
    out.specs.push_back(PointSpec{p.name, opcua::NodeId::numeric(ns, kFirstPointId + static_cast<std::uint32_t>(k)),
                                  p.data_type, p.writable, p.historizing, p.simulation});
    out.initial.push_back(p.initial ? initial_value(*p.initial, p.data_type) : std::nullopt);
  }
  return out;
}

std::shared_ptr<DeviceState> DeviceState::create(std::vector<PointSpec> specs,
                                                 std::vector<std::optional<opcua::Variant>> initial) {
  std::vector<Cell> cells;
  cells.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    opcua::Variant first = i < initial.size() && initial[i] ? std::move(*initial[i])
                                                            : evaluate(specs[i].simulation, specs[i].data_type, 0.0);
    cells.push_back(Cell{std::move(specs[i]), std::move(first), false});
  }
  return std::make_shared<DeviceState>(std::move(cells));
}

DeviceState::Guard::Guard(DeviceState& s)
    : state_(s), lock_(s.mutex_), exceptions_(std::uncaught_exceptions()), was_poisoned_(s.poisoned_) {}

DeviceState::Guard::~Guard() {
  // Unwinding through a holder leaves the cells in an unknown state.
  if (std::uncaught_exceptions() > exceptions_) state_.poisoned_ = true;
}

double DeviceState::elapsed_s() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

std::expected<opcua::Variant, opcua::StatusCode> DeviceState::write_cell(std::size_t index, opcua::Variant value) {
  Guard g(*this);
  if (g.poisoned()) return std::unexpected(kBadInternalError);
  if (index >= g.cells().size()) return std::unexpected(kBadNodeIdUnknown);
  Cell& c = g.cells()[index];
  if (!c.spec.writable) return std::unexpected(kBadNotWritable);
  c.effective = std::move(value);
  c.overridden = true;
  return c.effective;
}

std::vector<PointChange> DeviceState::advance(double t_s) {
  std::vector<PointChange> changes;
  Guard g(*this);
  if (g.poisoned()) return changes;
  for (std::size_t i = 0; i < g.cells().size(); ++i) {
    Cell& c = g.cells()[i];
    if (c.overridden) continue;
    opcua::Variant next = evaluate(c.spec.simulation, c.spec.data_type, t_s);
    if (next == c.effective) continue;
    c.effective = next;
    changes.push_back(PointChange{c.spec.name, c.spec.node_id, i, std::move(next)});
  }
  return changes;
}

std::vector<std::pair<opcua::NodeId, opcua::DataValue>> DeviceState::history_samples(opcua::DateTime now) {
  std::vector<std::pair<opcua::NodeId, opcua::DataValue>> out;
  Guard g(*this);
  if (g.poisoned()) return out;
  for (const Cell& c : g.cells()) {
    if (!c.spec.historizing) continue;
    opcua::DataValue dv;
    dv.value = c.effective;
    dv.source_timestamp = now;
    out.emplace_back(c.spec.node_id, std::move(dv));
  }
  return out;
}

std::string DeviceState::debug() {
  Guard g(*this);
  std::string out = "DeviceState { cells: [";
  for (std::size_t i = 0; i < g.cells().size(); ++i) {
    const Cell& c = g.cells()[i];
    out += fmt::format(
        "{}Cell {{ spec: PointSpec {{ name: \"{}\", node_id: {}, data_type: {}, writable: {}, historizing: {}, "
        "simulation: {} }}, effective: {}, overridden: {} }}",
        i == 0 ? "" : ", ", c.spec.name, nodeid::format(c.spec.node_id), data_type_display(c.spec.data_type),
        c.spec.writable, c.spec.historizing, describe(c.spec.simulation), opcua::debug::text(c.effective),
        c.overridden);
  }
  out += "] }";
  return out;
}

std::string SimPointSource::debug() const { return fmt::format("SimPointSource {{ index: {} }}", index_); }

std::expected<opcua::DataValue, opcua::StatusCode> SimPointSource::read() {
  auto g = state_->lock();
  if (g.poisoned()) return std::unexpected(kBadInternalError);
  if (index_ >= g.cells().size()) return std::unexpected(kBadNodeIdUnknown);
  opcua::DataValue dv;
  dv.value = g.cells()[index_].effective;
  dv.source_timestamp = opcua::DateTime::now();
  return dv;
}

opcua::StatusCode SimPointSource::write(const opcua::DataValue& value) {
  {
    auto g = state_->lock();
    if (g.poisoned() || index_ >= g.cells().size()) return kBadNodeIdUnknown;
    if (!g.cells()[index_].spec.writable) return kBadNotWritable;
  }
  if (!state_->write_cell(index_, value.value)) return kBadNotWritable;
  return opcua::StatusCode::good();
}

}  // namespace velk::opcuasim
