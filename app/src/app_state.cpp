#include "app_state.hpp"

#include <fmt/format.h>

#include <cstdio>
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

}  // namespace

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

}  // namespace velk::app
