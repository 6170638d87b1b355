/*
 * Exercises the OPC UA commands end to end. Most tests call a Router directly through a fixture
 * that builds fresh state and points the data directory at a temporary folder; one drives the same
 * commands over HTTP and watches the events on a socket. Projects are built as JSON text by small
 * helpers and stored with set_opcua_project before servers are started, queried and stopped. Where
 * the wire protocol matters, run_peer launches a Node.js client as a child process, hands it a
 * list of steps and returns its JSON result lines. The answers are compared as exact text wherever
 * the format itself is part of the contract.
 */
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "browser_server.hpp"
#include "diag_glue.hpp"
#include "protocols/opcua.hpp"
#include "router.hpp"

#include <velk/opcuasim/pki.hpp>
#include <velk/opcuasim/project.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

// OpenSSL keeps per-thread state (its error queue, random generators) for every thread that used it
// and frees it when that thread ends; the blocking pool's threads outlive the leak check at exit.
// The check's fast unwinder stops inside libcrypto, so the library is named here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::invoke;

using testing::set_body;

// A server with three points: a sine, a writable pinned-able int32 and a read-only double.
std::string server_json(const std::string& id, std::uint16_t port,
                        const std::string& security = R"({"policy":"none","mode":"none","identity":"anonymous"})") {
  // The id doubles as the display name, and `security` is pasted in as raw JSON, so it must be a
  // complete object. Points get node ids by position, starting at ns=1;i=2001: Wave is 2001,
  // Setpoint 2002 and Fixed 2003. Tests below depend on this order both for node ids and for row
  // indexes. Doubled braces are fmt's escape for literal ones.
  return fmt::format(
      R"({{"id":"{}","name":"{}","port":{},"security":{},"points":[)"
      R"({{"name":"Wave","dataType":"double","simulation":{{"kind":"sine","min":0,"max":10,"periodS":2}}}},)"
      R"({{"name":"Setpoint","dataType":"int32","initial":5,"writable":true,"simulation":{{"kind":"constant","value":5}}}},)"
      R"({{"name":"Fixed","dataType":"double","initial":7,"simulation":{{"kind":"constant","value":7}}}}]}})",
      id, id, port, security);
}

// Joins the server objects with commas, so {A, B} becomes "A,B" and an empty list gives
// "devices":[]. The short default tick of 50 ms is still above the minimum of 10 that the project
// check enforces.
std::string project_json(std::initializer_list<std::string> servers, std::uint64_t tick_ms = 50) {
  std::string list;
  for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
  return fmt::format(R"({{"formatVersion":1,"name":"Test","tickIntervalMs":{},"devices":[{}]}})", tick_ms, list);
}

// A missing or unreadable file gives an empty vector rather than an error, so a caller sees the
// problem as a mismatch in its comparison.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two uppercase digits per byte, 40 characters in all. The case matters because the result is
// compared as text with the fingerprints the commands answer.
std::string sha1_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(bytes.data(), bytes.size(), md);
  std::string out;
  for (auto b : md) out += fmt::format("{:02X}", b);
  return out;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the function returns.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// node-opcua's client (ua_client_peer.js, installed by scripts/bootstrap) running `job`: the result
// line of each step, in order. `on_ready` runs when an event step has its monitored item in place.
std::vector<json> run_peer(const json& job, const std::function<void()>& on_ready = {}) {
  // The process id keeps parallel test processes apart, and the counter keeps successive jobs
  // within one process apart.
  static int counter = 0;
  const auto file = fs::temp_directory_path() / fmt::format("brask-opcua-job-{}-{}.json", ::getpid(), counter++);
  // The temporary stream closes here, before the child starts, so the client reads the whole job.
  std::ofstream(file) << job.dump();
  // The job travels through a file so that its JSON needs no shell quoting; the inline script
  // loads it into process.argv[2] before requiring the client. The trailing x fills argv[1].
  // Standard error is merged into the output to show up in the failure text, and `timeout` ends a
  // hung client after 60 seconds with a non-zero status.
  const auto cmd = fmt::format(
      "timeout 60 node -e \"process.argv[2]=require('fs').readFileSync('{}','utf8');require('{}/ua_client_peer.js')\" "
      "x 2>&1",
      file.string(), VELK_OPCUA_PEERS_DIR);
  FILE* p = ::popen(cmd.c_str(), "r");
  // ASSERT_* cannot be used in a function that returns a value, so a failed popen is recorded here
  // and the code below guards against the null pointer itself.
  EXPECT_NE(p, nullptr);
  std::vector<json> results;
  std::string text;
  // getline allocates and grows this buffer and reuses it for each line, so one free after the
  // loop is enough.
  char* line = nullptr;
  std::size_t cap = 0;
  while (p != nullptr && ::getline(&line, &cap, p) > 0) {
    text += line;
    // Parsing without exceptions yields a discarded value for lines that are not JSON, such as
    // warnings from Node. These are skipped as results but stay in `text` for the failure message.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (j.contains("ready")) {
      // Runs on this thread between two reads of the pipe, so the client's later output waits
      // until the callback returns. The check is needed because calling an empty std::function
      // throws.
      if (on_ready) on_ready();
    } else {
      results.push_back(std::move(j));
    }
  }
  std::free(line);
  // The peer is installed by scripts/bootstrap: its absence is a failure, not a skip.
  EXPECT_EQ(p != nullptr ? ::pclose(p) : -1, 0) << "node-opcua client failed (run scripts/bootstrap):\n" << text;
  // Removed after pclose has waited for the child, so the client cannot lose its job file while
  // still starting up.
  fs::remove(file);
  return results;
}

// The pairing material of every test lives in a directory of its own.
class AppOpcuaCommands : public ::testing::Test {
 protected:
  // The path depends on the process id alone, so tests in one process share it; TearDown deletes
  // it and SetUp creates it again, which gives each test an empty directory.
  fs::path data_dir = fs::temp_directory_path() / fmt::format("brask-opcua-{}", ::getpid());
  // Must stay declared before `router`: members are initialised in declaration order, and the
  // router's initialiser uses this pointer both for itself and for the state.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  // Runs after the members are constructed, so the router and its state already exist when
  // XDG_DATA_HOME is set. The pairing tests therefore need the directory to be looked up when a
  // command runs.
  void SetUp() override {
    fs::create_directories(data_dir);
    ::setenv("XDG_DATA_HOME", data_dir.c_str(), 1);
  }
  // Servers are stopped before their directory is removed, so none is still running on material
  // that is being deleted.
  void TearDown() override {
    invoke(router, "opcua_stop");
    fs::remove_all(data_dir);
  }
  // Mirrors the layout the commands use on disk: data home, application identifier, "pki", then
  // the device id as a single path component. That last part is why ids are checked so strictly.
  fs::path pki_dir(const std::string& id) const { return data_dir / std::string(kAppIdentifier) / "pki" / id; }
};

TEST_F(AppOpcuaCommands, DemoProjectPointsAndSnapshotOfStoppedServers) {
  // The command answers the project as a JSON string that itself contains JSON text, so one parse
  // unwraps the string and a second would be needed to reach the fields.
  const auto demo = json::parse(invoke(router, "get_opcua_project").text).get<std::string>();
  EXPECT_EQ(demo, opcuasim::opcua_project::to_json(opcua_demo_project()));
  EXPECT_TRUE(
      demo.starts_with("{\n  \"formatVersion\": 1,\n  \"name\": \"BraskOne OPC UA Demo\",\n  \"tickIntervalMs\": 500,"))
      << demo;
  EXPECT_NE(demo.find("\"name\": \"温湿度采集器\""), std::string::npos);
  auto read_back = opcuasim::opcua_project::from_json(demo);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(*read_back, opcua_demo_project());

  // The expected port is taken from the demo project instead of being written out, because the
  // environment can override it.
  EXPECT_EQ(invoke(router, "opcua_snapshot").text,
            fmt::format(R"({{"projectName":"BraskOne OPC UA Demo","configuredDevices":1,"activeDevices":0,)"
                        R"("devices":[{{"deviceId":"opc-1","running":false,"port":{},"clients":0}}]}})",
                        opcua_demo_project().devices[0].port));
  // A stopped server shows the initial values as written, Null where there is none.
  const auto points = invoke(router, "opcua_points", R"({"deviceId":"opc-1"})");
  ASSERT_TRUE(points.ok) << points.text;
  // A point without a value answers the plain string "null", while a point with one answers an
  // object tagged by type, such as {"int32":60}.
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
  // The second body has a valid object followed by more text, which must be refused as a whole. In
  // the third, device 'a' is valid and only 'b' is wrong, so a store that applied devices one by
  // one would be caught by the comparison with `before`.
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
  // The given format version 7 is kept as it came, while the missing name is filled with its
  // default.
  EXPECT_TRUE(text.starts_with("{\n  \"formatVersion\": 7,\n  \"name\": \"OPC UA Simulation\",")) << text;
  EXPECT_NE(text.find("\"maxSessions\": 10"), std::string::npos) << text;
  EXPECT_EQ(invoke(router, "get_opcua_project"), stored);
  EXPECT_EQ(invoke(router, "set_opcua_project", set_body(text)), stored);  // a fixed point
}

TEST_F(AppOpcuaCommands, AProjectWithoutServersIsStoredAndRunsNothing) {
  // The workspace's last server deleted: the project stays, empty, and its tick is still checked.
  const auto refused = invoke(router, "set_opcua_project", set_body(R"({"tickIntervalMs":9,"devices":[]})"));
  // The tick of 9 is one below the limit, and the empty device list does not bypass the check.
  EXPECT_EQ(refused, Answer::error("invalid project: tickIntervalMs must be >= 10"));
  const auto stored = invoke(router, "set_opcua_project", set_body(R"({"formatVersion":1,"devices":[]})"));
  ASSERT_TRUE(stored.ok) << stored.text;
  const auto text = json::parse(stored.text).get<std::string>();
  EXPECT_TRUE(json::parse(text)["devices"].empty()) << text;
  EXPECT_EQ(invoke(router, "get_opcua_project"), stored);
  EXPECT_EQ(invoke(router, "set_opcua_project", set_body(text)), stored);
  // Starting with no devices succeeds instead of being reported as an error.
  const auto started = invoke(router, "opcua_start");
  EXPECT_TRUE(started.ok) << started.text;
  EXPECT_TRUE(json::parse(invoke(router, "opcua_snapshot").text)["devices"].empty());
}

TEST_F(AppOpcuaCommands, PairingMaterialInfoResetAndExport) {
  // Checks of the id come first, also before an unknown `which`.
  for (const std::string& id : std::vector<std::string>{"", std::string(65, 'a'), "a.b", "../x", "a/b", "é"}) {
    const auto body = json{{"deviceId", id}, {"which", "nothing"}}.dump();
    for (const auto* command : {"opcua_pki_info", "opcua_pki_reset", "opcua_pki_read"}) {
      EXPECT_EQ(invoke(router, command, body),
                Answer::error(fmt::format("invalid device id for PKI directory: '{}'", id)))
          << command << " " << id;
    }
  }
  // 64 characters is the longest id accepted here, the counterpart of the refused 65 above.
  const std::string id(64, 'k');
  const auto body = json{{"deviceId", id}}.dump();
  const auto none = R"({"generated":false,"serverSha1":"","clientSha1":"","createdAtUnixS":0,"generation":0})";
  EXPECT_EQ(invoke(router, "opcua_pki_info", body), Answer::value(none));
  // Asking for information must not create anything on disk; the same goes for the read below,
  // which refuses instead of generating material.
  EXPECT_FALSE(fs::exists(pki_dir(id)));
  EXPECT_EQ(invoke(router, "opcua_pki_read", json{{"deviceId", id}, {"which", "clientKey"}}.dump()),
            Answer::error("pairing not generated yet"));

  const auto reset = invoke(router, "opcua_pki_reset", body);
  ASSERT_TRUE(reset.ok) << reset.text;
  const auto info = json::parse(reset.text);
  EXPECT_EQ(info["generated"], true);
  EXPECT_EQ(info["generation"], 1);
  // The fingerprint is the SHA-1 of the DER file exactly as stored, so it can be recomputed from
  // the bytes on disk.
  EXPECT_EQ(info["serverSha1"], sha1_hex(file_bytes(pki_dir(id) / "server_cert.der")));
  EXPECT_EQ(info["clientSha1"], sha1_hex(file_bytes(pki_dir(id) / "client_cert.der")));
  EXPECT_NE(info["serverSha1"], info["clientSha1"]);
  // The whole answer must match, creation time included, so the information is kept and not made
  // up anew for each call.
  EXPECT_EQ(invoke(router, "opcua_pki_info", body), reset);

  // Keys and their directory are the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(pki_dir(id).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto* file : {"server_key.der", "client_key.der"}) {
    ASSERT_EQ(::stat((pki_dir(id) / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  const auto key = invoke(router, "opcua_pki_read", json{{"deviceId", id}, {"which", "clientKey"}}.dump());
  ASSERT_TRUE(key.ok) << key.text;
  // Binary material is answered as a JSON array of byte values. The next check requires it to be
  // compact, with no spaces between the numbers.
  EXPECT_EQ(json::parse(key.text).get<std::vector<std::uint8_t>>(), file_bytes(pki_dir(id) / "client_key.der"));
  EXPECT_EQ(key.text.find(' '), std::string::npos);
  // The server's private key cannot be exported and is answered like any unknown name; names are
  // also case-sensitive, so "ServerCert" is refused.
  for (const auto* which : {"serverKey", "ServerCert"}) {
    EXPECT_EQ(invoke(router, "opcua_pki_read", json{{"deviceId", id}, {"which", which}}.dump()),
              Answer::error(fmt::format("unknown pki material '{}'", which)));
  }

  // A reset makes new material of the next generation even when the stored one is valid.
  const auto again = json::parse(invoke(router, "opcua_pki_reset", body).text);
  EXPECT_EQ(again["generation"], 2);
  EXPECT_NE(again["serverSha1"], info["serverSha1"]);
}

TEST_F(AppOpcuaCommands, LiveCommandsOfARunningServer) {
  const auto port = testing::free_port();
  ASSERT_TRUE(invoke(router, "set_opcua_project", set_body(project_json({server_json("s", port)}))).ok);
  struct Case {
    std::string command, body, expected;
  };
  // These run before the server is started. The last case shows the order of checks: 70000 exceeds
  // the u16 maximum of 65535, so the argument error is answered even though the device is stopped.
  const Case stopped[] = {
      {"opcua_write_point", R"({"deviceId":"s","point":"Setpoint","value":1})", "device 's' is not running"},
      {"opcua_reset_override", R"({"deviceId":"s","point":"Setpoint"})", "device 's' is not running"},
      {"opcua_sessions", R"({"deviceId":"s"})", "device 's' is not running"},
      {"opcua_raise_event", R"({"deviceId":"s","message":"m","severity":1})", "device 's' is not running"},
      {"opcua_start_device", R"({"deviceId":"nope"})", "unknown device 'nope'"},
      {"opcua_raise_event", R"({"deviceId":"s","message":"m","severity":70000})",
       "invalid args `severity` for command `opcua_raise_event`: invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : stopped) EXPECT_EQ(invoke(router, c.command, c.body), Answer::error(c.expected)) << c.body;
  // Stopping is idempotent and does not check the id, unlike starting, which refuses an unknown
  // device.
  EXPECT_EQ(invoke(router, "opcua_stop_device", R"({"deviceId":"nope"})"), Answer::value("null"));

  ASSERT_EQ(invoke(router, "opcua_start_device", R"({"deviceId":"s"})"), Answer::value("null"));
  ASSERT_EQ(invoke(router, "opcua_start_device", R"({"deviceId":"s"})"), Answer::value("null"));  // already runs
  EXPECT_EQ(invoke(router, "opcua_snapshot").text,
            fmt::format(R"({{"projectName":"Test","configuredDevices":1,"activeDevices":1,)"
                        R"("devices":[{{"deviceId":"s","running":true,"port":{},"clients":0}}]}})",
                        port));
  EXPECT_EQ(invoke(router, "opcua_sessions", R"({"deviceId":"s"})"),
            Answer::value(R"({"sessions":[],"totalCreated":0})"));

  // Now the server runs, so the checks of point and value are reached. 1e10 is a number but lies
  // beyond the int32 maximum of 2147483647, and Fixed is refused because server_json does not mark
  // it writable.
  const Case refused[] = {
      {"opcua_write_point", R"({"deviceId":"s","point":"zz","value":1})", "point 'zz' not found"},
      {"opcua_write_point", R"({"deviceId":"s","point":"Setpoint","value":{"a":1}})",
       "value does not fit the point datatype"},
      {"opcua_write_point", R"({"deviceId":"s","point":"Setpoint","value":1e10})",
       "value does not fit the point datatype"},
      {"opcua_write_point", R"({"deviceId":"s","point":"Fixed","value":1})", "write refused: BadNotWritable"},
      {"opcua_reset_override", R"({"deviceId":"s","point":"zz"})", "point 'zz' not found on device 's'"},
  };
  for (const auto& c : refused) EXPECT_EQ(invoke(router, c.command, c.body), Answer::error(c.expected)) << c.body;

  // A NodeId text names the point as well as its name; 3.7 rounds to 4 on an int32.
  const auto written = invoke(router, "opcua_write_point", R"({"deviceId":"s","point":"ns=1;i=2002","value":3.7})");
  ASSERT_TRUE(written.ok) << written.text;
  // A successful write answers all rows of the device; index 1 is Setpoint, the second point of
  // server_json.
  EXPECT_EQ(json::parse(written.text)[1],
            json::parse(R"({"name":"Setpoint","nodeId":"ns=1;i=2002","dataType":"int32","value":{"int32":4},)"
                        R"("writable":true,"historizing":false,"overridden":true})"));
  const auto reset = invoke(router, "opcua_reset_override", R"({"deviceId":"s","point":"Setpoint"})");
  ASSERT_TRUE(reset.ok) << reset.text;
  // Removing the override brings back the simulated constant 5. The reset names the point by name
  // although the write used its node id, so both forms reach the same point.
  EXPECT_EQ(json::parse(reset.text)[1]["value"], json({{"int32", 5}}));
  EXPECT_EQ(json::parse(reset.text)[1]["overridden"], false);

  // An empty message and severity 0 are accepted; the answer is the event's id as a string of 32
  // characters.
  const auto event = invoke(router, "opcua_raise_event", R"({"deviceId":"s","message":"","severity":0})");
  ASSERT_TRUE(event.ok) << event.text;
  EXPECT_EQ(json::parse(event.text).get<std::string>().size(), 32u);

  // A new project stops what runs, also when it holds the same server.
  ASSERT_TRUE(invoke(router, "set_opcua_project", set_body(project_json({server_json("s", port)}))).ok);
  EXPECT_EQ(json::parse(invoke(router, "opcua_snapshot").text)["activeDevices"], 0);
}

TEST_F(AppOpcuaCommands, StartAllUndoesOnlyWhatItStarted) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, and the acceptor holds it for the rest of the test.
  // The io_context is not run: the bound, listening socket is enough to make b's start fail.
  boost::asio::ip::tcp::acceptor blocker(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});  // b's port is taken
  const auto a = testing::free_port(), c = testing::free_port(), d = testing::free_port();
  // The order d, a, b, c is what the test rests on: servers start in project order, so a comes up
  // before b fails and c comes after it. The snapshot indexes below follow the same order.
  ASSERT_TRUE(invoke(router, "set_opcua_project",
                     set_body(project_json({server_json("d", d), server_json("a", a),
                                            server_json("b", blocker.local_endpoint().port()), server_json("c", c)})))
                  .ok);
  // Started on its own first, so that the later start of all servers finds it running and has to
  // leave it alone when undoing.
  ASSERT_EQ(invoke(router, "opcua_start_device", R"({"deviceId":"d"})"), Answer::value("null"));
  const auto all = invoke(router, "opcua_start");
  EXPECT_FALSE(all.ok);
  EXPECT_TRUE(all.text.starts_with("transport: ")) << all.text;
  const auto snap = json::parse(invoke(router, "opcua_snapshot").text);
  EXPECT_EQ(snap["devices"][0]["running"], true);   // ran before the call
  EXPECT_EQ(snap["devices"][1]["running"], false);  // started by the call, undone
  EXPECT_EQ(snap["devices"][2]["running"], false);
  EXPECT_EQ(snap["devices"][3]["running"], false);  // not attempted
  EXPECT_EQ(snap["activeDevices"], 1);
}

// Browser mode as the interface drives it, with node-opcua's client against the demo server.
TEST(AppOpcuaBridge, DemoServerServesAClientAndTheInterface) {
  // This test does not use the fixture, so it makes its own directory, sends both state and data
  // there, and removes it at the end.
  const auto dir = fs::temp_directory_path() / fmt::format("brask-opcua-bridge-{}", ::getpid());
  fs::create_directories(dir);
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // The variable is set before make_app_state and removed right after it, so the state must pick
  // up the demo port while it is being built. A free port avoids clashing with a server already on
  // the machine.
  const auto ua_port = testing::free_port();
  ::setenv("BRASK_OPCUA_DEMO_PORT", std::to_string(ua_port).c_str(), 1);
  start_diagnostics();
  auto events = std::make_shared<Events>();
  auto state = make_app_state(events, {});
  ::unsetenv("BRASK_OPCUA_DEMO_PORT");
  Router router{{.events = events, .state = state}};
  diagnostics_setup(state, events);
  // Port 0 lets the system choose; the real port is read back below. The token given here must
  // accompany the posts and the event socket.
  auto server = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
  ASSERT_TRUE(server) << server.error();
  const auto http = (*server)->port();
  auto post = [http](const std::string& command, const std::string& body) {
    return testing::post(http, command, body, "t");
  };
  // Connected before the first start so that the state event it causes is not missed.
  testing::EventsSocket socket(router, http, "t");

  ASSERT_EQ(post("opcua_start", "{}"), (std::pair<unsigned, std::string>{200, "null"}));
  EXPECT_TRUE(socket.read_until([&](const std::string& e, const json& p) {
    return e == "brask:opcua:state" &&
           p == json{{"deviceId", "opc-1"}, {"running", true}, {"port", ua_port}, {"detail", "initial state"}};
  }));

  const json base = {{"endpoint", fmt::format("opc.tcp://127.0.0.1:{}", ua_port)},
                     {"policy", "None"},
                     {"mode", "None"},
                     {"pki", (dir / "client").string()}};
  // The sine point changes between reads; a client write pins the setpoint.
  auto job = base;
  // The reads lie 600 ms apart, longer than the demo project's 500 ms tick, so the value is
  // recomputed between two of them. Three reads make it unlikely that the sine happens to repeat
  // one value throughout.
  job["steps"] = {{{"op", "read"}, {"nodes", {"ns=1;i=2001"}}, {"times", 3}, {"waitMs", 600}},
                  {{"op", "write"}, {"node", "ns=1;i=2005"}, {"dataType", "Int32"}, {"value", 42}}};
  auto results = run_peer(job);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[0]["ok"], true) << results[0].dump();
  std::set<double> seen;
  for (const auto& read : results[0]["reads"]) {
    EXPECT_EQ(read[0]["status"], "Good");
    EXPECT_EQ(read[0]["type"], "Double");
    seen.insert(read[0]["value"].get<double>());
  }
  EXPECT_GT(seen.size(), 1u) << results[0].dump();
  EXPECT_EQ(results[1]["status"], "Good") << results[1].dump();
  auto rows = json::parse(post("opcua_points", R"({"deviceId":"opc-1"})").second);
  // Row 4 is Setpoint, the fifth demo point with node id 2005. The client's write shows up as an
  // override, the same state a write from the interface produces.
  EXPECT_EQ(rows[4]["value"], json({{"int32", 42}}));
  EXPECT_EQ(rows[4]["overridden"], true);
  EXPECT_TRUE(socket.read_until([](const std::string& e, const json& p) {
    return e == "brask:opcua:call" && p["service"] == "Write" && p["statusGood"] == true;
  }));

  // A value pinned from the interface is what the client reads, and the interface hears of it.
  const auto pinned = post("opcua_write_point", R"({"deviceId":"opc-1","point":"Setpoint","value":77})");
  ASSERT_EQ(pinned.first, 200u) << pinned.second;
  EXPECT_TRUE(socket.read_until([](const std::string& e, const json& p) {
    return e == "brask:opcua:data" && p["name"] == "Setpoint" && p["value"] == json({{"int32", 77}});
  }));
  job = base;
  job["steps"] = {{{"op", "read"}, {"nodes", {"ns=1;i=2005"}}}, {{"op", "event"}, {"timeoutMs", 10000}}};
  json sessions, raised;
  // The callback runs while the client waits with its monitored item in place. An event raised
  // earlier would be missed, and a session query made after run_peer returns would find the
  // session gone. The client waits up to 10 seconds for the event.
  results = run_peer(job, [&] {
    sessions = json::parse(post("opcua_sessions", R"({"deviceId":"opc-1"})").second);
    raised =
        json::parse(post("opcua_raise_event", R"({"deviceId":"opc-1","message":"Door open","severity":1000})").second);
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["reads"][0][0]["value"], 77) << results[0].dump();
  ASSERT_EQ(results[1]["ok"], true) << results[1].dump();
  // The id answered by the raising command is the one the client receives, so the two sides can be
  // matched.
  EXPECT_EQ(results[1]["eventId"], raised);
  EXPECT_EQ(results[1]["message"], "Door open");
  // The severity was raised as 1000 but reaches the client as 999.
  EXPECT_EQ(results[1]["severity"], 999);
  EXPECT_EQ(results[1]["sourceName"], "opc-1");
  // Node 2041 of namespace 0 is BaseEventType in the OPC UA standard.
  EXPECT_EQ(results[1]["eventType"], "ns=0;i=2041");
  ASSERT_EQ(sessions["sessions"].size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions["sessions"][0]["securityMode"], "None") << sessions.dump();
  // The total also counts sessions already closed, including those of the first client run, so it
  // exceeds the single open one.
  EXPECT_GE(sessions["totalCreated"].get<int>(), 3) << sessions.dump();

  const auto diag = post("diag_snapshot", "{}");
  ASSERT_EQ(diag.first, 200u) << diag.second;
  const auto opcua = json::parse(diag.second)["app_stats"]["opcua_devices"];
  EXPECT_EQ(opcua["count"], 1) << opcua.dump();
  EXPECT_EQ(opcua["runtimes"][0]["id"], "opc-1");
  // No sessions are left because run_peer waited for the client process to end. The five points
  // are those of the demo project.
  EXPECT_EQ(opcua["runtimes"][0]["runtime"], (json{{"points", 5}, {"port", ua_port}, {"sessions", 0}}));
  EXPECT_EQ(post("opcua_stop", "{}").second, "null");
  diagnostics_on_exit();
  fs::remove_all(dir);
}

// A secured server pairs with the client material it exports, under SignAndEncrypt.
TEST_F(AppOpcuaCommands, SecuredServerPairsWithItsExportedClient) {
  const auto port = testing::free_port();
  const auto security = R"({"policy":"basic256Sha256","mode":"signEncrypt","identity":"anonymous"})";
  ASSERT_TRUE(invoke(router, "set_opcua_project", set_body(project_json({server_json("sec", port, security)}))).ok);
  ASSERT_EQ(invoke(router, "opcua_start_device", R"({"deviceId":"sec"})"), Answer::value("null"));
  // No reset was called, so generation 1 shows that starting a secured server creates missing
  // material by itself.
  const auto info = json::parse(invoke(router, "opcua_pki_info", R"({"deviceId":"sec"})").text);
  EXPECT_EQ(info["generated"], true);
  EXPECT_EQ(info["generation"], 1);
  struct stat st {};
  for (const auto* file : {"server_key.der", "client_key.der"}) {
    ASSERT_EQ(::stat((pki_dir("sec") / file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  const auto client = data_dir / "client";
  fs::create_directories(client);
  // Goes through the export command instead of copying files, so the test covers the path a user
  // takes to equip a client. Files are named after `which`, giving clientCert.der and
  // clientKey.der, the names the job below refers to.
  for (const auto* which : {"clientCert", "clientKey"}) {
    const auto bytes = invoke(router, "opcua_pki_read", json{{"deviceId", "sec"}, {"which", which}}.dump());
    ASSERT_TRUE(bytes.ok) << bytes.text;
    write_file(client / fmt::format("{}.der", which), json::parse(bytes.text).get<std::vector<std::uint8_t>>());
  }
  const json job = {{"endpoint", fmt::format("opc.tcp://127.0.0.1:{}", port)},
                    {"policy", "Basic256Sha256"},
                    {"mode", "SignAndEncrypt"},
                    {"certificate", (client / "clientCert.der").string()},
                    {"key", (client / "clientKey.der").string()},
                    {"pki", (client / "pki").string()},
                    {"steps", {{{"op", "read"}, {"nodes", {"ns=1;i=2002"}}}}}};
  const auto results = run_peer(job);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0]["ok"], true) << results[0].dump();
  // The value 5 is Setpoint's initial value from server_json; reading it proves that the secure
  // channel and the session both came up.
  EXPECT_EQ(results[0]["reads"][0][0], (json{{"status", "Good"}, {"type", "Int32"}, {"value", 5}}));
  // The second start of the same device keeps its material.
  ASSERT_EQ(invoke(router, "opcua_stop_device", R"({"deviceId":"sec"})"), Answer::value("null"));
  ASSERT_EQ(invoke(router, "opcua_start_device", R"({"deviceId":"sec"})"), Answer::value("null"));
  // Comparing the whole object covers fingerprints, creation time and generation. New material on
  // restart would break clients already paired with the exported files.
  EXPECT_EQ(json::parse(invoke(router, "opcua_pki_info", R"({"deviceId":"sec"})").text), info);
}

}  // namespace
}  // namespace velk::app
