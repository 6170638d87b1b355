// node-opcua's client (../peers/ua_engine_peer.js, installed by scripts/bootstrap) against our
// running server with its service-call log on, as the simulator runs it: audit events, the status
// codes clients rely on, condition refreshes addressed to one subscription, the overflow event of
// an event item that lost events, and a notification backlog that drains.
#include "counting_value.hpp"
#include "server_fixture.hpp"

#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"

#include <atomic>
#include <set>

namespace velk::opcua {
namespace {

using json = nlohmann::json;

using testing::CountingValue;

const NodeId kPlain = NodeId::string(1, "Plain");
const NodeId kCounting = NodeId::string(1, "Counting");
const NodeId kThree = NodeId::string(1, "Three");

class Engine : public ::testing::Test {
 protected:
  static ServerConfig logged() {
    auto c = testing::base_config();
    c.call_log_enabled = true;
    return c;
  }

  void SetUp() override {
    testing::on_owner(server, [](ServerState& state) { fill(state); });
  }

  static void fill(ServerState& state) {
    auto& space = state.address_space;
    testing::add_variable(space, kPlain, "Plain", false);
    testing::add_variable(space, kCounting, "Counting", false);
    ASSERT_TRUE(space.bind_value(kCounting, std::make_shared<CountingValue>()));
    // A method of the Objects folder declaring three Int32 inputs.
    ASSERT_TRUE(space.insert_node(Node::make(kThree, "Three", MethodAttributes{})));
    ASSERT_TRUE(space.add_reference(NodeId::numeric(0, node_ids::Objects), NodeId::numeric(0, node_ids::HasComponent),
                                    true, kThree));
    VariableAttributes args;
    std::vector<ExtensionObject> declared;
    for (const char* name : {"a", "b", "c"})
      declared.push_back(namespace0::encode_argument(name, NodeId::numeric(0, node_ids::Int32), -1));
    args.value.value = Variant(ArrayValue(std::move(declared)));
    const NodeId inputs = NodeId::string(1, "Three.InputArguments");
    ASSERT_TRUE(space.insert_node(Node::make(inputs, "InputArguments", std::move(args))));
    ASSERT_TRUE(space.add_reference(kThree, NodeId::numeric(0, node_ids::HasProperty), true, inputs));
    state.services.conditions.records.push_back(Condition{.name = "HighTemp",
                                                          .message = "Too hot",
                                                          .condition_id = NodeId::numeric(1, 900),
                                                          .source = NodeId::numeric(1, 5),
                                                          .severity = 700,
                                                          .enabled = true});
  }

  std::map<std::string, json> run(json steps) {
    auto out = testing::run_peer_steps("ua_engine_peer.js", {{"endpoint", server.url()}, {"steps", std::move(steps)}});
    for (const auto& [name, step] : out) EXPECT_TRUE(step["ok"].get<bool>()) << step.dump();
    return out;
  }

  testing::RunningServer server{logged()};
};

TEST_F(Engine, EveryLoggedCallRaisesItsAuditEvent) {
  auto steps = run({{{"op", "audit"}, {"node", "ns=1;s=Plain"}}});
  ASSERT_TRUE(steps.contains("audit"));
  const auto& audit = steps["audit"];
  EXPECT_EQ(audit["registerNodes"], "BadNothingToDo");
  std::set<std::string> messages;
  for (const auto& e : audit["events"]) {
    EXPECT_EQ(e["source"], "Server");
    EXPECT_EQ(e["severity"], 1);
    messages.insert(e["message"].get<std::string>());
  }
  EXPECT_TRUE(messages.contains("Audit service 631 completed with 00000000")) << audit.dump();  // Read
  EXPECT_TRUE(messages.contains("Audit service 560 completed with 800f0000")) << audit.dump();  // RegisterNodes
  // Publish requests are not logged calls: they raise nothing.
  for (const auto& m : messages) EXPECT_FALSE(m.starts_with("Audit service 826 ")) << m;
}

TEST_F(Engine, StatusCodesClientsExpect) {
  auto steps = run({{{"op", "codes"}, {"node", "ns=1;s=Plain"}, {"object", "i=85"}, {"method", "ns=1;s=Three"}}});
  ASSERT_TRUE(steps.contains("codes"));
  const auto& c = steps["codes"];
  // A percent deadband needs an EURange; an event filter belongs on the EventNotifier attribute.
  EXPECT_EQ(c["create"], json::array({"BadMonitoredItemFilterInvalid", "Good", "BadFilterNotAllowed"}));
  EXPECT_EQ(c["modify"], json::array({"BadMonitoredItemFilterInvalid"}));
  EXPECT_EQ(c["triggering"], (json{{"result", "Good"}, {"add", 0}, {"remove", 0}}));
  // One argument of three: a result for each of the three expected.
  EXPECT_EQ(c["call"]["status"], "BadInvalidArgument");
  EXPECT_EQ(c["call"]["inputs"], json::array({"BadInvalidArgument", "BadInvalidArgument", "BadInvalidArgument"}));
  EXPECT_EQ(c["historyRead"],
            (json{{"raw", "BadHistoryOperationUnsupported"}, {"events", "BadHistoryOperationUnsupported"}}));
}

TEST_F(Engine, ConditionRefreshReachesTheNamedSubscriptionOnly) {
  auto steps = run({{{"op", "refresh"}}});
  ASSERT_TRUE(steps.contains("refresh"));
  const auto& r = steps["refresh"];
  EXPECT_EQ(r["statuses"], json::array({"Good", "Good", "BadSubscriptionIdInvalid", "BadMonitoredItemIdInvalid"}));
  // Each refresh: its start, the state of every condition, its end.
  const json bracket = json::array({"ns=0;i=2787", "ns=0;i=2782", "ns=0;i=2788"});
  json types = json::array();
  for (const auto& e : r["one"]) types.push_back(e["type"]);
  json twice = bracket;
  for (const auto& t : bracket) twice.push_back(t);
  EXPECT_EQ(types, twice) << r.dump();
  EXPECT_EQ(r["one"][1]["source"], "5/HighTemp");
  EXPECT_EQ(r["one"][1]["message"], "Too hot");
  EXPECT_EQ(r["other"], json::array()) << r.dump();
}

TEST_F(Engine, OnlyAnItemThatLostEventsReportsAnOverflow) {
  auto steps = run({{{"op", "overflow"}, {"node", "ns=1;s=Plain"}, {"batches", 6}}});
  ASSERT_TRUE(steps.contains("overflow"));
  const auto& o = steps["overflow"];
  // A took 300 and more events as they came, past the 256 the server keeps: no loss.
  ASSERT_GE(o["a"].size(), 300u);
  for (const auto& t : o["a"]) EXPECT_NE(t, "ns=0;i=3035");
  // B asked for nothing meanwhile: its first event tells of the loss, once, then what is left.
  const auto& b = o["b"];
  ASSERT_GE(b.size(), 2u) << o.dump();
  EXPECT_EQ(b[0]["type"], "ns=0;i=3035");
  EXPECT_EQ(b[0]["message"], "Event queue overflow");
  std::size_t overflows = 0;
  for (const auto& e : b) overflows += e["type"] == "ns=0;i=3035";
  EXPECT_EQ(overflows, 1u);
}

// One value per message at 1 s intervals against 20 samples a second: only messages that follow
// each other without waiting for the interval take every sample before the queue of 50 overflows.
TEST_F(Engine, ABacklogDrainsWithThePublishRequests) {
  auto steps = run({{{"op", "backlog"}, {"node", "ns=1;s=Counting"}, {"count", 60}}});
  ASSERT_TRUE(steps.contains("backlog"));
  const auto& values = steps["backlog"]["values"];
  ASSERT_GE(values.size(), 60u) << steps["backlog"].dump();
  for (std::size_t k = 1; k < values.size(); ++k)
    EXPECT_EQ(values[k].get<double>() - values[k - 1].get<double>(), 1.0) << "sample lost at " << k;
  EXPECT_GE(steps["backlog"]["more"].get<int>(), 1);
}

}  // namespace
}  // namespace velk::opcua
