// Our server's limits as node-opcua's client meets them (../peers/ua_limits_peer.js, installed by
// scripts/bootstrap): messages far beyond 64 KiB both ways and an answer beyond the client's own
// limit, a refused secure channel, a session table left full by clients that went away, history
// continuation points held by many sessions. Frames a client library cannot send are sent raw.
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
    if (steps.contains(n)) EXPECT_TRUE(steps[n]["ok"].get<bool>()) << steps[n].dump();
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

TEST(UaLimitsPeer, ClientsThatWentAwayLeaveRoomForNewOnes) {
  constexpr int kTable = 4;
  testing::RunningServer server(testing::base_config(), kTable);
  auto steps = run({{"endpoint", server.url()}, {"steps", {"sessions_of_gone_clients"}}, {"gone", kTable}});
  const auto& s = steps["sessions_of_gone_clients"];
  EXPECT_EQ(s["status"], "Good") << s.dump();
  EXPECT_EQ(s["state"], 0) << "ServerState Running";
}

TEST(UaLimitsPeer, EverySessionHasItsOwnHistoryContinuationPoints) {
  testing::RunningServer server(testing::base_config());
  const NodeId recorded = NodeId::string(1, "Recorded");
  const std::int64_t from = testing::history_start_ms();
  {
    auto guard = async::block_on(server.shared->mutex.lock());
    auto& state = *server.shared->state;
    testing::add_variable(state.address_space, recorded, "Recorded", true);
    for (int k = 0; k < 5; ++k) {
      DataValue v{Variant(ScalarValue(1.0 * k))};
      v.source_timestamp = DateTime::from_unix((from + k * 1000) / 1000, 0);
      ASSERT_TRUE(record_history(state, recorded, v));
    }
  }
  // More sessions than a pool of 100 points shared by the server could serve ten each.
  constexpr int kSessions = 12;
  auto steps = run({{"endpoint", server.url()},
                    {"steps", {"history_continuations"}},
                    {"sessions", kSessions},
                    {"node", "ns=1;s=Recorded"},
                    {"from", from}});
  const auto& h = steps["history_continuations"];
  EXPECT_EQ(h["granted"], json(std::vector<int>(kSessions, 10))) << h.dump();
  EXPECT_EQ(h["eleventh"], (json{{"status", "BadNoContinuationPoints"}, {"point", false}, {"values", 0}}));
  EXPECT_EQ(h["releaseOnly"], (json{{"status", "Good"}, {"point", false}, {"values", 0}}));
  EXPECT_EQ(h["advertised"], 10) << "MaxHistoryContinuationPoints, per session";
}

}  // namespace
}  // namespace velk::opcua
