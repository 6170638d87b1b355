// The secure channel's refusals as clients meet them over loopback (../peers/ua_channel_peer.js,
// installed by scripts/bootstrap): raw frames no client library sends, each answered by what a
// standard server answers, the connection closed or kept as the standard has it; and node-opcua's
// own client, which comes back on a new channel after a refused chunk and reads across renewals.
#include "node_peer.hpp"
#include "server_fixture.hpp"

namespace velk::opcua {
namespace {

using json = nlohmann::json;

std::map<std::string, json> run(const json& job) {
  auto steps = testing::run_peer_steps("ua_channel_peer.js", job);
  std::vector<std::string> names;
  for (const auto& n : job.value("cases", json::array())) names.push_back(n);
  if (job.contains("renewals")) names.push_back("reads_across_renewals");
  if (job.contains("spoil")) names.push_back("client_after_" + job["spoil"].get<std::string>());
  for (const auto& n : names) {
    EXPECT_TRUE(steps.contains(n)) << n;
    if (steps.contains(n)) {
      EXPECT_TRUE(steps[n]["ok"].get<bool>()) << steps[n].dump();
    }
  }
  return steps;
}

TEST(UaChannelPeer, RefusalsOnTheWireAndWhetherTheConnectionGoesOn) {
  struct Row {
    const char* name;
    json first;                 // the first answer's fields that matter
    bool closed;                // the server ended the connection
    const char* followed = "";  // the follow-up GetEndpoints' service result, "" when none went
  };
  const auto err = [](const char* status) { return json{{"type", "ERR"}, {"status", status}}; };
  const auto abort = json{{"type", "MSG"}, {"chunk", "A"}, {"status", "BadTcpMessageTooLarge"}};
  const Row rows[] = {
      {"hello_version_1", err("BadProtocolVersionUnsupported"), true},
      {"hello_buffer_8191", err("BadTcpNotEnoughResources"), true},
      {"hello_max_message_16384", err("BadTcpInternalError"), true},
      {"hello_url_empty", err("BadTcpEndpointUrlInvalid"), true},
      {"hello_twice", err("BadTcpMessageTypeInvalid"), true},
      {"message_before_hello", err("BadTcpMessageTypeInvalid"), true},
      {"open_before_hello", err("BadTcpMessageTypeInvalid"), true},
      {"open_unknown_policy", err("BadSecurityChecksFailed"), true},
      {"open_renew_before_issue", err("BadSecurityChecksFailed"), true},
      {"open_lifetime_0", err("BadSecurityChecksFailed"), true},
      {"open_lifetime_huge", {{"type", "OPN"}, {"lifetime", 600000}}, false},
      {"open_nonce_with_none", err("BadNonceInvalid"), true},
      {"renew_then_old_token", {{"type", "OPN"}, {"token", 2}}, false, "Good"},
      {"message_unknown_channel", err("BadTcpSecureChannelUnknown"), true},
      {"close_unknown_channel", err("BadTcpSecureChannelUnknown"), true},
      {"message_unknown_token", err("BadSecureChannelTokenUnknown"), true},
      {"sequence_back", err("BadSecurityChecksFailed"), true},
      {"sequence_jump", err("BadSecurityChecksFailed"), true},
      {"request_id_reused", {{"type", "MSG"}, {"serviceResult", "Good"}}, false, "Good"},
      {"chunks_above_count", abort, false, "Good"},
      {"message_above_max", abort, false, "Good"},
      {"abort_from_client", nullptr, false, "Good"},
  };
  testing::RunningServer server(testing::base_config());
  json cases = json::array();
  for (const auto& row : rows) cases.push_back(row.name);
  auto steps = run({{"endpoint", fmt::format("127.0.0.1:{}", server.port)}, {"cases", cases}});
  for (const auto& row : rows) {
    const auto& got = steps[row.name];
    const auto& answers = got["answers"];
    if (row.first.is_null()) {
      EXPECT_TRUE(answers.empty()) << row.name << " " << got.dump();
    } else if (answers.empty()) {
      ADD_FAILURE() << row.name << " got no answer: " << got.dump();
    } else {
      for (const auto& [key, value] : row.first.items()) EXPECT_EQ(answers[0][key], value) << row.name << " " << key;
    }
    EXPECT_EQ(got["closed"] == "closed", row.closed) << row.name << " " << got.dump();
    EXPECT_EQ(got["followed"].is_null() ? "" : got["followed"].get<std::string>(), row.followed) << row.name;
  }
}

// The client's pending Read fails when a chunk of it is refused; the client opens a new channel,
// finds its session again and reads on, over policy None and with the chunk's signature spoiled on
// an encrypted channel. Renewals of a short-lived token lose no Read.
TEST(UaChannelPeer, NodeOpcuaClientComesBackAfterARefusedChunk) {
  const auto server_pair = testing::generate_pair("urn:velk:test:server");
  const auto paired = testing::generate_pair("urn:velk:test:client");
  struct Row {
    const char* spoil;
    MessageSecurityMode mode;
    const char* told;  // the status of the server's Error message
  };
  const Row rows[] = {
      {"token", MessageSecurityMode::None, "BadSecureChannelTokenUnknown"},
      {"channel", MessageSecurityMode::None, "BadTcpSecureChannelUnknown"},
      {"signature", MessageSecurityMode::SignAndEncrypt, "BadSecurityChecksFailed"},
  };
  for (const auto& row : rows) {
    auto config = testing::base_config();
    const bool secured = row.mode != MessageSecurityMode::None;
    if (secured) config.security = testing::secured(SecurityPolicy::Basic256Sha256, row.mode, server_pair, paired.cert);
    testing::RunningServer server(std::move(config));
    testing::PeerFiles files("ua-channel");
    json job = {{"endpoint", fmt::format("127.0.0.1:{}", server.port)},
                {"spoil", row.spoil},
                {"policy", secured ? "Basic256Sha256" : "None"},
                {"mode", secured ? "SignAndEncrypt" : "None"},
                {"pki", (files.dir / "pki").string()},
                {"certificate", files.write("cert.der", paired.cert)},
                {"key", files.write("key.der", paired.key)}};
    if (secured) {
      job["renewals"] = true;
      job["lifetime"] = 1000;
      job["seconds"] = 3;
    }
    auto steps = run(job);
    const auto& back = steps[std::string("client_after_") + row.spoil];
    EXPECT_EQ(back["before"], "Good") << back.dump();
    EXPECT_EQ(back["spoiled"], 1) << back.dump();
    EXPECT_NE(back["refused"], "Good") << back.dump();
    EXPECT_EQ(back["told"], json::array({row.told})) << back.dump();
    EXPECT_EQ(back["after"], "Good") << back.dump();
    if (secured) {
      const auto& renewals = steps["reads_across_renewals"];
      EXPECT_GE(renewals["renewed"].get<int>(), 2) << renewals.dump();
      EXPECT_GT(renewals["passed"].get<int>(), 0) << renewals.dump();
      EXPECT_TRUE(renewals["failures"].empty()) << renewals.dump();
    }
  }
}

}  // namespace
}  // namespace velk::opcua
