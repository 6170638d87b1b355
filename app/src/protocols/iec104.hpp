// The IEC 104 binding: events "brask:iec:*", commands "iec_*", the demo station "iec-1".
#pragma once

#include "protocols/binding.hpp"

#include <velk/iec104sim/project.hpp>

namespace velk::iec104sim {
// A forward declaration is enough for the shared pointer and the reference below, so users of this
// header do not pull in the runtime header.
class Iec104SimRuntime;
}

namespace velk::app {

// Passed as a template argument to helpers such as binding_of and standard_relays. It has no data
// of its own: live data comes in through State.
struct Iec104Binding {
  using Project = iec104sim::Iec104SimProject;
  using Runtime = iec104sim::Iec104SimRuntime;
  using State = ProtocolState<Project, Runtime>;

  static constexpr std::string_view kName = "iec104";
  static constexpr std::string_view kSummaryProvider = "iec104_devices";
  // The names are matched by position: get project, set project, snapshot, start all, stop all,
  // start one, stop one. Swapping two would bind a name to the wrong action.
  static constexpr DeviceCommandNames kDeviceCommands{"get_iec_project", "set_iec_project", "iec_snapshot",
                                                      "iec_start",       "iec_stop",        "iec_start_device",
                                                      "iec_stop_device"};
  static constexpr std::string_view kStateEvent = "brask:iec:state";
  static constexpr std::string_view kFrameEvent = "brask:iec:frame";
  static constexpr std::string_view kDataEvent = "brask:iec:data";
  static constexpr std::string_view kClientsEvent = "brask:iec:clients";

  static Project demo_project();
  static std::string project_text(const Project& project);
  // Gives the checked project with its rewritten text, or the reason for the refusal.
  static std::expected<Accepted<Project>, std::string> accept(std::string_view json);
  // An id that is not in the project gives an error text, as does a runtime that cannot be
  // created.
  static async::Task<std::expected<std::shared_ptr<Runtime>, std::string>> build(State& part, std::string id);
  static SpawnRelays subscribe(const AppState& st, Runtime& station);
  // Includes configured stations that are not running.
  static async::Task<Answer> snapshot(State& part);
  // The stations' views are synchronous: no station can time out.
  static async::Task<velk::json::Value> summary(State& part, diag::Diagnostics d);
  // iec_points, iec_set_value.
  static std::span<const CommandSpec> own_commands();
};

// The IEC 104 demo project (checked).
iec104sim::Iec104SimProject iec104_demo_project();

}  // namespace velk::app
