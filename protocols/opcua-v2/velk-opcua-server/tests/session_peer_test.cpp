// node-opcua's client (../peers, installed by scripts/bootstrap) keeping its session across a broken
// connection, refused when another user tries to take a session over, and told when another
// session of the same client takes its subscription.
#include "server_fixture.hpp"

#include <filesystem>
#include <fstream>

namespace velk::opcua {
namespace {

using json = nlohmann::json;

struct Peer {
  testing::KeyPair server = testing::generate_pair("urn:velk:test:server");
  testing::KeyPair client = testing::generate_pair("urn:velk:test:client");
  testing::KeyPair operator_user = testing::generate_pair("urn:velk:test:operator");
  testing::KeyPair engineer_user = testing::generate_pair("urn:velk:test:engineer");
};

const json kAlice = {{"type", "username"}, {"user", "alice"}, {"password", "secret"}};
const json kBob = {{"type", "username"}, {"user", "bob"}, {"password", "hunter"}};
const json kAliceMistyped = {{"type", "username"}, {"user", "alice"}, {"password", "secreT"}};

ServerConfig config_for(const Peer& keys, SecurityPolicy policy = SecurityPolicy::Basic256Sha256,
                        MessageSecurityMode mode = MessageSecurityMode::SignAndEncrypt) {
  auto c = testing::base_config();
  if (policy != SecurityPolicy::None) c.security = testing::secured(policy, mode, keys.server, keys.client.cert);
  auto access = std::make_shared<DefaultAccessControl>();
  access->users["alice"] = {'s', 'e', 'c', 'r', 'e', 't'};
  access->users["bob"] = {'h', 'u', 'n', 't', 'e', 'r'};
  access->x509_users[keys.operator_user.cert] = "operator";
  access->x509_users[keys.engineer_user.cert] = "engineer";
  c.access_control = access;
  return c;
}

// A value one higher at every read: every sample is a change, whatever the machine's load does to
// the sampling times, so a lost notification shows as a gap.
class CountingValue final : public ValueBinding {
 public:
  std::string debug() const override { return "counting"; }
  std::expected<DataValue, StatusCode> read() override { return DataValue{Variant(ScalarValue(++count_))}; }
  StatusCode write(const DataValue&) override { return codes::kBadNotWritable; }

 private:
  double count_ = 0;
};

void add_counter(testing::RunningServer& server) {
  testing::on_owner(server, [](ServerState& s) {
    const NodeId counter = NodeId::string(1, "Counter");
    testing::add_variable(s.address_space, counter, "Counter", false);
    ASSERT_TRUE(s.address_space.bind_value(counter, std::make_shared<CountingValue>()));
  });
}

// A client of alice's on the Basic256Sha256 SignAndEncrypt endpoint; the steps are the caller's.
json secured_job(testing::RunningServer& server, const Peer& keys, const testing::PeerFiles& files) {
  return {{"endpoint", server.url()},
          {"policy", "Basic256Sha256"},
          {"mode", "SignAndEncrypt"},
          {"pki", (files.dir / "pki").string()},
          {"certificate", files.write("client.der", keys.client.cert)},
          {"key", files.write("client.key", keys.client.key)},
          {"counter", "ns=1;s=Counter"},
          {"identity", kAlice}};
}

std::uint32_t cumulated_sessions(testing::RunningServer& server) {
  return testing::on_owner(server, [](ServerState& s) { return s.sessions.cumulated_session_count; });
}

TEST(UaSessionPeer, BrokenConnectionKeepsTheSessionOnSecuredChannels) {
  const Peer keys;
  const testing::PeerFiles files("session-peer");
  const auto certificate = files.write("client.der", keys.client.cert);
  const auto key = files.write("client.key", keys.client.key);
  for (const auto& row : testing::kOfferedSecurity) {
    SCOPED_TRACE(fmt::format("{} {}", row.policy_name, row.mode_name));
    // Re-activation over a None channel is refused: the client makes a new session.
    const bool secured = row.policy != SecurityPolicy::None;
    testing::RunningServer server(config_for(keys, row.policy, row.mode));
    add_counter(server);
    json job = {{"endpoint", server.url()},
                {"policy", row.policy_name},
                {"mode", row.mode_name},
                {"pki", (files.dir / row.policy_name / row.mode_name).string()},
                {"counter", "ns=1;s=Counter"},
                {"identity", kAlice},
                {"steps", {"reconnect"}}};
    if (secured) {
      job["certificate"] = certificate;
      job["key"] = key;
    }
    auto steps = testing::run_peer_steps("ua_session_peer.js", job);
    ASSERT_TRUE(steps.contains("reconnect"));
    const auto& r = steps["reconnect"];
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["before"]["session"] == r["after"]["session"], secured) << r.dump();
    EXPECT_EQ(cumulated_sessions(server), secured ? 1u : 2u);
    // Either way the subscription keeps delivering and requests are served.
    EXPECT_GE(r["changes"].get<int>(), 3) << r.dump();
    EXPECT_EQ(r["read"], "Good");
    // Over None the new session may not take the old one's subscription either: the client
    // creates it anew.
    EXPECT_EQ(r["before"]["subscription"] == r["after"]["subscription"], secured) << r.dump();
    if (!secured) continue;
    // No change lost across the break: what was sent to the dead channel is fetched again with
    // Republish, and the client takes each message once, in order.
    const auto& values = r["values"];
    for (std::size_t k = 1; k < values.size(); ++k)
      EXPECT_DOUBLE_EQ(values[k].get<double>() - values[k - 1].get<double>(), 1.0) << r.dump();
    const auto& sequence = r["sequence"];
    for (std::size_t k = 1; k < sequence.size(); ++k)
      EXPECT_EQ(sequence[k].get<int>(), sequence[k - 1].get<int>() + 1) << r.dump();
  }
}

// The connection breaks while the client's Publish requests wait at the server, cut by a relay of
// the peer's: on both sides (the server sees its channel end), or on the client's side only (the
// server still holds the old channel when the client moves its session to a new one). The first
// change after the session is back reaches the client: no request left on the old channel takes it.
TEST(UaSessionPeer, AChangeAfterTheSessionMovedReachesTheNewChannel) {
  const Peer keys;
  const testing::PeerFiles files("session-peer-cut");
  for (const char* cut : {"both", "client_side"}) {
    SCOPED_TRACE(cut);
    testing::RunningServer server(config_for(keys));
    testing::on_owner(server, [](ServerState& s) {
      testing::add_variable(s.address_space, NodeId::string(1, "Setpoint"), "Setpoint", true);
    });
    auto job = secured_job(server, keys, files);
    job["setpoint"] = "ns=1;s=Setpoint";
    job["cut"] = cut;
    job["steps"] = {"quiet_cut"};
    auto steps = testing::run_peer_steps("ua_cut_peer.js", job);
    ASSERT_TRUE(steps.contains("quiet_cut"));
    const auto& r = steps["quiet_cut"];
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["written"], "Good") << r.dump();
    EXPECT_TRUE(r["seen"].get<bool>()) << r.dump();
    EXPECT_EQ(cumulated_sessions(server), 1u);
  }
}

// The device behind the client's address restarts: the new server knows neither the session nor
// the subscription. The client makes both anew and each item starts again from the value it has
// now, on the new server (whose counter starts again from 1).
TEST(UaSessionPeer, ARestartedServerIsSubscribedAnewWithFreshValues) {
  const Peer keys;
  const testing::PeerFiles files("session-peer-restart");
  testing::RunningServer first(config_for(keys));
  testing::RunningServer restarted(config_for(keys));
  add_counter(first);
  add_counter(restarted);
  auto job = secured_job(first, keys, files);
  job["cuts"] = 0;
  job["restart"] = restarted.url();
  auto steps = testing::run_peer_steps("ua_cut_peer.js", job);
  ASSERT_TRUE(steps.contains("cuts"));
  const auto& r = steps["cuts"];
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const auto& after = r["restart"];
  EXPECT_NE(after["session"], r["session"]) << r.dump();
  EXPECT_EQ(cumulated_sessions(restarted), 1u);
  const auto& values = after["values"];
  ASSERT_FALSE(values.empty());
  EXPECT_LT(values[0].get<double>(), r["values"].back().get<double>()) << r.dump();
  for (std::size_t k = 1; k < values.size(); ++k)
    EXPECT_DOUBLE_EQ(values[k].get<double>() - values[k - 1].get<double>(), 1.0) << "at " << k << ": " << r.dump();
}

// A client coming back after a broken connection finds its session where it left it, even when
// the table is full and a new client asked for a place in the meantime.
TEST(UaSessionPeer, ABrokenConnectionKeepsItsPlaceInAFullTable) {
  const Peer keys;
  const testing::PeerFiles files("session-peer-full");
  constexpr std::uint32_t kMaxSessions = 2;
  testing::RunningServer server(config_for(keys), kMaxSessions);
  add_counter(server);
  auto job = secured_job(server, keys, files);
  job["maxSessions"] = kMaxSessions;
  job["steps"] = {"crowded_reconnect"};
  auto steps = testing::run_peer_steps("ua_session_peer.js", job);
  ASSERT_TRUE(steps.contains("crowded_reconnect"));
  const auto& r = steps["crowded_reconnect"];
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["admitted"], "BadTooManySessions") << r.dump();
  EXPECT_TRUE(r["same"].get<bool>()) << r.dump();
  EXPECT_EQ(cumulated_sessions(server), kMaxSessions);
}

TEST(UaSessionPeer, IdentityChangeRefusedAndTransferTold) {
  const Peer keys;
  const testing::PeerFiles files("session-peer-move");
  testing::RunningServer server(config_for(keys));
  add_counter(server);
  const auto x509 = [&](const testing::KeyPair& user, const std::string& name) {
    return json{{"type", "x509"},
                {"certificate", files.write(name + ".der", user.cert)},
                {"key", files.write(name + ".key", user.key)}};
  };
  auto job = secured_job(server, keys, files);
  job["takeovers"] = json::array({{{"identity", kAlice}, {"other", kBob}},
                                  {{"identity", x509(keys.operator_user, "operator")},
                                   {"other", x509(keys.engineer_user, "engineer")}},
                                  {{"identity", kAlice}, {"other", kAliceMistyped}}});
  job["steps"] = {"identity_change", "transfer"};
  auto steps = testing::run_peer_steps("ua_session_peer.js", job);
  for (const auto* name : {"identity_change", "transfer"}) {
    ASSERT_TRUE(steps.contains(name)) << name;
    ASSERT_TRUE(steps[name]["ok"].get<bool>()) << steps[name].dump();
  }
  // Bob cannot take alice's session, nor one certificate user another's, nor alice herself with a
  // wrong password; the session stays where it was, and its own user moves it.
  const auto& takeovers = steps["identity_change"]["takeovers"];
  ASSERT_EQ(takeovers.size(), 3u) << steps["identity_change"].dump();
  const char* refusals[] = {"BadIdentityChangeNotSupported", "BadIdentityChangeNotSupported", "BadUserAccessDenied"};
  for (std::size_t k = 0; k < takeovers.size(); ++k) {
    const auto& t = takeovers[k];
    EXPECT_EQ(t["refused"], refusals[k]) << t.dump();
    EXPECT_EQ(t["stayed"], "Good");
    EXPECT_EQ(t["moved"], "Good");
    EXPECT_TRUE(t["same"].get<bool>());
  }

  const auto& transfer = steps["transfer"];
  EXPECT_EQ(transfer["results"], json::array({"Good"}));
  EXPECT_EQ(transfer["status"], "GoodSubscriptionTransferred") << transfer.dump();
  EXPECT_TRUE(transfer["transferred"].get<bool>());
}

}  // namespace
}  // namespace velk::opcua
