// node-opcua's client (../peers, installed by scripts/bootstrap) against our running server:
// data-change notifications of a changing value at the publishing interval, an absolute deadband
// across intervals, a constant reported once, events raised by the server on the Server object, Republish of a retained
// message, raw history reads and HistoryUpdate's Update and Remove.
#include "server_fixture.hpp"

#include <atomic>
#include <cmath>
#include <thread>
#include "velk/opcua/node_ids.hpp"

namespace velk::opcua {
namespace {

using json = nlohmann::json;

DateTime unix_at_ms(std::int64_t unix_ms) {
  return DateTime::from_unix(unix_ms / 1000, static_cast<std::uint32_t>(unix_ms % 1000) * 1'000'000);
}

TEST(UaSubscriptionPeer, NotificationsEventsRepublishAndHistory) {
  testing::RunningServer server(testing::base_config());
  const NodeId counter = NodeId::string(1, "Counter");
  const NodeId drift = NodeId::string(1, "Drift");
  const NodeId recorded = NodeId::string(1, "Recorded");
  const NodeId edited = NodeId::string(1, "Edited");
  const NodeId steady = NodeId::string(1, "Steady");
  const std::int64_t from = testing::history_start_ms();
  testing::on_owner(server, [&](ServerState& state) {
    testing::add_variable(state.address_space, counter, "Counter", false);
    testing::add_variable(state.address_space, drift, "Drift", false);
    testing::add_variable(state.address_space, recorded, "Recorded", true);
    testing::add_variable(state.address_space, edited, "Edited", true);
    testing::add_variable(state.address_space, steady, "Steady", false);
    ASSERT_TRUE(state.address_space.bind_value(counter, std::make_shared<testing::SteppingValue>(1.0)));
    ASSERT_TRUE(state.address_space.bind_value(drift, std::make_shared<testing::SteppingValue>(0.3)));
    // Recorded out of order: the store keeps time order.
    for (int k : {2, 0, 4, 1, 3}) {
      DataValue v{Variant(ScalarValue(1.5 * k))};
      v.source_timestamp = unix_at_ms(from + k * 1000);
      EXPECT_TRUE(record_history(state, recorded, v));
    }
    EXPECT_FALSE(record_history(state, counter, DataValue{Variant(ScalarValue(1.0))})) << "not historizing";
  });

  // The server raises an event every 100 ms while the client runs.
  std::atomic<bool> stop{false};
  std::thread raiser([&] {
    for (int n = 0; !stop.load(); ++n) {
      testing::on_owner(server, [n](ServerState& state) {
        events::EventRecord e;
        e.source_name = "Server";
        e.message = fmt::format("Tick {}", n);
        e.event_type = NodeId::numeric(0, node_ids::BaseEventType);
        e.source_node = NodeId::numeric(0, node_ids::Server);
        e.severity = 500;
        raise_event(state, std::move(e));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const json job = {{"endpoint", server.url()},     {"counter", "ns=1;s=Counter"}, {"drift", "ns=1;s=Drift"},
                    {"history", "ns=1;s=Recorded"}, {"edit", "ns=1;s=Edited"},     {"from", from},
                    {"steady", "ns=1;s=Steady"}};
  auto steps = testing::run_peer_steps("ua_subscription_peer.js", job);
  stop = true;
  raiser.join();
  for (const auto* name : {"subscribe", "republish", "history_read", "history_update"}) {
    ASSERT_TRUE(steps.contains(name)) << name;
    ASSERT_TRUE(steps[name]["ok"].get<bool>()) << steps[name].dump();
  }

  // One notification per change: values of the counter's sequence (whole steps), each newer than
  // the last, none repeated. A step may be missing only when the server's tick was held up longer
  // than a step (a loaded machine), so steps are not required to be consecutive.
  const auto& sub = steps["subscribe"];
  EXPECT_EQ(sub["current"], 1) << "CurrentSubscriptionCount";
  const auto& values = sub["counter"];
  ASSERT_GE(values.size(), 5u) << sub.dump();
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double v = values[k].get<double>();
    EXPECT_EQ(v, std::round(v)) << "not a value of the sequence: " << sub.dump();
    if (k > 0) {
      EXPECT_GT(v, values[k - 1].get<double>()) << sub.dump();
    }
  }

  // The deadband holds across publishing intervals: every reported step exceeds 1.0.
  const auto& drifted = sub["drift"];
  ASSERT_GE(drifted.size(), 2u) << sub.dump();
  for (std::size_t k = 1; k < drifted.size(); ++k)
    EXPECT_GT(std::abs(drifted[k].get<double>() - drifted[k - 1].get<double>()), 1.0) << sub.dump();

  // Without a filter the default trigger holds: a constant is reported once, not at every sample
  // (its server timestamp moves with each read).
  EXPECT_EQ(sub["steady"], json::array({0.0})) << sub.dump();

  const auto& events = sub["events"];
  ASSERT_GE(events.size(), 3u) << sub.dump();
  for (const auto& e : events) {
    EXPECT_EQ(e["sourceName"], "Server");
    EXPECT_EQ(e["severity"], 500);
    EXPECT_EQ(e["eventType"], "ns=0;i=2041");
    EXPECT_EQ(e["eventId"].get<std::string>().size(), 32u);
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("Tick "));
    EXPECT_EQ(e["types"], json::array({"ByteString", "NodeId", "String", "LocalizedText", "UInt16", "DateTime"}));
  }

  const auto& republish = steps["republish"];
  EXPECT_EQ(republish["again"], republish["seq"]);
  EXPECT_TRUE(republish["same"].get<bool>()) << republish.dump();
  EXPECT_EQ(republish["missing"], "BadMessageNotAvailable") << republish.dump();

  const auto& read = steps["history_read"];
  EXPECT_EQ(read["status"], "Good");
  EXPECT_EQ(read["values"], json::array({0.0, 1.5, 3.0, 4.5, 6.0}));
  EXPECT_EQ(read["times"], json::array({from, from + 1000, from + 2000, from + 3000, from + 4000}));

  const auto& update = steps["history_update"];
  EXPECT_EQ(update["inserted"]["operations"], json::array({"GoodEntryInserted", "GoodEntryInserted"}));
  EXPECT_EQ(update["replaced"]["operations"], json::array({"GoodEntryReplaced", "GoodEntryInserted"}));
  EXPECT_EQ(update["removed"]["operations"], json::array({"Good", "BadNoEntryExists"}));
  EXPECT_EQ(update["after"]["values"], json::array({25.0, 30.0}));
  EXPECT_EQ(update["after"]["times"], json::array({from + 2000, from + 3000}));
}

}  // namespace
}  // namespace velk::opcua
