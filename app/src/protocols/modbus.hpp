// The Modbus binding: events "brask:*", commands without a prefix, the demo gateway "dev-1".
#pragma once

#include "protocols/binding.hpp"

#include <velk/modsim/project.hpp>

namespace velk::modsim {
class ModsimRuntime;
}

namespace velk::app {

struct ModbusBinding {
  using Project = modsim::ModsimProject;
  using Runtime = modsim::ModsimRuntime;
  using State = ProtocolState<Project, Runtime>;

  static constexpr std::string_view kName = "modbus";
  static constexpr std::string_view kSummaryProvider = "modbus_devices";
  static constexpr DeviceCommandNames kDeviceCommands{"get_project", "set_project",  "snapshot",   "start",
                                                      "stop",        "start_device", "stop_device"};
  static constexpr std::string_view kStateEvent = "brask:state";
  static constexpr std::string_view kFrameEvent = "brask:frame";
  static constexpr std::string_view kDataEvent = "brask:data";
  static constexpr std::string_view kClientsEvent = "brask:clients";

  static Project demo_project();
  static std::string project_text(const Project& project);
  // The runtime is built on trial too: a project it refuses is refused.
  static std::expected<Accepted<Project>, std::string> accept(std::string_view json);
  // A copy of the project holding that device alone.
  static async::Task<std::expected<std::shared_ptr<Runtime>, std::string>> build(State& part, std::string id);
  static SpawnRelays subscribe(const AppState& st, Runtime& rt);
  static async::Task<Answer> snapshot(State& part);
  static async::Task<velk::json::Value> summary(State& part, diag::Diagnostics d);
  // read_device, write_device.
  static std::span<const CommandSpec> own_commands();
};

// The Modbus demo project's JSON text as the project writer wrote it.
std::string modbus_demo_text();

}  // namespace velk::app
