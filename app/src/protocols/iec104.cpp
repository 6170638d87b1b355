// The IEC 104 binding: the project, the stations' lifecycle and relays, the snapshot, the
// diagnostics summary and the point value commands.
#include "protocols/iec104.hpp"

#include <velk/iec104sim/runtime.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velk::app {

namespace {

using iec104sim::Iec104SimRuntime;
using Json = args::Json;

// One point as the point commands answer it; a plain JSON object writes its keys in byte order.
Json point_json(std::uint32_t ioa, iec104sim::PointKind kind, std::uint8_t ti, std::optional<double> value,
                bool writable, bool simulate, std::uint8_t quality) {
  Json p = Json::object();
  p["ioa"] = ioa;
  p["kind"] = std::string(iec104sim::kind_text(kind));
  p["ti"] = ti;
  // JSON has no NaN or infinity, so an absent or non-finite value is written as null. The key is
  // there either way, and a reader can tell "no usable value" from 0.
  p["value"] = value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
  p["writable"] = writable;
  p["simulate"] = simulate;
  p["quality"] = quality;
  return p;
}

// Parsed at run time by iec104_demo_project, so a typing error in this text shows up there through
// demo_failed and not when compiling. The points cover the kinds double, single, float, step and
// counter, some of them with a simulation.
constexpr std::string_view kIec104Demo = R"({
  "formatVersion": 1,
  "name": "BraskOne IEC 104 Demo",
  "tickIntervalMs": 500,
  "devices": [
    {
      "id": "iec-1",
      "name": "输电线路遥调终端",
      "port": 2404,
      "commonAddr": 1,
      "points": [
        { "ioa": 1, "kind": "double", "value": 2.0, "writable": true },
        { "ioa": 2, "kind": "single", "value": 0.0, "writable": false },
        { "ioa": 3, "kind": "single", "value": 1.0, "writable": false },
        { "ioa": 16, "kind": "float", "value": 60.0, "writable": true,
          "simulation": { "kind": "sine", "periodMs": 8000, "amplitude": 25.0, "offset": 60.0 } },
        { "ioa": 17, "kind": "float", "value": 220.0, "writable": false,
          "simulation": { "kind": "randomWalk", "seed": 11, "min": 215.0, "max": 225.0, "maxStep": 0.6 } },
        { "ioa": 32, "kind": "step", "value": 7.0, "writable": true },
        { "ioa": 64, "kind": "counter", "value": 0.0, "writable": false,
          "simulation": { "kind": "ramp", "min": 0.0, "max": 5000.0, "step": 25.0, "periodMs": 10000 } }
      ]
    }
  ]
})";

// The points of a station: live values while it runs, else the configured ones (quality 0).
async::Task<std::expected<Json, std::string>> point_list(AppState& st, const std::string& id) {
  Json out = Json::array();
  auto& part = st.part<Iec104Binding>();
  // A failure here is not an error for the caller: its text is dropped and the configured project
  // is used below. That is how a stopped station still lists its points, and why an unknown id is
  // reported from the project lookup.
  if (auto h = co_await running_device(part, id)) {
    for (const auto& p : (*h)->device_view().points) {
      out.push_back(point_json(p.ioa, p.kind, p.ti, p.value, p.writable, p.simulate, p.quality));
    }
    co_return out;
  }
  // The guard lives until the function returns, because devices and it refer into the shared
  // project while the rows are built.
  auto project = co_await part.project_lock.read();
  const auto& devices = part.project.devices;
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
  if (it == devices.end()) co_return std::unexpected(fmt::format("unknown device '{}'", id));
  for (const auto& p : it->points) {
    // The configuration holds no type id or quality, so the id is derived from the kind and the
    // quality is 0. A point counts as simulated when it has a simulation entry: in the demo, ioa
    // 16 gives true and ioa 32 gives false.
    out.push_back(
        point_json(p.ioa, p.kind, iec104sim::kind_type_id(p.kind), p.value, p.writable, p.simulation.has_value(), 0));
  }
  co_return out;
}

// ---- commands ----

async::Task<Answer> station_points(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto list = co_await point_list(*st, *id);
  if (!list) co_return Answer::error(list.error());
  // Compact output. The replace handler puts a substitution character in place of invalid UTF-8,
  // where the default handler would throw out of the command.
  co_return Answer::value(list->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Writes one value into a running station and answers with the station's whole point list. The
// arguments are read one after another and the first bad one decides the error, before the station
// is looked up.
async::Task<Answer> set_station_value(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto ioa = reader.u32("ioa");
  if (!ioa) co_return Answer::error(ioa.error());
  auto value = reader.number("value");
  if (!value) co_return Answer::error(value.error());
  // Unlike the point listing, a write has no fallback to the configured project: without a running
  // station the command ends with the error.
  auto h = co_await running_device(st->part<Iec104Binding>(), *id);
  if (!h) co_return Answer::error(h.error());
  // The configured point, the project and its text stay as they are.
  if (auto stored = (*h)->set_value(*ioa, *value); !stored)
    co_return Answer::error(refusal_of(**h, *id, stored.error().message()));
  // Read back through point_list after the write, so the caller gets what the station now reports
  // and not an echo of the number it sent.
  auto list = co_await point_list(*st, *id);
  if (!list) co_return Answer::error(list.error());
  co_return Answer::value(list->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The commands this protocol has beyond the project and lifecycle names in kDeviceCommands. The
// handlers are template arguments of run_async, so each must keep the signature taking the shared
// state and the call.
constexpr CommandSpec kIec104[] = {
    {"iec_points", RunMode::Task, run_async<station_points>},
    {"iec_set_value", RunMode::Task, run_async<set_station_value>},
};

}  // namespace

// Parsing and validation are separate steps, and the demo has to pass both. The code relies on
// demo_failed not returning: the lines after each check use the project as if it were there.
iec104sim::Iec104SimProject iec104_demo_project() {
  auto project = iec104sim::Iec104SimProject::from_json(kIec104Demo);
  if (!project) demo_failed("demo IEC 104 project must be valid", project.error().message());
  if (auto checked = project->validate(); !checked) demo_failed("demo IEC 104 project must be valid", checked.error());
  return std::move(*project);
}

Iec104Binding::Project Iec104Binding::demo_project() { return iec104_demo_project(); }

std::string Iec104Binding::project_text(const Project& project) { return project.to_json(); }

// Turns a JSON text into a checked project together with the text to keep for it. That text comes
// from the project writer, so the layout of the input is not preserved. Nothing shared is touched,
// and a refused text leaves the current project as it was.
std::expected<Accepted<Iec104Binding::Project>, std::string> Iec104Binding::accept(std::string_view json) {
  auto project = iec104sim::Iec104SimProject::from_json(json);
  if (!project) return std::unexpected(project.error().message());
  if (auto checked = project->validate(); !checked)
    return std::unexpected(fmt::format("工程配置无效:{}", checked.error()));
  // Written pretty, a compact text about doubles.
  std::string text = project->to_json_in(2 * json.size());
  // The text has to be written before this line, since the move leaves project without its
  // contents.
  return Accepted<Project>{std::move(*project), std::move(text)};
}

// Creates the runtime of one configured station. It works from a copy of the device, so later
// edits of the project do not reach a runtime that already exists.
async::Task<std::expected<std::shared_ptr<Iec104SimRuntime>, std::string>> Iec104Binding::build(State& s,
                                                                                                std::string id) {
  std::optional<iec104sim::Iec104SimDevice> device;
  std::uint64_t tick_ms = 0;
  {
    // The lock covers only the search and the copy. It is released at the end of the block, so
    // creating the runtime does not hold up writers of the project.
    auto project = co_await s.project_lock.read();
    auto it =
        std::find_if(s.project.devices.begin(), s.project.devices.end(), [&](const auto& d) { return d.id == id; });
    if (it == s.project.devices.end()) co_return std::unexpected(fmt::format("unknown device '{}'", id));
    device = *it;
    tick_ms = s.project.tick_interval_ms;
  }
  // The device is set whenever this line is reached, because the unknown id has already returned.
  auto handle = Iec104SimRuntime::create(std::move(*device), tick_ms);
  if (!handle) co_return std::unexpected(handle.error().message());
  co_return std::move(*handle);
}

SpawnRelays Iec104Binding::subscribe(const AppState& st, Runtime& h) {
  return standard_relays<Iec104Binding>(st.events, st.count_event, h);
}

// Lists the configured stations in project order, with live figures for those that have a runtime.
// The two locks are taken one after the other and never together, which keeps this function out of
// any lock ordering. With two stations configured and one running, configuredDevices is 2 and
// activeDevices is 1.
async::Task<Answer> Iec104Binding::snapshot(State& s) {
  std::string name;
  std::vector<std::pair<std::string, std::uint16_t>> configured;
  {
    auto project = co_await s.project_lock.read();
    name = s.project.name;
    // Id and port are copied out because the project lock is gone by the time the rows are built.
    for (const auto& d : s.project.devices) configured.emplace_back(d.id, d.port);
  }
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  std::size_t active = 0;
  {
    auto running = co_await s.running_lock.read();
    for (const auto& [id, port] : configured) {
      nlohmann::ordered_json d;
      d["deviceId"] = id;
      auto it = s.running.find(id);
      // Without a runtime the port is the configured one; with a runtime it is the port the view
      // reports.
      if (it == s.running.end()) {
        d["running"] = false;
        d["port"] = port;
        d["clients"] = 0;
      } else {
        const auto view = it->second->device_view();
        // Having an entry in the map is not enough to count as active: the runtime's own view
        // decides.
        if (view.running) ++active;
        d["running"] = view.running;
        d["port"] = view.port;
        d["clients"] = view.clients;
      }
      devices.push_back(std::move(d));
    }
  }
  // The ordered type writes the keys in the order they are set here, unlike the plain object of
  // point_json.
  nlohmann::ordered_json out;
  out["projectName"] = name;
  out["configuredDevices"] = configured.size();
  out["activeDevices"] = active;
  out["devices"] = std::move(devices);
  co_return Answer::value(out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Each station as the diagnostics list it: {"clients", "points", "port"}.
async::Task<json::Value> Iec104Binding::summary(State& s, diag::Diagnostics) {
  // Goes through the map of runtimes and not the project, so a station that was not started has no
  // entry. The lock is held for the whole loop because id and h refer into the map.
  auto guard = co_await s.running_lock.read();
  json::Array runtimes;
  for (const auto& [id, h] : s.running) {
    const auto view = h->device_view();
    json::Object o;
    o.push_back("clients", json::Value(static_cast<std::uint64_t>(view.clients)));
    o.push_back("points", json::Value(static_cast<std::uint64_t>(view.points.size())));
    o.push_back("port", json::Value(static_cast<unsigned>(view.port)));
    runtimes.push_back(diag::summary_entry(id, json::Value(std::move(o))));
  }
  co_return diag::summary_answer(s.running.size(), std::move(runtimes));
}

// The span points at a constant array with static storage, so it stays valid for the life of the
// program.
std::span<const CommandSpec> Iec104Binding::own_commands() { return kIec104; }

ProtocolBinding iec104_binding() { return binding_of<Iec104Binding>(); }

}  // namespace velk::app
