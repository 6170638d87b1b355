// A client that asks for more memory than a session may hold, through node-opcua (../peers, installed
// by scripts/bootstrap): parked query results and monitored-item queues are held to their budgets.
#include "server_fixture.hpp"

#include "velk/opcua/services.hpp"
#include "velk/opcua/subscription.hpp"

#include <numeric>

namespace velk::opcua {
namespace {

using json = nlohmann::json;

constexpr int kItems = 200;

TEST(UaMemoryBudget, LargeRequestsAreRefusedOrRevisedWithinTheSessionBudget) {
  testing::RunningServer server(testing::base_config());
  auto steps = testing::run_peer_steps("ua_budget_peer.js", json{{"endpoint", server.url()}, {"items", kItems}});
  for (const auto* name : {"query", "queues"}) {
    ASSERT_TRUE(steps.contains(name)) << name;
    ASSERT_TRUE(steps[name]["ok"].get<bool>()) << steps[name].dump();
  }

  // Under 64 KB of request, megabytes of BrowseNames to park: refused with nothing kept.
  const auto& query = steps["query"];
  EXPECT_EQ(query["small"], (json{{"status", "Good"}, {"point", 16}}));
  EXPECT_EQ(query["large"]["status"], "BadOutOfMemory");
  EXPECT_EQ(query["again"], (json{{"status", "Good"}, {"point", 16}}));

  // The first items get the largest queue the server grants, the later ones what the session's
  // budget leaves, and at least one value each.
  const auto& queues = steps["queues"];
  EXPECT_EQ(queues["statuses"], json::array({"Good"}));
  const auto sizes = queues["queues"].get<std::vector<std::uint64_t>>();
  ASSERT_EQ(sizes.size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(sizes.front(), 1000u);
  EXPECT_EQ(sizes.back(), 1u);
  EXPECT_LE(std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}),
            subscription::kMaxQueuedBytesPerSession / subscription::kQueuedValueBytes + kItems);
}

}  // namespace
}  // namespace velk::opcua
