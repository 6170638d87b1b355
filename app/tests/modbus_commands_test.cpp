#include "app_state.hpp"
#include "bridge_client.hpp"
#include "browser_server.hpp"
#include "gate.hpp"
#include "protocols/modbus.hpp"
#include "protocols/project_base.hpp"
#include "router.hpp"
#include "test_support.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/runtime.hpp>
#include <velk/diag/diagnostics.hpp>
#include <velk/log/setup.hpp>
#include <velk/modsim/events.hpp>
#include <velk/modsim/runtime.hpp>
#include <velk/transport/server.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace velk::sim {
// Ends a runtime's serving as its server ending by itself (a lost serial port) would.
template <>
struct RuntimeTestAccess<void> {
  template <class Traits>
  static void end_serving(DeviceRuntime<Traits>& rt) {
    rt.serving_->store(false);
  }
};
}  // namespace velk::sim

namespace velk::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using testing::free_port;
using testing::invoke;
using testing::post;

std::string project_text(std::uint16_t port_a, std::uint16_t port_b) {
  auto device = [](std::string id, std::uint16_t port) {
    return fmt::format(
        R"({{"id":"{}","name":"{}","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},)"
        R"("registers":"full","windows":[],"simulations":[]}})",
        id, id, port);
  };
  return fmt::format(R"({{"format_version":2,"name":"Test","tick_interval_ms":50,"devices":[{},{}]}})",
                     device("a", port_a), device("b", port_b));
}

std::string set_project_body(const std::string& project) { return json{{"json", project}}.dump(); }

class AppModbusCommands : public ::testing::Test {
 protected:
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  void TearDown() override { invoke(router, "stop"); }
};

TEST_F(AppModbusCommands, GetProjectAnswersTheDemoText) {
  const auto answer = invoke(router, "get_project");
  ASSERT_TRUE(answer.ok) << answer.text;
  const auto text = json::parse(answer.text).get<std::string>();
  EXPECT_TRUE(text.starts_with("{\n  \"format_version\": 2,\n  \"name\": \"BraskOne Demo\"")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(text, modbus_demo_text());
}

TEST_F(AppModbusCommands, Errors) {
  struct Case {
    std::string command, body, expected;
  };
  const Case cases[] = {
      {"start_device", "{}",
       "invalid args `deviceId` for command `start_device`: command start_device missing required key deviceId"},
      {"start_device", R"({"device_id":"dev-1"})",
       "invalid args `deviceId` for command `start_device`: command start_device missing required key deviceId"},
      {"start_device", R"({"deviceId":"DEV-1"})", "unknown device 'DEV-1'"},
      {"read_device", R"({"command":{"unitId":1,"area":"coils","address":0,"quantity":1}})",
       "invalid args `command` for command `read_device`: missing field `deviceId`"},
      {"read_device", R"({"command":{"deviceId":"dev-1","unitId":256,"area":"coils","address":0,"quantity":1}})",
       "invalid args `command` for command `read_device`: invalid value: integer `256`, expected u8"},
      {"read_device", R"({"command":{"deviceId":"dev-1","unitId":1,"area":"nope","address":0,"quantity":1}})",
       "unknown data area 'nope'"},
      {"read_device", R"({"command":{"deviceId":"dev-1","unitId":1,"area":"coils","address":0,"quantity":1}})",
       "device 'dev-1' is not running"},
      {"write_device", R"({"command":{"deviceId":"x","unitId":1,"area":"input_registers","address":0,"values":[1]}})",
       "only coils and holding registers are writable"},
      {"write_device",
       R"({"command":{"deviceId":"x","unitId":1,"area":"holding_registers","address":0,"values":[1,70000]}})",
       "register values must be in 0..=65535"},
      {"write_device",
       R"({"command":{"deviceId":"x","unitId":1,"area":"holding_registers","address":0,"values":[5.0]}})",
       "register values must be in 0..=65535"},
      {"write_device", R"({"command":{"deviceId":"x","unitId":1,"area":"coils","address":0,"values":[1]}})",
       "coil values must be boolean"},
      {"read_device",
       R"({"command":{"deviceId":"a","unitId":1,"area":"coils","area":"coils","address":0,"quantity":1}})",
       "invalid args `command` for command `read_device`: duplicate field `area`"},
      {"write_device",
       R"({"command":{"deviceId":"a","deviceId":"b","unitId":1,"area":"coils","address":0,"values":[]}})",
       "invalid args `command` for command `write_device`: duplicate field `deviceId`"},
      {"write_device",
       R"({"command":{"deviceId":"a","unitId":1,"area":"coils","address":0,"values":[],"values":[true]}})",
       "invalid args `command` for command `write_device`: duplicate field `values`"},
      // Members of other arguments and of nested values are not the record's.
      {"read_device",
       R"({"x":{"deviceId":"q"},"command":{"deviceId":"dev-1","unitId":1,"area":"coils","address":0,"quantity":1}})",
       "device 'dev-1' is not running"},
      {"write_device", R"({"command":{"deviceId":"x","unitId":1,"area":"coils","address":0,"values":[{"a":1,"a":2}]}})",
       "coil values must be boolean"},
      {"set_project", R"({"json":"{\"format_version\":1}"})",
       "invalid project: project format version 1 is too old; please re-create it (current format version is 2)"},
  };
  for (const auto& c : cases) {
    const auto a = invoke(router, c.command, c.body);
    EXPECT_FALSE(a.ok) << c.command << " " << c.body;
    EXPECT_EQ(a.text, c.expected) << c.command << " " << c.body;
  }
  EXPECT_EQ(invoke(router, "stop_device", R"({"deviceId":"nope"})"), Answer::value("null"));
  EXPECT_EQ(invoke(router, "stop"), Answer::value("null"));
}

TEST_F(AppModbusCommands, StartUndoesOnlyWhatItStarted) {
  const auto port_a = free_port();
  asio::io_context ioc;
  tcp::acceptor blocker(ioc, {asio::ip::make_address("0.0.0.0"), 0});  // b's port is taken
  const auto port_b = blocker.local_endpoint().port();
  const auto stored = invoke(router, "set_project", set_project_body(project_text(port_a, port_b)));
  ASSERT_TRUE(stored.ok) << stored.text;
  // The stored text is the writer's, not the text sent.
  EXPECT_EQ(invoke(router, "get_project").text, stored.text);

  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  const auto failed = invoke(router, "start");
  EXPECT_FALSE(failed.ok);
  const auto snap = json::parse(invoke(router, "snapshot").text);
  EXPECT_EQ(snap["active_devices"], 1) << snap.dump();
  EXPECT_EQ(snap["devices"][0]["device_id"], "a");
  EXPECT_EQ(snap["devices"][0]["running"], true) << "a ran before start and must keep running";
  EXPECT_EQ(snap["devices"][1]["running"], false);
  // Once a is stopped, the same failing start undoes the start of a it made itself.
  ASSERT_EQ(invoke(router, "stop_device", R"({"deviceId":"a"})"), Answer::value("null"));
  EXPECT_EQ(invoke(router, "start"), failed);
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 0);
  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));  // already running

  // Register access on the running device.
  EXPECT_EQ(
      invoke(router, "write_device",
             R"({"command":{"deviceId":"a","unitId":1,"area":"holding_registers","address":9998,"values":[7,65535]}})"),
      Answer::value("null"));
  EXPECT_EQ(invoke(router, "read_device",
                   R"({"command":{"deviceId":"a","unitId":1,"area":"holding_registers","address":9998,"quantity":2}})"),
            Answer::value(R"({"type":"registers","values":[7,65535]})"));
  EXPECT_EQ(invoke(router, "read_device", R"({"command":["a",1,"coils",9999,2]})"),
            Answer::error("invalid ModSim runtime operation: Modbus exception: IllegalDataAddress"));
  EXPECT_EQ(invoke(router, "read_device", R"({"command":["a",1,"coils",0,0]})"),
            Answer::error("invalid ModSim runtime operation: Modbus exception: IllegalDataValue"));
  EXPECT_EQ(invoke(router, "read_device", R"({"command":["a",9,"coils",0,1]})"),
            Answer::error("invalid ModSim runtime operation: no unit 9 on device 'a'"));
  const std::pair<std::string, Answer> access[] = {
      {R"({"command":{"deviceId":"a","unitId":1,"area":"coils","address":0,"values":[false,true,false]}})",
       Answer::value("null")},
      {R"({"command":{"deviceId":"a","unitId":1,"area":"holding_registers","address":0,"values":[]}})",
       Answer::error("invalid ModSim runtime operation: Modbus exception: IllegalDataValue")},
      {R"({"command":{"deviceId":"a","unitId":9,"area":"coils","address":0,"values":[true]}})",
       Answer::error("invalid ModSim runtime operation: no unit 9 on device 'a'")},
      {R"({"command":{"deviceId":"a","unitId":1,"area":"coils","address":9999,"values":[true,true]}})",
       Answer::error("invalid ModSim runtime operation: Modbus exception: IllegalDataAddress")},
  };
  for (const auto& [body, expected] : access) EXPECT_EQ(invoke(router, "write_device", body), expected) << body;
  EXPECT_EQ(invoke(router, "read_device", R"({"command":["a",1,"coils",0,3]})"),
            Answer::value(R"({"type":"bits","values":[false,true,false]})"));
  EXPECT_EQ(invoke(router, "read_device", R"({"command":["a",1,"coils",9999,1]})"),
            Answer::value(R"({"type":"bits","values":[false]})"));
  EXPECT_EQ(invoke(router, "read_device", R"({"command":["a",1,"discrete_inputs",0,1]})"),
            Answer::value(R"({"type":"bits","values":[false]})"));
  EXPECT_EQ(invoke(router, "read_device", R"({"command":["a",1,"input_registers",0,1]})"),
            Answer::value(R"({"type":"registers","values":[0]})"));

  // A refused project changes nothing: a keeps running, the stored text stays.
  const auto before = invoke(router, "get_project");
  EXPECT_EQ(invoke(router, "set_project", R"({"json":"{\"format_version\":1}"})").ok, false);
  EXPECT_EQ(invoke(router, "set_project", R"({"json":"not json"})").ok, false);
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 1);
  EXPECT_EQ(invoke(router, "get_project"), before);
  // A new project stops everything.
  ASSERT_TRUE(invoke(router, "set_project", set_project_body(project_text(port_a, port_b))).ok);
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 0);
}

// Collects the interface events of every relay.
struct RecordingSink : EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), json::parse(payload));
    cv.notify_all();
  }
  // Waits (bounded) for an event of that name whose payload satisfies `match`.
  template <class Match>
  bool wait_for(std::string_view event, Match match) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const auto& e) { return e.first == event && match(e.second); });
    });
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

// The records a runtime publishes as it starts (its "started" state and the first tick's data
// of a device without simulations, the only data record it ever sends unprompted) reach the
// interface; a device whose server ended by itself starts again when asked.
// A store refused for its base stops nothing: the devices of the project held serve on.
TEST_F(AppModbusCommands, StoreOverAProjectChangedElsewhereStopsNothing) {
  const auto port_a = free_port();
  const auto stored = invoke(router, "set_project", set_project_body(project_text(port_a, free_port())));
  ASSERT_TRUE(stored.ok);
  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  const auto held = project_base(json::parse(stored.text).get<std::string>());

  json refused{{"json", project_text(free_port(), free_port())}, {"base", held + "0"}};
  EXPECT_EQ(invoke(router, "set_project", refused.dump()), Answer::error(std::string(kProjectChangedElsewhere)));
  EXPECT_EQ(invoke(router, "get_project"), stored);
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 1);
  tcp::iostream served("127.0.0.1", std::to_string(port_a));
  EXPECT_TRUE(served) << "device a no longer serves";

  refused["base"] = held;
  EXPECT_TRUE(invoke(router, "set_project", refused.dump()).ok);
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 0);
}

TEST(AppModbusStart, FirstRecordsAndRestartOfAnEndedDevice) {
  auto events = std::make_shared<Events>();
  auto sink = std::make_shared<RecordingSink>();
  events->add(sink);
  auto state = make_app_state(events, {});
  Router router{{.events = events, .state = state}};
  ASSERT_TRUE(invoke(router, "set_project", set_project_body(project_text(free_port(), free_port()))).ok);
  const auto for_a = [](const json& p) { return p.value("device_id", "") == "a"; };
  const auto started_a = [](const json& p) { return p["kind"] == "started" && p["device_ids"] == json::array({"a"}); };

  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  EXPECT_TRUE(sink->wait_for("brask:state", started_a));
  EXPECT_TRUE(sink->wait_for("brask:data", for_a));

  // The server ends by itself (as when its serial port goes away): the device shows as stopped.
  std::shared_ptr<modsim::ModsimRuntime> ended = state->part<ModbusBinding>().running.at("a");
  sim::RuntimeTestAccess<void>::end_serving(*ended);
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 0);
  sink->clear();
  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  EXPECT_NE(state->part<ModbusBinding>().running.at("a"), ended) << "the ended runtime must be replaced";
  EXPECT_FALSE(ended->is_started());
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 1);
  EXPECT_TRUE(sink->wait_for("brask:state", started_a));
  EXPECT_TRUE(sink->wait_for("brask:data", for_a));
  EXPECT_EQ(state->part<ModbusBinding>().relays.tasks.at("a").size(), 4u);
  // A serving device is left alone.
  const auto serving = state->part<ModbusBinding>().running.at("a");
  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  EXPECT_EQ(state->part<ModbusBinding>().running.at("a"), serving);
  invoke(router, "stop");
}

// Browser mode end to end, as a script would drive it: commands over HTTP with the token, and a
// master's request showing up on the events socket.
TEST_F(AppModbusCommands, EventsReachTheSocket) {
  auto server = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
  ASSERT_TRUE(server) << server.error();
  const auto http_port = (*server)->port();
  const auto [status, demo] = post(http_port, "get_project", "", "t");
  EXPECT_EQ(status, 200u);
  EXPECT_TRUE(demo.starts_with(R"("{\n  \"format_version\": 2,\n  \"name\": \"BraskOne Demo\")")) << demo;
  EXPECT_EQ(post(http_port, "get_project", "", "wrong").first, 401u);

  const auto port = free_port();
  const auto stored = post(http_port, "set_project", set_project_body(project_text(port, free_port())), "t");
  ASSERT_EQ(stored.first, 200u) << stored.second;

  testing::EventsSocket events_socket(router, http_port, "t");

  ASSERT_EQ(post(http_port, "start_device", R"({"deviceId":"a"})", "t"),
            (std::pair<unsigned, std::string>{200, "null"}));
  asio::io_context ioc;
  tcp::socket master(ioc);
  master.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::uint8_t request[] = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
  asio::write(master, asio::buffer(request));
  std::vector<std::uint8_t> response(13);  // MBAP 7 + function + count + 4 bytes
  asio::read(master, asio::buffer(response));
  // A write changes the unit's bank, so a later tick publishes a data record of its own.
  const std::uint8_t write[] = {0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x01, 0x12, 0x34};
  asio::write(master, asio::buffer(write));
  std::vector<std::uint8_t> echo(12);
  asio::read(master, asio::buffer(echo));
  EXPECT_EQ(echo, std::vector<std::uint8_t>(write, write + sizeof write));
  bool clients = false, recv = false, send = false, data = false;
  for (int i = 0; i < 200 && !(clients && recv && send && data); ++i) {
    const auto msg = events_socket.next();
    if (msg.is_null()) break;
    const auto& p = msg["payload"];
    if (msg["event"] == "brask:clients") clients = clients || p["clients"] == 1;
    if (msg["event"] == "brask:data") data = true;
    if (msg["event"] == "brask:frame" && p["transaction_id"] == 8) continue;  // the write
    if (msg["event"] == "brask:frame" && p["direction"] == "recv") {
      recv = true;
      EXPECT_EQ(p["raw"], json(std::vector<int>(request, request + sizeof request)));
      EXPECT_EQ(p["transaction_id"], 7);
    }
    if (msg["event"] == "brask:frame" && p["direction"] == "send") {
      send = true;
      EXPECT_EQ(p["raw"], json(response));
      EXPECT_EQ(p["function"], 3);
    }
  }
  EXPECT_TRUE(clients && recv && send && data) << clients << recv << send << data;
}

// A peer holding more connections than the process may serve costs its own connections only:
// the interface still answers and a fresh master on another device is served.
TEST_F(AppModbusCommands, ConnectionHoarderLeavesTheInterfaceAndOtherDevicesServed) {
  auto budget = transport::ConnectionBudget::process();
  struct Restore {
    std::shared_ptr<transport::ConnectionBudget> b;
    std::size_t capacity;
    ~Restore() { b->set_capacity(capacity); }
  } restore{budget, budget->capacity()};
  constexpr std::size_t kBudget = 6;
  budget->set_capacity(kBudget);

  auto server = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
  ASSERT_TRUE(server) << server.error();
  const auto port_a = free_port(), port_b = free_port();
  ASSERT_TRUE(invoke(router, "set_project", set_project_body(project_text(port_a, port_b))).ok);
  ASSERT_EQ(invoke(router, "start"), Answer::value("null"));

  const std::string read_one("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12);
  const std::string answer("\x00\x01\x00\x00\x00\x05\x01\x03\x02\x00\x00", 11);
  std::vector<std::unique_ptr<velk_test::Client>> hoard;
  for (std::size_t i = 0; i < 4 * kBudget; ++i) {
    hoard.push_back(std::make_unique<velk_test::Client>(port_a));
    ASSERT_TRUE(hoard.back()->send(read_one));
    // Each newcomer is served in the place of the hoarder's longest waiting connection.
    ASSERT_EQ(hoard.back()->recv(std::chrono::seconds(10)), answer) << i;
  }
  EXPECT_GE(budget->evictions(), 3 * kBudget);
  EXPECT_LE(budget->in_use(), kBudget + 16);

  const auto [status, snapshot] = post((*server)->port(), "snapshot", "{}", "t");
  EXPECT_EQ(status, 200u) << snapshot;
  velk_test::Client fresh(port_b);
  ASSERT_TRUE(fresh.send(read_one));
  EXPECT_EQ(fresh.recv(std::chrono::seconds(10)), answer);
}

// A project's check and its answer text take a second for tens of MiB: they run aside, so that while
// one is held there every thread of the runtime goes on and a master's device answers. Every
// protocol's project commands, the device's own protocol last (storing its project stops it).
TEST(AppProjectAside, DevicesServedWhileAProjectIsCheckedOrAnswered) {
  auto events = std::make_shared<Events>();
  auto state = make_app_state(events, {});
  auto gate = std::make_shared<testing::Gate>();
  state->project_aside = [gate] { gate->pass(); };
  Router router{{.events = events, .state = state}};
  const auto port = free_port();
  ASSERT_TRUE(invoke(router, "set_project", set_project_body(project_text(port, free_port()))).ok);
  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));

  auto& runtime = async::Runtime::global();
  const std::string read_one("\x00\x01\x00\x00\x00\x06\x01\x03\x00\x00\x00\x01", 12);
  const std::string answer("\x00\x01\x00\x00\x00\x05\x01\x03\x02\x00\x00", 11);
  // Connections are dealt out over the runtime's threads in turn: twice as many reach every one.
  std::vector<std::unique_ptr<velk_test::Client>> masters;
  for (unsigned i = 0; i < 2 * runtime.threads(); ++i) {
    masters.push_back(std::make_unique<velk_test::Client>(port));
    ASSERT_TRUE(masters.back()->send(read_one));
    ASSERT_EQ(masters.back()->recv(std::chrono::seconds(10)), answer);
  }

  const std::pair<const char*, const char*> commands[] = {{"get_dlt_project", "set_dlt_project"},
                                                          {"get_opcua_project", "set_opcua_project"},
                                                          {"get_iec_project", "set_iec_project"},
                                                          {"get_project", "set_project"}};
  for (const auto& [get, set] : commands) {
    const auto text = invoke(router, get);
    ASSERT_TRUE(text.ok) << get << ": " << text.text;
    for (const auto& [command, body] : {std::pair{get, std::string("{}")},
                                        std::pair{set, set_project_body(json::parse(text.text).get<std::string>())}}) {
      auto closed = testing::Gate::close(gate);
      auto answered = std::make_shared<std::promise<Answer>>();
      auto own = answered->get_future();
      router.invoke(command, Payload::json(body), [answered](Answer a) { answered->set_value(std::move(a)); });
      ASSERT_TRUE(gate->wait_held()) << command << ": the project was not taken aside";

      std::vector<std::future<void>> served;
      for (unsigned i = 0; i < runtime.threads(); ++i) {
        auto turn = std::make_shared<std::promise<void>>();
        served.push_back(turn->get_future());
        asio::post(runtime.context(i), [turn] { turn->set_value(); });
      }
      for (unsigned i = 0; i < served.size(); ++i) {
        ASSERT_EQ(served[i].wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << command << " holds up the runtime's thread " << i;
      }
      for (auto& m : masters) {
        ASSERT_TRUE(m->send(read_one));
        ASSERT_EQ(m->recv(std::chrono::seconds(10)), answer) << command;
      }
      EXPECT_EQ(own.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << command;

      gate->open();
      ASSERT_EQ(own.wait_for(std::chrono::seconds(30)), std::future_status::ready) << command;
      const auto got = own.get();
      EXPECT_EQ(got, text) << command;
    }
  }
}

// The interface's payloads: member order, the left-out error, escapes, octets as numbers.
TEST(AppModbusPayloads, ExactJson) {
  modsim::ModbusFrameEvent recv;
  recv.device_id = "dev-1";
  recv.unit_id = 1;
  recv.transaction_id = 7;
  recv.function = 3;
  recv.raw = {0, 7, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
  recv.ts_ms = 1700000000123;
  modsim::ModbusFrameEvent send = recv;
  send.direction = modsim::FrameDirection::Sent;
  send.is_exception = true;
  send.raw = {};
  const auto bad = modsim::ModbusFrameEvent::undecodable("a\"b\x01网", {0xff}, "undecodable frame", 0);
  const std::pair<std::string, std::string> cases[] = {
      {modsim::to_json(modsim::ModbusStateEvent{modsim::StateKind::Stopped, {"dev-1"}, {}, {}}),
       R"({"kind":"stopped","device_ids":["dev-1"]})"},
      {modsim::to_json(recv),
       R"({"device_id":"dev-1","direction":"recv","unit_id":1,"transaction_id":7,"function":3,"is_exception":false,)"
       R"("raw":[0,7,0,0,0,6,1,3,0,0,0,2],"kind":"decoded","ts_ms":1700000000123})"},
      {modsim::to_json(send),
       R"({"device_id":"dev-1","direction":"send","unit_id":1,"transaction_id":7,"function":3,"is_exception":true,)"
       R"("raw":[],"kind":"decoded","ts_ms":1700000000123})"},
      {modsim::to_json(bad),
       "{\"device_id\":\"a\\\"b\\u0001网\",\"direction\":\"recv\",\"unit_id\":0,\"transaction_id\":0,\"function\":0,"
       "\"is_exception\":false,\"raw\":[255],\"kind\":\"undecodable\",\"error\":\"undecodable frame\",\"ts_ms\":0}"},
      {modsim::to_json(modsim::ModbusDataEvent{"dev-1", {}}), R"({"device_id":"dev-1","unit_ids":[]})"},
      {modsim::to_json(modsim::ClientsEvent{"dev-1", 0}), R"({"device_id":"dev-1","clients":0})"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace velk::app
