// The OPC UA binding: the project, the servers' lifecycle and relays, the snapshot, the
// diagnostics summary, the live point, session and event commands, and the pairing material of
// secured servers.
#include "protocols/opcua.hpp"

#include "router.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/json/writer.hpp>
#include <velk/opcuasim/data_event.hpp>
#include <velk/opcuasim/events.hpp>
#include <velk/opcuasim/pki.hpp>
#include <velk/opcuasim/runtime.hpp>

#include <fmt/format.h>

namespace velk::app {

namespace {

using opcuasim::OpcuaPkiStore;
using opcuasim::OpcuaSimRuntime;

// The point rows of a server: live while it runs, else from the project.
async::Task<std::expected<std::string, std::string>> point_rows(AppState& st, const std::string& id) {
  auto& part = st.part<OpcuaBinding>();
  if (auto h = co_await running_device(part, id)) {
    auto rows = (*h)->point_rows();
    // None because it stopped since it was found: its rows are the project's, as for any server
    // that does not run.
    if (!rows.empty() || !stopped_since(**h)) co_return opcuasim::point_rows_json(rows);
  }
  auto project = co_await part.project_lock.read();
  const auto* device = part.project.find_device(id);
  if (!device) co_return std::unexpected(fmt::format("unknown device '{}'", id));
  co_return opcuasim::point_rows_json(opcuasim::configured_point_rows(*device));
}

async::Task<Answer> rows_answer(AppState& st, const std::string& id) {
  auto rows = co_await point_rows(st, id);
  if (!rows) co_return Answer::error(rows.error());
  co_return Answer::value(std::move(*rows));
}

// ---- commands ----

async::Task<Answer> points(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto answer = rows_answer(*st, *id);
  co_return co_await std::move(answer);
}

async::Task<Answer> write_point(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto point = reader.text("point");
  if (!point) co_return Answer::error(point.error());
  auto value = reader.value("value");
  if (!value) co_return Answer::error(value.error());
  auto h = co_await running_device(st->part<OpcuaBinding>(), *id);
  if (!h) co_return Answer::error(h.error());
  // Integers and floats keep their kinds on the way to the point's conversion.
  if (auto written = (*h)->write_point(*point, args::exact_value(*value)); !written)
    co_return Answer::error(refusal_of(**h, *id, written.error().message()));
  auto answer = rows_answer(*st, *id);
  co_return co_await std::move(answer);
}

async::Task<Answer> reset_override(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto point = reader.text("point");
  if (!point) co_return Answer::error(point.error());
  auto h = co_await running_device(st->part<OpcuaBinding>(), *id);
  if (!h) co_return Answer::error(h.error());
  if (!(*h)->reset_override(*point)) {
    co_return Answer::error(refusal_of(**h, *id, fmt::format("point '{}' not found on device '{}'", *point, *id)));
  }
  auto answer = rows_answer(*st, *id);
  co_return co_await std::move(answer);
}

async::Task<Answer> sessions(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto h = co_await running_device(st->part<OpcuaBinding>(), *id);
  if (!h) co_return Answer::error(h.error());
  const auto list = co_await (*h)->sessions();
  co_return Answer::value(opcuasim::sessions_answer(list.sessions, list.total_created));
}

async::Task<Answer> raise_event(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto message = reader.text("message");
  if (!message) co_return Answer::error(message.error());
  auto severity = reader.u16("severity");
  if (!severity) co_return Answer::error(severity.error());
  auto h = co_await running_device(st->part<OpcuaBinding>(), *id);
  if (!h) co_return Answer::error(h.error());
  const auto event_id = co_await (*h)->raise_event(*id, std::move(*message), *severity);
  co_return Answer::value(json_string(opcuasim::event_id_hex(event_id)));
}

// ---- pairing material ----

// Runs one operation of the device's pairing material on the blocking pool, checked against the
// application URI its server advertises.
template <class Op>
async::Task<Answer> with_pki(AppState& st, std::string id, Op op) {
  auto store = OpcuaPkiStore::for_application(kAppIdentifier);
  if (!store) co_return Answer::error(store.error());
  std::string server_uri;
  {
    auto& part = st.part<OpcuaBinding>();
    auto project = co_await part.project_lock.read();
    server_uri = opcuasim::pairing_server_uri(part.project, id);
  }
  auto task = async::spawn_blocking([&] { return op(*store, id, server_uri); });
  std::expected<std::string, std::string> answer;
  try {
    answer = co_await std::move(task);
  } catch (const std::exception&) {
    co_return Answer::error("background task failed");
  }
  if (!answer) co_return Answer::error(answer.error());
  co_return Answer::value(std::move(*answer));
}

std::expected<std::string, std::string> info_answer(std::expected<opcuasim::OpcuaPkiInfo, std::string> info) {
  if (!info) return std::unexpected(std::move(info.error()));
  return info->to_json();
}

async::Task<Answer> pki_info(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto op = [](const OpcuaPkiStore& s, const std::string& id, const std::string& uri) {
    return info_answer(s.info(id, uri));
  };
  auto answer = with_pki(*st, std::move(*id), op);
  co_return co_await std::move(answer);
}

async::Task<Answer> pki_reset(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto op = [](const OpcuaPkiStore& s, const std::string& id, const std::string& uri) {
    return info_answer(s.reset(id, uri));
  };
  auto answer = with_pki(*st, std::move(*id), op);
  co_return co_await std::move(answer);
}

async::Task<Answer> pki_read(std::shared_ptr<AppState> st, Call call) {
  auto reader = call.reader();
  auto id = reader.text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto which = reader.text("which");
  if (!which) co_return Answer::error(which.error());
  auto op = [which = std::move(*which)](const OpcuaPkiStore& s, const std::string& id,
                                        const std::string&) -> std::expected<std::string, std::string> {
    auto bytes = s.read(id, which);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return opcuasim::bytes_json(*bytes);
  };
  auto answer = with_pki(*st, std::move(*id), std::move(op));
  co_return co_await std::move(answer);
}

constexpr CommandSpec kOpcua[] = {
    {"opcua_pki_info", RunMode::Task, run_async<pki_info>},
    {"opcua_pki_read", RunMode::Task, run_async<pki_read>},
    {"opcua_pki_reset", RunMode::Task, run_async<pki_reset>},
    {"opcua_points", RunMode::Task, run_async<points>},
    {"opcua_raise_event", RunMode::Task, run_async<raise_event>},
    {"opcua_reset_override", RunMode::Task, run_async<reset_override>},
    {"opcua_sessions", RunMode::Task, run_async<sessions>},
    {"opcua_write_point", RunMode::Task, run_async<write_point>},
};

}  // namespace

opcuasim::OpcuaSimProject opcua_demo_project() {
  using namespace opcuasim;
  auto point = [](std::string name, OpcuaPointDataType type, bool historizing, SimSource source) {
    OpcuaSimPoint p;
    p.name = std::move(name);
    p.data_type = type;
    p.historizing = historizing;
    p.simulation = std::move(source);
    return p;
  };
  OpcuaSimDevice server;
  server.id = "opc-1";
  server.name = "温湿度采集器";
  server.bind = "0.0.0.0";
  server.port = demo_port("BRASK_OPCUA_DEMO_PORT", kOpcuaDemoPort);
  server.max_sessions = 10;
  server.security = {"none", "none", "anonymous", {}};
  server.points = {
      point("Temperature", OpcuaPointDataType::Double, true, {source::Sine{20.0, 30.0, 4.0}}),
      point("Pressure", OpcuaPointDataType::Double, true, {source::Noise{98.0, 102.0, 8.0}}),
      point("Count", OpcuaPointDataType::Int64, false, {source::Gradient{0.0, 100.0, 2.0}}),
      point("Running", OpcuaPointDataType::Boolean, false, {source::Pulse{3.0, 2.0}}),
      point("Setpoint", OpcuaPointDataType::Int32, false, {source::Constant{60.0}}),
  };
  server.points.back().initial = json::Value(60);
  server.points.back().writable = true;
  OpcuaSimProject project;
  project.format_version = 1;
  project.name = "BraskOne OPC UA Demo";
  project.tick_interval_ms = 500;
  project.devices.push_back(std::move(server));
  if (auto checked = opcua_project::validate(project); !checked) {
    demo_failed("demo OPC UA project must be valid", checked.error());
  }
  return project;
}

OpcuaBinding::Project OpcuaBinding::demo_project() { return opcua_demo_project(); }

std::string OpcuaBinding::project_text(const Project& project) { return opcuasim::opcua_project::to_json(project); }

std::expected<Accepted<OpcuaBinding::Project>, std::string> OpcuaBinding::accept(std::string_view json) {
  auto project = opcuasim::opcua_project::from_json(json);
  if (!project) return std::unexpected(fmt::format("project json: {}", project.error()));
  // The workspace may hold no server at all (its last one deleted): a project without servers
  // only has its tick to check, while the simulator's own check wants a server to run.
  const bool serverless = project->devices.empty() && project->tick_interval_ms >= 10;
  if (auto checked = opcuasim::opcua_project::validate(*project); !checked && !serverless) {
    return std::unexpected(fmt::format("invalid project: {}", checked.error()));
  }
  std::string text = opcuasim::opcua_project::to_json(*project);
  return Accepted<Project>{std::move(*project), std::move(text)};
}

async::Task<std::expected<std::shared_ptr<OpcuaSimRuntime>, std::string>> OpcuaBinding::build(State& o,
                                                                                              std::string id) {
  std::optional<opcuasim::OpcuaSimDevice> device;
  std::uint64_t tick_ms = 0;
  {
    auto project = co_await o.project_lock.read();
    const auto* found = o.project.find_device(id);
    if (!found) co_return std::unexpected(fmt::format("unknown device '{}'", id));
    device = *found;
    tick_ms = o.project.tick_interval_ms;
  }
  auto prepared = OpcuaSimRuntime::prepare(std::move(*device), tick_ms, OpcuaPkiStore::for_application(kAppIdentifier));
  co_return co_await std::move(prepared);
}

SpawnRelays OpcuaBinding::subscribe(const AppState& st, Runtime& h) {
  return standard_relays<OpcuaBinding>(st.events, st.count_event, h);
}

async::Task<Answer> OpcuaBinding::snapshot(State& o) {
  std::string name;
  std::vector<std::pair<std::string, std::uint16_t>> configured;
  {
    auto project = co_await o.project_lock.read();
    name = o.project.name;
    for (const auto& d : o.project.devices) configured.emplace_back(d.id, d.port);
  }
  json::Writer devices;
  std::uint64_t active = 0;
  devices.begin_array();
  {
    auto running = co_await o.running_lock.read();
    for (const auto& [id, configured_port] : configured) {
      bool on = false;
      std::uint16_t port = configured_port;
      std::uint64_t clients = 0;
      if (auto it = o.running.find(id); it != o.running.end()) {
        const auto status = co_await it->second->status();
        on = status.running;
        port = status.port;
        clients = status.sessions.size();
      }
      active += on ? 1 : 0;
      devices.begin_object();
      devices.key("deviceId");
      devices.string(id);
      devices.key("running");
      devices.boolean(on);
      devices.key("port");
      devices.number(static_cast<std::uint64_t>(port));
      devices.key("clients");
      devices.number(clients);
      devices.end_object();
    }
  }
  devices.end_array();
  json::Writer w;
  w.begin_object();
  w.key("projectName");
  w.string(name);
  w.key("configuredDevices");
  w.number(static_cast<std::uint64_t>(configured.size()));
  w.key("activeDevices");
  w.number(active);
  w.key("devices");
  w.raw(devices.view());
  w.end_object();
  co_return Answer::value(w.take());
}

// Each server as the diagnostics list it: {"points", "port", "sessions"}.
async::Task<json::Value> OpcuaBinding::summary(State& o, diag::Diagnostics d) {
  return bounded_summary(o, std::move(d), kSummaryProvider, "opcuasim", [](OpcuaSimRuntime& h) {
    return diag::status_as_json(h.status(), [](const opcuasim::OpcuaSimStatus& s) {
      json::Object out;
      out.push_back("points", json::Value(static_cast<std::uint64_t>(s.points.size())));
      out.push_back("port", json::Value(static_cast<unsigned>(s.port)));
      out.push_back("sessions", json::Value(static_cast<std::uint64_t>(s.sessions.size())));
      return json::Value(std::move(out));
    });
  });
}

std::span<const CommandSpec> OpcuaBinding::own_commands() { return kOpcua; }

ProtocolBinding opcua_binding() { return binding_of<OpcuaBinding>(); }

}  // namespace velk::app
