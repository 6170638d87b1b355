// The one application state: per protocol the typed project, the running devices, the
// project's JSON text and the relay tasks, each behind its own asynchronous lock.
#pragma once

#include "bridge.hpp"

#include <velk/async/mutex.hpp>
#include <velk/async/rwlock.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/task.hpp>
#include <velk/dltproject/project.hpp>
#include <velk/modsim/project.hpp>
#ifdef VELK_HAVE_IEC104SIM
#include <velk/iec104sim/project.hpp>
#endif
#ifdef VELK_HAVE_OPCUASIM
#include <velk/opcuasim/project.hpp>
#endif

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::modsim {
class ModsimRuntime;
}
namespace velk::dltsim {
class DltsimRuntime;
}
namespace velk::iec104sim {
class Iec104SimHandle;
}
namespace velk::opcuasim {
class OpcuaSimHandle;
}

namespace velk::app {

// Adds n to the diagnostics total of an event name (records lost by a lagging relay).
using CountEvent = std::function<void(std::string_view event, std::uint64_t n)>;

// Device id -> that device's relay tasks in spawn order.
struct RelayMap {
  async::Mutex lock;
  std::unordered_map<std::string, std::vector<async::JoinHandle>> tasks;
};

// One protocol's part of the state: its typed project, the runtime of each running device (one per
// device), the project's text and the relays.
template <class Project, class Runtime>
struct ProtocolState {
  async::RwLock project_lock;
  Project project;
  async::RwLock running_lock;
  std::unordered_map<std::string, std::shared_ptr<Runtime>> running;
  async::RwLock project_json_lock;
  std::string project_json;
  RelayMap relays;
  // Start, stop, stop-all and set-project of the protocol run one at a time, so a start racing
  // a set-project or stop-all can never leave a runtime of the old project running unowned.
  async::Mutex lifecycle;
};

using ModbusState = ProtocolState<modsim::ModsimProject, modsim::ModsimRuntime>;
// The DL/T 645 simulator: one runtime per started meter.
using DltState = ProtocolState<dltproject::DltsimProject, dltsim::DltsimRuntime>;
#ifdef VELK_HAVE_IEC104SIM
using Iec104State = ProtocolState<iec104sim::Iec104SimProject, iec104sim::Iec104SimHandle>;
#endif
#ifdef VELK_HAVE_OPCUASIM
using OpcuaState = ProtocolState<opcuasim::OpcuaSimProject, opcuasim::OpcuaSimHandle>;
#endif

struct AppState {
  std::shared_ptr<Events> events;  // emission to every web view
  CountEvent count_event;
  ModbusState modbus;
  DltState dlt;
#ifdef VELK_HAVE_OPCUASIM
  OpcuaState opcua;
#endif
#ifdef VELK_HAVE_IEC104SIM
  Iec104State iec;
#endif
};

// The state with the demo projects. Panics (std::terminate) if a demo project does not write.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<Events> events, CountEvent count_event);

// The Modbus demo project's JSON text as the project writer wrote it.
std::string modbus_demo_text();
#ifdef VELK_HAVE_IEC104SIM
// The IEC 104 demo project (checked) and its written text.
iec104sim::Iec104SimProject iec104_demo_project();
#endif

#ifdef VELK_HAVE_OPCUASIM
// The OPC UA demo server listens on 4840; BRASK_OPCUA_DEMO_PORT moves it, as for the DL/T meter.
inline constexpr std::uint16_t kOpcuaDemoPort = 4840;
// The OPC UA demo project (checked).
opcuasim::OpcuaSimProject opcua_demo_project();
#endif

// The DL/T 645 demo meter listens on 5020; BRASK_DLT_DEMO_PORT moves it (tests that run beside
// other programs).
inline constexpr std::uint16_t kDltDemoPort = 5020;
dltproject::DltsimProject dlt_demo_project();

// ---- starting one device, shared by every protocol's runtime ----

// Where a protocol keeps its running devices: id -> the runtime of that one device, and the
// relays of each.
template <class Runtime>
struct RunningDevices {
  async::RwLock& lock;
  std::unordered_map<std::string, std::shared_ptr<Runtime>>& map;
  RelayMap& relays;
};

// The relays of a runtime, subscribed but not yet spawned: calling it spawns them and answers
// their handles in spawn order.
using SpawnRelays = std::move_only_function<std::vector<async::JoinHandle>()>;

template <class Runtime>
struct DeviceStart {
  // A new, stopped runtime for the device alone, or the error text.
  std::move_only_function<async::Task<std::expected<std::shared_ptr<Runtime>, std::string>>()> build;
  // Subscribes the relays to the runtime's channels.
  std::move_only_function<SpawnRelays(Runtime&)> subscribe;
};

// Starts one device: true when this call started it, false when it already ran. A device whose
// runtime still serves is left alone; one whose server ended by itself (its port gone, a failed
// accept) is stopped and started afresh, so that a device shown as stopped starts when asked.
// The relays subscribe before the runtime starts, so its first records (the "started" state,
// the first tick's data) reach the interface. The caller holds the protocol's lifecycle mutex.
// Runtime needs is_serving(), start_device() (answering an error with message()) and
// stop_device(); instantiated in app_state.cpp for each protocol's runtime.
template <class Runtime>
async::Task<std::expected<bool, std::string>> start_device_runtime(RunningDevices<Runtime> devices, std::string id,
                                                                   DeviceStart<Runtime> start);

// Stops one device and aborts its relays; an id that does not run is no error. The caller holds
// the protocol's lifecycle mutex.
template <class Runtime>
async::Task<void> stop_device_runtime(RunningDevices<Runtime> devices, std::string id);
// Stops every running device of the protocol, then aborts all its relays.
template <class Runtime>
async::Task<void> stop_all_runtimes(RunningDevices<Runtime> devices);

// Removes the id's relays from the map and aborts them (after releasing the map's lock).
async::Task<void> take_running_device(RelayMap& relays, std::string device_id);
// Empties the map and aborts every relay in it.
async::Task<void> drain_running_devices(RelayMap& relays);

}  // namespace velk::app
