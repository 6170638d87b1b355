// Running simulated servers on loopback: start, stop and restart, a start that cannot bind, the
// records the tasks publish, the point commands, and a node-opcua client reading a point.
#include "velk/opcuasim/runtime.hpp"

#include "node_peer.hpp"
#include "raw_client.hpp"
#include "sim_point.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
#include <velk/opcua/runtime.hpp>
#include <velk/transport/stream.hpp>
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

// OpenSSL keeps one random generator per thread that drew from it and frees it when that thread
// ends; a runtime worker thread can outlive the leak check at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace velk::opcuasim {
namespace {

using namespace std::chrono_literals;

using test_points::point;

OpcuaSimDevice device(std::uint16_t port = 0) {
  OpcuaSimDevice d;
  d.id = "ua-t";
  d.name = "Test server";
  d.bind = "127.0.0.1";
  d.port = port;
  d.points = {point("sine", OpcuaPointDataType::Double, {source::Sine{0, 100, 2}}),
              point("setpoint", OpcuaPointDataType::Int32, {source::Constant{5}}, true),
              point("fixed", OpcuaPointDataType::Double, {source::Constant{1.5}})};
  return d;
}

std::shared_ptr<OpcuaSimRuntime> make(OpcuaSimDevice d, std::uint64_t tick_ms = 20) {
  auto h = OpcuaSimRuntime::create(std::move(d), tick_ms, std::nullopt);
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : nullptr;
}

template <class T>
std::optional<T> next(async::BroadcastReceiver<T>& rx, async::Duration limit = 5s) {
  auto got = async::block_on(async::timeout(limit, rx.recv()));
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

using json_t = nlohmann::json;

// node-opcua's client (the OPC UA peers, installed by scripts/bootstrap) running `steps` against
// the endpoint; one result per step.
std::vector<json_t> run_client(const std::string& endpoint, json_t steps,
                               json_t security = {{"policy", "None"}, {"mode", "None"}}) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velk-uasim-peer-{}-{}", ::getpid(), counter++);
  std::filesystem::create_directories(dir);
  json_t job = {{"endpoint", endpoint}, {"pki", dir.string()}, {"steps", steps}};
  job.update(security);
  const auto text = velk::opcua::testing::run_node_peer("ua_client_peer.js", job);
  std::filesystem::remove_all(dir);
  auto out = velk::opcua::testing::json_lines(text);
  EXPECT_EQ(out.size(), steps.size()) << text;
  return out;
}

bool port_free(std::uint16_t port) {
  core::Endpoint at;
  at.host = "127.0.0.1";
  at.port = port;
  auto l = async::block_on(transport::stream::listen(at, transport::TransportOptions{}));
  return l.has_value();
}

TEST(OpcuaSimRuntime, StartAnnouncesServesAndStopFreesThePort) {
  auto h = make(device());
  auto state = h->subscribe_state();
  ASSERT_TRUE(async::block_on(h->start_device()));
  const std::uint16_t port = h->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(next(state), (ServerStatusEvent{"ua-t", true, port, std::string(kInitialState)}));
  EXPECT_TRUE(h->is_serving());
  EXPECT_EQ(h->endpoint_url(), fmt::format("opc.tcp://127.0.0.1:{}", port));
  EXPECT_EQ(h->namespace_index(), 1);
  EXPECT_FALSE(port_free(port));

  const auto before = std::chrono::steady_clock::now();
  async::block_on(h->stop_device());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  EXPECT_EQ(next(state), (ServerStatusEvent{"ua-t", false, port, std::string(kServerStopped)}));
  EXPECT_FALSE(h->is_serving());
  EXPECT_TRUE(port_free(port));

  // A second stop finds nothing to stop and says nothing; dropping the handle announces the drop.
  async::block_on(h->stop_device());
  h.reset();
  EXPECT_EQ(next(state)->detail, kServerDropped);
}

TEST(OpcuaSimRuntime, DroppingTheHandleOnlyCancelsAndTheServerEndsByItself) {
  auto h = make(device());
  ASSERT_TRUE(async::block_on(h->start_device()));
  const std::uint16_t port = h->port();
  std::weak_ptr<DeviceState> cells = h->device_state();
  h.reset();
  bool freed = false;
  for (int i = 0; i < 40 && !freed; ++i) {
    std::this_thread::sleep_for(50ms);
    freed = port_free(port) && cells.expired();
  }
  EXPECT_TRUE(freed);  // the main loop and every task let go of the device
}

TEST(OpcuaSimRuntime, RestartBuildsAFreshServerOnTheSamePort) {
  auto first = make(device());
  ASSERT_TRUE(async::block_on(first->start_device()));
  const std::uint16_t port = first->port();
  ASSERT_TRUE(first->write_point("setpoint", json::Value(std::int64_t{9})));
  async::block_on(first->stop_device());

  auto second = make(device(port));
  ASSERT_TRUE(async::block_on(second->start_device()));
  EXPECT_EQ(second->port(), port);
  const auto rows = second->point_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[1].overridden);  // nothing pinned survives a restart
  EXPECT_EQ(rows[1].value, OpcuaSimValue(std::int32_t{5}));
  async::block_on(second->stop_device());
}

TEST(OpcuaSimRuntime, AStartThatCannotBindLeavesNothingRunning) {
  auto holder = make(device());
  ASSERT_TRUE(async::block_on(holder->start_device()));
  const std::uint16_t port = holder->port();

  auto h = make(device(port));
  auto state = h->subscribe_state();
  auto failed = async::block_on(h->start_device());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OpcuaSimError::Kind::Transport);
  EXPECT_TRUE(failed.error().message().starts_with("transport: ")) << failed.error().message();
  EXPECT_FALSE(h->is_serving());
  EXPECT_EQ(h->server(), nullptr);
  EXPECT_EQ(h->device_state(), nullptr);
  EXPECT_FALSE(next(state, 100ms));                  // no state record for a start that failed
  EXPECT_FALSE(async::block_on(h->start_device()));  // nor for a second one on the held port

  // The holder still serves; once it stops the port is free, so nothing of the failed start holds it.
  EXPECT_TRUE(holder->is_serving());
  async::block_on(holder->stop_device());
  h.reset();
  EXPECT_TRUE(port_free(port));
}

TEST(OpcuaSimRuntime, SecuredDeviceWithoutMaterialIsRefusedBeforeBinding) {
  auto d = device();
  d.security.policy = "basic256Sha256";
  d.security.mode = "signEncrypt";
  auto h = OpcuaSimRuntime::create(d, 100, std::nullopt);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), OpcuaSimError::Kind::Security);
  // Without a usable store the secured device fails with the store's text; an open one does not ask.
  auto prepared =
      async::block_on(OpcuaSimRuntime::prepare(d, 100, std::unexpected(std::string("app data dir: unknown path"))));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "app data dir: unknown path");
  auto open = async::block_on(OpcuaSimRuntime::prepare(device(), 100, std::unexpected(std::string("unused"))));
  EXPECT_TRUE(open);
}

TEST(OpcuaSimRuntime, TickSendsChangesAndPinnedPointsStay) {
  auto h = make(device());
  auto data = h->subscribe_data();
  ASSERT_TRUE(async::block_on(h->start_device()));

  // The sine moves every tick; the constants never differ from their first value.
  for (int i = 0; i < 3; ++i) {
    auto e = next(data);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "sine");
    EXPECT_EQ(e->node_id, "ns=1;i=2001");
  }

  auto row = h->write_point("ns=1;i=2002", json::Value(3.7));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->value, OpcuaSimValue(std::int32_t{4}));
  EXPECT_TRUE(row->overridden);
  bool announced = false;
  for (int i = 0; i < 20 && !announced; ++i) {
    auto e = next(data);
    ASSERT_TRUE(e);
    announced = e->name == "setpoint" && e->value == OpcuaSimValue(std::int32_t{4});
  }
  EXPECT_TRUE(announced);

  struct Case {
    std::string point;
    json::Value value;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"nope", json::Value(1.0), "point 'nope' not found"},
      {"setpoint", json::Value(1e10), "value does not fit the point datatype"},
      {"fixed", json::Value(2.0), "write refused: BadNotWritable"},
  };
  for (const auto& c : refused) {
    auto r = h->write_point(c.point, c.value);
    ASSERT_FALSE(r) << c.point;
    EXPECT_EQ(r.error().message(), c.error);
  }

  auto reset = h->reset_override("setpoint");
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->overridden);
  EXPECT_EQ(reset->value, OpcuaSimValue(std::int32_t{5}));
  EXPECT_FALSE(h->reset_override("ns=1;i=2999"));
  async::block_on(h->stop_device());
}

// A point may be named like another point's NodeId text; the page addresses points by name, so
// the name wins and a NodeId text reaches its point only where no point bears it as a name.
TEST(OpcuaSimRuntime, APointNamedLikeAnotherPointsNodeIdIsTheOneItsNameReaches) {
  auto d = device();
  d.points = {point("first", OpcuaPointDataType::Int32, {source::Constant{1}}, true),
              point("second", OpcuaPointDataType::Int32, {source::Constant{2}}, true),
              point("ns=1;i=2001", OpcuaPointDataType::Int32, {source::Constant{3}}, true)};
  auto h = make(d);
  ASSERT_TRUE(async::block_on(h->start_device()));

  struct Case {
    std::string text;
    std::optional<std::size_t> index;
  };
  const std::vector<Case> cases = {
      {"ns=1;i=2001", 2}, {"first", 0}, {"ns=1;i=2002", 1}, {"ns=1;i=2003", 2}, {"ns=1;i=2004", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(h->find_point(c.text), c.index) << c.text;

  auto row = h->write_point("ns=1;i=2001", json::Value(std::int64_t{30}));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->name, "ns=1;i=2001");
  for (const auto& r : h->point_rows()) EXPECT_EQ(r.overridden, r.name == "ns=1;i=2001") << r.name;
  auto reset = h->reset_override("ns=1;i=2001");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->name, "ns=1;i=2001");
  EXPECT_EQ(reset->value, OpcuaSimValue(std::int32_t{3}));
  async::block_on(h->stop_device());
}

// Whether the call task, within 5 s, has taken what the log held and waits on it again.
template <class Server>
bool call_task_waits_on_the_log(const Server& server) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  bool armed = false;
  while (!armed && std::chrono::steady_clock::now() < until)
    armed = async::block_on(server->run([](const opcua::ServerState& s) { return static_cast<bool>(s.on_next_call); }));
  return armed;
}

// With nothing logged the call task waits on the log instead of looking every 250 ms; a call that
// comes after such a quiet spell is still reported, and the task waits again after it.
TEST(OpcuaSimRuntime, ACallAfterAQuietSpellIsReported) {
  auto h = make(device());
  auto calls = h->subscribe_calls();
  ASSERT_TRUE(async::block_on(h->start_device()));
  auto server = h->server();
  for (std::uint32_t handle = 1; handle <= 3; ++handle) {
    ASSERT_TRUE(call_task_waits_on_the_log(server)) << handle;
    async::block_on(server->run([handle](opcua::ServerState& s) {
      s.record_call({std::nullopt, opcua::type_ids::ReadRequest, 7, handle, 0});
    }));
    auto c = next(calls, 2s);
    ASSERT_TRUE(c) << handle;
    EXPECT_EQ(c->service, "Read");
    EXPECT_EQ(c->request_handle, handle);
    EXPECT_TRUE(c->status_good);
  }
  EXPECT_FALSE(next(calls, 300ms));  // each reported once
  async::block_on(h->stop_device());
}

// Calls made while nobody reads the traffic are not reported, then or later; those made once
// someone reads it are, each once.
TEST(OpcuaSimRuntime, CallsAreReportedOnlyWhileTheTrafficIsWanted) {
  auto h = make(device());
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  h->record_frames_while(wanted);
  auto calls = h->subscribe_calls();
  ASSERT_TRUE(async::block_on(h->start_device()));
  auto server = h->server();
  const auto call = [&](std::uint32_t handle) {
    async::block_on(server->run([handle](opcua::ServerState& s) {
      s.record_call({std::nullopt, opcua::type_ids::ReadRequest, 7, handle, 0});
    }));
  };
  ASSERT_TRUE(call_task_waits_on_the_log(server));
  for (std::uint32_t handle = 1; handle <= 3; ++handle) call(handle);
  ASSERT_TRUE(call_task_waits_on_the_log(server));
  wanted->store(true);
  call(4);
  auto c = next(calls, 2s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request_handle, 4u);
  EXPECT_FALSE(next(calls, 300ms));
  async::block_on(h->stop_device());
}

// Runs `task` on a runtime context other than `busy`'s and waits for it: block_on takes the contexts
// in turn, and one whose thread a test holds could never run the task (nor its timers).
template <class T>
T block_on_away_from(const boost::asio::any_io_executor& busy, async::Task<T> task) {
  auto& rt = async::Runtime::global();
  const boost::asio::execution_context* held = &boost::asio::query(busy, boost::asio::execution::context);
  const auto is_held = [&](unsigned i) { return static_cast<boost::asio::execution_context*>(&rt.context(i)) == held; };
  unsigned other = 0;
  while (other + 1 < rt.threads() && is_held(other)) ++other;
  EXPECT_FALSE(is_held(other)) << "the runtime needs a second thread";
  std::promise<T> out;
  auto done = out.get_future();
  auto run = [](async::Task<T> t, std::promise<T>& p) -> async::Task<void> { p.set_value(co_await std::move(t)); };
  async::spawn(rt.context(other).get_executor(), run(std::move(task), out));
  return done.get();
}

TEST(OpcuaSimRuntime, StatusReportsTheDeviceAndCanBeAbandoned) {
  auto h = make(device());
  ASSERT_TRUE(async::block_on(h->start_device()));
  auto st = async::block_on(h->status());
  EXPECT_EQ(st.device_id, "ua-t");
  EXPECT_EQ(st.device_node_id, "ns=1;i=2000");
  EXPECT_EQ(st.points.size(), 3u);
  EXPECT_TRUE(st.sessions.empty());
  EXPECT_EQ(st.total_created, 0u);
  EXPECT_TRUE(st.running);

  // With the server's owner busy elsewhere, the status gives up and leaves the point state free.
  auto server = h->server();
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  server->owner.post([&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  EXPECT_FALSE(block_on_away_from(server->owner.executor(), h->status_within(50ms)));
  EXPECT_EQ(h->point_rows().size(), 3u);
  release.set_value();
  EXPECT_TRUE(async::block_on(h->status_within(2s)));
  async::block_on(h->stop_device());
  EXPECT_FALSE(async::block_on(h->status()).running);
}

TEST(OpcuaSimRuntime, AClientReadsSourceValuesAndWritesPinPoints) {
  auto h = make(device());
  auto calls = h->subscribe_calls();
  auto clients = h->subscribe_clients();
  auto frames = h->subscribe_frames();
  ASSERT_TRUE(async::block_on(h->start_device()));
  const auto out = run_client(
      h->endpoint_url(), {{{"op", "read"}, {"nodes", {"ns=1;i=2001", "ns=1;i=2003"}}, {"times", 2}, {"waitMs", 300}},
                          {{"op", "write"}, {"node", "ns=1;i=2002"}, {"dataType", "Int32"}, {"value", 77}},
                          {{"op", "write"}, {"node", "ns=1;i=2003"}, {"dataType", "Double"}, {"value", 2.5}},
                          {{"op", "read"}, {"nodes", {"ns=1;i=2002"}}}});
  ASSERT_EQ(out.size(), 4u);
  ASSERT_TRUE(out[0]["ok"].get<bool>()) << out[0].dump();
  const auto& reads = out[0]["reads"];
  EXPECT_EQ(reads[0][0]["status"], "Good");
  EXPECT_EQ(reads[0][0]["type"], "Double");
  EXPECT_NE(reads[0][0]["value"], reads[1][0]["value"]);  // the sine moved between the reads
  EXPECT_EQ(reads[0][1]["value"], 1.5);
  EXPECT_EQ(out[1]["status"], "Good");
  EXPECT_EQ(out[2]["status"], "BadNotWritable");
  EXPECT_EQ(out[3]["reads"][0][0]["value"], 77);
  const auto rows = h->point_rows();
  EXPECT_TRUE(rows[1].overridden);
  EXPECT_EQ(rows[1].value, OpcuaSimValue(std::int32_t{77}));

  // Every answered request is reported once, the three identical-looking Reads included.
  std::map<std::string, int> services;
  for (int seen = 0; seen < 64; ++seen) {
    auto c = next(calls, 2s);
    if (!c) break;
    ++services[c->service];
    if (services["CloseSession"] == 4) break;
  }
  EXPECT_EQ(services["Read"], 3);
  EXPECT_EQ(services["Write"], 2);
  EXPECT_EQ(services["CreateSession"], 4);

  // The first frame record is the client's Hello, described from the server's own traffic record.
  auto hello = next(frames);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->device_id, "ua-t");
  EXPECT_EQ(hello->summary().msg_type, "HEL");
  EXPECT_EQ(hello->direction, ChunkDirection::Received);
  EXPECT_EQ(hello->raw.size(), hello->summary().message_size);
  // Each request is followed by its answer, in the order and directions of the wire.
  const std::pair<const char*, ChunkDirection> handshake[] = {{"ACK", ChunkDirection::Sent},
                                                              {"OPN", ChunkDirection::Received},
                                                              {"OPN", ChunkDirection::Sent}};
  std::int64_t last_ms = hello->ts_ms;
  for (const auto& [type, direction] : handshake) {
    auto f = next(frames);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->summary().msg_type, type);
    EXPECT_EQ(f->direction, direction) << type;
    EXPECT_GE(f->ts_ms, last_ms) << type;
    last_ms = f->ts_ms;
  }

  const auto sessions = async::block_on(h->sessions());
  EXPECT_TRUE(sessions.sessions.empty());
  EXPECT_EQ(sessions.total_created, 4u);
  // The session list is published on change only; it ends empty with the count of all sessions.
  std::optional<OpcuaClientsEvent> last;
  while (auto e = next(clients, 2500ms)) last = std::move(e);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->sessions.empty());
  EXPECT_EQ(last->total_created, 4u);
  async::block_on(h->stop_device());
}

// The points belong to the device: no client deletes them, alone or with the device's object, and
// the interface lists what the address space serves. A node a client added is its own to delete.
TEST(OpcuaSimRuntime, ClientsCannotDeleteTheSimulatedPoints) {
  auto h = make(device());
  ASSERT_TRUE(async::block_on(h->start_device()));
  const auto device_object = fmt::format("ns=1;i={}", kDeviceObjectId);
  const auto out =
      run_client(h->endpoint_url(),
                 {{{"op", "delete"}, {"nodes", {"ns=1;i=2001", device_object}}, {"add", "ns=1;s=ClientAdded"}}});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]["ok"].get<bool>()) << out[0].dump();
  EXPECT_EQ(out[0]["added"], "Good");
  EXPECT_EQ(out[0]["deleted"], nlohmann::json::array({"BadUserAccessDenied", "BadUserAccessDenied", "Good"}));
  EXPECT_EQ(out[0]["reads"][0], "Good");
  EXPECT_EQ(out[0]["reads"][2], "BadNodeIdUnknown");
  EXPECT_EQ(h->point_rows().size(), 3u);
  async::block_on(h->stop_device());
}

TEST(OpcuaSimRuntime, LargeFramesAreHeldToTheFrameRingBytesAndTheDropCountsAsLag) {
  namespace raw = velk::opcua::raw;
  auto h = make(device());
  auto frames = h->subscribe_frames();  // a watcher that reads only at the end
  ASSERT_TRUE(async::block_on(h->start_device()));
  raw::RawClient c(h->port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(raw::hello(65536, 0)));
  ASSERT_EQ(c.read_frame().size(), 28u);
  ASSERT_TRUE(c.send(raw::open_none()));
  const auto opn = c.read_frame();
  ASSERT_GE(opn.size(), 12u);
  const auto channel = velk::opcua::testing::le32(opn, 8);
  // 6 MB of requests of 60 KB each: a ring of 4096 slots would hold them all.
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(c.send(raw::get_endpoints(channel, static_cast<std::uint32_t>(i + 2), 60'000, 65'536)));
    ASSERT_GT(c.read_frame().size(), 28u);
  }
  // Hello, acknowledge, both OpenSecureChannel chunks, then a request and an answer each.
  constexpr std::uint64_t kRecords = 4 + 2 * kRequests;
  struct Read {
    std::uint64_t lost = 0, held = 0, held_bytes = 0;
  };
  const auto read_all = [&](async::BroadcastReceiver<OpcuaFrameEvent>& rx, Read& r) {
    while (r.lost + r.held < kRecords) {
      auto got = async::block_on(async::timeout(5s, rx.recv()));
      ASSERT_TRUE(got) << r.lost << " lost, " << r.held << " held";
      if (!*got) {
        ASSERT_EQ(got->error().kind, async::RecvError::Lagged);
        r.lost += got->error().skipped;
        continue;
      }
      ++r.held;
      r.held_bytes += (*got)->raw.size();
    }
  };
  // A chunk's records follow its write, so the last answer's may still be on their way when the
  // client has read it: once the device has stopped they are all in the ring, and the watcher's
  // view is read then.
  async::block_on(h->stop_device());
  Read seen;
  read_all(frames, seen);
  EXPECT_GT(seen.lost, 0u);
  EXPECT_LE(seen.held_bytes, async::kFrameRingBytes);
}

TEST(OpcuaSimRuntime, ASecuredDeviceServesTheClientItsPairingMaterialNames) {
  const auto root = std::filesystem::temp_directory_path() / fmt::format("velk-uasim-pki-{}", ::getpid());
  std::filesystem::remove_all(root);
  auto d = device();
  d.security.policy = "basic256Sha256";
  d.security.mode = "signEncrypt";
  auto h = async::block_on(OpcuaSimRuntime::prepare(d, 100, OpcuaPkiStore(root)));
  ASSERT_TRUE(h) << h.error();
  auto frames = (*h)->subscribe_frames();
  ASSERT_TRUE(async::block_on((*h)->start_device()));
  const auto dir = root / "ua-t";
  const auto out =
      run_client((*h)->endpoint_url(), {{{"op", "read"}, {"nodes", {"ns=1;i=2003"}}}, {{"op", "certificates"}}},
                 {{"policy", "Basic256Sha256"},
                  {"mode", "SignAndEncrypt"},
                  {"certificate", (dir / kPkiClientCert).string()},
                  {"key", (dir / kPkiClientKey).string()},
                  {"applicationUri", pki_client_uri("ua-t")}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["reads"][0][0]["value"], 1.5) << out[0].dump();
  // Both certificates are application instance certificates as node-opcua checks them: it warns of
  // no key usage, extended key usage or application URI (W06, W14 to W18) of the client's, and reads
  // the server's as named for the device's server, with the URI the server advertises.
  const auto& certs = out[1];
  ASSERT_TRUE(certs["ok"].get<bool>()) << certs.dump();
  for (const auto& code : certs["warnings"])
    EXPECT_FALSE(code == "NODE-OPCUA-W06" || (code >= "NODE-OPCUA-W14" && code <= "NODE-OPCUA-W18")) << code;
  const auto& server = certs["server"];
  EXPECT_EQ(server["commonName"], "urn:velk:braskone:opcua-sim:ua-t:server");
  EXPECT_EQ(server["uri"], nlohmann::json::array({"urn:velk:braskone:opcua-sim:ua-t"}));
  EXPECT_EQ(server["keyUsage"], nlohmann::json::array({"digitalSignature", "nonRepudiation", "keyEncipherment",
                                                       "dataEncipherment", "keyCertSign"}));
  EXPECT_EQ(server["extKeyUsage"], nlohmann::json::array({"serverAuth", "clientAuth"}));
  EXPECT_EQ(server["ca"], false);
  // Frames of a secured device carry a header-only summary.
  std::size_t described = 0;
  auto drained = frames.drain(
      [&](const OpcuaFrameEvent& f) {
        ++described;
        const auto summary = f.summary();
        EXPECT_FALSE(summary.plain) << summary.msg_type;
      },
      4096);
  ASSERT_TRUE(drained);
  EXPECT_GT(described, 0u);
  async::block_on((*h)->stop_device());
  std::filesystem::remove_all(root);
}

TEST(OpcuaSimRuntime, RaisedEventsAndHistoryReachTheServer) {
  auto d = device();
  d.points.push_back(point("logged", OpcuaPointDataType::Double, {source::Constant{4}}, false, true));
  auto h = make(d, 10);
  ASSERT_TRUE(async::block_on(h->start_device()));
  const auto id = async::block_on(h->raise_event("ua-t", "overheat", 1000));
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(event_id_hex(id).size(), 32u);
  EXPECT_NE(async::block_on(h->raise_event("ua-t", "", 0)), id);

  // A few ticks of the historizing point.
  auto data = h->subscribe_data();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(next(data));
  // Read after the stop, so that no tick adds to the history meanwhile.
  auto server = h->server();
  async::block_on(h->stop_device());
  EXPECT_EQ(h->server(), nullptr);

  async::block_on(server->run([&](const opcua::ServerState& state) {
    const auto& queue = state.subscriptions.events.records();
    ASSERT_GE(queue.size(), 2u);
    const auto& raised = queue[queue.size() - 2];
    EXPECT_TRUE(std::ranges::equal(raised.event_id.span(), id));
    EXPECT_EQ(raised.severity, 999);
    EXPECT_EQ(raised.message, "overheat");
    EXPECT_EQ(raised.source_name, "ua-t");
    EXPECT_EQ(raised.source_node, opcua::NodeId::numeric(1, kDeviceObjectId));
    EXPECT_EQ(raised.event_type, opcua::NodeId::numeric(0, opcua::node_ids::BaseEventType));
    EXPECT_EQ(queue.back().severity, 0);
    const auto* history = state.history.node_values(opcua::NodeId::numeric(1, kFirstPointId + 3));
    ASSERT_NE(history, nullptr);
    EXPECT_GE(history->count, 3u);  // one entry a tick, although the constant never changes
    EXPECT_EQ(state.history.node_values(opcua::NodeId::numeric(1, kFirstPointId)), nullptr);
  }));
}

// A writable, historizing point takes every kind of history edit; one that is not writable none.
TEST(OpcuaSimRuntime, AClientEditsTheHistoryOfAWritablePoint) {
  auto d = device();
  d.points.push_back(point("logged", OpcuaPointDataType::Double, {source::Constant{4}}, true, true));     // i=2004
  d.points.push_back(point("archived", OpcuaPointDataType::Double, {source::Constant{4}}, false, true));  // i=2005
  auto h = make(d);
  ASSERT_TRUE(async::block_on(h->start_device()));
  // An hour back, clear of the values the tick records.
  const auto from =
      (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
       3600) *
      1000;
  const json_t job = {
      {"endpoint", h->endpoint_url()},
      {"steps", {{{"op", "history_update"}, {"node", "ns=1;i=2004"}, {"readOnly", "ns=1;i=2005"}, {"from", from}}}}};
  const auto out = velk::opcua::testing::json_lines(velk::opcua::testing::run_node_peer("ua_engine_peer.js", job));
  ASSERT_EQ(out.size(), 1u);
  const auto& r = out[0];
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["insert"],
            (json_t{{"status", "Good"}, {"operations", json_t::array({"GoodEntryInserted", "GoodEntryInserted"})}}));
  EXPECT_EQ(r["replace"], (json_t{{"status", "Good"}, {"operations", json_t::array({"GoodEntryReplaced"})}}));
  EXPECT_EQ(r["update"], (json_t{{"status", "Good"}, {"operations", json_t::array({"GoodEntryInserted"})}}));
  EXPECT_EQ(r["remove"], (json_t{{"status", "Good"}, {"operations", json_t::array({"Good"})}}));
  EXPECT_EQ(r["deleted"]["status"], "Good");
  EXPECT_EQ(r["readOnly"], "BadNotWritable");
  async::block_on(h->stop_device());
}

TEST(OpcuaSimRuntime, ConfiguredRowsAndTexts) {
  auto d = device();
  d.points[1].initial = json::Value(std::int64_t{5});
  d.points[0].data_type = OpcuaPointDataType::Double;
  const auto rows = configured_point_rows(d);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].node_id, "ns=1;i=2003");
  EXPECT_TRUE(rows[0].value.is_null());
  EXPECT_EQ(rows[1].value, OpcuaSimValue(std::int32_t{5}));
  EXPECT_EQ(point_rows_json(std::span(rows).subspan(1, 1)),
            R"([{"name":"setpoint","nodeId":"ns=1;i=2002","dataType":"int32","value":{"int32":5},)"
            R"("writable":true,"historizing":false,"overridden":false}])");

  EXPECT_EQ(service_name(opcua::type_ids::ReadRequest), "Read");
  EXPECT_EQ(service_name(opcua::type_ids::RegisterServer2Request), "RegisterServer2");
  EXPECT_EQ(service_name(1), "Unknown");
  std::array<std::uint8_t, 16> id{};
  EXPECT_EQ(session_id_text(id), "0");
  id.fill(0xff);
  EXPECT_EQ(session_id_text(id), "340282366920938463463374607431768211455");
  id.fill(0);
  id[15] = 1;
  id[14] = 1;
  EXPECT_EQ(session_id_text(id), "257");
  EXPECT_EQ(event_id_hex(std::vector<std::uint8_t>{0x0a, 0xff}), "0aff");
}

}  // namespace
}  // namespace velk::opcuasim
