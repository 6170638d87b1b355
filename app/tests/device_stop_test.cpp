// A command that finds a device running while a stop (from another page, or by the project) takes
// it down under the command's feet answers as for a device that is not running.
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "protocols/dlt645.hpp"
#include "protocols/iec104.hpp"
#include "protocols/modbus.hpp"
#include "protocols/opcua.hpp"
#include "router.hpp"

#include <velk/async/runtime.hpp>
#include <velk/dltsim/runtime.hpp>
#include <velk/iec104sim/runtime.hpp>
#include <velk/modsim/runtime.hpp>
#include <velk/opcuasim/runtime.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::free_port;
using testing::invoke;

using testing::set_body;

// The top-level keys are in snake_case here, in camelCase in the three other builders. Doubled
// braces are fmt's escape for a literal one. The device id "d" has to match the deviceId in the
// test's command bodies.
std::string modbus_project(std::uint16_t port) {
  return fmt::format(
      R"({{"format_version":2,"name":"T","tick_interval_ms":50,"devices":[{{"id":"d","name":"d",)"
      R"("connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}}]}})",
      port);
}

// Three integer digits and one decimal reach 999.9, so the 230 that the dlt_set_value case writes
// would fit: its refusal can only come from the stopped device.
std::string dlt_project(std::uint16_t port) {
  return fmt::format(
      R"({{"formatVersion":1,"name":"T","tickIntervalMs":50,"devices":[{{"id":"d","name":"d",)"
      R"("connection":{{"kind":"tcp","port":{}}},"address":{{"mode":"fixed","meter":"000000000001"}},)"
      R"("items":[{{"di":"02010100","format":{{"kind":"bcd","int_digits":3,"frac_digits":1}},"value":220}}]}}]}})",
      port);
}

// The point is writable, so a refused write is not down to the point's own access.
std::string opcua_project(std::uint16_t port) {
  return fmt::format(
      R"({{"formatVersion":1,"name":"T","tickIntervalMs":50,"devices":[{{"id":"d","name":"d","port":{},)"
      R"("security":{{"policy":"none","mode":"none","identity":"anonymous"}},"points":[)"
      R"({{"name":"Setpoint","dataType":"int32","initial":5,"writable":true,"simulation":{{"kind":"constant","value":5}}}}]}}]}})",
      port);
}

// The point is writable and starts at 2, while the iec_set_value case writes 1, so that write
// would be a real change on a running device.
std::string iec_project(std::uint16_t port) {
  return fmt::format(
      R"({{"formatVersion":1,"name":"T","tickIntervalMs":50,"devices":[{{"id":"d","name":"d","port":{},"commonAddr":1,)"
      R"("points":[{{"ioa":1,"kind":"double","value":2,"writable":true}}]}}]}})",
      port);
}

// Stops the device's runtime while the running map still holds it: what a command sees that
// looked the device up just before the stop.
template <class B>
void stop_under_the_command(AppState& st, const std::string& id) {
  // No command runs meanwhile: the map is read without its lock.
  auto rt = st.part<B>().running.at(id);
  // Blocks until the stop has finished, so the next command meets a runtime that is down, not one
  // still closing. The entry stays in the map; at() throws if the device was never started.
  async::block_on(rt->stop_device());
}

// What differs between the protocols, so that one loop can drive them all.
struct Protocol {
  const char* name;
  const char* set_project;
  std::function<std::string(std::uint16_t)> project;
  const char* prefix;  // of the start and stop commands: "" or "dlt_", "opcua_", "iec_"
  // Instantiated with the protocol's binding type, which selects the running map to look in.
  std::function<void(AppState&, const std::string&)> stop_under;
};

struct StopCase {
  // Borrowed from a local of the test, which has to outlive the table.
  const Protocol* protocol;
  const char* command;
  const char* body;
  // As for a device that is not running: this refusal, or (empty) the answer from its configuration.
  const char* refusal;
};

// The fixture keeps the state the router works on, so a test can stop a runtime directly and the
// router's commands still find it. Members initialise in declaration order: events, the state
// built on it, then the router that takes both.
class DeviceStoppedUnderACommand : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's directory.
  fs::path data_dir = fs::temp_directory_path() / fmt::format("brask-stop-{}", ::getpid());
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<AppState> state = make_app_state(events, {});
  Router router{{.events = events, .state = state}};
  void SetUp() override {
    fs::create_directories(data_dir);
    ::setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
  }
  void TearDown() override {
    // Stops all four protocols, whichever was in use, since a failed ASSERT can leave a device
    // running. The answers are ignored.
    for (const char* stop : {"stop", "dlt_stop", "opcua_stop", "iec_stop"}) invoke(router, stop);
    fs::remove_all(data_dir);
  }
};

TEST_F(DeviceStoppedUnderACommand, AnswersAsForADeviceThatIsNotRunning) {
  const Protocol modbus{"Modbus", "set_project", modbus_project, "", stop_under_the_command<ModbusBinding>};
  const Protocol dlt{"DL/T 645", "set_dlt_project", dlt_project, "dlt_", stop_under_the_command<Dlt645Binding>};
  const Protocol opcua{"OPC UA", "set_opcua_project", opcua_project, "opcua_", stop_under_the_command<OpcuaBinding>};
  const Protocol iec{"IEC 104", "set_iec_project", iec_project, "iec_", stop_under_the_command<Iec104Binding>};
  const char* kNotRunning = "device 'd' is not running";
  const StopCase cases[] = {
      {&modbus, "read_device",
       R"({"command":{"deviceId":"d","unitId":1,"area":"holding_registers","address":0,"quantity":2}})", kNotRunning},
      {&modbus, "write_device",
       R"({"command":{"deviceId":"d","unitId":1,"area":"holding_registers","address":0,"values":[1]}})", kNotRunning},
      {&dlt, "dlt_items", R"({"deviceId":"d"})", ""},
      {&dlt, "dlt_set_value", R"({"deviceId":"d","di":"02010100","value":230})", kNotRunning},
      {&opcua, "opcua_points", R"({"deviceId":"d"})", ""},
      {&opcua, "opcua_write_point", R"({"deviceId":"d","point":"Setpoint","value":9})", kNotRunning},
      {&opcua, "opcua_reset_override", R"({"deviceId":"d","point":"Setpoint"})", kNotRunning},
      {&iec, "iec_points", R"({"deviceId":"d"})", ""},
      {&iec, "iec_set_value", R"({"deviceId":"d","ioa":1,"value":1})", kNotRunning},
  };
  for (const StopCase& c : cases) {
    const Protocol& p = *c.protocol;
    SCOPED_TRACE(fmt::format("{} {}", p.name, c.command));
    // A new project on a newly found port for each case, so nothing written or bound by the case
    // before carries over.
    ASSERT_TRUE(invoke(router, p.set_project, set_body(p.project(free_port()))).ok);
    const auto started = invoke(router, fmt::format("{}start_device", p.prefix), R"({"deviceId":"d"})");
    ASSERT_TRUE(started.ok) << started.text;
    // The same command runs twice: first with the runtime stopped but still in the map, then after
    // the regular stop command. That stop must succeed although the runtime is already down.
    p.stop_under(*state, "d");
    const Answer under = invoke(router, c.command, c.body);
    ASSERT_TRUE(invoke(router, fmt::format("{}stop_device", p.prefix), R"({"deviceId":"d"})").ok);
    const Answer stopped = invoke(router, c.command, c.body);
    EXPECT_EQ(under.ok, stopped.ok) << under.text;
    // Comparing the two answers covers the listing commands too, whose text is not spelled out in
    // the table.
    EXPECT_EQ(under.text, stopped.text);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(stopped.ok) << stopped.text;
    } else {
      EXPECT_FALSE(stopped.ok);
      EXPECT_EQ(stopped.text, c.refusal);
    }
  }
}

}  // namespace
}  // namespace velk::app
