// The OPC UA binding: events "brask:opcua:*", commands "opcua_*", the demo server "opc-1", and
// the pairing material of secured servers.
#pragma once

#include "protocols/binding.hpp"

#include <velk/opcuasim/events.hpp>
#include <velk/opcuasim/project.hpp>

#include <cstdint>

namespace velk::opcuasim {
class OpcuaSimRuntime;
}

namespace velk::app {

// The OPC UA demo server listens on 4840; BRASK_OPCUA_DEMO_PORT moves it, as for the DL/T meter.
inline constexpr std::uint16_t kOpcuaDemoPort = 4840;

struct OpcuaBinding {
  using Project = opcuasim::OpcuaSimProject;
  using Runtime = opcuasim::OpcuaSimRuntime;
  using State = ProtocolState<Project, Runtime>;

  static constexpr std::string_view kName = "opcua";
  static constexpr std::string_view kSummaryProvider = "opcua_devices";
  static constexpr DeviceCommandNames kDeviceCommands{"get_opcua_project", "set_opcua_project", "opcua_snapshot",
                                                      "opcua_start",       "opcua_stop",        "opcua_start_device",
                                                      "opcua_stop_device"};
  static constexpr std::string_view kStateEvent = opcuasim::kOpcuaStateEvent;
  static constexpr std::string_view kFrameEvent = opcuasim::kOpcuaFrameEvent;
  static constexpr std::string_view kCallEvent = opcuasim::kOpcuaCallEvent;
  static constexpr std::string_view kDataEvent = opcuasim::kOpcuaDataEvent;
  static constexpr std::string_view kClientsEvent = opcuasim::kOpcuaClientsEvent;

  static Project demo_project();
  static std::string project_text(const Project& project);
  // A project without servers is accepted when its tick is: the workspace may have none left.
  static std::expected<Accepted<Project>, std::string> accept(std::string_view json);
  // With the server's pairing material when it is secured.
  static async::Task<std::expected<std::shared_ptr<Runtime>, std::string>> build(State& part, std::string id);
  // Five relays: state, frames, calls, data, sessions.
  static SpawnRelays subscribe(const AppState& st, Runtime& server);
  static async::Task<Answer> snapshot(State& part);
  static async::Task<velk::json::Value> summary(State& part, diag::Diagnostics d);
  // Live points, sessions, events and the pairing material.
  static std::span<const CommandSpec> own_commands();
};

// The OPC UA demo project (checked).
opcuasim::OpcuaSimProject opcua_demo_project();

}  // namespace velk::app
