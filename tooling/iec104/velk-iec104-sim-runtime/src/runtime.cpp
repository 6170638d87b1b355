// The IEC 104 part of the simulator runtime: the station, its server, its curves, and the point
// view and value commands.
#include "velk/iec104sim/runtime.hpp"

#include <velk/transport/stream.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velk::iec104sim {

namespace {

using async::Task;

iec104::PointKind station_kind(PointKind k) {
  // Both enumerations list the kinds in the same order.
  static_assert(static_cast<int>(PointKind::Counter) == static_cast<int>(iec104::PointKind::Counter));
  // The cast carries the number over unchanged, so a kind added or moved in one enumeration needs
  // the same change in the other; the assertion compares Counter alone.
  return static_cast<iec104::PointKind>(k);
}

// The result points into the given vector, so it holds only while that vector is left unchanged;
// null when no point has the address.
const Iec104SimPoint* find_point(const std::vector<Iec104SimPoint>& points, std::uint32_t ioa) {
  auto it = std::find_if(points.begin(), points.end(), [ioa](const auto& p) { return p.ioa == ioa; });
  return it == points.end() ? nullptr : &*it;
}

// The point's own checks first, then the element its kind holds.
std::expected<iec104::InformationElement, Iec104SimError> checked_element(const Iec104SimPoint& point, double value) {
  // validate() judges the value stored in the point, so the new value is tried on a copy and a
  // refusal leaves the configured point as it was.
  Iec104SimPoint candidate = point;
  candidate.value = value;
  if (auto checked = candidate.validate(); !checked) return std::unexpected(Iec104SimError::config(checked.error()));
  auto element = iec104::make_element(station_kind(candidate.kind), value);
  if (!element) return std::unexpected(Iec104SimError::config(element.error().message()));
  return std::move(*element);
}

}  // namespace

std::string Iec104SimError::message() const {
  switch (kind_) {
    case Kind::Transport:
      return fmt::format("传输错误:{}", text_);
    case Kind::Config:
      return fmt::format("配置无效:{}", text_);
    case Kind::MissingIoa:
      return fmt::format("IOA {} 不在点表", ioa_);
  }
  return text_;
}

// ---- the IEC 104 part ----

std::expected<std::shared_ptr<StationEntry>, Iec104SimError> Iec104Traits::prepare(
    const Device& d, const sim::Outlets<Iec104Traits>& outlets) {
  // The config is moved into the station together with its callback, which can outlive this call,
  // so the callback captures copies and no reference to d or outlets.
  iec104::StationConfig config;
  config.common_addr = d.common_addr;
  config.points.reserve(d.points.size());
  for (const auto& p : d.points) config.points.push_back({p.ioa, station_kind(p.kind), p.value, p.writable});
  // Describing costs a decode per object; nobody listening, nothing to describe (and no relay woken
  // only to drop it).
  config.on_change = [id = d.id, data = outlets.data, wanted = outlets.traffic_wanted](const iec104::Asdu& change) mutable {
    if (data.receiver_count() == 0 || !sim::wanted_now(wanted)) return;
    for (auto& e : data_events(id, change)) data.send(std::move(e));
  };
  auto station = iec104::Station::create(std::move(config));
  if (!station) return std::unexpected(Iec104SimError::config(station.error()));
  auto entry = std::make_shared<StationEntry>();
  entry->station = std::move(*station);
  // The configured port stands in until open() replaces it with the bound one.
  entry->port = d.port;
  // The device's check has passed every curve: a list that fails leaves the points undriven.
  if (auto list = simulate::prepare_points(d.points)) {
    for (auto& state : *list) {
      // The point is copied next to its curve state, so a tick needs no search and no access to
      // the device.
      if (const auto* point = find_point(d.points, state.ioa)) entry->simulated.push_back({std::move(state), *point});
    }
  }
  return entry;
}

Task<std::expected<Iec104Traits::Server, Iec104SimError>> Iec104Traits::open(const Device& d, StationEntry& entry,
                                                                             core::FrameSink<FrameRecord> frames) {
  iec104::LinkParams link;
  link.frame_sink = std::move(frames);
  if (auto v = link.validate(); !v) co_return std::unexpected(Iec104SimError::config(v.error().message()));
  auto bound = co_await iec104::Iec104Server::bind(d.port, std::move(link));
  if (!bound) {
    const auto* transport = bound.error().transport();
    // transport() is null when the bind failed for another reason than the socket, and the error
    // is then reported as a configuration error.
    co_return std::unexpected(transport ? Iec104SimError::transport(transport->message())
                                        : Iec104SimError::config(bound.error().message()));
  }
  const auto addr = bound->listener->local_addr();
  if (!addr) co_return std::unexpected(Iec104SimError::transport(addr.error().message()));
  // With a configured port of 0 the system picks a free one, so the number is read back from the
  // listener. Status records, port() and device_view() take it from the entry.
  entry.port = addr->port;
  auto [count_tx, count_rx] = async::watch<std::uint32_t>(0);
  bound->clients_tx = std::make_shared<async::WatchSender<std::uint32_t>>(std::move(count_tx));
  // The server and the entry share one station, so what set_value() and the tick store is what the
  // masters are served.
  co_return Server{std::move(*bound), entry.station, std::move(count_rx)};
}

// The server is taken by value, so the coroutine's frame keeps it alive for the whole run. An
// empty result means it ended without an error.
Task<std::optional<std::string>> Iec104Traits::run(Server server, async::CancellationToken token) {
  auto result = co_await server.server.run(std::move(server.station), std::move(token));
  if (!result) co_return result.error().message();
  co_return std::nullopt;
}

void Iec104Traits::ended(const Device& d, const StationEntry& entry, sim::EndedBy, const std::string* error,
                         const sim::Outlets<Iec104Traits>& outlets) {
  // The outlets are const here, so the record goes out through a copy of the sender, which feeds
  // the same channel.
  auto state = outlets.state;
  state.send(ServerStatusEvent{d.id, false, entry.port.load(), iec104::server_exit_detail(error)});
}

std::optional<std::uint64_t> Iec104Traits::tick(StationEntry& entry, std::uint64_t t_ms) {
  // Bound by reference, because evaluate moves the walk's position and generator on; with a copy,
  // every tick would repeat the same step.
  for (auto& [state, point] : entry.simulated) {
    // A value outside the point's domain is dropped: the point keeps its last value.
    auto element = checked_element(point, simulate::evaluate(state, t_ms));
    // A store the station refuses is skipped without a report, and the remaining curves still get
    // their turn.
    if (element) (void)entry.station->set_point(point.ioa, std::move(*element));
  }
  return std::nullopt;
}

// ---- the runtime ----

std::expected<std::shared_ptr<Iec104SimRuntime>, Iec104SimError> Iec104SimRuntime::create(
    Iec104SimDevice device, std::uint64_t tick_interval_ms) {
  // A port already in use does not show here, only when the device is started.
  if (auto checked = device.validate(); !checked) return std::unexpected(Iec104SimError::config(checked.error()));
  return std::make_shared<Iec104SimRuntime>(std::move(device), simulate::tick_period(tick_interval_ms));
}

std::shared_ptr<iec104::Station> Iec104SimRuntime::station() const {
  // live() is asked once and its result kept, so the null test and the access concern the same
  // entry even if the device stops in between.
  auto entry = live();
  return entry ? entry->station : nullptr;
}

std::uint16_t Iec104SimRuntime::port() const {
  auto entry = live();
  return entry ? entry->port.load() : device().port;
}

DeviceView Iec104SimRuntime::device_view() const {
  const auto& d = device();
  const auto entry = live();
  DeviceView v;
  v.name = d.name;
  v.id = d.id;
  v.port = entry ? entry->port.load() : d.port;
  v.common_addr = d.common_addr;
  v.clients = clients();
  v.running = is_serving();
  // decltype does not evaluate its operand, so the null entry is not touched; it only names the
  // type of an empty snapshot. With that, each row below keeps its configured value and quality 0.
  const auto values = entry ? entry->station->snapshot() : decltype(entry->station->snapshot()){};
  v.points.reserve(d.points.size());
  for (const auto& p : d.points) {
    PointView row{p.ioa, p.kind, kind_type_id(p.kind), p.value, 0, p.writable, p.simulation.has_value()};
    // The binary search relies on the snapshot being sorted by address. It yields the first
    // address not below the wanted one, which may be a different point or the end, hence the test
    // that follows.
    auto it = std::lower_bound(values.begin(), values.end(), p.ioa,
                               [](const auto& e, std::uint32_t ioa) { return e.first < ioa; });
    if (it != values.end() && it->first == p.ioa) {
      const auto reading = iec104::read_point(it->second);
      row.value = reading.value;
      row.quality = reading.quality;
      // The type of the stored element wins; the one derived from the configured kind remains when
      // the element has none.
      row.ti = iec104::element_type_id(it->second).value_or(row.ti);
    }
    v.points.push_back(row);
  }
  return v;
}

// Refusals come in a fixed order: unknown address, bad value, stopped station. A bad value is
// therefore reported as such even before the start.
std::expected<void, Iec104SimError> Iec104SimRuntime::set_value(std::uint32_t ioa, double value) {
  const auto* point = find_point(device().points, ioa);
  if (!point) return std::unexpected(Iec104SimError::missing_ioa(ioa));
  auto element = checked_element(*point, value);
  if (!element) return std::unexpected(std::move(element.error()));
  auto entry = live();
  if (!entry) return std::unexpected(Iec104SimError::config("station not started"));
  if (auto stored = entry->station->set_point(ioa, std::move(*element)); !stored) {
    return std::unexpected(Iec104SimError::config(stored.error()));
  }
  return {};
}

}  // namespace velk::iec104sim
