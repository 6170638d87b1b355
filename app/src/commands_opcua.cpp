// The OPC UA project, server lifecycle, live point, session and event commands, and the pairing
// material of secured servers.
#include "app_state.hpp"
#include "commands.hpp"
#include "relay.hpp"
#include "router.hpp"
#include "startup.hpp"

#include <velk/async/runtime.hpp>
#include <velk/json/writer.hpp>
#include <velk/opcuasim/device_state.hpp>
#include <velk/opcuasim/pki.hpp>
#include <velk/opcuasim/value.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace velk::app {

namespace {

using opcuasim::OpcuaPkiStore;
using opcuasim::OpcuaSimProject;
using opcuasim::OpcuaSimValue;

// ---- point rows ----

struct PointRow {
  std::string name;
  std::string node_id;
  opcuasim::OpcuaPointDataType data_type = opcuasim::OpcuaPointDataType::Double;
  OpcuaSimValue value;
  bool writable = false;
  bool historizing = false;
  bool overridden = false;
};

std::string rows_json(const std::vector<PointRow>& rows) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.key("name");
    w.string(r.name);
    w.key("nodeId");
    w.string(r.node_id);
    w.key("dataType");
    w.string(opcuasim::data_type_word(r.data_type));
    w.key("value");
    r.value.write_json(w);
    w.key("writable");
    w.boolean(r.writable);
    w.key("historizing");
    w.boolean(r.historizing);
    w.key("overridden");
    w.boolean(r.overridden);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// A stopped server's points as configured: the initial value as written (not yet of the point's
// type), Null where there is none.
std::vector<PointRow> configured_rows(const opcuasim::OpcuaSimDevice& device) {
  std::vector<PointRow> rows;
  rows.reserve(device.points.size());
  for (std::size_t k = 0; k < device.points.size(); ++k) {
    const auto& p = device.points[k];
    PointRow row{p.name, fmt::format("ns=1;i={}", opcuasim::kFirstPointId + k), p.data_type, {}, p.writable,
                 p.historizing, false};
    if (p.initial) {
      if (auto v = OpcuaSimValue::from_json(*p.initial)) row.value = std::move(*v);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of a server: live while it runs, else from the project.
async::Task<std::expected<std::vector<PointRow>, std::string>> point_rows(AppState& st, const std::string& id) {
  auto project = co_await st.opcua.project_lock.read();
  const auto* device = st.opcua.project.find_device(id);
  if (!device) co_return std::unexpected(fmt::format("unknown device '{}'", id));
  co_return configured_rows(*device);
}

// ---- project ----

async::Task<Answer> get_project(std::shared_ptr<AppState> st, Call) {
  auto text = co_await st->opcua.project_json_lock.read();
  co_return Answer::value(json_string(st->opcua.project_json));
}

async::Task<Answer> set_project(std::shared_ptr<AppState> st, Call call) {
  auto json = call.reader().text("json");
  if (!json) co_return Answer::error(json.error());
  // Nothing changes until the new project has been read, checked and written again.
  auto project = opcuasim::opcua_project::from_json(*json);
  if (!project) co_return Answer::error(fmt::format("project json: {}", project.error()));
  if (auto checked = opcuasim::opcua_project::validate(*project); !checked) {
    co_return Answer::error(fmt::format("invalid project: {}", checked.error()));
  }
  std::string text = opcuasim::opcua_project::to_json(*project);

  auto& o = st->opcua;
  auto lifecycle = co_await o.lifecycle.lock();
  co_await drain_running_devices(o.relays);
  {
    auto guard = co_await o.project_lock.write();
    o.project = std::move(*project);
  }
  {
    auto guard = co_await o.project_json_lock.write();
    o.project_json = text;
  }
  co_return Answer::value(json_string(text));
}

async::Task<Answer> snapshot(std::shared_ptr<AppState> st, Call) {
  auto& o = st->opcua;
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
  for (const auto& [id, port] : configured) {
    devices.begin_object();
    devices.key("deviceId");
    devices.string(id);
    devices.key("running");
    devices.boolean(false);
    devices.key("port");
    devices.number(static_cast<std::uint64_t>(port));
    devices.key("clients");
    devices.number(std::uint64_t{0});
    devices.end_object();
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

async::Task<Answer> points(std::shared_ptr<AppState> st, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto rows = co_await point_rows(*st, *id);
  if (!rows) co_return Answer::error(rows.error());
  co_return Answer::value(rows_json(*rows));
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
    auto project = co_await st.opcua.project_lock.read();
    server_uri = opcuasim::pairing_server_uri(st.opcua.project, id);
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
    {"get_opcua_project", RunMode::Task, run_async<get_project>},
    {"opcua_pki_info", RunMode::Task, run_async<pki_info>},
    {"opcua_pki_read", RunMode::Task, run_async<pki_read>},
    {"opcua_pki_reset", RunMode::Task, run_async<pki_reset>},
    {"opcua_points", RunMode::Task, run_async<points>},
    {"opcua_snapshot", RunMode::Task, run_async<snapshot>},
    {"set_opcua_project", RunMode::Task, run_async<set_project>},
};

}  // namespace

std::span<const CommandSpec> opcua_commands() { return kOpcua; }

}  // namespace velk::app
