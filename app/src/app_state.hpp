// The one application state: per protocol the typed project, the running devices, the
// project's JSON text and the relay tasks, each behind its own asynchronous lock.
#pragma once

#include "bridge.hpp"

#include <velk/async/mutex.hpp>
#include <velk/async/rwlock.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/task.hpp>
#include <velk/modsim/project.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::modsim {
class ModsimRuntime;
}

namespace velk::app {

// Adds n to the diagnostics total of an event name (records lost by a lagging relay).
using CountEvent = std::function<void(std::string_view event, std::uint64_t n)>;

// Device id -> that device's relay tasks in spawn order.
struct RelayMap {
  async::Mutex lock;
  std::unordered_map<std::string, std::vector<async::JoinHandle>> tasks;
};

struct ModbusState {
  async::RwLock project_lock;
  modsim::ModsimProject project;
  async::RwLock running_lock;
  std::unordered_map<std::string, std::shared_ptr<modsim::ModsimRuntime>> running;
  async::RwLock project_json_lock;
  std::string project_json;
  RelayMap relays;
  // Start, stop, stop-all and set-project of the protocol run one at a time, so a start racing
  // a set-project or stop-all can never leave a runtime of the old project running unowned.
  async::Mutex lifecycle;
};

struct AppState {
  std::shared_ptr<Events> events;  // emission to every web view
  CountEvent count_event;
  ModbusState modbus;
};

// The state with the demo projects. Panics (std::terminate) if a demo project does not write.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<Events> events, CountEvent count_event);

// The Modbus demo project's JSON text as the project writer wrote it.
std::string modbus_demo_text();

// Removes the id's relays from the map and aborts them (after releasing the map's lock).
async::Task<void> take_running_device(RelayMap& relays, std::string device_id);
// Empties the map and aborts every relay in it.
async::Task<void> drain_running_devices(RelayMap& relays);

}  // namespace velk::app
