#include "app_state.hpp"

#include "commands.hpp"

#include <velk/dltsim/runtime.hpp>
#include <velk/modsim/runtime.hpp>
#ifdef VELK_HAVE_IEC104SIM
#include <velk/iec104sim/runtime.hpp>
#endif
#ifdef VELK_HAVE_OPCUASIM
#include <velk/opcuasim/runtime.hpp>
#endif

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace velk::app {

namespace {

// Built from its JSON form and then written by the project writer, so the stored text is the
// writer's rendering of exactly the typed project.
constexpr std::string_view kModbusDemo = R"({
  "format_version": 2,
  "name": "BraskOne Demo",
  "tick_interval_ms": 100,
  "devices": [
    {
      "id": "dev-1",
      "name": "Modbus 网关",
      "connection": { "type": "tcp", "port": 502 },
      "unit": { "mode": "any" },
      "registers": "full",
      "windows": [
        { "id": "win-holding", "area": "holding_registers", "unit_id": null, "address": 0, "quantity": 4 },
        { "id": "win-input", "area": "input_registers", "unit_id": null, "address": 0, "quantity": 3 }
      ],
      "simulations": [
        { "area": "input_registers", "address": 0, "format": "float",
          "sim": { "kind": "sine", "period_ms": 2000, "amplitude": 10.0, "offset": 25.0 } },
        { "area": "input_registers", "address": 2,
          "sim": { "kind": "ramp", "min": 0, "max": 100, "step": 1, "period_ms": 500 } },
        { "area": "holding_registers", "address": 0, "format": "unsigned",
          "sim": { "kind": "constant", "value": { "U16": 1 } } }
      ]
    }
  ]
})";

[[noreturn]] void demo_failed(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()), why.data());
  std::terminate();
}

modsim::ModsimProject modbus_demo_project() {
  auto project = modsim::ModsimProject::from_json(kModbusDemo);
  if (!project) demo_failed("demo project must serialize", project.error().message());
  return std::move(*project);
}

// A demo device's port: the environment variable's when it names one, else the fixed one.
std::uint16_t demo_port(const char* variable, std::uint16_t fixed) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fixed;
  char* end = nullptr;
  const unsigned long port = std::strtoul(text, &end, 10);
  return *end == '\0' && port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : fixed;
}

#ifdef VELK_HAVE_IEC104SIM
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
#endif

}  // namespace

dltproject::DltsimProject dlt_demo_project() {
  using namespace dltproject;
  auto bcd = [](std::uint8_t i, std::uint8_t f) { return ItemFormat(BcdFormat{i, f, false}); };
  MeterDevice meter;
  meter.id = "dlt-1";
  meter.name = "三相电能表";
  meter.connection = TcpConnection{demo_port("BRASK_DLT_DEMO_PORT", kDltDemoPort)};
  meter.version = DltVersion::V2007;
  meter.address = FixedAddress{"000000000001"};
  meter.items = {
      {"00010000", bcd(6, 2), 1234.56, false, curve::Ramp{1234.56, 9999.99, 0.42, 1000}},
      {"00010100", bcd(6, 2), 600.0, true, curve::Constant{600.0}},
      {"02010100", bcd(3, 1), 220.0, false, curve::Sine{4000, 2.0, 220.0}},
      {"02020100", bcd(3, 3), 12.345, false, curve::RandomWalk{7, 5.0, 50.0, 0.5}},
      {"02030000", ItemFormat(FloatFormat{}), 5.5, false, curve::Sine{6000, 1.5, 5.5}},
      {"02800002", bcd(2, 3), 50.0, false, curve::Sine{3000, 0.02, 50.0}},
  };
  DltsimProject project;
  project.format_version = kProjectFormatVersion;
  project.name = "BraskOne DL/T 645 Demo";
  project.tick_interval_ms = 500;
  project.devices.push_back(std::move(meter));
  return project;
}

#ifdef VELK_HAVE_OPCUASIM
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
#endif

#ifdef VELK_HAVE_IEC104SIM
iec104sim::Iec104SimProject iec104_demo_project() {
  auto project = iec104sim::Iec104SimProject::from_json(kIec104Demo);
  if (!project) demo_failed("demo IEC 104 project must be valid", project.error().message());
  if (auto checked = project->validate(); !checked) demo_failed("demo IEC 104 project must be valid", checked.error());
  return std::move(*project);
}
#endif

std::string modbus_demo_text() {
  auto text = modbus_demo_project().to_json();
  if (!text) demo_failed("demo project must serialize", text.error().message());
  return std::move(*text);
}

std::shared_ptr<AppState> make_app_state(std::shared_ptr<Events> events, CountEvent count_event) {
  auto state = std::make_shared<AppState>();
  state->events = events ? std::move(events) : std::make_shared<Events>();
  state->count_event = count_event ? std::move(count_event) : [](std::string_view, std::uint64_t) {};
  state->modbus.project = modbus_demo_project();
  state->modbus.project_json = modbus_demo_text();
  state->dlt.project = dlt_demo_project();
  auto dlt_text = state->dlt.project.to_json();
  if (!dlt_text) demo_failed("demo DL/T 645 project must serialize", dlt_text.error().message());
  state->dlt.project_json = std::move(*dlt_text);
#ifdef VELK_HAVE_OPCUASIM
  state->opcua.project = opcua_demo_project();
  state->opcua.project_json = opcuasim::opcua_project::to_json(state->opcua.project);
#endif
#ifdef VELK_HAVE_IEC104SIM
  state->iec.project = iec104_demo_project();
  state->iec.project_json = state->iec.project.to_json();
#endif
  return state;
}

async::Task<void> take_running_device(RelayMap& relays, std::string device_id) {
  std::vector<async::JoinHandle> removed;
  {
    auto guard = co_await relays.lock.lock();
    auto it = relays.tasks.find(device_id);
    if (it != relays.tasks.end()) {
      removed = std::move(it->second);
      relays.tasks.erase(it);
    }
  }
  for (auto& h : removed) h.abort();
}

async::Task<void> drain_running_devices(RelayMap& relays) {
  std::unordered_map<std::string, std::vector<async::JoinHandle>> taken;
  {
    auto guard = co_await relays.lock.lock();
    taken.swap(relays.tasks);
  }
  for (auto& [id, handles] : taken) {
    for (auto& h : handles) h.abort();
  }
}

template <class Runtime>
async::Task<std::expected<bool, std::string>> start_device_runtime(RunningDevices<Runtime> devices, std::string id,
                                                                   DeviceStart<Runtime> start) {
  std::shared_ptr<Runtime> ended;
  {
    auto running = co_await devices.lock.write();
    auto it = devices.map.find(id);
    if (it != devices.map.end()) {
      if (it->second->is_serving()) co_return false;
      ended = std::move(it->second);
      devices.map.erase(it);
      // Stopped under the lock, as every stop path does, so its port is free for the new start.
      co_await ended->stop_device();
    }
  }
  if (ended) co_await take_running_device(devices.relays, id);

  auto built = co_await start.build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::shared_ptr<Runtime> rt = std::move(*built);
  SpawnRelays relays = start.subscribe(*rt);
  if (auto started = co_await rt->start_device(); !started) co_return std::unexpected(started.error().message());
  std::shared_ptr<Runtime> replaced;
  {
    auto running = co_await devices.lock.write();
    replaced = std::exchange(devices.map[id], rt);
  }
  // Never left running unreferenced with its port bound.
  if (replaced) co_await replaced->stop_device();

  co_await take_running_device(devices.relays, id);
  {
    auto guard = co_await devices.relays.lock.lock();
    auto& entry = devices.relays.tasks[id];
    // An entry that appeared meanwhile is aborted, not left to run on beside the new relays.
    for (auto& h : entry) h.abort();
    entry = relays();
  }
  co_return true;
}

template <class Runtime>
async::Task<void> stop_device_runtime(RunningDevices<Runtime> devices, std::string id) {
  {
    // Stopped under the lock: a start of the same id waits until the port is free.
    auto running = co_await devices.lock.write();
    auto it = devices.map.find(id);
    if (it != devices.map.end()) {
      auto rt = std::move(it->second);
      devices.map.erase(it);
      co_await rt->stop_device();
    }
  }
  co_await take_running_device(devices.relays, id);
}

template <class Runtime>
async::Task<void> stop_all_runtimes(RunningDevices<Runtime> devices) {
  {
    auto running = co_await devices.lock.write();
    auto taken = std::move(devices.map);
    devices.map.clear();
    for (auto& [id, rt] : taken) co_await rt->stop_device();
  }
  co_await drain_running_devices(devices.relays);
}

async::Task<Answer> start_device_command(DeviceLifecycle d, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto lifecycle = co_await d.lifecycle->lock();
  auto started = co_await d.start(*id);
  if (!started) co_return Answer::error(started.error());
  co_return null_answer();
}

async::Task<Answer> stop_device_command(DeviceLifecycle d, Call call) {
  auto id = call.reader().text("deviceId");
  if (!id) co_return Answer::error(id.error());
  auto lifecycle = co_await d.lifecycle->lock();
  co_await d.stop(*id);
  co_return null_answer();
}

async::Task<Answer> start_all_command(DeviceLifecycle d) {
  auto lifecycle = co_await d.lifecycle->lock();
  const std::vector<std::string> ids = co_await d.device_ids();
  std::vector<std::string> started_here;
  for (const auto& id : ids) {
    auto started = co_await d.start(id);
    if (!started) {
      for (const auto& s : started_here) co_await d.stop(s);
      co_return Answer::error(started.error());
    }
    if (*started) started_here.push_back(id);
  }
  co_return null_answer();
}

async::Task<Answer> stop_all_command(DeviceLifecycle d) {
  auto lifecycle = co_await d.lifecycle->lock();
  co_await d.stop_all();
  co_return null_answer();
}

template <class Part>
async::Task<std::vector<std::string>> configured_ids(Part& part) {
  std::vector<std::string> out;
  auto project = co_await part.project_lock.read();
  for (const auto& d : part.project.devices) out.push_back(d.id);
  co_return out;
}

template <class Part>
async::Task<void> store_project(Part& part, decltype(Part::project) project, std::string text) {
  {
    auto guard = co_await part.project_lock.write();
    part.project = std::move(project);
  }
  auto guard = co_await part.project_json_lock.write();
  part.project_json = std::move(text);
}

template async::Task<std::vector<std::string>> configured_ids(ModbusState&);
template async::Task<std::vector<std::string>> configured_ids(DltState&);
template async::Task<void> store_project(ModbusState&, modsim::ModsimProject, std::string);
template async::Task<void> store_project(DltState&, dltproject::DltsimProject, std::string);
template async::Task<void> stop_device_runtime(RunningDevices<modsim::ModsimRuntime>, std::string);
template async::Task<void> stop_device_runtime(RunningDevices<dltsim::DltsimRuntime>, std::string);
template async::Task<void> stop_all_runtimes(RunningDevices<modsim::ModsimRuntime>);
template async::Task<void> stop_all_runtimes(RunningDevices<dltsim::DltsimRuntime>);
template async::Task<std::expected<bool, std::string>> start_device_runtime(RunningDevices<modsim::ModsimRuntime>,
                                                                            std::string,
                                                                            DeviceStart<modsim::ModsimRuntime>);
template async::Task<std::expected<bool, std::string>> start_device_runtime(RunningDevices<dltsim::DltsimRuntime>,
                                                                            std::string,
                                                                            DeviceStart<dltsim::DltsimRuntime>);

#ifdef VELK_HAVE_IEC104SIM
template async::Task<std::expected<bool, std::string>> start_device_runtime(
    RunningDevices<iec104sim::Iec104SimHandle>, std::string, DeviceStart<iec104sim::Iec104SimHandle>);
template async::Task<void> stop_device_runtime(RunningDevices<iec104sim::Iec104SimHandle>, std::string);
template async::Task<void> stop_all_runtimes(RunningDevices<iec104sim::Iec104SimHandle>);
template async::Task<std::vector<std::string>> configured_ids(Iec104State&);
template async::Task<void> store_project(Iec104State&, iec104sim::Iec104SimProject, std::string);
#endif

#ifdef VELK_HAVE_OPCUASIM
template async::Task<std::expected<bool, std::string>> start_device_runtime(
    RunningDevices<opcuasim::OpcuaSimHandle>, std::string, DeviceStart<opcuasim::OpcuaSimHandle>);
template async::Task<void> stop_device_runtime(RunningDevices<opcuasim::OpcuaSimHandle>, std::string);
template async::Task<void> stop_all_runtimes(RunningDevices<opcuasim::OpcuaSimHandle>);
template async::Task<std::vector<std::string>> configured_ids(OpcuaState&);
template async::Task<void> store_project(OpcuaState&, opcuasim::OpcuaSimProject, std::string);
#endif

}  // namespace velk::app
