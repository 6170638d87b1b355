#include "app_state.hpp"
#include "browser_server.hpp"
#include "relay.hpp"
#include "router.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/diag/diagnostics.hpp>
#include <velk/log/setup.hpp>
#include <velk/modsim/events.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace velk::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

Answer invoke(Router& router, std::string_view command, std::string body = "{}") {
  std::promise<Answer> p;
  auto f = p.get_future();
  router.invoke(command, Payload::json(std::move(body)), [&p](Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

std::uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string project_text(std::uint16_t port_a, std::uint16_t port_b) {
  auto device = [](std::string id, std::uint16_t port) {
    return fmt::format(
        R"({{"id":"{}","name":"{}","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},)"
        R"("registers":"full","windows":[],"simulations":[]}})",
        id, id, port);
  };
  return fmt::format(R"({{"format_version":2,"name":"Test","tick_interval_ms":50,"devices":[{},{}]}})", device("a", port_a),
                     device("b", port_b));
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
      {"write_device", R"({"command":{"deviceId":"x","unitId":1,"area":"holding_registers","address":0,"values":[1,70000]}})",
       "register values must be in 0..=65535"},
      {"write_device", R"({"command":{"deviceId":"x","unitId":1,"area":"holding_registers","address":0,"values":[5.0]}})",
       "register values must be in 0..=65535"},
      {"write_device", R"({"command":{"deviceId":"x","unitId":1,"area":"coils","address":0,"values":[1]}})",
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

  // Register access on the running device.
  EXPECT_EQ(invoke(router, "write_device",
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

  // A new project stops everything.
  ASSERT_TRUE(invoke(router, "set_project", set_project_body(project_text(port_a, port_b))).ok);
  EXPECT_EQ(json::parse(invoke(router, "snapshot").text)["active_devices"], 0);
}

// Browser mode end to end: a master's request shows up on the events socket.
TEST_F(AppModbusCommands, EventsReachTheSocket) {
  auto server = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
  ASSERT_TRUE(server) << server.error();
  const auto port = free_port();
  ASSERT_TRUE(invoke(router, "set_project", set_project_body(project_text(port, free_port()))).ok);

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), (*server)->port()});
  ws.handshake(fmt::format("127.0.0.1:{}", (*server)->port()), "/ipc/events?token=t");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket registers on the server thread

  ASSERT_EQ(invoke(router, "start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  tcp::socket master(ioc);
  master.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::uint8_t request[] = {0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02};
  asio::write(master, asio::buffer(request));
  std::vector<std::uint8_t> response(13);  // MBAP 7 + function + count + 4 bytes
  asio::read(master, asio::buffer(response));

  bool clients = false, recv = false, send = false, data = false;
  beast::get_lowest_layer(ws).non_blocking(false);
  for (int i = 0; i < 200 && !(clients && recv && send && data); ++i) {
    beast::flat_buffer buf;
    ws.read(buf);
    const auto msg = json::parse(beast::buffers_to_string(buf.data()));
    const auto& p = msg["payload"];
    if (msg["event"] == "brask:clients") clients = clients || p["clients"] == 1;
    if (msg["event"] == "brask:data") data = true;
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

// A relay that fell behind reports the loss once and goes on with the newest records.
TEST(AppRelay, LagIsLoggedAndCounted) {
  static std::mutex mu;
  static std::vector<std::pair<std::string, std::vector<velk::log::Field>>> warnings;
  velk::log::set_global_default(*velk::log::Filter::parse("brask_one_app=warn"),
                                {{velk::log::Level::Warn, [](const velk::log::Record& r) {
                                    std::lock_guard lock(mu);
                                    warnings.emplace_back(std::string(r.message), std::vector(r.fields.begin(), r.fields.end()));
                                  }}});
  struct Sink : EventSink {
    std::mutex mu;
    std::vector<std::string> payloads;
    void emit(std::string_view, const std::string& payload) override {
      std::lock_guard lock(mu);
      payloads.push_back(payload);
    }
  };
  auto events = std::make_shared<Events>();
  auto sink = std::make_shared<Sink>();
  events->add(sink);
  diag::DiagConfig config;
  config.dir = std::filesystem::temp_directory_path() / fmt::format("brask-relay-test-{}", ::getpid());
  const auto diagnostics = diag::Diagnostics::init(config);
  std::atomic<std::uint64_t> counted{0};
  auto [tx, rx] = async::broadcast<modsim::ModbusFrameEvent>(4096);
  for (int i = 0; i < 5000; ++i) {
    modsim::ModbusFrameEvent e;
    e.device_id = "dev-1";
    e.transaction_id = static_cast<std::uint16_t>(i);
    tx.send(e);
  }
  auto relay = forward_events(events, rx, std::string(kModbusFrameEvent), [&](std::string_view name, std::uint64_t n) {
    EXPECT_EQ(name, "brask:frame");
    counted += n;
    diagnostics.count_event(name, n);
  });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(sink->mu);
      if (sink->payloads.size() == 4096) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  relay.abort();
  EXPECT_EQ(counted.load(), 904u);
  EXPECT_EQ(diagnostics.event_counts().at("brask:frame").total, 904u);
  std::filesystem::remove_all(*config.dir);
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->payloads.size(), 4096u);
  EXPECT_EQ(json::parse(sink->payloads.front())["transaction_id"], 904);
  EXPECT_EQ(json::parse(sink->payloads.back())["transaction_id"], 4999);
  std::lock_guard wl(mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, "event receiver lagged");
  EXPECT_EQ(warnings[0].second, (std::vector<velk::log::Field>{{"skipped", std::uint64_t{904}}, {"event", "brask:frame"}}));
}

}  // namespace
}  // namespace velk::app
