// The one application state: the event fan-out, the diagnostics count of lost records, and one
// part per protocol binding (its project, running devices and relays).
#pragma once

#include "bridge.hpp"
#include "relay.hpp"

#include <velk/async/mutex.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/task.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::app {

// Device id -> that device's relay tasks in spawn order.
struct RelayMap {
  async::Mutex lock;
  std::unordered_map<std::string, std::vector<async::JoinHandle>> tasks;
};

// Removes the id's relays from the map and aborts them (after releasing the map's lock).
async::Task<void> take_running_device(RelayMap& relays, std::string device_id);
// Removes the id's relays (or, for the second, every relay) from the map once its runtime was
// stopped: the relays first hand over what their channels still hold, the record of the stop among
// it, so that the page follows a stop whoever made it; those not done within a short grace are
// aborted.
async::Task<void> finish_running_device(RelayMap& relays, std::string device_id);
async::Task<void> finish_running_devices(RelayMap& relays);

// One protocol's part of the state; the binding knows its type (protocols/binding.hpp).
class ProtocolPart {
 public:
  virtual ~ProtocolPart() = default;
};

struct AppState {
  std::shared_ptr<Events> events;  // emission to every web view
  CountEvent count_event;
  // Binding name -> its part, in the order of the registry.
  std::vector<std::pair<std::string_view, std::unique_ptr<ProtocolPart>>> parts;
  // Called on the blocking pool as a project's check or answer text starts there; empty: nothing.
  // Tests hold one there to see the devices served meanwhile. Set before the first command.
  std::function<void()> project_aside;

  // The part of binding B (a protocol binding: B::kName, B::State).
  template <class B>
  typename B::State& part() {
    for (auto& [name, p] : parts) {
      if (name == B::kName) return static_cast<typename B::State&>(*p);
    }
    std::terminate();  // every binding of the registry has its part from make_app_state on
  }
};

// The state with every binding's demo project. Panics (std::terminate) if a demo project does not
// write.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<Events> events, CountEvent count_event);

// ---- for the demo projects ----

// A demo device's port: the environment variable's when it names one, else the fixed one.
std::uint16_t demo_port(const char* variable, std::uint16_t fixed);
// A demo project that does not build or write: prints why and terminates.
[[noreturn]] void demo_failed(std::string_view what, std::string_view why);

}  // namespace velk::app
