#include "app_state.hpp"
#include "bridge_client.hpp"
#include "router.hpp"

#include <velk/opcuasim/pki.hpp>
#include <velk/opcuasim/project.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// OpenSSL keeps per-thread state (its error queue, random generators) for every thread that used it
// and frees it when that thread ends; the blocking pool's threads outlive the leak check at exit.
// The check's fast unwinder stops inside libcrypto, so the library is named here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::invoke;

std::string set_body(const std::string& project) { return json{{"json", project}}.dump(); }

// A server with three points: a sine, a writable pinned-able int32 and a read-only double.
std::string server_json(const std::string& id, std::uint16_t port, const std::string& security = R"({"policy":"none","mode":"none","identity":"anonymous"})") {
  return fmt::format(
      R"({{"id":"{}","name":"{}","port":{},"security":{},"points":[)"
      R"({{"name":"Wave","dataType":"double","simulation":{{"kind":"sine","min":0,"max":10,"periodS":2}}}},)"
      R"({{"name":"Setpoint","dataType":"int32","initial":5,"writable":true,"simulation":{{"kind":"constant","value":5}}}},)"
      R"({{"name":"Fixed","dataType":"double","initial":7,"simulation":{{"kind":"constant","value":7}}}}]}})",
      id, id, port, security);
}

std::string project_json(std::initializer_list<std::string> servers, std::uint64_t tick_ms = 50) {
  std::string list;
  for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
  return fmt::format(R"({{"formatVersion":1,"name":"Test","tickIntervalMs":{},"devices":[{}]}})", tick_ms, list);
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha1_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), md);
  std::string out;
  for (auto b : md) out += fmt::format("{:02X}", b);
  return out;
}

// The pairing material of every test lives in a directory of its own.
class AppOpcuaCommands : public ::testing::Test {
 protected:
  fs::path data_dir = fs::temp_directory_path() / fmt::format("brask-opcua-{}", ::getpid());
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  void SetUp() override {
    fs::create_directories(data_dir);
    ::setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
  }
  void TearDown() override {
    invoke(router, "opcua_stop");
    fs::remove_all(data_dir);
  }
  fs::path pki_dir(const std::string& id) const { return data_dir / std::string(kAppIdentifier) / "pki" / id; }
};

TEST_F(AppOpcuaCommands, DemoProjectPointsAndSnapshotOfStoppedServers) {
  const auto demo = json::parse(invoke(router, "get_opcua_project").text).get<std::string>();
  EXPECT_EQ(demo, opcuasim::opcua_project::to_json(opcua_demo_project()));
  EXPECT_TRUE(demo.starts_with("{\n  \"formatVersion\": 1,\n  \"name\": \"BraskOne OPC UA Demo\",\n  \"tickIntervalMs\": 500,"))
      << demo;
  EXPECT_NE(demo.find("\"name\": \"温湿度采集器\""), std::string::npos);
  auto read_back = opcuasim::opcua_project::from_json(demo);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, opcua_demo_project());

  EXPECT_EQ(invoke(router, "opcua_snapshot").text,
            fmt::format(R"({{"projectName":"BraskOne OPC UA Demo","configuredDevices":1,"activeDevices":0,)"
                        R"("devices":[{{"deviceId":"opc-1","running":false,"port":{},"clients":0}}]}})",
                        opcua_demo_project().devices[0].port));
  // A stopped server shows the initial values as written, Null where there is none.
  const auto points = invoke(router, "opcua_points", R"({"deviceId":"opc-1"})");
  ASSERT_TRUE(points.ok) << points.text;
  EXPECT_TRUE(points.text.starts_with(
      R"([{"name":"Temperature","nodeId":"ns=1;i=2001","dataType":"double","value":"null","writable":false,"historizing":true,"overridden":false},)"))
      << points.text;
  EXPECT_TRUE(points.text.ends_with(
      R"({"name":"Setpoint","nodeId":"ns=1;i=2005","dataType":"int32","value":{"int32":60},"writable":true,"historizing":false,"overridden":false}])"))
      << points.text;
  EXPECT_EQ(json::parse(points.text).size(), 5u);
}

TEST_F(AppOpcuaCommands, ProjectRefusalsChangeNothingAndTheStoredTextIsCanonical) {
  const auto before = invoke(router, "get_opcua_project");
  struct Case {
    std::string body, prefix;
  };
  const Case cases[] = {
      {set_body("{"), "project json: "},
      {set_body(R"({"formatVersion":1} {})"), "project json: "},
      {set_body(project_json({server_json("a", 4841), R"({"id":"b","port":4842,"maxSessions":0})"})),
       "invalid project: device 'b': maxSessions must be >= 1"},
  };
  for (const auto& c : cases) {
    const auto a = invoke(router, "set_opcua_project", c.body);
    EXPECT_FALSE(a.ok) << c.body;
    EXPECT_TRUE(a.text.starts_with(c.prefix)) << a.text;
  }
  EXPECT_EQ(invoke(router, "get_opcua_project"), before);
  EXPECT_EQ(invoke(router, "opcua_points", R"({"deviceId":"nope"})"), Answer::error("unknown device 'nope'"));

  // Defaults filled in, the writer's layout: what is answered is what is stored.
  const auto stored = invoke(router, "set_opcua_project", set_body(R"({"formatVersion":7,"devices":[{"id":"s"}]})"));
  ASSERT_TRUE(stored.ok) << stored.text;
  const auto text = json::parse(stored.text).get<std::string>();
  EXPECT_TRUE(text.starts_with("{\n  \"formatVersion\": 7,\n  \"name\": \"OPC UA Simulation\",")) << text;
  EXPECT_NE(text.find("\"maxSessions\": 10"), std::string::npos) << text;
  EXPECT_EQ(invoke(router, "get_opcua_project"), stored);
  EXPECT_EQ(invoke(router, "set_opcua_project", set_body(text)), stored);  // a fixed point
}

TEST_F(AppOpcuaCommands, PairingMaterialInfoResetAndExport) {
  // Checks of the id come first, also before an unknown `which`.
  for (const std::string id : std::vector<std::string>{"", std::string(65, 'a'), "a.b", "../x", "a/b", "é"}) {
    const auto body = json{{"deviceId", id}, {"which", "nothing"}}.dump();
    for (const auto* command : {"opcua_pki_info", "opcua_pki_reset", "opcua_pki_read"}) {
      EXPECT_EQ(invoke(router, command, body), Answer::error(fmt::format("invalid device id for PKI directory: '{}'", id)))
          << command << " " << id;
    }
  }
  const std::string id(64, 'k');
  const auto body = json{{"deviceId", id}}.dump();
  const auto none = R"({"generated":false,"serverSha1":"","clientSha1":"","createdAtUnixS":0,"generation":0})";
  EXPECT_EQ(invoke(router, "opcua_pki_info", body), Answer::value(none));
  EXPECT_FALSE(fs::exists(pki_dir(id)));
  EXPECT_EQ(invoke(router, "opcua_pki_read", json{{"deviceId", id}, {"which", "clientKey"}}.dump()),
            Answer::error("pairing not generated yet"));

  const auto reset = invoke(router, "opcua_pki_reset", body);
  ASSERT_TRUE(reset.ok) << reset.text;
  const auto info = json::parse(reset.text);
  EXPECT_EQ(info["generated"], true);
  EXPECT_EQ(info["generation"], 1);
  EXPECT_EQ(info["serverSha1"], sha1_hex(file_bytes(pki_dir(id) / "server_cert.der")));
  EXPECT_EQ(info["clientSha1"], sha1_hex(file_bytes(pki_dir(id) / "client_cert.der")));
  EXPECT_NE(info["serverSha1"], info["clientSha1"]);
  EXPECT_EQ(invoke(router, "opcua_pki_info", body), reset);

  // Keys and their directory are the owner's alone.
  struct stat st{};
  ASSERT_EQ(::stat(pki_dir(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto* file : {"server_key.der", "client_key.der"}) {
    ASSERT_EQ(::stat((pki_dir(id) / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  const auto key = invoke(router, "opcua_pki_read", json{{"deviceId", id}, {"which", "clientKey"}}.dump());
  ASSERT_TRUE(key.ok) << key.text;
  EXPECT_EQ(json::parse(key.text).get<std::vector<std::uint8_t>>(), file_bytes(pki_dir(id) / "client_key.der"));
  EXPECT_EQ(key.text.find(' '), std::string::npos);
  for (const auto* which : {"serverKey", "ServerCert"}) {
    EXPECT_EQ(invoke(router, "opcua_pki_read", json{{"deviceId", id}, {"which", which}}.dump()),
              Answer::error(fmt::format("unknown pki material '{}'", which)));
  }

  // A reset makes new material of the next generation even when the stored one is valid.
  const auto again = json::parse(invoke(router, "opcua_pki_reset", body).text);
  EXPECT_EQ(again["generation"], 2);
  EXPECT_NE(again["serverSha1"], info["serverSha1"]);
}

}  // namespace
}  // namespace velk::app
