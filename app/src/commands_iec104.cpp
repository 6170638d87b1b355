// The IEC 104 project, station lifecycle and point value commands.
#include "app_state.hpp"
#include "commands.hpp"
#include "relay.hpp"
#include "startup.hpp"

#include <velk/iec104sim/runtime.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velk::app {

namespace {

using iec104sim::Iec104SimHandle;
using Json = args::Json;

// One point as the point commands answer it; a plain JSON object writes its keys in byte order.
Json point_json(std::uint32_t ioa, iec104sim::PointKind kind, std::uint8_t ti, std::optional<double> value,
                bool writable, bool simulate, std::uint8_t quality) {
  Json p = Json::object();
  p["ioa"] = ioa;
  p["kind"] = std::string(iec104sim::kind_text(kind));
  p["ti"] = ti;
  // JSON has no form for NaN or infinity, so such a value is written as null, the same as a point
  // with no value. For example, 1.5 stays 1.5 while an infinite reading becomes null. Both
  // branches build a Json so that the conditional has one type.
  p["value"] = value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
  p["writable"] = writable;
  p["simulate"] = simulate;
  p["quality"] = quality;
  return p;
}

// ---- station lifecycle (the caller holds the protocol's lifecycle mutex) ----

async::Task<std::expected<std::shared_ptr<Iec104SimHandle>, std::string>> build_station(AppState& st, std::string id) {
  auto& s = st.iec;
  std::optional<iec104sim::Iec104SimDevice> device;
  std::uint64_t tick_ms = 0;
  {
    // The read guard lives only to the end of this block, so the station is created without
    // holding the project lock.
    auto project = co_await s.project_lock.read();
    auto it = std::find_if(s.project.devices.begin(), s.project.devices.end(), [&](const auto& d) { return d.id == id; });
    if (it == s.project.devices.end()) co_return std::unexpected(fmt::format("unknown device '{}'", id));
    // A copy, because the iterator points into the project's device list and must not be used once
    // the guard is gone.
    device = *it;
    tick_ms = s.project.tick_interval_ms;
  }
  auto handle = Iec104SimHandle::create(std::move(*device), tick_ms);
  if (!handle) co_return std::unexpected(handle.error().message());
  co_return std::move(*handle);
}

// Starts one station through the shared start routine. The first callable builds the handle from
// the project by way of build_station, the second attaches loss counting and the relays to it. The
// id is captured by value, so the builder doesn't depend on the caller's string.
async::Task<std::expected<bool, std::string>> start_locked(AppState& st, const std::string& id) {
  // Built outside the co_await: g++ 12 destroys a braced aggregate made inside it twice.
  DeviceStart<Iec104SimHandle> start{[&st, id] { return build_station(st, id); },
                                     [&st](Iec104SimHandle& h) {
                                       // What the station's own forwarders lose counts as the relays' lag does.
                                       h.count_lost_with([count = st.count_event](iec104sim::RecordStream stream,
                                                                                  std::uint64_t n) {
                                         // Any stream other than Frames is counted under the data
                                         // event, so a new RecordStream value would land there too
                                         // unless this mapping is extended.
                                         count(stream == iec104sim::RecordStream::Frames ? kIecFrameEvent : kIecDataEvent, n);
                                       });
                                       return subscribe_relays(st, h, {kIecStateEvent, kIecFrameEvent, kIecDataEvent,
                                                                       kIecClientsEvent});
                                     }};
  auto started = start_device_runtime<Iec104SimHandle>(RunningDevices(st.iec), id, std::move(start));
  co_return co_await std::move(started);
}

// Not a coroutine itself: it passes on the task of the shared stop routine, and the caller has to
// await that.
async::Task<void> stop_locked(AppState& st, const std::string& id) { return stop_device_runtime(RunningDevices(st.iec), id); }

async::Task<void> stop_all_locked(AppState& st) { return stop_all_runtimes(RunningDevices(st.iec)); }

// The points of a station: live values while it runs, else the configured ones (quality 0).
async::Task<std::expected<Json, std::string>> point_list(AppState& st, const std::string& id) {
  // Every caller gets the full list of the station, not a single point, in the order in which its
  // source holds the points.
  Json out = Json::array();
  // A failed look-up is not an error here. It only means there is no live station to ask, and the
  // search goes on in the project.
  if (auto h = co_await running_device(st.iec, id)) {
    for (const auto& p : (*h)->device_view().points) {
      out.push_back(point_json(p.ioa, p.kind, p.ti, p.value, p.writable, p.simulate, p.quality));
    }
    co_return out;
  }
  // Held until the function returns, since the iterator and the loop below read the project in
  // place. An id that is neither running nor configured ends as an unknown device.
  auto project = co_await st.iec.project_lock.read();
  const auto& devices = st.iec.project.devices;
  auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
  if (it == devices.end()) co_return std::unexpected(fmt::format("unknown device '{}'", id));
  for (const auto& p : it->points) {
    // A configured point has no stored type id or simulate flag: the first is derived from its
    // kind, the second from whether a simulation is set.
    out.push_back(point_json(p.ioa, p.kind, iec104sim::kind_type_id(p.kind), p.value, p.writable,
                             p.simulation.has_value(), 0));
  }
  co_return out;
}

// ---- commands ----

async::Task<Answer> get_project(std::shared_ptr<AppState> st, Call) {
  // The named guard keeps the read lock until json_string has made its own text from the stored
  // one. The project is not serialised again here.
  auto text = co_await st->iec.project_json_lock.read();
  co_return Answer::value(json_string(st->iec.project_json));
}

// Parsing, validation and serialising all come before the lifecycle lock, so a rejected project
// leaves the running stations and the stored project as they were.
async::Task<Answer> set_project(std::shared_ptr<AppState> st, Call call) {
  auto json = call.reader().text("json");
  if (!json) co_return Answer::error(json.error());
  auto project = iec104sim::Iec104SimProject::from_json(*json);
  if (!project) co_return Answer::error(project.error().message());
  if (auto checked = project->validate(); !checked) {
    co_return Answer::error(fmt::format("工程配置无效:{}", checked.error()));
  }
  // Must be made before the project is moved into the store below. It is also the answer, so the
  // caller gets the text as this program writes it, which can differ from what was sent.
  std::string text = project->to_json();

  auto& s = st->iec;
  // Held to the end, so that no lifecycle command can start a station between the stop and the
  // store. Stations are stopped first because they were built from the old project; they are not
  // started again here.
  auto lifecycle = co_await s.lifecycle.lock();
  co_await stop_all_locked(*st);
  co_await store_project(s, std::move(*project), text);
  co_return Answer::value(json_string(text));
}

using Devices = DeviceCommands<Iec104State, &AppState::iec, start_locked, stop_locked, stop_all_locked>;

// Works in two steps: copy the configured ids and ports under the project lock, then match them
// against the running map under its own lock. The two locks are never held together here, and the
// rows keep the project's order.
async::Task<Answer> snapshot(std::shared_ptr<AppState> st, Call) {
  auto& s = st->iec;
  std::string name;
  std::vector<std::pair<std::string, std::uint16_t>> configured;
  {
    auto project = co_await s.project_lock.read();
    name = s.project.name;
    for (const auto& d : s.project.devices) configured.emplace_back(d.id, d.port);
  }
  // ordered_json keeps the order of insertion, unlike the plain Json of the point rows, so the
  // assignments below fix the key order of the answer.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  std::size_t active = 0;
  {
    auto running = co_await s.running_lock.read();
    for (const auto& [id, port] : configured) {
      nlohmann::ordered_json d;
      d["deviceId"] = id;
      auto it = s.running.find(id);
      if (it == s.running.end()) {
        d["running"] = false;
        d["port"] = port;
        d["clients"] = 0;
      } else {
        const auto view = it->second->device_view();
        // Being in the running map is not enough to count as active; the station's own view
        // decides. With three configured devices, two of them in the map and one of those
        // reporting running as false, activeDevices is 1.
        if (view.running) ++active;
        d["running"] = view.running;
        d["port"] = view.port;
        d["clients"] = view.clients;
      }
      devices.push_back(std::move(d));
    }
  }
  nlohmann::ordered_json out;
  out["projectName"] = name;
  out["configuredDevices"] = configured.size();
  out["activeDevices"] = active;
  out["devices"] = std::move(devices);
  // Compact output. The replace handler swaps invalid UTF-8, for example in a project name, for
  // the replacement character, where the default handler would throw.
  co_return Answer::value(out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

async::Task<Answer> points(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto list = co_await point_list(*st, *id);
  if (!list) co_return Answer::error(list.error());
  co_return Answer::value(list->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Works only on a running station, as a stopped one has no live value to set. Arguments are
// checked in the order read, and the first bad one is the one reported.
async::Task<Answer> set_value(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto ioa = reader.u32("ioa");
  if (!ioa) co_return Answer::error(ioa.error());
  auto value = reader.number("value");
  if (!value) co_return Answer::error(value.error());
  auto h = co_await running_device(st->iec, *id);
  if (!h) co_return Answer::error(h.error());
  // The configured point, the project and its text stay as they are.
  if (auto stored = (*h)->set_value(*ioa, *value); !stored) co_return Answer::error(stored.error().message());
  // The list is fetched afresh after the write, so the answer carries the whole station and not
  // just the changed point.
  auto list = co_await point_list(*st, *id);
  if (!list) co_return Answer::error(list.error());
  co_return Answer::value(list->dump(-1, ' ', false, Json::error_handler_t::replace));
}

// run_async turns each coroutine into a plain handler, so the table can stay constexpr. Rows are
// kept in name order.
constexpr CommandSpec kIec104[] = {
    {"get_iec_project", RunMode::Task, run_async<get_project>},
    {"iec_points", RunMode::Task, run_async<points>},
    {"iec_set_value", RunMode::Task, run_async<set_value>},
    {"iec_snapshot", RunMode::Task, run_async<snapshot>},
    {"iec_start", RunMode::Task, run_async<Devices::start_all>},
    {"iec_start_device", RunMode::Task, run_async<Devices::start_device>},
    {"iec_stop", RunMode::Task, run_async<Devices::stop_all>},
    {"iec_stop_device", RunMode::Task, run_async<Devices::stop_device>},
    {"set_iec_project", RunMode::Task, run_async<set_project>},
};

}  // namespace

std::span<const CommandSpec> iec104_commands() { return kIec104; }

}  // namespace velk::app
