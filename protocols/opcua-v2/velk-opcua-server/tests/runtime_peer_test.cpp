// node-opcua's client (../peers, installed by scripts/bootstrap) against our server: channels of every
// policy and mode, the three identities, refusals, discovery, and the paired client of a secured
// device whose every place is taken by peers without credentials.
#include "raw_client.hpp"
#include "server_fixture.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace velk::opcua {
namespace {

using json = nlohmann::json;
using testing::KeyPair;
using testing::RunningServer;

// Runs the client peer with `job` in a pki folder of its own; one JSON value per line of its output.
std::vector<json> run_peer(json job) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velk-ua-peer-{}-{}", ::getpid(), counter++);
  std::filesystem::create_directories(dir);
  job["pki"] = dir.string();
  const auto text = testing::run_node_peer("ua_client_peer.js", job);
  std::filesystem::remove_all(dir);
  auto lines = testing::json_lines(text);
  if (lines.empty()) ADD_FAILURE() << text;
  return lines;
}

struct Keys {
  KeyPair server = testing::generate_pair("urn:velk:test:server");
  KeyPair client = testing::generate_pair("urn:velk:test:client");
  KeyPair stranger = testing::generate_pair("urn:velk:test:stranger");
  KeyPair user = testing::generate_pair("urn:velk:test:user");
};

const Keys& keys() {
  static const Keys k;
  return k;
}

ServerConfig config_for(std::optional<std::pair<SecurityPolicy, MessageSecurityMode>> security) {
  auto c = testing::base_config();
  if (security) c.security = testing::secured(security->first, security->second, keys().server, keys().client.cert);
  auto access = std::make_shared<DefaultAccessControl>();
  access->users["alice"] = {'s', 'e', 'c', 'r', 'e', 't'};
  access->x509_users[keys().user.cert] = "operator";
  c.access_control = access;
  return c;
}

TEST(UaServerPeer, SessionsOverEveryPolicyWithEveryIdentity) {
  const testing::PeerFiles files("keys");
  const auto client_cert = files.write("client.der", keys().client.cert);
  const auto client_key = files.write("client.key", keys().client.key);
  const auto user_cert = files.write("user.der", keys().user.cert);
  const auto user_key = files.write("user.key", keys().user.key);

  const json anonymous = {{"op", "session"}, {"identity", {{"type", "anonymous"}}}};
  const json alice = {{"op", "session"},
                      {"identity", {{"type", "username"}, {"user", "alice"}, {"password", "secret"}}}};
  const json wrong = {{"op", "session"},
                      {"identity", {{"type", "username"}, {"user", "alice"}, {"password", "Secret"}}}};
  const json x509 = {{"op", "session"},
                     {"identity", {{"type", "x509"}, {"certificate", user_cert}, {"key", user_key}}}};
  struct Row {
    std::optional<std::pair<SecurityPolicy, MessageSecurityMode>> security;
    const char* policy;
    const char* mode;
  };
  const Row rows[] = {
      {std::nullopt, "None", "None"},
      {std::pair{SecurityPolicy::Basic256Sha256, MessageSecurityMode::Sign}, "Basic256Sha256", "Sign"},
      {std::pair{SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt}, "Basic256Sha256",
       "SignAndEncrypt"},
      {std::pair{SecurityPolicy::Aes256_Sha256_RsaPss, MessageSecurityMode::SignAndEncrypt}, "Aes256_Sha256_RsaPss",
       "SignAndEncrypt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.policy, row.mode));
    RunningServer server(config_for(row.security));
    json job = {{"endpoint", server.url()}, {"policy", row.policy}, {"mode", row.mode}};
    if (row.security) {
      job["certificate"] = client_cert;
      job["key"] = client_key;
    }
    const bool secured = row.security.has_value();
    // The password goes encrypted on secured channels, plain (null algorithm) on None.

    job["steps"] = json::array({anonymous, alice, wrong});
    if (secured) job["steps"].push_back(x509);
    const auto out = run_peer(job);
    ASSERT_EQ(out.size(), job["steps"].size()) << json(out).dump();
    EXPECT_TRUE(out[0]["ok"]) << out[0].dump();
    EXPECT_TRUE(out[1]["ok"]) << out[1].dump();
    EXPECT_FALSE(out[2]["ok"]);
    EXPECT_NE(out[2]["error"].get<std::string>().find("BadUserAccessDenied"), std::string::npos) << out[2].dump();
    if (secured) {
      EXPECT_TRUE(out[3]["ok"]) << out[3].dump();
    }
    EXPECT_TRUE(server.stop());
  }
}

TEST(UaServerPeer, UntrustedClientCertificateIsRefused) {
  const testing::PeerFiles files("stranger");
  RunningServer server(config_for(std::pair{SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt}));
  json job = {{"endpoint", server.url()},
              {"policy", "Basic256Sha256"},
              {"mode", "SignAndEncrypt"},
              {"certificate", files.write("c.der", keys().stranger.cert)},
              {"key", files.write("c.key", keys().stranger.key)},
              {"steps", json::array({json{{"op", "session"}}})}};
  const auto out = run_peer(job);
  ASSERT_FALSE(out.empty());
  EXPECT_FALSE(out[0]["ok"]) << out[0].dump();
}

TEST(UaServerPeer, ThePairedClientConnectsThroughAFloodWithoutCredentials) {
  const testing::PeerFiles files("flood");
  auto config = config_for(std::pair{SecurityPolicy::Basic256Sha256, MessageSecurityMode::SignAndEncrypt});
  config.hello_deadline = std::chrono::seconds(60);  // the flood stays for the whole test
  const auto places = config.max_connections;
  RunningServer server(std::move(config));
  // Every place: half only said Hello, half also opened a channel of policy None (open to anyone on
  // a secured endpoint).
  std::vector<raw::RawClient> flood;
  flood.reserve(places);
  for (std::uint32_t i = 0; i < places; ++i) {
    flood.emplace_back(server.port);
    if (i % 2 == 0) {
      ASSERT_TRUE(flood.back().send(raw::hello(8192, 0)));
      ASSERT_EQ(flood.back().read_frame().size(), 28u);
    } else {
      ASSERT_NE(raw::handshake(flood.back()), 0u);
    }
  }
  json job = {{"endpoint", server.url()},
              {"policy", "Basic256Sha256"},
              {"mode", "SignAndEncrypt"},
              {"certificate", files.write("c.der", keys().client.cert)},
              {"key", files.write("c.key", keys().client.key)},
              {"steps", json::array({json{{"op", "read"}, {"nodes", {"i=2258"}}}})}};
  const auto out = run_peer(job);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0]["ok"]) << out[0].dump();
}

TEST(UaServerPeer, Discovery) {
  RunningServer server(config_for(std::nullopt));
  json job = {{"endpoint", server.url()},
              {"policy", "None"},
              {"mode", "None"},
              {"steps", json::array({json{{"op", "endpoints"}}, json{{"op", "find_servers"}},
                                     json{{"op", "find_servers"}, {"serverUris", {"urn:other"}}}})}};
  const auto out = run_peer(job);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0]["ok"]) << out[0].dump();
  ASSERT_EQ(out[0]["endpoints"].size(), 1u);
  const auto& e = out[0]["endpoints"][0];
  EXPECT_EQ(e["url"], server.url());
  EXPECT_EQ(e["mode"], "None");
  EXPECT_EQ(e["policy"], "http://opcfoundation.org/UA/SecurityPolicy#None");
  EXPECT_EQ(e["tokens"], json::array({"anonymous", "username", "certificate"}));
  EXPECT_EQ(e["profile"], std::string(kTransportProfileUri));
  ASSERT_TRUE(out[1]["ok"]) << out[1].dump();
  ASSERT_EQ(out[1]["servers"].size(), 1u);
  EXPECT_EQ(out[1]["servers"][0]["uri"], "urn:velk:test:server");
  EXPECT_EQ(out[1]["servers"][0]["discoveryUrls"], json::array({server.url()}));
  EXPECT_EQ(out[2]["servers"].size(), 0u);
}

}  // namespace
}  // namespace velk::opcua
