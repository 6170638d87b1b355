// node-opcua's client (../peers/ua_standard_client_peer.js, installed by scripts/bootstrap) using our
// running server the way SCADA front ends and historians do: subscriptions switched, modified,
// triggered and asked to resend, Republish after an acknowledgement, a waiting Publish cancelled,
// an idle session closed, a full session table, a subscription taken by a second session,
// secure-channel renewal on every policy, history read with open bounds, and the operation limits.
#include "counting_value.hpp"
#include "server_fixture.hpp"

#include <filesystem>
#include <fstream>

namespace velk::opcua {
namespace {

using json = nlohmann::json;

const NodeId kCounter = NodeId::string(1, "Counter");
const NodeId kSteady = NodeId::string(1, "Steady");
const NodeId kRecorded = NodeId::string(1, "Recorded");

DateTime at_ms(std::int64_t unix_ms) {
  return DateTime::from_unix(unix_ms / 1000, static_cast<std::uint32_t>(unix_ms % 1000) * 1'000'000);
}

void add_points(ServerState& state) {
  testing::add_variable(state.address_space, kCounter, "Counter", false);
  testing::add_variable(state.address_space, kSteady, "Steady", false);
  ASSERT_TRUE(state.address_space.bind_value(kCounter, std::make_shared<testing::CountingValue>()));
}

json job_for(const testing::RunningServer& server, std::int64_t from, std::vector<std::string> steps) {
  return {{"endpoint", server.url()},
          {"counter", "ns=1;s=Counter"},
          {"steady", "ns=1;s=Steady"},
          {"history", "ns=1;s=Recorded"},
          {"from", from},
          {"steps", std::move(steps)}};
}

std::size_t subscription_count(testing::RunningServer& server) {
  return testing::on_owner(server, [](ServerState& s) { return s.subscriptions.subscriptions.table.size(); });
}

class StandardClient : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::on_owner(server, [this](ServerState& state) {
      add_points(state);
      // 0, 1, 2, 3, 4 at one-second steps from `from`.
      testing::add_variable(state.address_space, kRecorded, "Recorded", true);
      for (int k = 0; k < 5; ++k) {
        DataValue v{Variant(ScalarValue(1.0 * k))};
        v.source_timestamp = at_ms(from + k * 1000);
        EXPECT_TRUE(record_history(state, kRecorded, v));
      }
    });
  }

  std::map<std::string, json> run(std::vector<std::string> names) {
    auto out = testing::run_peer_steps("ua_standard_client_peer.js", job_for(server, from, names));
    for (const auto& name : names) {
      EXPECT_TRUE(out.contains(name)) << name;
      if (out.contains(name)) {
        EXPECT_TRUE(out[name]["ok"].get<bool>()) << out[name].dump();
      }
    }
    return out;
  }

  const std::int64_t from = testing::history_start_ms();
  testing::RunningServer server{testing::base_config()};
};

TEST_F(StandardClient, SubscriptionsSwitchedModifiedTriggeredAndResent) {
  auto steps = run({"republish", "publishing_mode", "modify", "triggering", "server_methods"});
  // A step that failed has said why; its missing fields would only end the test in an exception.
  if (HasFailure()) return;

  // An acknowledged message is gone; the one not yet acknowledged is still there.
  const auto& r = steps["republish"];
  EXPECT_EQ(r["acks"], json::array({"Good"}));
  EXPECT_EQ(r["available"], json::array({r["b"]}));
  EXPECT_EQ(r["acked"], "BadMessageNotAvailable");
  EXPECT_EQ(r["unacked"], "Good");

  // Publishing off: keep-alives that keep the next sequence number; on again: the values come.
  const auto& p = steps["publishing_mode"];
  EXPECT_EQ(p["offResults"], json::array({"Good", "BadSubscriptionIdInvalid"}));
  EXPECT_FALSE(p["on"]["keepAlive"].get<bool>());
  for (const auto& k : p["off"]) {
    EXPECT_TRUE(k["keepAlive"].get<bool>()) << p.dump();
    EXPECT_EQ(k["seq"], p["on"]["seq"].get<int>() + 1);
  }
  EXPECT_FALSE(p["back"]["keepAlive"].get<bool>()) << p.dump();

  // Interval 0, lifetime 1 and keep-alive 0 revise to the fastest the server allows.
  const auto& m = steps["modify"];
  EXPECT_EQ(m["status"], "Good");
  EXPECT_EQ(m["revised"], json::array({1000.0, 3, 1})) << m.dump();
  EXPECT_EQ(m["fast"], json::array({10.0, 3000, 1})) << m.dump();
  EXPECT_EQ(m["unknown"], "BadSubscriptionIdInvalid");
  EXPECT_EQ(m["keepAlives"], json::array({true, true}));

  // The linked item reports only with its trigger, then on its own once Reporting; a Disabled
  // trigger reports nothing.
  const auto& t = steps["triggering"];
  EXPECT_EQ(t["before"], json::array({1}));
  EXPECT_EQ(t["add"], json::array({"Good"}));
  EXPECT_EQ(t["linkedToo"], json::array({1, 2})) << t.dump();
  EXPECT_EQ(t["modes"], json::array({json::array({"Good"}), json::array({"Good", "BadMonitoredItemIdInvalid"})}));
  EXPECT_EQ(t["after"], json::array({2})) << t.dump();

  // GetMonitoredItems names the items by server and client handle; ResendData sends values that
  // have not changed since they were reported.
  const auto& s = steps["server_methods"];
  EXPECT_EQ(s["first"], json::array({11, 12}));
  EXPECT_EQ(s["items"]["status"], "Good");
  EXPECT_EQ(s["items"]["outputs"], json::array({s["ids"], json::array({11, 12})}));
  EXPECT_EQ(s["unknown"], "BadSubscriptionIdInvalid");
  EXPECT_EQ(s["resend"], "Good");
  EXPECT_EQ(s["resent"], json::array({11, 12})) << s.dump();
}

TEST_F(StandardClient, AnIdleSessionIsClosedWithItsSubscription) {
  auto steps = run({"session_timeout"});
  if (HasFailure()) return;
  const auto& s = steps["session_timeout"];
  EXPECT_EQ(s["timeout"], 1000);
  EXPECT_EQ(s["early"], "Good");
  // The client found its session gone and made a new one.
  EXPECT_EQ(s["late"], "Good");
  EXPECT_TRUE(s["replaced"].get<bool>()) << s.dump();
  EXPECT_EQ(testing::on_owner(server, [](ServerState& st) { return st.sessions.session_timeout_count; }), 1u);
  EXPECT_EQ(subscription_count(server), 0u);
}

// A Publish waiting at the server is withdrawn by Cancel with its request handle; a Cancel that
// names nothing waiting counts nothing.
TEST_F(StandardClient, CancelOfAWaitingPublish) {
  auto steps = run({"cancel"});
  if (HasFailure()) return;
  const auto& c = steps["cancel"];
  const json none = {{"status", "Good"}, {"count", 0}};
  EXPECT_EQ(c["pending"], (json{{"status", "Good"}, {"count", 1}})) << c.dump();
  EXPECT_EQ(c["publish"], "BadRequestCancelledByClient") << c.dump();
  EXPECT_EQ(c["again"], none) << c.dump();
  EXPECT_EQ(c["nothing"], none) << c.dump();
  EXPECT_EQ(c["noSubscription"], none) << c.dump();
  EXPECT_EQ(c["read"], "Good");
}

// Historians leave the endTime open with DateTime 0 for the next values from a time.
TEST_F(StandardClient, HistoryReadWithOpenBounds) {
  auto steps = run({"history"});
  if (HasFailure()) return;
  const auto& h = steps["history"];
  EXPECT_EQ(h["openEnd"], (json{{"status", "Good"}, {"values", {2.0, 3.0}}})) << h.dump();
  EXPECT_EQ(h["reversed"], (json{{"status", "Good"}, {"values", {3.0, 2.0, 1.0}}})) << h.dump();
  EXPECT_EQ(h["average"], (json{{"status", "Good"}, {"values", {0.5, 2.5}}})) << h.dump();
}

// The operation limits a client reads before splitting its requests are all there, history
// ones included, and a browse of OperationLimits lists them.
TEST_F(StandardClient, OperationLimitsReadAndBrowsed) {
  auto steps = run({"operation_limits"});
  if (HasFailure()) return;
  const auto& o = steps["operation_limits"];
  EXPECT_EQ(o["logged"], json::array()) << o.dump();
  const auto& limits = o["limits"];
  EXPECT_EQ(limits.size(), 12u) << limits.dump();
  for (const char* k : {"maxNodesPerHistoryReadData", "maxNodesPerHistoryReadEvents", "maxNodesPerHistoryUpdateData",
                        "maxNodesPerHistoryUpdateEvents"})
    EXPECT_EQ(limits.value(k, 0u), history::wire::kMaxNodesPerRequest) << k;
  EXPECT_EQ(limits.value("maxNodesPerRead", 0u), 1000u);
  EXPECT_EQ(o["properties"],
            json::array({"MaxNodesPerRead", "MaxNodesPerWrite", "MaxNodesPerMethodCall", "MaxNodesPerBrowse",
                         "MaxNodesPerRegisterNodes", "MaxNodesPerTranslateBrowsePathsToNodeIds",
                         "MaxNodesPerNodeManagement", "MaxMonitoredItemsPerCall", "MaxNodesPerHistoryReadData",
                         "MaxNodesPerHistoryReadEvents", "MaxNodesPerHistoryUpdateData",
                         "MaxNodesPerHistoryUpdateEvents"}))
      << o.dump();
}

// A device's session limit as clients meet it: a full table of sessions in use refuses one more
// and goes on serving; sessions closed or left unactivated make room, a session whose client went
// away keeps its place while the client may come back, one just created while its client may
// activate it.
TEST(StandardClientSessions, AFullTableRefusesOneMoreAndMakesRoom) {
  constexpr std::uint32_t kMaxSessions = 3;
  auto config = testing::base_config();
  config.activation_grace = std::chrono::milliseconds(500);
  const auto grace = config.activation_grace;
  testing::RunningServer server(std::move(config), kMaxSessions);
  auto job = job_for(server, 0, {"session_table"});
  job["maxSessions"] = kMaxSessions;
  job["activationGraceMs"] = grace.count();
  auto steps = testing::run_peer_steps("ua_standard_client_peer.js", job);
  ASSERT_TRUE(steps.contains("session_table"));
  const auto& t = steps["session_table"];
  ASSERT_TRUE(t["ok"].get<bool>()) << t.dump();
  EXPECT_EQ(t["full"], "BadTooManySessions") << t.dump();
  EXPECT_EQ(t["others"], json::array({"Good", "Good", "Good"}));
  for (const char* k : {"afterClose", "lateActivation", "afterPending"}) EXPECT_EQ(t[k], "Good") << k << t.dump();
  EXPECT_EQ(t["whilePending"], "BadTooManySessions") << t.dump();
  // The session that gave way is gone for its client too.
  EXPECT_EQ(t["abandonedActivation"], "BadSessionIdInvalid") << t.dump();
  EXPECT_EQ(t["pendingCount"], kMaxSessions);
  EXPECT_EQ(t["expiredCount"], kMaxSessions - 1) << t.dump();
  EXPECT_EQ(t["afterLeaver"], "BadTooManySessions") << t.dump();
  EXPECT_EQ(t["still"], json::array({"Good", "Good"}));
  testing::on_owner(server, [](ServerState& s) {
    EXPECT_EQ(s.sessions.rejected_session_count, 3u);
    EXPECT_EQ(s.sessions.session_timeout_count, 1u);
    // The one left behind, until its timeout.
    EXPECT_EQ(s.sessions.entries.size(), 1u);
  });
}

// The secure channel's token renewed every 1.5 s on each policy and mode the server offers while
// a subscription delivers; on a secured channel a second session of the same client takes the
// subscription, with or without its current values.
TEST(StandardClientChannel, RenewedOnEveryPolicyAndSubscriptionsTransferred) {
  const auto server_keys = testing::generate_pair("urn:velk:test:server");
  const auto client_keys = testing::generate_pair("urn:velk:test:client");
  const testing::PeerFiles files("renewal");
  const auto certificate = files.write("client.der", client_keys.cert);
  const auto key = files.write("client.key", client_keys.key);
  for (const auto& row : testing::kOfferedSecurity) {
    SCOPED_TRACE(fmt::format("{} {}", row.policy_name, row.mode_name));
    const bool secured = row.policy != SecurityPolicy::None;
    auto config = testing::base_config();
    if (secured) config.security = testing::secured(row.policy, row.mode, server_keys, client_keys.cert);
    testing::RunningServer server(std::move(config));
    testing::on_owner(server, [](ServerState& state) { add_points(state); });
    // Transfers need a secured channel (the same client certificate on both); one such row is enough.
    const bool transfer = row.mode == MessageSecurityMode::SignAndEncrypt && row.policy == SecurityPolicy::Basic256Sha256;
    std::vector<std::string> names{"renewal"};
    if (transfer) names.emplace_back("transfer");
    auto job = job_for(server, 0, names);
    job["policy"] = row.policy_name;
    job["mode"] = row.mode_name;
    job["pki"] = (files.dir / row.policy_name / row.mode_name).string();
    if (secured) {
      job["certificate"] = certificate;
      job["key"] = key;
    }
    auto steps = testing::run_peer_steps("ua_standard_client_peer.js", job);
    ASSERT_TRUE(steps.contains("renewal"));
    const auto& r = steps["renewal"];
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_GE(r["renewals"].get<int>(), 2) << r.dump();
    // About 45 messages in 4.5 s at 100 ms: none lost to a renewal.
    EXPECT_GE(r["values"].get<int>(), 20) << r.dump();
    EXPECT_EQ(r["read"], "Good");
    if (!transfer) continue;

    ASSERT_TRUE(steps.contains("transfer"));
    const auto& t = steps["transfer"];
    ASSERT_TRUE(t["ok"].get<bool>()) << t.dump();
    for (const char* kind : {"initial", "quiet"}) {
      SCOPED_TRACE(kind);
      const auto& x = t[kind];
      EXPECT_EQ(x["before"], json::array({1}));
      // The one message sent before the transfer stays available to the new owner.
      EXPECT_EQ(x["transfer"], json::array({json::array({"Good", json::array({1})})}));
      EXPECT_EQ(x["old"], json::array({"GoodSubscriptionTransferred"}));
    }
    // The constant again with the initial values, as the next message; nothing without them.
    EXPECT_EQ(t["initial"]["next"][0], (json{{"seq", 2}, {"handles", {1}}})) << t.dump();
    EXPECT_EQ(t["initial"]["next"][1]["handles"], json::array());
    for (const auto& n : t["quiet"]["next"]) EXPECT_EQ(n, (json{{"seq", 2}, {"handles", json::array()}})) << t.dump();
  }
}

}  // namespace
}  // namespace velk::opcua
