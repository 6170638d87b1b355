/*
 * Drives the DL/T 645 commands through the router and checks both the answer text and what a meter
 * then sends over a real TCP connection. Small builders make the project JSON, set_dlt_project
 * stores it, a start command opens the meter's port, and read_item plays the reading device. A
 * project has to be set before its meters can be started by id; tests that set none work on the
 * demo project. The last test takes the longer way, with commands over HTTP and the resulting
 * records read back from the events socket.
 */
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "browser_server.hpp"
#include "protocols/dlt645.hpp"
#include "router.hpp"
#include "test_support.hpp"

#include <velk/dlt645/frame.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace velk::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

using testing::free_port;
using testing::invoke;

using testing::set_body;

// A meter without curves, so only the commands change its items.
std::string meter_json(const std::string& id, std::uint16_t port) {
  // The two formats fix the limits the refusal cases rely on: the bcd item has four digits in two
  // bytes and reaches 999.9, and the bin item takes exactly four bytes.
  return fmt::format(
      R"({{"id":"{}","name":"{}","connection":{{"kind":"tcp","port":{}}},"address":{{"mode":"fixed","meter":"000000000001"}},)"
      R"("items":[{{"di":"02010100","format":{{"kind":"bcd","int_digits":3,"frac_digits":1}},"value":220}},)"
      R"({{"di":"00010000","format":{{"kind":"bin","bytes":4,"frac_digits":2}},"value":1.5}}]}})",
      id, id, port);
}

std::string dlt_project_json(std::initializer_list<std::string> meters) {
  std::string list;
  // The comma goes before each meter but the first, so an empty list gives a valid empty array.
  for (const auto& m : meters) list += (list.empty() ? "" : ",") + m;
  return fmt::format(R"({{"formatVersion":1,"name":"Test","tickIntervalMs":50,"devices":[{}]}})", list);
}

// One 2007 read of `di` (DATA without the offset, identifier least significant octet first).
dlt645::Dlt645Frame read_item(std::uint16_t port, std::string_view wire_di) {
  // Each call opens its own connection, closed when the socket leaves scope. The meter therefore
  // counts a client that comes and goes with every read.
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  dlt645::Dlt645Frame req;
  // Has to equal the meter address in the project. The parse result is dereferenced unchecked,
  // which holds for this fixed literal.
  req.address = *dlt645::MeterAddress::parse("000000000001");
  req.control = 0x11;
  std::vector<std::uint8_t> data;
  // Two hex digits make one octet: "00010102" becomes 00 01 01 02, which is identifier 02010100 in
  // wire order.
  for (std::size_t i = 0; i < wire_di.size(); i += 2) {
    data.push_back(static_cast<std::uint8_t>(std::stoul(std::string(wire_di.substr(i, 2)), nullptr, 16)));
  }
  req.set_data(data);
  asio::write(sock, asio::buffer(dlt645::encode_frame(req)));
  dlt645::FrameReader reader(dlt645::AddressWidth::V2007);
  std::uint8_t buf[256];
  // TCP may deliver a frame in pieces, so the reader is asked for a complete frame before each
  // further read. If the meter closes the connection first, read_some throws and the test fails.
  for (;;) {
    auto next = reader.next_frame();
    if (next.kind == dlt645::NextFrame::Kind::Frame) return next.frame;
    const auto n = sock.read_some(asio::buffer(buf));
    reader.append(std::span(buf, n));
  }
}

// Each test gets a new state, which starts out with the demo project and its meter "dlt-1". The
// stop in TearDown also covers tests that an ASSERT left early.
class AppDltCommands : public ::testing::Test {
 protected:
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  void TearDown() override { invoke(router, "dlt_stop"); }
};

TEST_F(AppDltCommands, RefusalsAndStoppedMeters) {
  struct Case {
    std::string command, body, expected;
  };
  // These run in order on one state. The two refused projects must leave the demo in place, since
  // the later cases and the snapshot below still name "dlt-1".
  const Case cases[] = {
      {"set_dlt_project", set_body("{"), "EOF while parsing an object at line 1 column 1"},
      {"set_dlt_project", set_body(R"({"formatVersion":2,"name":"x"})"),
       "invalid DL/T 645 simulation project: unsupported project format version 2, expected 1"},
      {"dlt_start_device", R"({"deviceId":"nope"})", "unknown device 'nope'"},
      {"dlt_items", R"({"deviceId":"nope"})", "unknown device 'nope'"},
      {"dlt_set_value", R"({"deviceId":"dlt-1","di":"02010100","value":1})", "device 'dlt-1' is not running"},
      {"dlt_set_bytes", R"({"deviceId":"dlt-1","di":"02010100","bytes":[1,2]})", "device 'dlt-1' is not running"},
  };
  for (const auto& c : cases) {
    const auto a = invoke(router, c.command, c.body);
    EXPECT_FALSE(a.ok) << c.command << " " << c.body;
    EXPECT_EQ(a.text, c.expected) << c.command << " " << c.body;
  }
  // Stopping an unknown device succeeds with null, whereas starting one is refused above.
  EXPECT_EQ(invoke(router, "dlt_stop_device", R"({"deviceId":"nope"})"), Answer::value("null"));

  // A stopped meter lists its configured items as their formats hold them.
  const auto items = invoke(router, "dlt_items", R"({"deviceId":"dlt-1"})");
  ASSERT_TRUE(items.ok) << items.text;
  // 1234.56 in six plus two digits is 00123456, sent least significant byte first as 56 34 12 00
  // in hex, hence 86, 52, 18, 0 in decimal.
  EXPECT_TRUE(items.text.starts_with(
      R"([{"di":"00010000","format":{"kind":"bcd","int_digits":6,"frac_digits":2,"signed":false},"value":1234.56,"bytes":[86,52,18,0],"writable":false},)"))
      << items.text;
  EXPECT_EQ(json::parse(items.text).size(), 6u);

  EXPECT_EQ(invoke(router, "dlt_snapshot"),
            Answer::value(R"({"projectName":"BraskOne DL/T 645 Demo","configuredDevices":1,"activeDevices":0,)"
                          R"("devices":[{"deviceId":"dlt-1","running":false,"clients":0}]})"));
}

TEST_F(AppDltCommands, ProjectTextIsTheWritersAndDemoWritesAsTheCoreDoes) {
  const auto demo = invoke(router, "get_dlt_project");
  ASSERT_TRUE(demo.ok);
  // The answer is a JSON string that itself holds the project's text, so one parse only unwraps
  // it. The comparisons then see the exact layout and key order.
  const auto demo_text = json::parse(demo.text).get<std::string>();
  EXPECT_TRUE(demo_text.starts_with(
      "{\n  \"formatVersion\": 1,\n  \"name\": \"BraskOne DL/T 645 Demo\",\n  \"tickIntervalMs\": 500,"))
      << demo_text;
  EXPECT_NE(demo_text.find("\"name\": \"三相电能表\""), std::string::npos);

  // The stored text is the project written anew, not the input: the unknown key "x" is dropped,
  // and the missing tick interval and device list come out as 500 and an empty array.
  const auto stored = invoke(router, "set_dlt_project", set_body(R"({"formatVersion":1,"name":"n","x":1})"));
  ASSERT_TRUE(stored.ok) << stored.text;
  const std::string rewritten =
      "{\n  \"formatVersion\": 1,\n  \"name\": \"n\",\n  \"tickIntervalMs\": 500,\n  \"devices\": []\n}";
  EXPECT_EQ(json::parse(stored.text).get<std::string>(), rewritten);
  EXPECT_EQ(json::parse(invoke(router, "get_dlt_project").text).get<std::string>(), rewritten);
}

TEST_F(AppDltCommands, SetValueAndBytesChangeWhatTheNextReadAnswers) {
  const auto port = free_port();
  ASSERT_TRUE(invoke(router, "set_dlt_project", set_body(dlt_project_json({meter_json("m", port)}))).ok);
  ASSERT_EQ(invoke(router, "dlt_start_device", R"({"deviceId":"m"})"), Answer::value("null"));

  auto reply = read_item(port, "00010102");
  EXPECT_EQ(reply.control, 0x91);
  // Four identifier octets come first, then the value: 220 with one decimal is the digits 2200,
  // low byte first 00 22.
  EXPECT_EQ(std::vector<std::uint8_t>(reply.data().begin(), reply.data().end()),
            (std::vector<std::uint8_t>{0x00, 0x01, 0x01, 0x02, 0x00, 0x22}));

  // A read-only item may be overwritten by the user.
  const auto set = invoke(router, "dlt_set_value", R"({"deviceId":"m","di":"02010100","value":231.5})");
  ASSERT_TRUE(set.ok) << set.text;
  // 231.5 becomes the digits 2315, so 15 23 in wire order. The read after it shows the meter
  // serves the same bytes; the + 4 skips the identifier.
  EXPECT_EQ(json::parse(set.text)[0]["bytes"], json({0x15, 0x23}));
  reply = read_item(port, "00010102");
  EXPECT_EQ(std::vector<std::uint8_t>(reply.data().begin() + 4, reply.data().end()),
            (std::vector<std::uint8_t>{0x15, 0x23}));

  // 255 is FF, which holds no decimal digits, so the item has no value to show and answers null.
  // The raw bytes are kept and sent all the same.
  const auto bytes = invoke(router, "dlt_set_bytes", R"({"deviceId":"m","di":"02010100","bytes":[255,255]})");
  ASSERT_TRUE(bytes.ok) << bytes.text;
  EXPECT_TRUE(json::parse(bytes.text)[0]["value"].is_null());
  reply = read_item(port, "00010102");
  EXPECT_EQ(std::vector<std::uint8_t>(reply.data().begin() + 4, reply.data().end()),
            (std::vector<std::uint8_t>{0xFF, 0xFF}));

  struct Case {
    std::string command, body, expected;
  };
  // Each body breaks one rule: an identifier the meter lacks, one of four hex digits, a value
  // needing five digits (1000.0) where the format has four, and three bytes for a four-byte
  // format.
  const Case cases[] = {
      {"dlt_set_value", R"({"deviceId":"m","di":"02990000","value":1})",
       "invalid DL/T 645 simulation runtime operation: device 'm' has no data item 02990000"},
      {"dlt_set_value", R"({"deviceId":"m","di":"0201","value":1})",
       "invalid DL/T 645 simulation runtime operation: invalid DLT645 request: data identifier must be 6 or 8 hex "
       "digits"},
      {"dlt_set_value", R"({"deviceId":"m","di":"02010100","value":1000})",
       "invalid DL/T 645 simulation runtime operation: value 1000 does not fit this data format"},
      {"dlt_set_bytes", R"({"deviceId":"m","di":"00010000","bytes":[1,2,3]})",
       "invalid DL/T 645 simulation runtime operation: data length mismatch: format needs 4 bytes, got 3"},
  };
  for (const auto& c : cases) {
    const auto a = invoke(router, c.command, c.body);
    EXPECT_FALSE(a.ok) << c.body;
    EXPECT_EQ(a.text, c.expected) << c.body;
  }
  // The reads' connections are counted until their sessions end, just after the sockets closed.
  const auto expected = Answer::value(R"({"projectName":"Test","configuredDevices":1,"activeDevices":1,)"
                                      R"("devices":[{"deviceId":"m","running":true,"clients":0}]})");
  EXPECT_TRUE(velk_test::wait_until([&] { return invoke(router, "dlt_snapshot") == expected; }))
      << invoke(router, "dlt_snapshot").text;
}

TEST_F(AppDltCommands, StartAllUndoesOnlyWhatItStarted) {
  asio::io_context ioc;
  // Stays open to the end of the test, so the meter on this port cannot bind. That meter is last
  // in the project, which leaves "b" to start before the failure.
  tcp::acceptor blocker(ioc, {asio::ip::make_address("0.0.0.0"), 0});  // c's port is taken
  const auto a = free_port(), b = free_port();
  ASSERT_TRUE(invoke(router, "set_dlt_project",
                     set_body(dlt_project_json(
                         {meter_json("a", a), meter_json("b", b), meter_json("c", blocker.local_endpoint().port())})))
                  .ok);
  // Started on its own first, so the failing dlt_start finds "a" already running and must leave it
  // so.
  ASSERT_EQ(invoke(router, "dlt_start_device", R"({"deviceId":"a"})"), Answer::value("null"));
  const auto all = invoke(router, "dlt_start");
  EXPECT_FALSE(all.ok);
  EXPECT_TRUE(all.text.starts_with("device 'c' failed: ")) << all.text;
  const auto snap = json::parse(invoke(router, "dlt_snapshot").text);
  EXPECT_EQ(snap["devices"][0]["running"], true);   // ran before the call
  EXPECT_EQ(snap["devices"][1]["running"], false);  // started by the call, undone
  EXPECT_EQ(snap["devices"][2]["running"], false);
}

// Browser mode end to end: the demo meter answers a reading device, and its records reach the
// events socket as the interface reads them.
std::pair<unsigned, std::string> post(std::uint16_t port, const std::string& command, const std::string& body) {
  // The token has to be the one the server below is started with.
  return testing::post(port, command, body, "t");
}

TEST(AppDltBridge, DemoMeterFramesAndClientsReachTheSocket) {
  const auto meter_port = free_port();
  ::setenv("BRASK_DLT_DEMO_PORT", std::to_string(meter_port).c_str(), 1);
  // The port variable is set only around the building of the state, which gives the demo meter its
  // port. Clearing it afterwards keeps later tests in this process unaffected.
  auto events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  ::unsetenv("BRASK_DLT_DEMO_PORT");
  // Port 0 lets the system choose a free one, which port() then reports.
  auto server = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
  ASSERT_TRUE(server) << server.error();
  const auto http_port = (*server)->port();

  // Connected before the start command, so that the "started" event is not missed.
  testing::EventsSocket socket(router, http_port, "t");
  ASSERT_EQ(post(http_port, "dlt_start_device", R"({"deviceId":"dlt-1"})"),
            (std::pair<unsigned, std::string>{200, "null"}));
  // The client count is published as it settles: a connection that opens and closes between two
  // looks of a busy machine's counting task is never seen. One held open until the count showed it
  // makes the page's "connected" certain.
  asio::io_context ioc;
  tcp::socket held(ioc);
  held.connect({asio::ip::make_address("127.0.0.1"), meter_port});
  const auto reply = read_item(meter_port, "00010102");
  EXPECT_EQ(reply.control, 0x91);

  bool started = false, recv = false, send = false, connected = false, left = false;
  // Events of different kinds may interleave, so flags collect them in whatever order they come.
  // The loop ends once all five are set, after 400 messages, or on an empty text.
  for (int i = 0; i < 400 && !(started && recv && send && connected && left); ++i) {
    const auto text = socket.next_text();
    if (text.empty()) break;
    const auto msg = json::parse(text);
    const auto& p = msg["payload"];
    if (msg["event"] == "brask:dlt:state")
      started = started || p == json::parse(R"({"kind":"started","device_ids":["dlt-1"]})");
    if (msg["event"] == "brask:dlt:clients") {
      EXPECT_EQ(p["device_id"], "dlt-1");
      connected = connected || p["clients"].get<int>() >= 1;
      // A count of zero means "left" only after a client was seen and the held socket was closed.
      // This is tested before the close below, so the message that shows the connection cannot
      // also count as its end.
      left = left || (connected && !held.is_open() && p["clients"] == 0);
      if (connected && held.is_open()) held.close();
    }
    if (msg["event"] != "brask:dlt:frame") continue;
    // Directions are the meter's: it receives the request 0x11 and sends the reply 0x91, the same
    // code with the top bit set.
    if (p["direction"] == "recv") {
      recv = true;
      EXPECT_EQ(p["control"], 0x11);
    } else {
      send = true;
      EXPECT_EQ(p["control"], 0x91);
    }
    EXPECT_EQ(p["deviceId"], "dlt-1");
    EXPECT_EQ(p["meter"], "000000000001");
    EXPECT_EQ(p["version"], "2007");
    // The record gives the identifier in reading order, not as the octets 00 01 01 02 on the wire.
    EXPECT_EQ(p["di"], "02010100");
    EXPECT_TRUE(p["error"].is_null());
    EXPECT_TRUE(p["tsMs"].is_number_integer());
    // Checked on the raw text because the parsed object sorts its keys and would hide their order.
    EXPECT_TRUE(text.find(R"("deviceId":"dlt-1","direction":)") != std::string::npos) << text;
  }
  EXPECT_TRUE(started && recv && send && connected && left) << started << recv << send << connected << left;
  // No fixture tidies up here, so the test stops the meter itself while the server still runs.
  EXPECT_EQ(post(http_port, "dlt_stop", "{}").second, "null");
}

}  // namespace
}  // namespace velk::app
