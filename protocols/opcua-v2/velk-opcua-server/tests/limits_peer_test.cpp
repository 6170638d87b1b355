// Our server's limits as node-opcua's client meets them (../peers/ua_limits_peer.js, installed by
// scripts/bootstrap): messages far beyond 64 KiB both ways and an answer beyond the client's own
// limit, a refused secure channel, a session table left full by clients that went away, browse,
// query and history continuation points held by many sessions. Frames a client library cannot send
// are sent raw.
#include "raw_client.hpp"
#include "server_fixture.hpp"

#include <filesystem>

namespace velk::opcua {
namespace {

using json = nlohmann::json;

std::map<std::string, json> run(const json& job) {
  auto steps = testing::run_peer_steps("ua_limits_peer.js", job);
  for (const auto& name : job["steps"]) {
    const std::string n = name;
    EXPECT_TRUE(steps.contains(n)) << n;
    if (steps.contains(n)) {
      EXPECT_TRUE(steps[n]["ok"].get<bool>()) << steps[n].dump();
    }
  }
  return steps;
}

TEST(UaLimitsPeer, MessagesBeyond64KiBBothWaysAndAnAnswerBeyondTheClientsLimit) {
  testing::RunningServer server(testing::base_config());
  constexpr int kBrowsed = 400, kAdded = 1000;
  auto steps = run({{"endpoint", server.url()},
                    {"steps", {"large_messages", "response_too_large"}},
                    {"browse", kBrowsed},
                    {"add", kAdded}});

  const auto& large = steps["large_messages"];
  EXPECT_EQ(large["browse"]["status"], "Good");
  EXPECT_EQ(large["browse"]["results"], kBrowsed);
  EXPECT_GT(large["browse"]["references"].get<int>(), 10 * kBrowsed);
  EXPECT_EQ(large["added"], kAdded);
  EXPECT_EQ(large["last"], kAdded - 1);

  // A client that takes 64 KiB gets a status for the larger answer, and its session goes on.
  EXPECT_EQ(steps["response_too_large"]["browse"], "BadResponseTooLarge");
  EXPECT_EQ(steps["response_too_large"]["after"], "Good");
}

// Texts watched by a client that takes 64 KiB: six of 25,000 characters come in messages that fit,
// and one of 100,000 as BadResponseTooLarge in its value's place.
TEST(UaLimitsPeer, NotificationsOfLargeValuesFitTheClientsLimit) {
  testing::RunningServer server(testing::base_config());
  json texts = json::array();
  std::map<std::string, std::size_t> sizes;
  testing::on_owner(server, [&](ServerState& state) {
    for (int k = 0; k < 7; ++k) {
      const std::string name = fmt::format("Text{}", k);
      const NodeId id = NodeId::string(1, name);
      testing::add_variable(state.address_space, id, name, false);
      auto* v = state.address_space.find_node(id)->as<VariableAttributes>();
      const std::size_t size = k == 6 ? 100'000 : 25'000;
      v->value = DataValue{Variant(ScalarValue(String(std::string(size, static_cast<char>('a' + k)))))};
      v->data_type = NodeId::numeric(0, node_ids::String);
      texts.push_back(fmt::format("ns=1;s={}", name));
      sizes[texts.back()] = size;
    }
  });
  auto steps = run({{"endpoint", server.url()}, {"steps", {"large_notifications"}}, {"texts", texts}});
  const auto& got = steps["large_notifications"];
  ASSERT_EQ(got["seen"].size(), sizes.size()) << got.dump();
  for (const auto& [node, size] : sizes) {
    const auto& seen = got["seen"][node];
    if (size > 64 * 1024) {
      EXPECT_EQ(seen["status"], "BadResponseTooLarge") << node;
    } else {
      EXPECT_EQ(seen["status"], "Good") << node;
      EXPECT_EQ(seen["length"], size) << node;
    }
  }
  EXPECT_GE(got["messages"].get<int>(), 3) << "six values of 25,000 take three messages at least";
  EXPECT_EQ(got["after"], "Good");
}

TEST(UaLimitsPeer, ARefusedSecureChannelIsToldWhy) {
  const auto server_pair = testing::generate_pair("urn:velk:test:server");
  const auto paired = testing::generate_pair("urn:velk:test:client");
  const auto stranger = testing::generate_pair("urn:velk:test:client");
  auto config = testing::base_config();
  config.security =
      testing::secured(SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, server_pair, paired.cert);
  testing::RunningServer server(std::move(config));

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velk-ua-limits-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return (dir / name).string();
  };
  const json client = {{"policy", "Basic256Sha256"},
                       {"mode", "SignAndEncrypt"},
                       {"pki", (dir / "pki").string()},
                       {"certificate", write("cert.der", stranger.cert)},
                       {"key", write("key.der", stranger.key)}};
  auto steps = run({{"endpoint", server.url()}, {"steps", {"refused_channel"}}, {"client", client}});
  std::filesystem::remove_all(dir);
  const auto& refused = steps["refused_channel"];
  EXPECT_EQ(refused["connected"], false);
  EXPECT_EQ(refused["received"], json::array({{{"status", "BadSecurityChecksFailed"},
                                               {"reason", "invalid application certificate or private key"}}}))
      << refused.dump();
}

// What a client library never sends: a frame of an unknown type, a Hello in pieces, a frame too
// large. Each is answered with an Error message before the connection closes.
TEST(UaLimitsPeer, FramesNoServerTakesAreAnsweredWithAnError) {
  testing::RunningServer server(testing::base_config());
  struct Row {
    const char* what;
    raw::Frame frame;
    std::uint32_t status;
  };
  raw::Frame piece_of_hello = raw::hello(65536, 0);
  piece_of_hello[3] = 'C';
  raw::Frame unknown = raw::hello(65536, 0);
  std::memcpy(unknown.data(), "XYZ", 3);
  const raw::Frame too_large = {'H', 'E', 'L', 'F', 0x70, 0x11, 0x01, 0x00};  // 70000 bytes announced
  const Row rows[] = {
      {"unknown type", unknown, codes::kBadTcpMessageTypeInvalid.value},
      {"Hello in pieces", piece_of_hello, codes::kBadTcpMessageTypeInvalid.value},
      {"frame too large", too_large, codes::kBadTcpMessageTooLarge.value},
  };
  for (const auto& row : rows) {
    raw::RawClient c(server.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(row.frame)) << row.what;
    const auto answer = c.read_frame();
    ASSERT_GE(answer.size(), 16u) << row.what;
    EXPECT_EQ(std::string(answer.begin(), answer.begin() + 4), "ERRF") << row.what;
    EXPECT_EQ(testing::le32(answer, 8), row.status) << row.what;
    EXPECT_TRUE(c.closed_by_server()) << row.what;
  }
}

// Their sessions wait for them as long as a client takes to reconnect, then give way.
TEST(UaLimitsPeer, ClientsThatWentAwayLeaveRoomForNewOnes) {
  constexpr int kTable = 4;
  testing::RunningServer server(testing::base_config(), kTable);
  // The peer stops at its first session; the room past the grace is for a loaded machine, where one
  // refused attempt can take seconds.
  const auto within = std::chrono::duration_cast<std::chrono::milliseconds>(kReconnectGrace) + std::chrono::seconds(30);
  auto steps = run({{"endpoint", server.url()},
                    {"steps", {"sessions_of_gone_clients"}},
                    {"gone", kTable},
                    {"within", within.count()}});
  const auto& s = steps["sessions_of_gone_clients"];
  ASSERT_EQ(s["status"], "Good") << s.dump();
  EXPECT_EQ(s["state"], 0) << "ServerState Running";
}

// Browse, QueryFirst and HistoryRead continuation points, each kind with the limit per session the
// ServerCapabilities advertise: more sessions than a pool of 100 points shared by the server could
// serve ten each all get theirs. One session's next point takes the place of its oldest for a
// browse (a client that abandons its points keeps browsing) and is refused for the others, without
// touching anyone else's.
TEST(UaLimitsPeer, EverySessionHasItsOwnContinuationPoints) {
  constexpr int kSessions = 32;
  testing::RunningServer server(testing::base_config(), kSessions);
  const NodeId recorded = NodeId::string(1, "Recorded");
  const std::int64_t from = testing::history_start_ms();
  testing::on_owner(server, [&](ServerState& state) {
    testing::add_variable(state.address_space, recorded, "Recorded", true);
    for (int k = 0; k < 5; ++k) {
      DataValue v{Variant(ScalarValue(1.0 * k))};
      v.source_timestamp = DateTime::from_unix((from + k * 1000) / 1000, 0);
      ASSERT_TRUE(record_history(state, recorded, v));
    }
  });
  const struct {
    const char* kind;
    int sessions;
  } rows[] = {
      {"browse", kSessions},
      // Query points live 60 s: fewer sessions keep a slow sanitizer build well within that.
      {"query", 12},
      {"history", 12},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    auto steps = run({{"endpoint", server.url()},
                      {"steps", {"continuations"}},
                      {"kind", row.kind},
                      {"sessions", row.sessions},
                      {"node", "ns=1;s=Recorded"},
                      {"from", from}});
    const auto& c = steps["continuations"];
    ASSERT_TRUE(c.value("ok", false)) << c.dump();
    const json none = {{"status", "Good"}, {"point", false}, {"items", 0}};
    EXPECT_EQ(c["advertised"], 10) << c.dump();
    EXPECT_EQ(c["granted"], json(std::vector<int>(row.sessions, 10))) << c.dump();
    const bool browse = std::string_view(row.kind) == "browse";
    if (browse) {
      EXPECT_EQ(c["beyond"], (json{{"status", "Good"}, {"point", true}, {"items", 1}}));
      EXPECT_EQ(c["oldest"], "BadContinuationPointInvalid");
      ASSERT_EQ(c["abandoned"].size(), 15u) << c.dump();
      for (const auto& a : c["abandoned"]) EXPECT_EQ(a, (json{{"status", "Good"}, {"point", true}, {"items", 2}}));
    } else {
      EXPECT_EQ(c["beyond"], (json{{"status", "BadNoContinuationPoints"}, {"point", false}, {"items", 0}}));
      EXPECT_EQ(c["oldest"], "Good");
    }
    // QueryNext hands out up to 100 data sets whatever the QueryFirst asked for.
    EXPECT_TRUE(c["ownAfter"]["status"] == "Good" && c["ownAfter"]["point"] == true && c["ownAfter"]["items"] >= 1)
        << c["ownAfter"].dump();
    EXPECT_EQ(c["othersGood"], row.sessions - 1);
    EXPECT_EQ(c["foreign"], "BadContinuationPointInvalid");
    EXPECT_EQ(c["released"], none);
    EXPECT_EQ(c["afterRelease"], "BadContinuationPointInvalid");
    EXPECT_EQ(c["again"], (json{{"status", "Good"}, {"point", true}, {"items", 1}}));
    if (std::string_view(row.kind) == "history") {
      EXPECT_EQ(c["releaseOnly"], none) << "reads nothing";
    }
  }
}

}  // namespace
}  // namespace velk::opcua
