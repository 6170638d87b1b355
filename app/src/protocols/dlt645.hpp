// The DL/T 645 binding: events "brask:dlt:*", commands "dlt_*", the demo meter "dlt-1" (one
// runtime per started meter).
#pragma once

#include "protocols/binding.hpp"

#include <velk/dltproject/project.hpp>

#include <cstdint>

namespace velk::dltsim {
class DltsimRuntime;
}

namespace velk::app {

// The DL/T 645 demo meter listens on 5020; BRASK_DLT_DEMO_PORT moves it (tests that run beside
// other programs).
inline constexpr std::uint16_t kDltDemoPort = 5020;

struct Dlt645Binding {
  using Project = dltproject::DltsimProject;
  using Runtime = dltsim::DltsimRuntime;
  using State = ProtocolState<Project, Runtime>;

  static constexpr std::string_view kName = "dlt645";
  static constexpr std::string_view kSummaryProvider = "dlt_devices";
  static constexpr DeviceCommandNames kDeviceCommands{"get_dlt_project", "set_dlt_project", "dlt_snapshot",
                                                      "dlt_start",       "dlt_stop",        "dlt_start_device",
                                                      "dlt_stop_device"};
  static constexpr std::string_view kStateEvent = "brask:dlt:state";
  static constexpr std::string_view kFrameEvent = "brask:dlt:frame";
  static constexpr std::string_view kDataEvent = "brask:dlt:data";
  static constexpr std::string_view kClientsEvent = "brask:dlt:clients";

  static Project demo_project();
  static std::string project_text(const Project& project);
  static std::expected<Accepted<Project>, std::string> accept(std::string_view json);
  // A copy of the project holding that meter alone.
  static async::Task<std::expected<std::shared_ptr<Runtime>, std::string>> build(State& part, std::string id);
  static SpawnRelays subscribe(const AppState& st, Runtime& rt);
  static async::Task<Answer> snapshot(State& part);
  static async::Task<velk::json::Value> summary(State& part, diag::Diagnostics d);
  // dlt_items, dlt_set_value, dlt_set_bytes.
  static std::span<const CommandSpec> own_commands();
};

dltproject::DltsimProject dlt_demo_project();

}  // namespace velk::app
