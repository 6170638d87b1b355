#include "app_state.hpp"
#include "bridge_client.hpp"
#include "browser_server.hpp"
#include "diag_glue.hpp"
#include "protocols/iec104.hpp"
#include "router.hpp"
#include "test_support.hpp"

#include <velk/iec104/apci.hpp>
#include <velk/iec104/asdu.hpp>
#include <velk/iec104sim/runtime.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace velk::app {
namespace {

using nlohmann::json;
using testing::invoke;
using Bytes = std::vector<std::uint8_t>;

std::string station(const std::string& id, std::uint16_t port, const std::string& points) {
  return fmt::format(R"({{"id":"{}","name":"{}","port":{},"commonAddr":1,"points":[{}]}})", id, id, port, points);
}
constexpr const char* kPoints =
    R"({"ioa":1,"kind":"double","value":2,"writable":true},)"
    R"({"ioa":16,"kind":"float","value":60,"simulation":{"kind":"sine","periodMs":8000,"amplitude":25,"offset":60}})";

std::string project_body(const std::vector<std::string>& stations, std::uint64_t tick_ms = 500) {
  std::string list;
  for (const auto& s : stations) list += (list.empty() ? "" : ",") + s;
  const auto text =
      fmt::format(R"({{"formatVersion":1,"name":"T","tickIntervalMs":{},"devices":[{}]}})", tick_ms, list);
  return json{{"json", text}}.dump();
}

class AppIec104Commands : public ::testing::Test {
 protected:
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  void TearDown() override { invoke(router, "iec_stop"); }
  json snapshot() { return json::parse(invoke(router, "iec_snapshot").text); }
};

TEST_F(AppIec104Commands, DemoProjectAndConfiguredPoints) {
  const auto demo = json::parse(invoke(router, "get_iec_project").text).get<std::string>();
  EXPECT_TRUE(demo.starts_with("{\n  \"formatVersion\": 1,\n  \"name\": \"BraskOne IEC 104 Demo\"")) << demo;
  EXPECT_EQ(demo, iec104_demo_project().to_json());
  EXPECT_EQ(invoke(router, "iec_snapshot").text,
            R"({"projectName":"BraskOne IEC 104 Demo","configuredDevices":1,"activeDevices":0,)"
            R"("devices":[{"deviceId":"iec-1","running":false,"port":2404,"clients":0}]})");
  // A station that does not run lists its configured values, quality 0, keys in byte order.
  const auto points = invoke(router, "iec_points", R"({"deviceId":"iec-1"})");
  ASSERT_TRUE(points.ok) << points.text;
  const auto list = json::parse(points.text);
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].dump(),
            R"({"ioa":1,"kind":"double","quality":0,"simulate":false,"ti":3,"value":2.0,"writable":true})");
  EXPECT_EQ(list[6]["ti"], 15);
  EXPECT_EQ(list[6]["simulate"], true);
}

TEST_F(AppIec104Commands, Errors) {
  struct Case {
    std::string command, body, expected;
  };
  const Case cases[] = {
      {"iec_start_device", R"({"deviceId":"nope"})", "unknown device 'nope'"},
      {"iec_points", R"({"deviceId":"nope"})", "unknown device 'nope'"},
      {"iec_set_value", R"({"deviceId":"iec-1","ioa":1,"value":1})", "device 'iec-1' is not running"},
      {"iec_set_value", R"({"deviceId":"iec-1","ioa":-1,"value":1})",
       "invalid args `ioa` for command `iec_set_value`: invalid value: integer `-1`, expected u32"},
      {"set_iec_project", R"({"json":"{\"devices\":[{\"id\":\"a b\",\"points\":[]}]}"})",
       "工程配置无效:设备 id \"a b\" 不合法(仅字母数字 - _,1-64 字符)"},
      {"set_iec_project", R"({"json":"{\"tickIntervalMs\":1.5}"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(router, c.command, c.body), Answer::error(c.expected)) << c.body;
  EXPECT_EQ(invoke(router, "iec_stop_device", R"({"deviceId":"nope"})"), Answer::value("null"));
  // A refused project changes nothing.
  EXPECT_TRUE(json::parse(invoke(router, "get_iec_project").text).get<std::string>().find("BraskOne IEC 104 Demo") !=
              std::string::npos);
  // The stored text is the writer's, not the text sent; an empty project starts nothing.
  const auto empty = invoke(router, "set_iec_project", project_body({}));
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(json::parse(empty.text).get<std::string>(),
            "{\n  \"formatVersion\": 1,\n  \"name\": \"T\",\n  \"tickIntervalMs\": 500,\n  \"devices\": []\n}");
  EXPECT_EQ(invoke(router, "get_iec_project"), empty);
  EXPECT_EQ(invoke(router, "iec_start"), Answer::value("null"));
}

TEST_F(AppIec104Commands, StartAllUndoesOnlyWhatItStartedAndValuesFollowTheDomain) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor blocker(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});  // c's port is taken
  const auto taken = blocker.local_endpoint().port();
  ASSERT_TRUE(invoke(router, "set_iec_project",
                     project_body({station("a", 0, kPoints), station("b", 0, kPoints), station("c", taken, kPoints)}))
                  .ok);
  ASSERT_EQ(invoke(router, "iec_start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  const auto failed = invoke(router, "iec_start");
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("传输错误:") &&
              failed.text.find("failed to bind TCP listener") != std::string::npos)
      << failed.text;
  auto snap = snapshot();
  EXPECT_EQ(snap["devices"][0]["running"], true) << "a ran before the call and keeps running";
  EXPECT_EQ(snap["devices"][1]["running"], false) << "b was started by the call and is undone";
  EXPECT_EQ(snap["activeDevices"], 1);
  EXPECT_NE(snap["devices"][0]["port"], 0);

  struct Case {
    std::string body;
    Answer expected;
  };
  const Case cases[] = {
      {R"({"deviceId":"a","ioa":9,"value":1})", Answer::error("IOA 9 不在点表")},
      {R"({"deviceId":"a","ioa":1,"value":3})", Answer::error("配置无效:IOA 1 的值 3 不在 Double 类型合法域")},
      {R"({"deviceId":"a","ioa":16,"value":340282366920938463463374607431768211456})",
       Answer::error("配置无效:IOA 16 的值 340282366920938463463374607431768211456 不在 Float 类型合法域")},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(router, "iec_set_value", c.body), c.expected) << c.body;
  const auto set = invoke(router, "iec_set_value", R"({"deviceId":"a","ioa":1,"value":1})");
  ASSERT_TRUE(set.ok) << set.text;
  EXPECT_EQ(json::parse(set.text)[0]["value"], 1.0);
  // A stop forgets live values: the configured value shows again.
  ASSERT_EQ(invoke(router, "iec_stop_device", R"({"deviceId":"a"})"), Answer::value("null"));
  EXPECT_EQ(json::parse(invoke(router, "iec_points", R"({"deviceId":"a"})").text)[0]["value"], 2.0);
  EXPECT_EQ(snapshot()["activeDevices"], 0);
}

// A master's next I frame ASDU, acknowledged (S and U frames skipped); none when nothing whole
// comes in time.
std::optional<iec104::Asdu> read_asdu(velk_test::Client& master, std::string& pending) {
  for (int i = 0; i < 200; ++i) {
    while (pending.size() >= 2 && pending.size() >= std::size_t{2} + static_cast<std::uint8_t>(pending[1])) {
      const std::size_t n = 2 + static_cast<std::uint8_t>(pending[1]);
      const Bytes apdu(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
      pending.erase(0, n);
      auto apci = iec104::Apci::decode(apdu);
      if (!apci || !apci->is_i()) continue;
      const auto nr =
          static_cast<std::uint16_t>((std::get<iec104::IControl>(apci->control).send_seq + 1) % iec104::kSeqModulo);
      Bytes ack;
      iec104::append_s_frame(ack, nr);
      master.send(std::string(ack.begin(), ack.end()));
      if (auto asdu = iec104::Asdu::decode(apci->asdu)) return *asdu;
    }
    auto got = master.recv(std::chrono::milliseconds(3000), 4096);
    if (got.empty()) return std::nullopt;
    pending += got;
  }
  return std::nullopt;
}

// Browser mode as the interface drives it: commands over HTTP, a master's traffic on the events
// socket, a value set by command arriving at the master, the stations in the diagnostics.
TEST(AppIec104Bridge, MasterTrafficReachesTheEventsSocket) {
  const auto state_dir = std::filesystem::temp_directory_path() / fmt::format("brask-iec-{}", ::getpid());
  std::filesystem::create_directories(state_dir);
  ::setenv("XDG_STATE_HOME", state_dir.c_str(), 1);
  start_diagnostics();
  auto events = std::make_shared<Events>();
  auto state = make_app_state(events, {});
  Router router{{.events = events, .state = state}};
  diagnostics_setup(state, events);
  auto server = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
  ASSERT_TRUE(server) << server.error();
  const auto http = (*server)->port();
  auto post = [http](const std::string& command, const std::string& body) {
    return testing::post(http, command, body, "t");
  };

  ASSERT_EQ(post("set_iec_project", project_body({station("s", 0, kPoints)})).first, 200u);
  testing::EventsSocket events_socket(router, http, "t");

  ASSERT_EQ(post("iec_start_device", R"({"deviceId":"s"})"), (std::pair<unsigned, std::string>{200, "null"}));
  std::uint16_t port = 0;
  EXPECT_TRUE(events_socket.read_until([&](const std::string& e, const json& p) {
    if (e != "brask:iec:state") return false;
    EXPECT_EQ(p["detail"], "监听中");
    EXPECT_EQ(p["running"], true);
    port = p["port"].get<std::uint16_t>();
    return true;
  }));
  ASSERT_NE(port, 0);
  EXPECT_TRUE(events_socket.read_until([](const std::string& e, const json& p) {
    return e == "brask:iec:data" && p["ioa"] == 16;
  })) << "the sine point's ticks";

  velk_test::Client master(port);
  ASSERT_TRUE(master.connected());
  ASSERT_TRUE(master.send(std::string("\x68\x04\x07\x00\x00\x00", 6)));  // STARTDT act
  const Bytes gi{0x68, 14, 0, 0, 0, 0, 100, 1, iec104::cot::kActivation, 0, 1, 0, 0, 0, 0, iec104::qoi::kStation};
  ASSERT_TRUE(master.send(std::string(gi.begin(), gi.end())));
  // The client count and the frames travel by different relays: either may come first.
  bool counted = false, startdt = false, gi_rx = false, gi_tx = false;
  EXPECT_TRUE(events_socket.read_until([&](const std::string& e, const json& p) {
    if (e == "brask:iec:clients" && p == json{{"deviceId", "s"}, {"clients", 1}}) counted = true;
    if (e != "brask:iec:frame") return counted && startdt && gi_rx && gi_tx;
    const auto& s = p["summary"];
    if (p["direction"] == "rx" && s["format"] == "U") {
      startdt = true;
      EXPECT_EQ(s, (json{{"format", "U"}, {"uCommand", "STARTDT-ACT"}}));
    }
    if (p["direction"] == "rx" && s["format"] == "I") {
      gi_rx = true;
      EXPECT_EQ(s["asdu"]["typeId"], 100);
      EXPECT_EQ(s["asdu"]["cause"], 6);
      EXPECT_EQ(s["asdu"]["firstIoa"], 0);
      EXPECT_EQ(s["sendSeq"], 0);
      EXPECT_EQ(p["raw"], json(gi));
    }
    if (p["direction"] == "tx" && s["format"] == "I" && s["asdu"]["cause"] == 20) gi_tx = true;
    return counted && startdt && gi_rx && gi_tx;
  })) << counted << startdt << gi_rx << gi_tx;

  // A value set by command arrives at the master as a spontaneous ASDU.
  const auto set = post("iec_set_value", R"({"deviceId":"s","ioa":1,"value":1})");
  ASSERT_EQ(set.first, 200u) << set.second;
  std::string pending;
  bool spontaneous = false;
  for (int i = 0; i < 40 && !spontaneous; ++i) {
    auto a = read_asdu(master, pending);
    ASSERT_TRUE(a);
    spontaneous = a->cause == iec104::cot::kSpontaneous && a->type_id == 3 && a->objects.at(0).ioa == 1;
  }
  EXPECT_TRUE(spontaneous);
  EXPECT_TRUE(events_socket.read_until([](const std::string& e, const json& p) {
    return e == "brask:iec:data" && p["ioa"] == 1 && p["value"] == 1.0 && p["cot"] == 3;
  }));

  const auto diag = post("diag_snapshot", "{}");
  ASSERT_EQ(diag.first, 200u) << diag.second;
  const auto iec = json::parse(diag.second)["app_stats"]["iec104_devices"];
  EXPECT_EQ(iec["count"], 1) << iec.dump();
  EXPECT_EQ(iec["runtimes"][0]["id"], "s");
  EXPECT_EQ(iec["runtimes"][0]["runtime"], (json{{"clients", 1}, {"points", 2}, {"port", port}}));
  invoke(router, "iec_stop");
  diagnostics_on_exit();
  std::filesystem::remove_all(state_dir);
}

}  // namespace
}  // namespace velk::app
