// node-opcua's client (../peers, installed by scripts/bootstrap) against our server: the address space
// walked from the Root folder, ServerStatus, index-range writes, path translation, calls, node
// management, and a delete that tries to take the standard namespace with it.
#include "server_fixture.hpp"

#include "velk/opcua/namespace0.hpp"
#include "velk/opcua/node_ids.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <unordered_set>

// OpenSSL keeps one random generator per thread that drew from it (the secure channel's nonces) and
// frees it when that thread ends; a runtime worker thread can outlive the leak check at exit. The
// check's fast unwinder stops inside libcrypto, so the library is named here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace velk::opcua {
namespace {

using json = nlohmann::json;

std::map<std::string, json> run_services_peer(const std::string& endpoint) {
  return testing::run_peer_steps("ua_services_peer.js", json{{"endpoint", endpoint}});
}

// Namespace 0 nodes connected to the Root folder by references of any type and direction.
std::size_t reachable_namespace0() {
  AddressSpace space;
  EXPECT_TRUE(namespace0::build(space));
  std::vector<NodeId> stack{NodeId::numeric(0, node_ids::Root)};
  std::unordered_set<NodeId> seen{stack.front()};
  while (!stack.empty()) {
    const Node* n = space.find_node(stack.back());
    stack.pop_back();
    for (const auto& r : n ? n->references : std::vector<Reference>{})
      if (seen.insert(r.target_id).second) stack.push_back(r.target_id);
  }
  return seen.size();
}

TEST(UaServicesPeer, GenericClientUsesTheAddressSpaceServices) {
  testing::RunningServer server(testing::base_config());
  auto steps = run_services_peer(server.url());
  for (const auto* name : {"browse", "server_status", "write_range", "translate", "call", "add_delete", "attack"}) {
    ASSERT_TRUE(steps.contains(name)) << name;
    ASSERT_TRUE(steps[name]["ok"].get<bool>()) << steps[name].dump();
  }
  const auto& browse = steps["browse"];
  EXPECT_EQ(browse["errors"].size(), 0u) << browse.dump();
  const auto reachable = reachable_namespace0();
  EXPECT_GT(reachable, namespace0::kNodeCount - 10);
  EXPECT_EQ(browse["ns0"], reachable);
  EXPECT_GT(browse["pages"].get<int>(), 0);

  const auto& status = steps["server_status"];
  EXPECT_EQ(status["status"], "Good");
  EXPECT_EQ(status["type"], "ServerStatusDataType");
  EXPECT_GT(status["startTime"].get<double>(), 0);
  EXPECT_GE(status["currentTime"].get<double>(), status["startTime"].get<double>());

  const auto& write = steps["write_range"];
  EXPECT_EQ(write["added"], "Good");
  EXPECT_EQ(write["status"], "Good");
  EXPECT_EQ(write["bad"], "BadIndexRangeInvalid");
  EXPECT_EQ(write["value"], json::array({0, 1, 20, 30, 40}));

  EXPECT_EQ(steps["translate"]["status"], "Good");
  EXPECT_EQ(steps["translate"]["targets"], json::array({"ns=0;i=2259"}));

  EXPECT_EQ(steps["call"]["enable"], "BadNodeIdUnknown");
  EXPECT_EQ(steps["call"]["getMonitoredItems"], "BadSubscriptionIdInvalid");

  const auto& add = steps["add_delete"];
  EXPECT_EQ(add["added"], "Good");
  EXPECT_EQ(add["deleted"], "Good");
  EXPECT_EQ(add["after"], "BadNodeIdUnknown");

  const auto& attack = steps["attack"];
  EXPECT_EQ(attack["added"], "Good");
  EXPECT_EQ(attack["deleted"], "Good");
  EXPECT_EQ(attack["direct"], "BadInvalidState");
  EXPECT_EQ(attack["ns0Refs"], json::array({"BadInvalidState", "BadInvalidState", "BadInvalidState"}));
  EXPECT_EQ(attack["ns0"], reachable);
}

}  // namespace
}  // namespace velk::opcua
