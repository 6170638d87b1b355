/*
 * Exercises the subscription engine at three levels: single functions on one item or one queue,
 * whole tables of subscriptions and items, and complete publish cycles driven by a simulated
 * clock. Time here is a number that moves in 10 ms steps, so each expected instant can be worked
 * out by hand. In the cycle tests EngineRig parks Publish requests on one channel, a tick samples
 * the fake source and publishes what is due, and the test then drains the answers. The wire tests
 * build request bodies byte by byte and read the replies field by field, so the order of the
 * writes and reads is the encoding being checked. Many tests also reach into the tables to put an
 * item in a chosen state, which skips the bookkeeping the public functions would do.
 */
#include "velk/opcua/subscription.hpp"

#include "velk/opcua/bodies.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <map>

using namespace velk::opcua;
using namespace velk::opcua::subscription;

namespace {

// Two distinct sessions: kA owns what a test is about in most cases, and kB is the stranger, the
// second client or the one that takes a subscription over.
const SessionKey kA{1};
const SessionKey kB{2};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Leaves both timestamps unset, so two values made here compare equal when number and status
// agree. Tests of timestamps use with_variant instead.
DataValue dv(double v, std::uint32_t status = 0) {
  DataValue d;
  d.value = Variant(ScalarValue(v));
  d.status = StatusCode{status};
  return d;
}

// The address space as the sampling step sees it: one value per node, changed by the test.
class FakeSource : public SampleSource {
 public:
  // Keyed by the numeric identifier alone, so nodes with the same number in two namespaces would
  // share a value. Reading a node the test has not set inserts a default DataValue rather than
  // failing, which lets tests that only count reads leave the map empty.
  std::map<std::uint32_t, DataValue> values;
  // One range answers for every node; left empty, no node has a range for percent deadbands.
  std::optional<std::pair<double, double>> range;
  // Counts calls since the test last reset it, not distinct nodes. The tests of shared sampling
  // rely on this to see two items on one node cost a single read.
  int reads = 0;
  // Works for numeric node ids only: std::get throws on a string, GUID or opaque identifier.
  DataValue read(const NodeId& node, std::uint32_t, const String&) override {
    ++reads;
    return values[std::get<std::uint32_t>(node.identifier)];
  }
  std::optional<std::pair<double, double>> eu_range(const NodeId&) override { return range; }
};

// Writes the three fields in their wire order and takes the two enumerations as raw numbers, so a
// test can also send combinations the engine must refuse, such as a deadband of 150 percent.
ExtensionObject data_change_filter(std::uint32_t trigger, std::uint32_t deadband, double value) {
  Buffer b;
  binary::put(b, trigger);
  binary::put(b, deadband);
  binary::put(b, value);
  return ExtensionObject::binary(type_ids::DataChangeFilter, Bytes::from_vector(std::move(b)));
}

// The node number doubles as the client handle, so a handle found in a notification names the node
// it came from, and tests can index their expected values with it. Nodes are in namespace 1. The
// oldest value gives way on overflow unless a test changes that.
ItemCreate data_item(std::uint32_t node, double interval = 0, std::uint32_t queue = 1, ExtensionObject filter = {}) {
  ItemCreate c;
  c.node_id = NodeId::numeric(1, node);
  c.parameters.client_handle = node;
  c.parameters.sampling_interval = interval;
  c.parameters.queue_size = queue;
  c.parameters.discard_oldest = true;
  c.parameters.filter = std::move(filter);
  return c;
}

// Takes the keep-alive count before the lifetime count, while the request lists the lifetime
// first; mind the swap when adding arguments. The values still pass through revise, so an interval
// under 10 ms or a lifetime under three keep-alives comes back raised. The result is dereferenced
// unchecked, so the interval must be finite.
RevisedSubscription revised(double interval = 10, std::uint32_t keep_alive = 3, std::uint32_t lifetime = 9,
                            std::uint32_t max_notifications = 1000) {
  return *revise({interval, lifetime, keep_alive, max_notifications});
}

// A default context, enough for ticks and raises whose tests do not look at what the context would
// supply.
const EventContext kNoEvents{};

TEST(SubscriptionRevision, TableOfRequests) {
  struct Case {
    SubscriptionRequest request;
    RevisedSubscription expected;
  };
  // The interval is held between 10 ms and one hour, the keep-alive count between 1 and 10000, and
  // the lifetime between three keep-alives and 100000. The keep-alive is limited first: a request
  // for 20000 becomes 10000, and the lifetime of 10 is then raised to 30000, not to 60000. A
  // notification limit of 0 or of 5000 becomes 1000, while 1 and 7 stand as asked.
  const Case cases[] = {
      {{5, 0, 0, 0}, {10.0, 3, 1, 1000}},
      {{-1, 0, 1, 1}, {10.0, 3, 1, 1}},
      {{1e9, 0, 1, 5000}, {3'600'000.0, 3, 1, 1000}},
      {{100, 10, 20000, 1000}, {100.0, 30000, 10000, 1000}},
      {{100, 200000, 5, 7}, {100.0, 100000, 5, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(revise(c.request), c.expected) << c.request.publishing_interval;
  // A negative interval is revised to the minimum, but a value that is not finite is refused
  // outright. NaN compares false with every bound, so plain limiting could let it through.
  for (double bad : {kNaN, kInf, -kInf}) EXPECT_EQ(revise({bad, 1, 1, 1}).error(), kBadInvalidArgument);
}

TEST(SubscriptionRevision, SamplingIntervalAndQueueSize) {
  struct Case {
    double requested;
    std::optional<double> expected;  // none: BadInvalidArgument
  };
  // With a publishing interval of 250 ms, exactly -1 takes that interval. Values between -1 and 0
  // become 0, and -1.5 is refused rather than read as another way to say -1. Large requests are
  // cut to one hour, the same ceiling as for publishing.
  const Case cases[] = {{-1, 250.0},          {-0.5, 0.0},         {0, 0.0}, {5e6, 3'600'000.0}, {-1.5, std::nullopt},
                        {kNaN, std::nullopt}, {kInf, std::nullopt}};
  for (const auto& c : cases) {
    auto r = revise_sampling_interval(c.requested, 250.0);
    if (c.expected)
      EXPECT_EQ(r, *c.expected) << c.requested;
    else
      EXPECT_EQ(r.error(), kBadInvalidArgument) << c.requested;
  }
  // The flag marks an event item. A size of 0 asks for the default, which is 1 for a data item and
  // 1000 for an event item; 1000 is also what a data item asking for 5000 is cut to.
  EXPECT_EQ(revise_queue_size(0, false), 1u);
  EXPECT_EQ(revise_queue_size(0, true), 1000u);
  EXPECT_EQ(revise_queue_size(5000, false), 1000u);
  EXPECT_EQ(revise_queue_size(7, true), 7u);
}

TEST(SubscriptionTable, IdsWrapSkipUsedAndOwnerIsChecked) {
  Subscriptions subs;
  EXPECT_EQ((*subs.create(kA, revised(), true, 0))->id, 1u);
  EXPECT_EQ((*subs.create(kB, revised(), true, 0))->id, 2u);
  // The counter holds the last id given out, so the next creation gets 0xFFFFFFFF. The one after
  // it wraps, skips 0, finds 1 and 2 in use and settles on 3.
  subs.next_subscription_id = 0xFFFFFFFEu;
  std::vector<std::uint32_t> ids;
  for (int k = 0; k < 3; ++k) ids.push_back((*subs.create(kA, revised(), true, 0))->id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xFFFFFFFFu, 3, 4}));
  // Id 3 is free again, yet the next creation gets 5, because the search goes on from the last id
  // given out instead of looking for the lowest gap.
  subs.remove(3);
  EXPECT_EQ((*subs.create(kA, revised(), true, 0))->id, 5u) << "deleted ids are not reused before the wrap";
  // Looking up a subscription as the wrong session gives null, just as a lookup that finds nothing
  // would, so callers need no separate ownership check.
  EXPECT_EQ(subs.find_owned(2, kA), nullptr);
  EXPECT_NE(subs.find_owned(2, kB), nullptr);
  EXPECT_FALSE(subs.remove(77).has_value());
  // Counts creations, not live subscriptions: two, then three, then one make 6, and the removal of
  // id 3 takes nothing off.
  EXPECT_EQ(subs.cumulated_subscriptions, 6u);
}

TEST(SubscriptionTable, ServerCapAndPerSessionShare) {
  Subscriptions subs;
  subs.limits.max_subscriptions = 5;
  subs.limits.max_subscriptions_per_session = 3;
  // Session A fills its share of 3 and is refused while the server still has room for two more.
  // Session B then takes those two and is refused below its own share, because the server's cap of
  // 5 is reached. Both limits answer with the same status.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(subs.create(kA, revised(), true, 0));
  EXPECT_EQ(subs.create(kA, revised(), true, 0).error(), kBadTooManySubscriptions);
  ASSERT_TRUE(subs.create(kB, revised(), true, 0));
  ASSERT_TRUE(subs.create(kB, revised(), true, 0));
  EXPECT_EQ(subs.create(kB, revised(), true, 0).error(), kBadTooManySubscriptions);
}

// With the limits as built, one session reaches the server's cap, not a smaller share of it.
TEST(SubscriptionTable, OneSessionMayHoldTheServersCap) {
  Subscriptions subs;
  for (std::size_t k = 0; k < subs.limits.max_subscriptions; ++k) ASSERT_TRUE(subs.create(kA, revised(), true, 0)) << k;
  EXPECT_EQ(subs.create(kA, revised(), true, 0).error(), kBadTooManySubscriptions);
  // Session B holds nothing, yet it is refused as well: with these limits the server's cap is the
  // one that bites.
  EXPECT_EQ(subs.create(kB, revised(), true, 0).error(), kBadTooManySubscriptions);
}

TEST(MonitoredItems, CreateChecksInOrderAndIdsAreServerWide) {
  Subscriptions subs;
  // Three items for the whole server. The refusals below must not use up any of them, or the last
  // good creation would fail.
  subs.limits.max_monitored_items = 3;
  const auto s1 = (*subs.create(kA, revised(250), true, 0))->id;
  const auto s2 = (*subs.create(kA, revised(), true, 0))->id;
  ItemCreate bad_mode = data_item(1);
  bad_mode.monitoring_mode = 3;
  EXPECT_EQ(create_monitored_item(subs, kA, s1, bad_mode, 0).status, kBadMonitoringModeInvalid);
  // The deadband of 150 percent is beyond the whole range and is refused, although the session,
  // subscription and node are in order.
  EXPECT_EQ(create_monitored_item(subs, kA, s1, data_item(1, 0, 1, data_change_filter(0, 2, 150)), 0).status,
            velk::opcua::events::kBadFilterNotAllowed);
  // The subscription exists but belongs to session A, so session B gets the answer for an invalid
  // id.
  EXPECT_EQ(create_monitored_item(subs, kB, s1, data_item(1), 0).status, kBadSubscriptionIdInvalid);
  EXPECT_EQ(create_monitored_item(subs, kA, s1, data_item(1, -1.5), 0).status, kBadInvalidArgument);

  // Asks for the publishing interval (-1) and the default queue (0), and gets 250 ms and one slot.
  // The id is 1, which shows that the four refused requests before it consumed no id.
  const auto a = create_monitored_item(subs, kA, s1, data_item(1, -1, 0), 0);
  EXPECT_EQ(a, (ItemResult{StatusCode::good(), 1, 250.0, 1}));
  // The id goes on from the first subscription's item, so ids are unique over the whole server and
  // not only within one subscription.
  EXPECT_EQ(create_monitored_item(subs, kA, s2, data_item(2), 0).id, 2u);
  // As with subscription ids, the counter holds the last id used, so the next search starts past
  // the wrap.
  subs.next_monitored_item_id = 0xFFFFFFFFu;
  EXPECT_EQ(create_monitored_item(subs, kA, s2, data_item(3), 0).id, 3u);  // 1 and 2 are in use
  // The third item filled the limit although the three are spread over two subscriptions: the
  // count is the server's.
  EXPECT_EQ(create_monitored_item(subs, kA, s2, data_item(4), 0).status, kBadTooManyMonitoredItems);
}

TEST(MonitoredItems, ModifyKeepsKindAndTrimsQueue) {
  Subscriptions subs;
  const auto s = (*subs.create(kA, revised(), true, 0))->id;
  const auto id = create_monitored_item(subs, kA, s, data_item(1, 0, 10), 0).id;
  // The reference is kept across the modifications below, which change the item where it lies in
  // the table.
  auto& item = subs.table.at(s).monitored_items.at(id);
  // Fills the queue directly with 0 to 9, without filters or sampling, so that what a trim keeps
  // can be read off the numbers.
  for (int k = 0; k < 10; ++k) item.queue.push_back(dv(k));

  MonitoringParameters p;
  p.queue_size = 3;
  p.discard_oldest = true;
  // Shrinking ten values to three while the oldest give way leaves 7, 8 and 9.
  EXPECT_EQ(modify_monitored_item(subs, kA, s, id, p, false).revised_queue_size, 3u);
  EXPECT_EQ(item.queue.front(), dv(7));
  // The policy in the request governs the trim it causes: with the newest giving way, 7, 8 and 9
  // shrink to 7 and 8. Had the item's earlier policy been used, 8 and 9 would be left.
  p.discard_oldest = false;
  p.queue_size = 2;
  modify_monitored_item(subs, kA, s, id, p, false);
  EXPECT_EQ(item.queue.back(), dv(8));

  // A deadband of 10 percent is a valid number, but with the last argument false it is refused as
  // invalid for the item. The two refusals have different codes, and a client can tell them apart.
  p.filter = data_change_filter(1, 2, 10);
  EXPECT_EQ(modify_monitored_item(subs, kA, s, id, p, false).status,
            velk::opcua::events::kBadMonitoredItemFilterInvalid);
  p.filter = data_change_filter(1, 2, 150);
  // Item 999 does not exist, but the 150 percent filter is reported first: what can be judged from
  // the request alone is checked before the item is looked up. With the filter removed, the next
  // request reports the unknown id.
  EXPECT_EQ(modify_monitored_item(subs, kA, s, 999, p, true).status, velk::opcua::events::kBadFilterNotAllowed);
  p.filter = {};
  EXPECT_EQ(modify_monitored_item(subs, kA, s, 999, p, true).status, kBadMonitoredItemIdInvalid);

  // A deadband judges values: an item on another attribute is refused one, as at creation.
  ItemCreate name = data_item(2);
  // Set before creation, since the attribute belongs to what an item watches and is not among the
  // parameters a modification carries.
  name.attribute_id = 4;  // DisplayName
  const auto named = create_monitored_item(subs, kA, s, name, 0).id;
  p.filter = data_change_filter(1, 1, 0.5);
  EXPECT_EQ(modify_monitored_item(subs, kA, s, named, p, false).status, velk::opcua::events::kBadFilterNotAllowed);
  // A refused modification must leave nothing of its filter behind, or later samples would be
  // judged by it.
  EXPECT_FALSE(subs.table.at(s).monitored_items.at(named).data_change_filter);
  // The same filter is accepted on the first item, so the refusal came from the attribute and not
  // from the filter.
  EXPECT_EQ(modify_monitored_item(subs, kA, s, id, p, false).status, StatusCode::good());
}

// A request counts the queue slots once and keeps the count as it grants: the item that reaches the
// session's budget gets what is left; modifying the same items in one request gives each its own
// slots back first, so every item keeps its size; past the budget an item still gets one slot.
TEST(MonitoredItems, QueueSlotsCountedOncePerRequest) {
  Subscriptions subs;
  // High enough that the slots run out before the items do; the loop below creates one item more
  // than the budget holds at full size.
  subs.limits.max_monitored_items = 1000;
  const auto s = (*subs.create(kA, revised(), true, 0))->id;
  // The budget is stated in bytes and converted to slots at a fixed charge per queued value. The
  // expectations hold only while the slots are not a whole multiple of 1000: the item after the
  // full ones should get the remainder, and a remainder of 0 would be granted as one slot.
  constexpr std::uint32_t kSessionSlots = kMaxQueuedBytesPerSession / kQueuedValueBytes;
  constexpr std::uint32_t kFull = kSessionSlots / 1000;  // items of 1000 slots the budget holds

  // Counted once and then passed to each creation, which adds what it grants. This is how a
  // request with many items avoids walking all items again for each of them.
  QueuedSlots held = subs.queued_slots(kA);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items;  // id, granted size
  // Runs up to and including kFull, so the last item is the one that meets the end of the budget.
  for (std::uint32_t k = 0; k <= kFull; ++k) {
    const auto r = create_monitored_item(subs, kA, s, data_item(k + 1, 0, 1000), 0, &held);
    ASSERT_EQ(r.status, StatusCode::good());
    items.emplace_back(r.id, r.revised_queue_size);
  }
  EXPECT_EQ(items[kFull - 1].second, 1000u);
  EXPECT_EQ(items[kFull].second, kSessionSlots - kFull * 1000);
  EXPECT_EQ(held.mine, kSessionSlots);
  // The running count must end where a fresh walk over the items ends, otherwise later items of a
  // request would be granted too much or too little.
  EXPECT_EQ(held.all, subs.queued_slots(kA).all);

  MonitoringParameters p;
  p.queue_size = 1000;
  // Counted afresh, as a new request would do. The session is exactly full here, so if an item's
  // own slots were not given back before its new size is judged, each item would shrink to one
  // slot.
  held = subs.queued_slots(kA);
  for (const auto& [id, size] : items)
    EXPECT_EQ(modify_monitored_item(subs, kA, s, id, p, false, &held).revised_queue_size, size) << "item " << id;
  EXPECT_EQ(held.mine, kSessionSlots);

  // With nothing left, the item is created all the same and gets a single slot. The count
  // therefore ends one above the budget, which the recount on the next line confirms.
  EXPECT_EQ(create_monitored_item(subs, kA, s, data_item(kFull + 2, 0, 1000), 0, &held).revised_queue_size, 1u);
  EXPECT_EQ(held.mine, subs.queued_slots(kA).mine);
  // Another session's items count against the server's budget only.
  const auto other = subs.queued_slots(kB);
  // Session B owns no items, but the server's total it sees includes everything session A holds.
  EXPECT_EQ(other.mine, 0u);
  EXPECT_EQ(other.all, held.all);
}

TEST(MonitoredItems, ModeDeletionAndTriggering) {
  Subscriptions subs;
  Subscription& s = **subs.create(kA, revised(), true, 0);
  const auto a = create_monitored_item(subs, kA, s.id, data_item(1), 0).id;
  const auto b = create_monitored_item(subs, kA, s.id, data_item(2), 0).id;
  // Puts the item in the state it has after a sample, so that the effect of disabling it can be
  // seen.
  s.monitored_items.at(a).queue.push_back(dv(1));
  s.monitored_items.at(a).last_sampled_at = 5;
  const std::uint32_t ids[] = {a, 99};
  // Each id gets its own status in the order asked, and the unknown 99 does not keep item a from
  // being disabled. Disabling drops the queued value and forgets the sampling time, so an item
  // enabled again is due at once instead of waiting out its old interval.
  EXPECT_EQ(set_monitoring_mode(s, MonitoringMode::Disabled, ids),
            (std::vector<StatusCode>{StatusCode::good(), kBadMonitoredItemIdInvalid}));
  EXPECT_TRUE(s.monitored_items.at(a).queue.empty());
  EXPECT_FALSE(s.monitored_items.at(a).last_sampled_at);

  // A link that is already there is accepted again without being stored twice. An item cannot be
  // linked to itself, and that is answered like an unknown id.
  const std::uint32_t add[] = {b, b, a, 99};
  // C++ has no arrays of length zero, so an empty span over one unused element stands for no links
  // to remove.
  const std::uint32_t none[] = {0};
  auto r = set_triggering(s, a, add, std::span(none, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->add, (std::vector<StatusCode>{StatusCode::good(), StatusCode::good(), kBadMonitoredItemIdInvalid,
                                             kBadMonitoredItemIdInvalid}));
  EXPECT_EQ(s.monitored_items.at(a).triggered_items, std::vector<std::uint32_t>{b});
  const std::uint32_t both[] = {b};
  set_triggering(s, a, both, both);
  EXPECT_TRUE(s.monitored_items.at(a).triggered_items.empty());
  // An unknown triggering item fails the whole call, unlike an unknown linked item, which only
  // fails its own entry. So does a list of 1001 links, tested next.
  EXPECT_EQ(set_triggering(s, 99, both, both).error(), kBadMonitoredItemIdInvalid);
  std::vector<std::uint32_t> many(1001, b);
  EXPECT_EQ(set_triggering(s, a, many, both).error(), kBadTooManyOperations);

  // The ids are handled in turn: the first deletes the item, and the second no longer finds it.
  const std::uint32_t twice[] = {b, b};
  EXPECT_EQ(delete_monitored_items(subs, s, twice),
            (std::vector<StatusCode>{StatusCode::good(), kBadMonitoredItemIdInvalid}));
}

TEST(Sampling, DueGridOnTenMillisecondTicks) {
  struct Case {
    double interval;
    std::vector<std::uint64_t> sampled_at;  // ticks 0..100 ms
  };
  // The next sample is measured from the last one and not from an ideal grid. With 15 ms the tick
  // at 10 is too early and 20 is taken, then 30 is only 10 ms later and 40 is taken, which gives
  // every 20 ms. At 100 ms an interval of 100 is just due, while 100.5 is not.
  const Case cases[] = {
      {0, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {10, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {15, {0, 20, 40, 60, 80, 100}},
      {100, {0, 100}},
      {100.5, {0}},
  };
  for (const auto& c : cases) {
    // A fresh item has no sampling time, which makes it due at the first tick whatever its
    // interval.
    MonitoredItem item;
    item.sampling_interval = c.interval;
    std::vector<std::uint64_t> seen;
    for (std::uint64_t now = 0; now <= 100; now += 10) {
      if (!is_due(item, now)) continue;
      seen.push_back(now);
      // is_due only answers the question; whoever takes the sample must record the time, and the
      // test does so here.
      item.last_sampled_at = now;
    }
    EXPECT_EQ(seen, c.sampled_at) << c.interval;
  }
  // Neither item has been sampled, which would make an ordinary item due. Being disabled, or
  // having an event filter, takes precedence over that.
  MonitoredItem disabled;
  disabled.mode = MonitoringMode::Disabled;
  EXPECT_FALSE(is_due(disabled, 0));
  MonitoredItem events_only;
  events_only.event_filter = velk::opcua::events::StoredEventFilter{};
  EXPECT_FALSE(is_due(events_only, 0));
}

// Each tick reads only the items due at it, and a node that several items sample once; an item
// whose time changes other than by sampling (enabled again, its interval shortened, asked for its
// initial value by a transfer) is sampled at the next tick, and one deleted or disabled no more.
TEST(Sampling, ATickReadsWhatIsDueAndEachNodeOnce) {
  Subscriptions subs;
  const auto sid = (*subs.create(kA, revised(100), true, 0))->id;
  // Four items on three nodes: slow and twin watch node 2 with the same interval, so whenever both
  // are due they must cost one read.
  const auto fast = create_monitored_item(subs, kA, sid, data_item(1, 10), 0).id;
  const auto slow = create_monitored_item(subs, kA, sid, data_item(2, 100), 0).id;
  const auto twin = create_monitored_item(subs, kA, sid, data_item(2, 100), 0).id;
  const auto other = create_monitored_item(subs, kA, sid, data_item(3, 50), 0).id;
  FakeSource source;
  // Shared by all calls of reads_until, so each call goes on at the tick after the previous one
  // ended.
  std::uint64_t now = 0;
  const auto reads_until = [&](std::uint64_t end) {
    std::vector<int> reads;
    for (; now <= end; now += 10) {
      source.reads = 0;
      sample_due_items(subs, now, source);
      reads.push_back(source.reads);
    }
    return reads;
  };
  // At 0 and 100 ms all three nodes are due. At 50 ms node 3 joins the fast item, and at the other
  // ticks only the fast item is read.
  EXPECT_EQ(reads_until(100), (std::vector<int>{3, 1, 1, 1, 1, 2, 1, 1, 1, 1, 3}));
  Subscription& s = subs.table.at(sid);
  const std::uint32_t ids[] = {slow};
  set_monitoring_mode(s, MonitoringMode::Disabled, ids);
  const std::uint32_t gone[] = {other};
  delete_monitored_items(subs, s, gone);
  // From 110 to 190 only the fast item is read. The twin is still there, but it was sampled at 100
  // and is next due at 200.
  EXPECT_EQ(reads_until(190), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1}));
  set_monitoring_mode(s, MonitoringMode::Reporting, ids);
  MonitoringParameters quicker;
  quicker.client_handle = 2;
  // The twin was sampled at 100, so with 20 ms its new due time has already passed and the next
  // tick must take it. Its old schedule entry at 200 would hide a mistake at that tick, but not at
  // 220.
  quicker.sampling_interval = 20;
  quicker.queue_size = 1;
  EXPECT_EQ(modify_monitored_item(subs, kA, sid, twin, quicker, false).status, StatusCode::good());
  // 200: fast, then node 2 for both (the enabled one and the one due again); 220: twin again.
  EXPECT_EQ(reads_until(230), (std::vector<int>{2, 1, 2, 1}));
  // Asking for initial values makes each item due again. Node 2 is read once for both its items,
  // so with node 1 the tick costs two reads.
  ASSERT_TRUE(transfer_subscription(subs, sid, kB, true));
  EXPECT_EQ(reads_until(240), (std::vector<int>{2}));
  EXPECT_EQ(s.monitored_items.at(fast).last_sampled_at, 240u);
}

// The schedule reaches its items where they lie until something is taken out: items deleted, alone
// or with their subscription, leave entries behind that a tick must find gone (never reached where
// they were: the sanitizers tell), while items created in their memory are sampled as themselves.
TEST(Sampling, ItemsTakenOutBetweenTicksAreNotReached) {
  // Notes which nodes are read and in what order, then hands the read on so that values and the
  // count work as in the base class.
  struct Recording : FakeSource {
    std::vector<std::uint32_t> nodes;
    DataValue read(const NodeId& node, std::uint32_t a, const String& range) override {
      nodes.push_back(std::get<std::uint32_t>(node.identifier));
      return FakeSource::read(node, a, range);
    }
  };
  Subscriptions subs;
  const auto keep = (*subs.create(kA, revised(100), true, 0))->id;
  const auto drop = (*subs.create(kB, revised(100), true, 0))->id;
  (void)create_monitored_item(subs, kA, keep, data_item(1, 10), 0);
  // Keeps the id of the item on node 2, which is deleted only after the subscription on the other
  // session is gone.
  const std::uint32_t gone[] = {create_monitored_item(subs, kA, keep, data_item(2, 10), 0).id};
  (void)create_monitored_item(subs, kB, drop, data_item(3, 10), 0);
  Recording source;
  const auto read_at = [&](std::uint64_t now) {
    source.nodes.clear();
    sample_due_items(subs, now, source);
    // Sorted because the order of reads within a tick is not what is tested. A node read twice
    // would still show as a duplicate.
    std::sort(source.nodes.begin(), source.nodes.end());
    return source.nodes;
  };
  EXPECT_EQ(read_at(0), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(read_at(10), (std::vector<std::uint32_t>{1, 2, 3}));
  // One kind of removal at a time: each must make the entries made before it look their items up.
  ASSERT_TRUE(subs.remove(drop));
  (void)create_monitored_item(subs, kA, keep, data_item(4, 10), 0);
  // Node 3 went with its subscription, and the new item on node 4 is read at its first tick. The
  // tick at 30 repeats the check on the entries that the tick at 20 rescheduled.
  EXPECT_EQ(read_at(20), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(read_at(30), (std::vector<std::uint32_t>{1, 2, 4}));
  (void)delete_monitored_items(subs, subs.table.at(keep), gone);
  (void)create_monitored_item(subs, kA, keep, data_item(5, 10), 0);
  // The same after a single item is deleted: node 2 is gone and node 5 has joined.
  EXPECT_EQ(read_at(40), (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_EQ(read_at(50), (std::vector<std::uint32_t>{1, 4, 5}));
}

// A client that enables and disables items again and again leaves schedule entries behind that are
// due only an hour later: they are dropped before they outnumber the items many times over.
TEST(Sampling, ItemsRescheduledAgainAndAgainKeepTheScheduleSmall) {
  Subscriptions subs;
  const auto sid = (*subs.create(kA, revised(100), true, 0))->id;
  std::vector<std::uint32_t> ids;
  for (std::uint32_t n = 1; n <= 10; ++n)
    ids.push_back(create_monitored_item(subs, kA, sid, data_item(n, 3.6e6), 0).id);
  FakeSource source;
  std::size_t largest = 0;
  // Each round disables and enables all ten items, so each is due now and its entry an hour ahead
  // goes stale. The ticks end at 49,990 ms, far short of that hour, so no stale entry leaves by
  // coming due. Without clearing them out the schedule would grow by ten a round to about 50,000.
  for (std::uint64_t k = 0; k < 5000; ++k) {
    set_monitoring_mode(subs.table.at(sid), MonitoringMode::Disabled, ids);
    set_monitoring_mode(subs.table.at(sid), MonitoringMode::Reporting, ids);
    sample_due_items(subs, 10 * k, source);
    // Measured after each tick, since the size at the end could be small by chance just after a
    // clearing.
    largest = std::max(largest, subs.schedule.size());
  }
  EXPECT_EQ(source.reads, 50000);  // each item, enabled again, at every tick
  EXPECT_LE(largest, 1100u);
}

// Takes any scalar type and leaves a timestamp absent unless one is given, because an absent
// timestamp and a timestamp of 0 are different values.
DataValue with_variant(ScalarValue v, std::uint32_t status = 0, std::optional<std::int64_t> source = {},
                       std::optional<std::int64_t> server = {}) {
  DataValue d;
  d.value = Variant(std::move(v));
  d.status = StatusCode{status};
  if (source) d.source_timestamp = DateTime{*source};
  if (server) d.server_timestamp = DateTime{*server};
  return d;
}

TEST(Sampling, DeadbandAndTriggerTable) {
  struct Case {
    const char* name;
    std::optional<DataChangeFilter> filter;
    std::optional<std::pair<double, double>> eu;
    DataValue old_value;
    DataValue sample;
    bool passes;
  };
  using T = DataChangeTrigger;
  using D = DeadbandType;
  const DataChangeFilter abs1{T::StatusValue, D::Absolute, 1.0};
  const DataChangeFilter pct10{T::StatusValue, D::Percent, 10.0};
  const DataChangeFilter status_only{T::Status, D::None, 0};
  const DataChangeFilter with_ts{T::StatusValueTimestamp, D::None, 0};
  // The range spans 200, so the band of 10 percent is 20 units wide.
  const std::pair<double, double> eu200{0, 200};
  // A change must exceed the band: from 10 to 11 with a band of 1 stays quiet and 11.5 passes.
  // Numbers of different types are compared as numbers, so an Int32 10 against 11.5 is a
  // difference of 1.5. Booleans have no distance and pass on any change. NaN exceeds nothing and
  // stays quiet. Without a range a percent band cannot be worked out, and any change passes. A
  // changed status passes whatever the deadband says.
  const Case cases[] = {
      {"absolute small", abs1, {}, dv(10.0), dv(10.5), false},
      {"absolute large", abs1, {}, dv(10.0), dv(11.5), true},
      {"absolute mixed types", abs1, {}, with_variant(std::int32_t{10}), dv(11.5), true},
      {"absolute exactly at band", abs1, {}, dv(10.0), dv(11.0), false},
      {"absolute nan", abs1, {}, dv(10.0), dv(kNaN), false},
      {"absolute boolean change", abs1, {}, with_variant(true), with_variant(false), true},
      {"absolute boolean same", abs1, {}, with_variant(true), with_variant(true), false},
      {"percent 20 of 200", pct10, eu200, dv(0), dv(20), false},
      {"percent 20.5 of 200", pct10, eu200, dv(0), dv(20.5), true},
      {"percent without range", pct10, {}, dv(0), dv(0.1), true},
      {"status change passes", abs1, {}, dv(10.0), dv(10.0, 0x80000000u), true},
      {"trigger status ignores value", status_only, {}, dv(1), dv(2), false},
      {"trigger status sees status", status_only, {}, dv(1), dv(1, 0x40000000u), true},
      {"timestamp trigger source moved", with_ts, {}, with_variant(1.0, 0, 5), with_variant(1.0, 0, 6), true},
      {"timestamp trigger server moved", with_ts, {}, with_variant(1.0, 0, 5, 1), with_variant(1.0, 0, 5, 2), false},
      // No filter: the default trigger StatusValue, so timestamps alone never pass.
      {"no filter server moved", {}, {}, with_variant(1.0, 0, 5, 1), with_variant(1.0, 0, 5, 2), false},
      {"no filter source moved", {}, {}, with_variant(1.0, 0, 5), with_variant(1.0, 0, 6), false},
      {"no filter value moved", {}, {}, dv(1), dv(2), true},
      {"no filter status moved", {}, {}, dv(1), dv(1, 0x40000000u), true},
      {"no filter identical", {}, {}, dv(1), dv(1), false},
  };
  for (const auto& c : cases) {
    MonitoredItem item;
    item.data_change_filter = c.filter;
    item.queue_size = 5;
    // The newest queued value is what a sample is compared with, so queueing the old value sets
    // the reference. The size of 5 leaves room, which keeps overflow out of this test.
    item.queue.push_back(c.old_value);
    EXPECT_EQ(sample_passes(item, c.sample, c.eu), c.passes) << c.name;
  }
}

TEST(Sampling, LastReportedValueIsTheReferenceWhenQueueIsEmpty) {
  MonitoredItem item;
  item.data_change_filter = DataChangeFilter{DataChangeTrigger::StatusValue, DeadbandType::Absolute, 1.0};
  item.queue_size = 1;
  offer_sample(item, dv(10), {}, 0);  // the first sample always passes
  ASSERT_EQ(item.queue.size(), 1u);
  // Does by hand what a publish does to the item: the reported value becomes the reference and the
  // queue is emptied.
  item.last_value = item.queue.front();  // reported by a Publish
  item.queue.clear();
  offer_sample(item, dv(10), {}, 10);
  // Both samples are compared with the reported 10, not with each other.
  offer_sample(item, dv(10.6), {}, 20);
  offer_sample(item, dv(10.9), {}, 30);
  EXPECT_TRUE(item.queue.empty()) << "small drifts and repeats after a Publish stay quiet";
  // It is 1.2 away from the reported 10 and passes. Had the dropped 10.9 become the reference, the
  // difference would be 0.3, and a slow drift could go on without end and without a report.
  offer_sample(item, dv(11.2), {}, 40);
  EXPECT_EQ(item.queue.size(), 1u);

  // Re-enabling reports the current value once, even unchanged.
  item.queue.clear();
  item.last_value = dv(11.2);
  // The flag lets one sample through without comparison; the value offered next equals the last
  // one reported and would otherwise be dropped.
  item.initial_pending = true;
  offer_sample(item, dv(11.2), {}, 50);
  EXPECT_EQ(item.queue.size(), 1u);
}

TEST(Sampling, QueueOverflowRules) {
  for (bool discard_oldest : {true, false}) {
    MonitoredItem item;
    item.queue_size = 2;
    item.discard_oldest = discard_oldest;
    // Three values for two slots. If the oldest gives way, 2 and 3 remain; if the newest does, the
    // arriving 3 is dropped and 1 and 2 stay as they were.
    for (double v : {1.0, 2.0, 3.0}) offer_sample(item, dv(v), {}, 0);
    EXPECT_EQ(item.queue.front(), dv(discard_oldest ? 2.0 : 1.0));
    EXPECT_EQ(item.queue.back(), dv(discard_oldest ? 3.0 : 2.0));
  }
}

// The queue is a ring over reused slots: order must survive wrapping, growing while wrapped, and
// giving storage back.
TEST(Sampling, QueueKeepsOrderAcrossWrapAndGrowth) {
  ValueQueue q;
  // Reads from the front and removes as it goes, so the queue is empty afterwards. The call to fit
  // after the drain depends on that.
  const auto drain = [&] {
    std::vector<DataValue> out;
    for (; !q.empty(); q.pop_front()) out.push_back(q.front());
    return out;
  };
  for (double v : {1.0, 2.0, 3.0}) q.push_back(dv(v));
  q.pop_front();
  q.pop_front();
  // After the two removals only 3 is left, in the third slot. The value 4 takes the fourth slot,
  // and 5 and 6 go round to the two slots freed at the start.
  for (double v : {4.0, 5.0, 6.0}) q.push_back(dv(v));  // wraps within four slots
  ASSERT_EQ(q.capacity(), 4u);
  // Growing has to unroll the ring: copying the slots as they lie would put 5 and 6 ahead of 3.
  q.push_back(dv(7));  // full while wrapped: grows
  EXPECT_EQ(q.back(), dv(7));
  q.fit(1);  // never below what is queued
  EXPECT_EQ(drain(), (std::vector<DataValue>{dv(3), dv(4), dv(5), dv(6), dv(7)}));
  // Empty now, the queue gives its storage back down to the single slot asked for.
  q.fit(1);
  EXPECT_EQ(q.capacity(), 1u);

  // An item of queue size 3 sampled and published many times reuses its slots.
  MonitoredItem item;
  item.queue_size = 3;
  // One value is taken out after every fourth sample, so the queue alternates between overflowing
  // and having room. After sample 15 it holds 13, 14 and 15 and loses 13; sample 16 fills it
  // again, and sample 17 pushes out 14. That leaves 15, 16 and 17, in four slots throughout.
  for (int k = 0; k < 18; ++k) {
    offer_sample(item, dv(k), {}, static_cast<std::uint64_t>(k));
    if (k % 4 == 3) item.queue.pop_front();
  }
  EXPECT_EQ(item.queue.capacity(), 4u);
  ASSERT_EQ(item.queue.size(), 3u);
  EXPECT_EQ(item.queue.front(), dv(15));
  EXPECT_EQ(item.queue.back(), dv(17));
}

// A subscription engine with one open channel and a source of values.
struct EngineRig {
  SubscriptionState state;
  FakeSource source;
  // The time of the next tick, in milliseconds. A request published between two ticks arrives at
  // this time, which is what its timeout is measured from.
  std::uint64_t now = 0;
  std::uint32_t next_request = 1;

  // Answers are collected per channel, and those for a channel that is not open are dropped. The
  // rig therefore opens 7 and uses it for every request and for every collection.
  EngineRig() { state.open_channel(7); }
  // Dereferences the result unchecked, so a test that expects a refusal has to call create itself.
  std::uint32_t subscribe(const SessionKey& session, RevisedSubscription r, std::uint8_t priority = 0) {
    return (*state.subscriptions.create(session, r, true, priority))->id;
  }
  // Gives an answer only when the request is settled at once, for example when the session has no
  // subscription. An empty result means that the request is parked and will be answered through
  // sent() after a later tick.
  std::optional<PublishResponse> publish(const SessionKey& session, std::vector<SubscriptionAcknowledgement> acks = {},
                                         std::uint32_t timeout = 0, std::uint32_t handle = 0,
                                         std::uint32_t max_response_size = 0) {
    RequestHeader h;
    // Without a handle of its own a request uses its request number, so next_request - 1 names the
    // latest request when a test cancels it.
    h.request_handle = handle ? handle : next_request;
    h.timeout_hint = timeout;
    return state.admit_publish(h, acks, session, 7, next_request++, now, max_response_size);
  }
  // Works at the present time and then moves the clock on by 10 ms. The first tick is thus at 0,
  // and the sixth is at 50.
  std::vector<std::uint32_t> tick() {
    auto expired = state.tick(now, DateTime{static_cast<std::int64_t>(now)}, source, kNoEvents);
    now += 10;
    return expired;
  }
  // Takes the answers out of the engine, so a second call without a tick in between finds none of
  // them again.
  std::vector<PublishResponse> sent() {
    std::vector<PublishResponse> out;
    for (auto& o : state.take_publish_responses(7)) out.push_back(std::move(o.response));
    return out;
  }
};

// The runtime takes a tick only when the engine says it has work then. The same client traffic
// against an engine ticked at every grid instant and one ticked only at the instants next_due_ms
// names must give the same answers at the same instants and expire the same subscriptions. Each
// case leaves one kind of work alone among quiet subscriptions (interval 1 s), so that a due
// instant the engine forgets shows.
TEST(PublishCycle, TicksBeforeTheNextDueInstantChangeNothing) {
  using Act = std::function<void(EngineRig&, std::uint64_t t, std::vector<std::uint32_t> & subs)>;
  // Two subscriptions that have nothing to publish for a long time: with 1 s between visits and
  // 100 visits to a keep-alive, whatever happens within the 2 s of a run comes from the case
  // itself.
  const auto quiet = [](EngineRig& e, std::vector<std::uint32_t>& subs) {
    subs.push_back(e.subscribe(kA, revised(1000, 100, 300)));
    subs.push_back(e.subscribe(kA, revised(1000, 100, 300)));
  };
  struct Case {
    const char* name;
    Act act;
  };
  const Case cases[] = {
      {"a Publish timeout",
       [&](EngineRig& e, std::uint64_t t, auto& subs) {
         if (t == 0) quiet(e, subs);
         // A timeout of 35 ms falls between two grid instants, so the engine has to name a due
         // time that leads to the tick at 40. The second request, at 300, tests the same with the
         // clocks already running.
         if (t == 0 || t == 300) e.publish(kA, {}, 35);
       }},
      {"a cancelled request",
       [&](EngineRig& e, std::uint64_t t, auto& subs) {
         if (t == 0) quiet(e, subs);
         if (t == 0) e.publish(kA, {}, 0, 77);
         // Nothing is due at 120 but the answer to the cancelled request. An engine that forgot it
         // would answer only at the next publishing instant.
         if (t == 120) e.state.cancel_publishes(kA, 77);
       }},
      {"a subscription deleted under a waiting request",
       [&](EngineRig& e, std::uint64_t t, auto& subs) {
         if (t == 0) subs.push_back(e.subscribe(kA, revised(1000, 100, 300)));
         if (t == 0) e.publish(kA);
         // Removing the session's last subscription leaves the parked request with nothing to wait
         // for, and its answer has to be counted as work.
         if (t == 150) e.state.subscriptions.remove(subs[0]);
       }},
      {"a transfer notice for a waiting request",
       [&](EngineRig& e, std::uint64_t t, auto& subs) {
         if (t == 0) quiet(e, subs);
         if (t == 0) e.publish(kA);
         if (t == 200) {
           (void)transfer_subscription(e.state.subscriptions, subs[1], kB, false);
           // Transferring and telling the old owner are two steps. The notice itself must make the
           // next tick due, since both subscriptions are otherwise idle.
           e.state.notify_transferred(kA, subs[1]);
         }
       }},
      {"an orphaned subscription's deadline",
       [&](EngineRig& e, std::uint64_t t, auto& subs) {
         // The lifetime of 300 visits at 1 s would outlast the run by far, so the cap of 250 ms is
         // what ends the two subscriptions after the session closes at 100.
         e.state.subscriptions.limits.orphan_life_cap_ms = 250;
         if (t == 0) quiet(e, subs);
         if (t == 100) e.state.end_session(kA, false, t);
       }},
      {"a backlog served with the next requests",
       [&](EngineRig& e, std::uint64_t t, auto& subs) {
         if (t == 0) {
           // One notification per message and three items make a backlog of three. The first
           // message uses the request parked at 0, and the other two can leave only when the
           // requests at 1230 and 1470 arrive, which is well off the publishing instants.
           subs.push_back(e.subscribe(kA, revised(1000, 100, 300, 1)));
           for (std::uint32_t node : {1u, 2u, 3u})
             (void)create_monitored_item(e.state.subscriptions, kA, subs[0], data_item(node, 1000), 0);
           for (std::uint32_t node : {1u, 2u, 3u}) e.source.values[node] = dv(node);
           e.publish(kA);
         }
         if (t == 1230 || t == 1470) e.publish(kA);
       }},
      {"samples of several intervals, keep-alives and lifetimes",
       [&](EngineRig& e, std::uint64_t t, auto& subs) {
         if (t == 0) {
           subs.push_back(e.subscribe(kA, revised(30, 2, 6)));
           subs.push_back(e.subscribe(kB, revised(100, 3, 9)));
           // Intervals of 20, 40, 60 and 80 ms with changing values give many different due
           // instants.
           for (std::uint32_t node : {1u, 2u, 3u, 4u})
             (void)create_monitored_item(e.state.subscriptions, kA, subs[0], data_item(node, 20 * node, 2), 0);
         }
         e.source.values[1 + (t / 10) % 4] = dv(static_cast<double>(t));
         // Requests from session A stop before 1200, which leaves at least 800 ms in which its
         // subscription, with a lifetime of six visits at 30 ms, can run out. Expiry is therefore
         // part of the comparison too.
         if (t % 40 == 0 && t < 1200 && e.state.parked.size_of(kA) < 2) e.publish(kA);
         if (t == 300) (void)create_monitored_item(e.state.subscriptions, kB, subs[1], data_item(6, 70), 0);
         if (t == 250 || t == 600) e.publish(kB);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig every, skipping;
    std::vector<std::string> log[2];
    std::vector<std::uint32_t> subs[2];
    int skipped = 0;
    for (std::uint64_t t = 0; t <= 2000; t += 10) {
      for (int which = 0; which < 2; ++which) {
        EngineRig& e = which == 0 ? every : skipping;
        // The skipping engine does not tick at every instant, so its own clock would fall behind
        // and has to be set each time.
        e.now = t;
        // The traffic comes first on both engines, since a request may itself create work for this
        // instant. Only then is the second engine asked whether it needs the tick.
        c.act(e, t, subs[which]);
        if (which == 1 && e.state.next_due_ms(t) > t) {
          ++skipped;
          continue;
        }
        for (std::uint32_t id : e.tick()) log[which].push_back(fmt::format("{} expired {}", t, id));
        // The whole encoded answer is logged with its time. A difference in any field, or an
        // answer that is merely late, makes the logs differ.
        for (auto& r : e.sent()) {
          Buffer b;
          ASSERT_TRUE(r.encode_to(b));
          log[which].push_back(fmt::format("{} answer {:02x}", t, fmt::join(b, "")));
        }
      }
    }
    EXPECT_EQ(log[0], log[1]);
    // Two silent engines would agree without proving anything. In the same way, an engine that
    // names every instant as due would pass the comparison, so more than 20 of the 201 instants
    // must have been skipped.
    EXPECT_FALSE(log[0].empty());
    EXPECT_GT(skipped, 20) << "most instants have nothing due";
  }
}

TEST(PublishCycle, KeepAliveAtMaxKeepAliveCount) {
  for (std::uint32_t keep_alive : {1u, 3u}) {
    EngineRig e;
    e.subscribe(kA, revised(10, keep_alive, 30));
    e.publish(kA);
    e.tick();  // first visit only starts the clock
    std::vector<PublishResponse> got;
    // Counts visits after the one that started the clock. The limit of 10 ends the loop when no
    // keep-alive comes.
    int visits = 0;
    while (got.empty() && visits < 10) {
      e.tick();
      ++visits;
      got = e.sent();
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(visits, static_cast<int>(keep_alive));
    EXPECT_TRUE(got[0].notification_message.notification_data.empty());
    // A keep-alive carries the number the next message with data will have, and that is 1 on a new
    // subscription.
    EXPECT_EQ(got[0].notification_message.sequence_number, 1u);
  }
}

TEST(PublishCycle, LifetimeExpiryWithoutRequests) {
  EngineRig e;
  const auto id = e.subscribe(kA, revised(10, 1, 3));
  // Starts the clock and counts for nothing. Two visits without a request follow, and the third
  // reaches the lifetime of 3 and reports the subscription as expired.
  e.tick();
  EXPECT_TRUE(e.tick().empty());
  EXPECT_TRUE(e.tick().empty());
  EXPECT_EQ(e.tick(), std::vector<std::uint32_t>{id});
  // Expiry has removed the session's only subscription, so the request is answered at once instead
  // of being parked.
  EXPECT_EQ(e.publish(kA)->header.service_result, kBadNoSubscription);
}

TEST(PublishCycle, NotificationPerChangeAtPublishingInterval) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(100, 10, 30));
  const auto item = create_monitored_item(e.state.subscriptions, kA, s, data_item(1, 100, 1), 0).id;
  ASSERT_NE(item, 0u);
  e.source.values[1] = dv(1);
  std::vector<PublishResponse> got;
  for (int k = 0; k < 60; ++k) {
    // The source changes every 100 ms, the same rhythm in which the item is sampled and the
    // subscription published, so each visit has exactly one change to report.
    if (e.now % 100 == 0) e.source.values[1] = dv(static_cast<double>(e.now));
    // Keeps one request waiting at all times, so that no message is held up for want of a request.
    if (e.state.parked.size_of(kA) == 0) e.publish(kA);
    e.tick();
    for (auto& r : e.sent()) got.push_back(std::move(r));
  }
  ASSERT_GE(got.size(), 5u);
  for (const auto& r : got) EXPECT_EQ(r.notification_message.notification_data.size(), 1u);
  // No gaps and no repeats: each message with data takes one number.
  for (std::size_t k = 1; k < got.size(); ++k)
    EXPECT_EQ(got[k].notification_message.sequence_number, got[k - 1].notification_message.sequence_number + 1);
}

TEST(PublishCycle, PriorityThenLongestUnservedThenId) {
  EngineRig e;
  const auto low = e.subscribe(kA, revised(10, 1, 30), 1);
  const auto high = e.subscribe(kA, revised(10, 1, 30), 5);
  // Both subscriptions owe a keep-alive at the same visit, but there is only one request, so the
  // engine has to choose.
  e.publish(kA);
  e.tick();
  e.tick();
  auto got = e.sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subscription_id, high);
  e.publish(kA);
  e.tick();
  got = e.sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subscription_id, high) << "priority first, even when served before";

  EngineRig f;
  const auto first = f.subscribe(kA, revised(10, 1, 30));
  const auto second = f.subscribe(kA, revised(10, 1, 30));
  f.publish(kA);
  f.tick();
  f.tick();
  // Same priority and neither served yet, so the lower id goes first. After that the second has
  // waited longer and takes the next request.
  EXPECT_EQ(f.sent().at(0).subscription_id, first);
  f.publish(kA);
  f.tick();
  EXPECT_EQ(f.sent().at(0).subscription_id, second) << "never served comes before served";
  (void)low;
}

TEST(PublishCycle, SequenceWrapRetransmissionLimitAndAcknowledgement) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(10, 100, 300));
  Subscription& sub = e.state.subscriptions.table.at(s);
  const auto item = create_monitored_item(e.state.subscriptions, kA, s, data_item(1), 0).id;
  (void)item;
  // Sets the counter at its end, so that the wrap comes with the first messages: the last number,
  // then 1 and 2. The number 0 is skipped.
  sub.next_sequence_number = kLastSequenceNumber;
  std::vector<std::uint32_t> seqs;
  // A new value in each round makes each message carry data and be retained. 110 rounds without
  // acknowledgements are enough to push the oldest messages out of the retransmission queue.
  for (int k = 0; k < 110; ++k) {
    e.source.values[1] = dv(k);
    e.publish(kA);
    e.tick();
    for (auto& r : e.sent())
      if (!r.notification_message.notification_data.empty()) seqs.push_back(r.notification_message.sequence_number);
  }
  ASSERT_GE(seqs.size(), 3u);
  EXPECT_EQ(seqs[0], kLastSequenceNumber);
  EXPECT_EQ(seqs[1], 1u);
  EXPECT_EQ(seqs[2], 2u);
  ASSERT_EQ(sub.retransmission_queue.size(), kRetransmissionQueueLimit);
  EXPECT_EQ(sub.retransmission_queue.back().sequence_number, seqs.back());
  // The literal 100 has to agree with kRetransmissionQueueLimit: the oldest message kept is the
  // hundredth from the end.
  EXPECT_EQ(sub.retransmission_queue.front().sequence_number, seqs[seqs.size() - 100]);

  const std::uint32_t newest = seqs.back();
  ASSERT_NE(find_retained(sub, newest), nullptr);
  // Acknowledgements are settled when the request arrives, in order: the first releases the newest
  // message, the repeat no longer finds it, subscription 99 does not exist, and the first number
  // of all was pushed out by the limit.
  e.publish(kA, {{s, newest}, {s, newest}, {99, 1}, {s, seqs[0]}});
  EXPECT_EQ(find_retained(sub, newest), nullptr);
  // The cancelled request still carries the four results back, so a client does not lose the
  // outcome of its acknowledgements along with the request.
  e.state.cancel_publishes(kA, e.next_request - 1);
  e.tick();
  auto got = e.sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.service_result, kBadRequestCancelledByClient);
  EXPECT_EQ(got[0].results, (std::vector<StatusCode>{StatusCode::good(), kBadSequenceNumberUnknown,
                                                     kBadSubscriptionIdInvalid, kBadSequenceNumberUnknown}));
}

// What one message leaves behind goes out with every request the session has parked, and with a
// request parked later at the next tick, not a publishing interval later.
TEST(PublishCycle, MaxNotificationsSplitsAcrossResponses) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(100, 10, 30, 2));
  Subscription& sub = e.state.subscriptions.table.at(s);
  ItemCreate three = data_item(1, 1e6, 5);
  // Chooses the ids 3 and 9 through the counter, so that the test can reach the items by number
  // and knows which one is served first.
  e.state.subscriptions.next_monitored_item_id = 2;
  create_monitored_item(e.state.subscriptions, kA, s, three, 0);  // id 3
  e.state.subscriptions.next_monitored_item_id = 8;
  create_monitored_item(e.state.subscriptions, kA, s, data_item(2, 1e6, 5), 0);  // id 9
  for (double v : {1.0, 2.0, 3.0}) sub.monitored_items.at(3).queue.push_back(dv(v));
  sub.monitored_items.at(9).queue.push_back(dv(9));
  // Marks the items as sampled at 0. With their interval of 1e6 ms they are not due again within
  // the test, and only the values queued by hand are published.
  for (auto& [id, item] : sub.monitored_items) item.last_sampled_at = 0;
  // Reads the notification as a count followed by pairs of handle and value. The value is not
  // needed, but it has to be read to reach the next handle.
  const auto handles = [](const PublishResponse& r) {
    std::vector<std::uint32_t> out;
    Reader in(*r.notification_message.notification_data.at(0).body);
    for (std::int32_t n = *in.i32(); n > 0; --n) {
      out.push_back(*in.u32());
      (void)binary::read_data_value(in, DecodeLimits{});
    }
    return out;
  };
  // The first tick starts the clock and the visit comes 100 ms later, at the eleventh tick, so
  // twelve are enough.
  const auto wait_due = [&] {
    std::vector<PublishResponse> got;
    for (int k = 0; k < 12 && got.empty(); ++k) {
      e.tick();
      got = e.sent();
    }
    return got;
  };
  e.publish(kA);
  e.publish(kA);
  auto both = wait_due();
  ASSERT_EQ(both.size(), 2u);
  // Four values with at most two per message: item 3 fills the first message with 1 and 2, and the
  // second takes its 3 together with the one value of item 9. Both leave at the same tick because
  // two requests were waiting.
  EXPECT_TRUE(both[0].more_notifications);
  EXPECT_EQ(handles(both[0]), (std::vector<std::uint32_t>{1, 1}));
  EXPECT_FALSE(both[1].more_notifications);
  EXPECT_EQ(handles(both[1]), (std::vector<std::uint32_t>{1, 2}));
  // The reference for later filtering is the last of the three reported values, not the first.
  EXPECT_EQ(sub.monitored_items.at(3).last_value, dv(3.0));
  EXPECT_EQ(sub.monitored_items.at(9).last_value, dv(9.0));

  for (double v : {4.0, 5.0, 6.0}) sub.monitored_items.at(3).queue.push_back(dv(v));
  e.publish(kA);
  auto first = wait_due();
  ASSERT_EQ(first.size(), 1u);
  // One value is left over, but the only request is used up.
  EXPECT_TRUE(first[0].more_notifications);
  e.tick();
  EXPECT_TRUE(e.sent().empty()) << "nothing to answer with";
  e.publish(kA);
  e.tick();
  auto next = e.sent();
  // The late request gets the remaining value at the very next tick, without waiting out another
  // 100 ms.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].more_notifications);
  EXPECT_EQ(handles(next[0]), (std::vector<std::uint32_t>{1}));
}

// Text of a chosen length makes the size of a value easy to set. A different fill character gives
// a value of the same size that counts as a change.
DataValue text_value(std::size_t size, char fill = 'x') {
  DataValue d;
  d.value = Variant(ScalarValue(String(std::string(size, fill))));
  return d;
}

// The client handle and value of every data change of a response.
std::vector<std::pair<std::uint32_t, DataValue>> data_changes(const PublishResponse& r) {
  std::vector<std::pair<std::uint32_t, DataValue>> out;
  for (const auto& data : r.notification_message.notification_data) {
    if (data.type_id != NodeId::numeric(0, type_ids::DataChangeNotification)) continue;
    Reader in(*data.body);
    for (std::int32_t n = *in.i32(); n > 0; --n) {
      const std::uint32_t handle = *in.u32();
      out.emplace_back(handle, *binary::read_data_value(in, DecodeLimits{}));
    }
  }
  return out;
}

// A message carries what fits in the largest response of the request's connection, and leaves the
// rest for the next; a value that alone is larger is replaced by a status saying so, and its
// reference for the filters stays the real value. Numbers fill messages as before.
TEST(PublishCycle, MessagesKeepWithinTheLargestResponse) {
  // Messages are filled to 61,440 octets, a sixteenth less than the 65,536 allowed. Two texts of
  // 25,000 fit and a third would make 75,000. 10 and 40,000 go together, but 30,000 more would
  // pass the bound. A text of 70,000 does not fit even alone and is replaced by a status, after
  // which its two small neighbours still share its message.
  constexpr std::uint32_t kLargest = 64 * 1024;
  const struct {
    const char* name;
    std::vector<DataValue> values;  // one item each
    std::vector<std::size_t> per_message;
    std::size_t too_large;  // values sent as BadResponseTooLarge
  } cases[] = {
      {"two fifths of a message each", std::vector<DataValue>(5, text_value(25'000)), {2, 2, 1}, 0},
      {"larger than a message", {text_value(100'000)}, {1}, 1},
      {"a large one among small ones", {text_value(10), text_value(70'000), text_value(10)}, {3}, 1},
      {"more than one message among small ones", {text_value(10), text_value(40'000), text_value(30'000)}, {2, 1}, 0},
      {"numbers", std::vector<DataValue>(1000, dv(1.5)), {1000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig e;
    const auto s = e.subscribe(kA, revised(10, 100, 300));
    Subscription& sub = e.state.subscriptions.table.at(s);
    // The interval of 1e6 ms lets each item be sampled once only, so the values counted below are
    // the initial ones and nothing else.
    for (std::uint32_t k = 0; k < c.values.size(); ++k) {
      const auto id = create_monitored_item(e.state.subscriptions, kA, s, data_item(k + 1, 1e6), 0).id;
      e.source.values[k + 1] = c.values[k];
      (void)id;
    }
    // Parks as many requests as messages are expected before the first tick, so that a missing
    // message is not just one that lacked a request.
    for (std::size_t k = 0; k < c.per_message.size(); ++k)
      e.publish(kA, {}, 0, 0, kLargest);
    std::vector<PublishResponse> got;
    for (int k = 0; k < 5 && got.size() < c.per_message.size(); ++k) {
      e.tick();
      for (auto& r : e.sent()) got.push_back(std::move(r));
    }
    ASSERT_EQ(got.size(), c.per_message.size());
    std::size_t too_large = 0;
    for (std::size_t m = 0; m < got.size(); ++m) {
      const auto changes = data_changes(got[m]);
      EXPECT_EQ(changes.size(), c.per_message[m]) << "message " << m;
      // Each message but the last announces that more is waiting.
      EXPECT_EQ(got[m].more_notifications, m + 1 < got.size()) << "message " << m;
      auto body = PublishResponse::encode(got[m]);
      ASSERT_TRUE(body);
      EXPECT_LE(body->size(), kLargest - kLargest / 16) << "message " << m;
      for (const auto& [handle, value] : changes) {
        if (value.status == kBadResponseTooLarge) {
          ++too_large;
          EXPECT_TRUE(value.value.is_null());
        } else {
          EXPECT_EQ(value, c.values[handle - 1]);
        }
      }
    }
    EXPECT_EQ(too_large, c.too_large);
    for (const auto& [id, item] : sub.monitored_items) {
      // Also holds for a value that was replaced by a status: comparing later samples with the
      // status would make the unchanged large value count as a change each time.
      EXPECT_EQ(item.last_value, c.values[item.client_handle - 1]);
      EXPECT_TRUE(item.queue.empty());
    }
  }
}

// Every item keeps copies of its own of a large value (its queued samples and its last value): past
// a session's or the server's budget an item queues BadOutOfMemory without a value instead, once,
// and the value goes out again when there is room. The counts of held memory agree with the items
// after every change.
TEST(HeldMemory, LargeValuesStayWithinTheBudgets) {
  constexpr std::size_t kText = 1000;
  EngineRig e;
  auto& subs = e.state.subscriptions;
  // Room for ten texts in a session and fifteen on the server, so the first session meets its own
  // budget and the second meets the server's.
  subs.limits.max_held_bytes_per_session = 10 * kText;
  subs.limits.max_held_bytes = 15 * kText;
  e.source.values[1] = text_value(kText);
  // Compares the running counts with the items themselves. It is called after each step because a
  // count that drifts would otherwise show only much later, as a wrong refusal.
  const auto counted = [&] { EXPECT_EQ(counts_disagree(subs), ""); };
  const auto held_by = [&](const SessionKey& session) {
    std::size_t n = 0;
    for (const auto& [sid, s] : subs.table) n += s.session_key == session ? s.held : 0;
    return n;
  };
  // Counts queued refusals only, which are a status without a value. Refusals already published
  // are no longer in the queue and do not count.
  const auto refused = [&](std::uint32_t sid) {
    std::size_t n = 0;
    for (const auto& [iid, item] : subs.table.at(sid).monitored_items)
      for (std::size_t k = 0; k < item.queue.size(); ++k)
        n += item.queue[k].status == kBadOutOfMemory && item.queue[k].value.is_null() ? 1 : 0;
    return n;
  };
  const auto a = e.subscribe(kA, revised(10, 100, 300));
  const auto b = e.subscribe(kB, revised(10, 100, 300));
  std::vector<std::uint32_t> a_items;
  // All thirty items watch the same node, yet each holds a copy that is charged to it, so 30,000
  // octets are wanted where 10,000 are allowed.
  for (int k = 0; k < 30; ++k) a_items.push_back(create_monitored_item(subs, kA, a, data_item(1, 0, 3), 0).id);
  // Session A is sampled before session B has any items, which decides who gets the room. A then
  // holds 10 texts with 20 refused, and B gets the remaining 5 with 25 refused.
  e.tick();
  for (int k = 0; k < 30; ++k) create_monitored_item(subs, kB, b, data_item(1, 0, 3), 0);
  e.tick();
  counted();
  EXPECT_EQ(held_by(kA), 10 * kText) << "the session's budget";
  EXPECT_EQ(held_by(kB), 5 * kText) << "what the server's budget leaves";
  EXPECT_EQ(refused(a), 20u);
  EXPECT_EQ(refused(b), 25u);

  e.tick();
  counted();
  EXPECT_EQ(refused(a), 20u) << "an item refused once is not refused again for the same value";

  e.publish(kA);
  const auto first = e.sent().empty() ? (e.tick(), e.sent()) : e.sent();
  ASSERT_EQ(first.size(), 1u);
  std::size_t values = 0, refusals = 0;
  for (const auto& [handle, value] : data_changes(first[0])) {
    values += value == text_value(kText) ? 1 : 0;
    refusals += value.status == kBadOutOfMemory ? 1 : 0;
  }
  EXPECT_EQ(values, 10u);
  EXPECT_EQ(refusals, 20u);
  counted();
  // Publishing moves a value from the queue to the last value, so it still occupies memory and
  // frees nothing.
  EXPECT_EQ(held_by(kA), 10 * kText) << "reported values are kept as last values";

  // Items that held the value go: their room goes to items that had been refused.
  std::vector<std::uint32_t> holders;
  // Collects the ten items that have a text. Deleting four of them gives back 4,000 octets, and at
  // the next tick four of the refused items take that room, which brings the session back to its
  // full budget.
  for (const auto& [iid, item] : subs.table.at(a).monitored_items)
    if (item.held != 0) holders.push_back(iid);
  ASSERT_EQ(holders.size(), 10u);
  (void)delete_monitored_items(subs, subs.table.at(a), std::span(holders).first(4));
  counted();
  e.tick();
  counted();
  EXPECT_EQ(held_by(kA), 10 * kText);

  // A changed value that fits everywhere replaces the large one.
  e.source.values[1] = dv(2.0);
  e.tick();
  e.publish(kA);
  e.publish(kB);
  e.tick();
  e.tick();
  (void)e.sent();
  counted();

  // The ways an item's values go: a smaller queue, disabling, a transfer, deleting the subscription.
  e.source.values[1] = text_value(kText, 'y');
  e.tick();
  counted();
  // Shrinks the queues of some items, then disables others. Each of these must take off exactly
  // what the dropped values held.
  MonitoringParameters p;
  p.queue_size = 1;
  p.discard_oldest = true;
  for (std::uint32_t id : std::span(a_items).subspan(20)) modify_monitored_item(subs, kA, a, id, p, false);
  counted();
  set_monitoring_mode(subs.table.at(a), MonitoringMode::Disabled, std::span(a_items).subspan(25));
  counted();
  // What the subscription holds moves from the account of session A to that of session B, while
  // the server's total is not changed by the change of owner.
  ASSERT_TRUE(transfer_subscription(subs, a, kB, true));
  counted();
  subs.remove(b);
  e.tick();
  counted();
  // After the other subscription is gone and a further tick has sampled, the new owner is held to
  // the session's budget as the first one was.
  EXPECT_LE(held_by(kB), 10 * kText);
}

// Messages kept for Republish hold their notifications' bodies: past the budget the subscription that
// keeps the most gives up its oldest first; acknowledgements and deletions give their octets back.
TEST(HeldMemory, RetainedMessagesStayWithinTheBudget) {
  EngineRig e;
  auto& subs = e.state.subscriptions;
  subs.limits.max_retained_bytes = 100'000;
  const auto a = e.subscribe(kA, revised());
  const auto b = e.subscribe(kB, revised());
  // Builds a message whose single body has exactly the given size, so the counts below are plain
  // sums of those sizes.
  const auto message = [](std::uint32_t seq, std::size_t size) {
    return RetainedMessage{{ExtensionObject::binary(type_ids::DataChangeNotification,
                                                    Bytes::from_vector(std::vector<std::uint8_t>(size, 1)))},
                           DateTime{},
                           seq};
  };
  const auto seqs = [&](std::uint32_t sid) {
    std::vector<std::uint32_t> out;
    for (const auto& m : subs.table.at(sid).retransmission_queue) out.push_back(m.sequence_number);
    return out;
  };
  subs.retain(subs.table.at(b), message(1, 30'000));
  // The third message of a brings the total to 120,000 and costs it number 1; the fourth does the
  // same and costs it number 2. The other subscription keeps its only message, since a holds more
  // at both moments.
  for (std::uint32_t k = 1; k <= 4; ++k) subs.retain(subs.table.at(a), message(k, 30'000));
  EXPECT_EQ(seqs(a), (std::vector<std::uint32_t>{3, 4})) << "the one that keeps the most gives way";
  EXPECT_EQ(seqs(b), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(subs.retained_bytes, 90'000u);

  // An acknowledgement gives back what its message held.
  const SubscriptionAcknowledgement ack[] = {{a, 3}};
  // Number 3 is released while the request is being admitted, so no tick is needed before the
  // counts are read.
  e.publish(kA, {ack[0]});
  EXPECT_EQ(seqs(a), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(subs.table.at(a).retained_bytes, 30'000u);
  EXPECT_EQ(subs.retained_bytes, 60'000u);

  // A message larger than the budget is sent and not kept.
  subs.retain(subs.table.at(b), message(2, 150'000));
  // To make room the subscription gives up its older message and then the new one itself, since
  // 150,000 octets do not fit on their own.
  EXPECT_LE(subs.retained_bytes, subs.limits.max_retained_bytes);
  EXPECT_TRUE(seqs(b).empty());

  subs.remove(a);
  EXPECT_EQ(subs.retained_bytes, subs.table.at(b).retained_bytes);
}

// A sampling item linked to a trigger is reported only together with the trigger's own notifications.
TEST(PublishCycle, TriggerReportsItsLinkedSamplingItems) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(10, 100, 300));
  Subscription& sub = e.state.subscriptions.table.at(s);
  const auto trigger = create_monitored_item(e.state.subscriptions, kA, s, data_item(1, 10, 5), 0).id;
  const auto linked = create_monitored_item(e.state.subscriptions, kA, s, data_item(2, 10, 5), 0).id;
  // The linked item only samples, so it queues its changes but does not report them by itself.
  const std::array<std::uint32_t, 1> ids{linked};
  set_monitoring_mode(sub, MonitoringMode::Sampling, ids);
  ASSERT_TRUE(set_triggering(sub, trigger, ids, {}));
  // Counts the answers that carry data over some ticks, with a request waiting throughout, so a
  // result of 0 means that there was nothing to report.
  const auto run = [&](int ticks) {
    std::size_t with_data = 0;
    for (int k = 0; k < ticks; ++k) {
      if (e.state.parked.size_of(kA) == 0) e.publish(kA);
      e.tick();
      for (auto& r : e.sent()) with_data += !r.notification_message.notification_data.empty();
    }
    return with_data;
  };
  e.source.values[1] = dv(1);
  e.source.values[2] = dv(2);
  // The initial values of both items leave in a single message, since the trigger has a
  // notification of its own at that moment.
  EXPECT_EQ(run(5), 1u);
  EXPECT_EQ(sub.monitored_items.at(linked).last_value, dv(2));
  e.source.values[2] = dv(5);
  EXPECT_EQ(run(5), 0u) << "the linked item alone reports nothing";
  // The new value 5 has been sampled and waits in the queue. The last value moves only when
  // something is reported, so it still shows 2.
  EXPECT_EQ(sub.monitored_items.at(linked).last_value, dv(2));
  e.source.values[1] = dv(3);
  EXPECT_EQ(run(5), 1u);
  EXPECT_EQ(sub.monitored_items.at(trigger).last_value, dv(3));
  // The change of the trigger takes the waiting 5 along, although the linked item did not change
  // in this run.
  EXPECT_EQ(sub.monitored_items.at(linked).last_value, dv(5));
}

TEST(PublishRequests, LastSubscriptionGoneAnswersWaitingRequests) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(1000, 10, 30));
  e.subscribe(kB, revised(1000, 10, 30));
  e.publish(kA);
  e.publish(kA);
  e.publish(kB);
  // Removing the subscription does not answer anybody yet. The two waiting requests are settled by
  // the next tick, and the one of session B stays parked.
  e.state.subscriptions.remove(s);
  e.tick();
  auto sent = e.sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(r.header.service_result, kBadNoSubscription);
  EXPECT_EQ(e.state.parked.size_of(kB), 1u) << "a session that still subscribes keeps its requests";
}

TEST(PublishRequests, AdmissionTimeoutAndClosedChannels) {
  EngineRig e;
  // With 1,000 s between visits the subscription publishes nothing during the test, so each answer
  // seen comes from admission or a timeout.
  e.subscribe(kA, revised(1e6, 1, 30));
  EXPECT_EQ(e.publish(kB)->header.service_result, kBadNoSubscription);
  // A session may park 100 requests, and the 101st is refused at once. The parked ones are then
  // dropped without answers, which leaves the session's queue empty for the timeout test.
  for (int k = 0; k < 100; ++k) EXPECT_FALSE(e.publish(kA).has_value());
  EXPECT_EQ(e.publish(kA)->header.service_result, kBadTooManyPublishRequests);
  e.state.parked.drop_session(kA);

  e.publish(kA, {}, 50);
  // The request arrived at 0 and these ticks are at 0 to 40 ms, so its 50 ms have not passed yet.
  for (int k = 0; k < 5; ++k) e.tick();
  EXPECT_TRUE(e.sent().empty());
  e.tick();  // 50 ms after arrival
  auto got = e.sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header.service_result, kBadTimeout);

  // Answers for a closed channel are dropped, and so are its parked requests.
  e.publish(kA, {}, 10);
  e.state.close_channel(7);
  EXPECT_FALSE(e.state.parked.has(kA));
  // The session still has its subscription, so the request is parked although channel 7 is closed.
  // It times out after 10 ms, and its answer has nowhere to go.
  e.publish(kA, {}, 10);
  e.tick();
  e.tick();
  EXPECT_TRUE(e.sent().empty());
}

TEST(PublishCycle, OrphanLifeIsCapped) {
  EngineRig e;
  e.state.subscriptions.limits.orphan_life_cap_ms = 100;
  const auto id = e.subscribe(kA, revised(1000, 10, 30000));
  e.tick();
  // Ends the session but keeps its subscription. The lifetime of 30,000 visits at 1 s would run
  // for more than eight hours; the cap of 100 ms counted from 10 ms makes it end at 110.
  e.state.end_session(kA, false, e.now);
  std::vector<std::uint32_t> expired;
  // Eleven ticks cover the instants from 10 to 110 ms, so the last one is just enough.
  for (int k = 0; k < 11 && expired.empty(); ++k) expired = e.tick();
  EXPECT_EQ(expired, std::vector<std::uint32_t>{id});
}

// With no subscription left the runtime stops ticking, so nothing drops the schedule's entries as
// they come due: whichever way the last subscription goes, they go with it.
TEST(Sampling, TheLastSubscriptionGoneTakesTheScheduleAlong) {
  struct Case {
    const char* name;
    std::function<void(EngineRig&, std::uint32_t)> end;
  };
  const Case cases[] = {
      {"its session ended", [](EngineRig& e, std::uint32_t) { e.state.end_session(kA, true, e.now); }},
      {"deleted", [](EngineRig& e, std::uint32_t id) { ASSERT_TRUE(e.state.subscriptions.remove(id)); }},
      {"expired after its session ended without deleting it",
       [](EngineRig& e, std::uint32_t) {
         e.state.end_session(kA, false, e.now);
         // With the session gone nobody publishes, and nine visits at 10 ms end the subscription
         // well within the 100 ticks.
         for (int k = 0; k < 100 && !e.state.subscriptions.table.empty(); ++k) e.tick();
         ASSERT_TRUE(e.state.subscriptions.table.empty());
       }},
  };
  for (const auto& c : cases) {
    EngineRig e;
    auto& subs = e.state.subscriptions;
    const auto id = e.subscribe(kA, revised(10, 3, 9));
    for (std::uint32_t n = 1; n <= 200; ++n) (void)create_monitored_item(subs, kA, id, data_item(n, 100), 0);
    e.tick();
    // Each item has been sampled once and has one entry for its next time, which shows that there
    // is something to clear.
    ASSERT_EQ(subs.schedule.size(), 200u) << c.name;
    c.end(e, id);
    // Checked right after the subscription has gone, without a further tick, because the runtime
    // may not give one.
    EXPECT_EQ(subs.schedule.size(), 0u) << c.name;
    EXPECT_EQ(subs.schedule.first_due(), kNoDeadline) << c.name;
    // The next subscription is sampled from its first tick, as the first was.
    const auto next = e.subscribe(kB, revised(10, 3, 9));
    (void)create_monitored_item(subs, kB, next, data_item(1, 100), 0);
    e.source.reads = 0;
    e.tick();
    // An emptied schedule must still accept new items: the next item, on another session, is read
    // at its first tick.
    EXPECT_EQ(e.source.reads, 1) << c.name;
  }
}

TEST(PublishCycle, UnencodableValueCostsOnlyItsOwnResponse) {
  EngineRig e;
  const auto bad = e.subscribe(kA, revised(10, 10, 30));
  const auto good = e.subscribe(kB, revised(10, 10, 30));
  create_monitored_item(e.state.subscriptions, kA, bad, data_item(1), 0);
  create_monitored_item(e.state.subscriptions, kB, good, data_item(2), 0);
  DataValue broken = dv(1);
  // Picoseconds must stay below 10,000, so this value can be sampled and queued but not encoded.
  broken.source_picoseconds = 10000;
  e.source.values[1] = broken;
  e.source.values[2] = dv(2);
  e.publish(kA);
  e.publish(kB);
  e.tick();
  e.tick();
  auto got = e.sent();
  // Session B gets its answer from the same tick in which the message for session A could not be
  // encoded. A's request is neither answered with an error nor lost.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].subscription_id, good);
  EXPECT_EQ(e.state.parked.size_of(kA), 1u) << "the request waits for the next message";
}

TEST(Transfer, MovesAndAsksForInitialValues) {
  Subscriptions subs;
  const auto s = (*subs.create(kA, revised(), true, 0))->id;
  const auto id = create_monitored_item(subs, kA, s, data_item(1), 0).id;
  auto& item = subs.table.at(s).monitored_items.at(id);
  // Puts the item in the state of one that has been sampled and has reported its first value, so
  // that each of the three resets below can be seen.
  item.queue.push_back(dv(1));
  item.last_sampled_at = 4;
  item.initial_pending = false;
  // An unknown subscription is refused and leaves the others as they are.
  EXPECT_FALSE(transfer_subscription(subs, 77, kB, true));
  ASSERT_TRUE(transfer_subscription(subs, s, kB, true));
  EXPECT_EQ(subs.table.at(s).session_key, kB);
  // Values queued for the old owner are dropped, and the item becomes due at once with its next
  // sample passing uncompared, so the new owner starts from the current value even if it has not
  // changed.
  EXPECT_TRUE(item.queue.empty());
  EXPECT_FALSE(item.last_sampled_at);
  EXPECT_TRUE(item.initial_pending);
}

// The session that loses a subscription to TransferSubscriptions hears of it once, on a waiting
// request at the next tick or on its next Publish; an orphan's gone session and a transfer to the
// owner itself tell nobody.
TEST(Transfer, LosingSessionGetsOneStatusChange) {
  struct Row {
    const char* name;
    bool parked;
    bool orphaned;
    SessionKey taker;
    bool told;
  };
  const Row rows[] = {
      {"waiting request", true, false, kB, true},
      {"next publish", false, false, kB, true},
      {"orphan", false, true, kB, false},
      {"own subscription", true, false, kA, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig e;
    const auto id = e.subscribe(kA, revised(1000, 10, 300));
    // A number other than 1 shows that the notice takes its number from the subscription that was
    // lost and not from a fresh counter.
    e.state.subscriptions.table.at(id).next_sequence_number = 5;
    if (row.parked) {
      // Two requests, so that the first can carry the notice and the second shows that the notice
      // is not repeated.
      e.publish(kA);
      e.publish(kA);
    }
    if (row.orphaned) e.state.end_session(kA, false, e.now);
    Buffer body;
    // The body is a list of one subscription id followed by the flag that asks for initial values.
    binary::put(body, std::int32_t{1});
    binary::put(body, id);
    body.push_back(1);
    Reader in(Bytes::from_vector(std::move(body)));
    ASSERT_TRUE(wire::transfer_subscriptions(e.state, row.taker, RequestHeader{}, in, {}));
    EXPECT_EQ(e.state.subscriptions.table.at(id).session_key, row.taker);
    EXPECT_EQ(e.state.status_changes_of(kA), row.told ? 1u : 0u);
    e.tick();
    std::vector<PublishResponse> answers = e.sent();
    // With no request waiting the notice is kept, and the next Publish gets it as its direct
    // answer.
    if (!row.parked && !row.orphaned) {
      auto direct = e.publish(kA);
      ASSERT_TRUE(direct);
      answers.push_back(std::move(*direct));
    }
    // For the rows where nobody is told, any answer must be without notifications; having no
    // answer at all is fine too.
    if (!row.told) {
      for (const auto& r : answers) EXPECT_TRUE(r.notification_message.notification_data.empty());
      continue;
    }
    ASSERT_FALSE(answers.empty());
    const auto& notice = answers.front();
    EXPECT_EQ(notice.header.service_result, StatusCode::good());
    EXPECT_EQ(notice.subscription_id, id);
    EXPECT_TRUE(notice.available_sequence_numbers.empty());
    // The notice shows the subscription's next number without using it up: the counter is still 5
    // at the end, so the new owner sees no gap.
    EXPECT_EQ(notice.notification_message.sequence_number, 5u);
    ASSERT_EQ(notice.notification_message.notification_data.size(), 1u);
    const auto& data = notice.notification_message.notification_data[0];
    EXPECT_EQ(data.type_id, NodeId::numeric(0, type_ids::StatusChangeNotification));
    // The status 0x002D0000 with its lowest octet first, followed by a single zero octet for empty
    // diagnostic information.
    EXPECT_EQ(std::vector<std::uint8_t>(data.body->begin(), data.body->end()),
              (std::vector<std::uint8_t>{0, 0, 0x2D, 0, 0}));
    // Told once: what the session still asks for finds it without subscriptions.
    for (std::size_t k = 1; k < answers.size(); ++k) EXPECT_EQ(answers[k].header.service_result, kBadNoSubscription);
    EXPECT_EQ(e.publish(kA)->header.service_result, kBadNoSubscription);
    EXPECT_EQ(e.state.status_changes_of(kA), 0u);
    EXPECT_EQ(e.state.subscriptions.table.at(id).next_sequence_number, 5u) << "the number stays with the subscription";
  }
}

}  // namespace

namespace {

// Interval, three counts of 0, the publishing flag and the priority, 22 octets in all. Extra
// octets are appended as zeros to test trailing data, and the flag can be given a value that is
// not a boolean.
Buffer create_subscription_body(double interval, std::uint8_t enabled = 1, std::size_t extra = 0) {
  Buffer b;
  binary::put(b, interval);
  binary::put(b, std::uint32_t{0});
  binary::put(b, std::uint32_t{0});
  binary::put(b, std::uint32_t{0});
  b.push_back(enabled);
  b.push_back(0);
  b.resize(b.size() + extra);
  return b;
}

// The body is taken by value, so the same request can be sent twice by passing the buffer again.
Result<Bytes> call(Result<Bytes> (*handler)(SubscriptionState&, const SessionKey&, const RequestHeader&, Reader&),
                   SubscriptionState& state, const SessionKey& session, Buffer body) {
  Reader in(Bytes::from_vector(std::move(body)));
  return handler(state, session, RequestHeader{}, in);
}

// A reply split after its header: the reader stands at the first field of the service's own
// result, and each read moves it on.
struct Answer {
  StatusCode service_result;
  Reader rest;
};

Answer answer(const Bytes& body) {
  Reader in(body);
  auto h = ResponseHeader::decode(in, DecodeLimits{});
  // A header that cannot be decoded is recorded as a failure here, so the default status returned
  // with it cannot make a test pass.
  EXPECT_TRUE(h);
  return {h ? h->service_result : StatusCode{}, in};
}

// A list that cannot be read comes back empty, which then fails the comparison with the expected
// statuses.
std::vector<std::uint32_t> status_results(Reader& in) {
  auto list = binary::read_u32_array(in, 1000);
  return list ? *list : std::vector<std::uint32_t>{};
}

TEST(SubscriptionWire, CreateDecodingAndRevision) {
  SubscriptionState state;
  struct Case {
    Buffer body;
    std::string error;
  };
  Buffer short_body = create_subscription_body(5);
  short_body.pop_back();
  // One octet too many, one too few and a flag of 2 are errors of decoding, so the handler gives
  // no reply at all. A bad value in a well-formed request is different: the NaN below gets a reply
  // with a bad service result.
  const Case cases[] = {
      {create_subscription_body(5, 1, 1), "invalid length 1"},
      {short_body, "truncated binary value"},
      {create_subscription_body(5, 2), "invalid length 2"},
  };
  for (const auto& c : cases) {
    auto r = call(wire::create_subscription, state, kA, c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_TRUE(state.subscriptions.table.empty());

  auto ok = call(wire::create_subscription, state, kA, create_subscription_body(5));
  ASSERT_TRUE(ok);
  auto a = answer(*ok);
  EXPECT_EQ(a.service_result, StatusCode::good());
  // The id is 1, so the three malformed requests used none. The interval of 5 ms and the counts of
  // 0 come back as 10 ms, a lifetime of 3 and a keep-alive of 1, the same as from revise.
  EXPECT_EQ(*a.rest.u32(), 1u);
  EXPECT_EQ(*a.rest.f64(), 10.0);
  EXPECT_EQ(*a.rest.u32(), 3u);
  EXPECT_EQ(*a.rest.u32(), 1u);

  auto nan = answer(*call(wire::create_subscription, state, kA, create_subscription_body(kNaN)));
  EXPECT_EQ(nan.service_result, kBadInvalidArgument);
}

TEST(SubscriptionWire, ListsAnswerPerIdAndRepublishReturnsRetained) {
  SubscriptionState state;
  const auto own = (*state.subscriptions.create(kA, revised(), true, 0))->id;
  const auto foreign = (*state.subscriptions.create(kB, revised(), true, 0))->id;
  // Setting the publishing mode puts a flag ahead of the list of ids, and deletion sends the list
  // alone, so the flag is optional.
  const auto ids = [](std::vector<std::uint32_t> v, std::optional<std::uint8_t> flag) {
    Buffer b;
    if (flag) b.push_back(*flag);
    binary::put(b, static_cast<std::int32_t>(v.size()));
    for (auto x : v) binary::put(b, x);
    return b;
  };
  auto mode = answer(*call(wire::set_publishing_mode, state, kA, ids({own, foreign, 99}, 0)));
  // A subscription of another session gets the same status as one that does not exist, and it is
  // left unchanged, as the check on its publishing flag shows.
  EXPECT_EQ(status_results(mode.rest), (std::vector<std::uint32_t>{0, 0x80280000u, 0x80280000u}));
  EXPECT_FALSE(state.subscriptions.table.at(own).publishing_enabled);
  EXPECT_TRUE(state.subscriptions.table.at(foreign).publishing_enabled);
  EXPECT_EQ(answer(*call(wire::set_publishing_mode, state, kA, ids({}, 1))).service_result, kBadNothingToDo);
  // An empty list and a list of 1001 ids fail as a whole, before any id is looked at: the
  // subscription named 1001 times still exists for the checks below.
  EXPECT_EQ(answer(*call(wire::delete_subscriptions, state, kA, ids(std::vector<std::uint32_t>(1001, own), {})))
                .service_result,
            kBadTooManyOperations);

  auto& sub = state.subscriptions.table.at(own);
  // Places a message straight in the queue, which gives it a known number and time without running
  // a publish cycle.
  sub.retransmission_queue.push_back(
      {{ExtensionObject::binary(type_ids::DataChangeNotification, Bytes::copy_of(std::string_view("abcd")))},
       DateTime{42},
       6});
  Buffer req;
  binary::put(req, own);
  binary::put(req, std::uint32_t{6});
  // Republishing does not use the message up. Only an acknowledgement or the limits take it away,
  // so a second request gets the same reply.
  for (int twice = 0; twice < 2; ++twice) {
    auto r = answer(*call(wire::republish, state, kA, req));
    EXPECT_EQ(r.service_result, StatusCode::good());
    EXPECT_EQ(*r.rest.u32(), 6u);
    EXPECT_EQ(*r.rest.i64(), 42);
    EXPECT_EQ(*r.rest.i32(), 1);
  }
  EXPECT_EQ(answer(*call(wire::republish, state, kB, req)).service_result, kBadSubscriptionIdInvalid);
  Buffer missing;
  binary::put(missing, own);
  binary::put(missing, std::uint32_t{7});
  EXPECT_EQ(answer(*call(wire::republish, state, kA, missing)).service_result, kBadMessageNotAvailable);

  auto del = answer(*call(wire::delete_subscriptions, state, kA, ids({own, own}, {})));
  // The ids are handled in turn, so the second mention of the same subscription finds it gone.
  EXPECT_EQ(status_results(del.rest), (std::vector<std::uint32_t>{0, 0x80280000u}));
}

}  // namespace

namespace {

// Each name becomes one selected field: the event type, a path of a single name in namespace 0,
// the attribute and a null index range. The fields of a notification come back in the order of the
// names.
ExtensionObject select_filter(std::vector<std::string> names) {
  Buffer b;
  binary::put(b, static_cast<std::int32_t>(names.size()));
  for (const auto& name : names) {
    (void)binary::write_node_id(b, NodeId::numeric(0, node_ids::BaseEventType));
    binary::put(b, std::int32_t{1});
    binary::put(b, std::uint16_t{0});
    binary::put(b, static_cast<std::int32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    binary::put(b, std::uint32_t{13});
    binary::put(b, std::int32_t{-1});
  }
  return ExtensionObject::binary(type_ids::EventFilter, Bytes::from_vector(std::move(b)));
}

// The source is a node in namespace 1, which is what items on a source node are matched by. Each
// record gets a fresh event id, so two events with the same text are still two events.
velk::opcua::events::EventRecord raised(std::uint32_t source, std::string message) {
  velk::opcua::events::EventRecord r;
  r.source_name = "dev";
  r.message = std::move(message);
  r.event_type = NodeId::numeric(0, node_ids::BaseEventType);
  r.source_node = NodeId::numeric(1, source);
  r.event_id = velk::opcua::events::fresh_event_id();
  r.severity = 500;
  return r;
}

// The fields of the EventNotificationList of a response: (client handle, Message text) per event.
std::vector<std::pair<std::uint32_t, std::string>> event_messages(const PublishResponse& r) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  for (const auto& data : r.notification_message.notification_data) {
    if (data.type_id != NodeId::numeric(0, type_ids::EventNotificationList)) continue;
    Reader in(*data.body);
    for (std::int32_t n = *in.i32(); n > 0; --n) {
      const std::uint32_t handle = *in.u32();
      const std::int32_t fields = *in.i32();
      std::string message;
      for (std::int32_t f = 0; f < fields; ++f) {
        auto v = binary::read_variant(in, DecodeLimits{});
        if (const auto* t = std::get_if<LocalizedText>(&*v->scalar()); t && t->text) message = *t->text;
      }
      out.emplace_back(handle, message);
    }
  }
  return out;
}

TEST(PublishCycle, EventItemsOnServerAndOnTheirSource) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(10, 100, 300));
  e.state.events.push(raised(7, "before"));  // before the items: never delivered
  ItemCreate on_server;
  on_server.node_id = NodeId::numeric(0, node_ids::Server);
  on_server.attribute_id = 12;
  on_server.parameters.client_handle = 100;
  on_server.parameters.filter = select_filter({"Message", "Severity"});
  ItemCreate on_source = on_server;
  on_source.node_id = NodeId::numeric(1, 7);
  on_source.parameters.client_handle = 200;
  // Tells the new items where the event queue stands. Events up to this serial are older than the
  // items and are not delivered to them.
  const auto serial = e.state.events.last_serial();
  // The item on the Server object gets the room of an event item, 1000 entries, and not the single
  // slot of a data item.
  ASSERT_EQ(create_monitored_item(e.state.subscriptions, kA, s, on_server, serial).revised_queue_size, 1000u);
  ASSERT_TRUE(create_monitored_item(e.state.subscriptions, kA, s, on_source, serial).status == StatusCode::good());

  e.state.events.push(raised(7, "alarm"));
  e.state.events.push(raised(8, "elsewhere"));
  e.publish(kA);
  e.tick();
  e.tick();
  auto got = e.sent();
  ASSERT_EQ(got.size(), 1u);
  // The item on the Server object gets events of all sources, the one on node 7 only those of its
  // source. Within the message the events are grouped by item, each group in the order raised.
  const std::vector<std::pair<std::uint32_t, std::string>> expected{{100, "alarm"}, {100, "elsewhere"}, {200, "alarm"}};
  EXPECT_EQ(event_messages(got[0]), expected);
  EXPECT_FALSE(got[0].more_notifications);
  EXPECT_EQ(e.state.subscriptions.table.at(s).retransmission_queue.size(), 1u);
}

ItemCreate event_item(std::uint32_t node_ns, std::uint32_t node, std::uint32_t handle) {
  ItemCreate c;
  c.node_id = NodeId::numeric(static_cast<std::uint16_t>(node_ns), node);
  c.attribute_id = 12;
  c.parameters.client_handle = handle;
  c.parameters.filter = select_filter({"Message"});
  return c;
}

// An item keeps its node id, index range and filter for its life: each is held to what an item may
// keep, so that the server's items cannot hold gigabytes of one client's identifiers and filters.
TEST(MonitoredItems, WhatAnItemKeepsOfItsRequestIsBounded) {
  // One octet over the limit for a single part of the definition, so the refusal comes from that
  // part alone.
  const std::string past(kMaxItemDefinitionBytes + 1, 'x');
  // Works on a copy, so each case differs from an accepted item in exactly one field.
  const auto with = [](ItemCreate c, auto&& edit) {
    edit(c);
    return c;
  };
  const struct {
    const char* name;
    ItemCreate item;
    StatusCode expected;
  } cases[] = {
      {"data item", data_item(1), StatusCode::good()},
      {"event item", event_item(0, node_ids::Server, 1), StatusCode::good()},
      {"long node id", with(data_item(1), [&](ItemCreate& c) { c.node_id = NodeId::string(1, past); }),
       kBadOutOfMemory},
      {"long index range", with(data_item(1), [&](ItemCreate& c) { c.index_range = past; }), kBadOutOfMemory},
      {"large event filter",
       with(event_item(0, node_ids::Server, 1), [&](ItemCreate& c) { c.parameters.filter = select_filter({past}); }),
       kBadOutOfMemory},
  };
  Subscriptions subs;
  const auto s = (*subs.create(kA, revised(), true, 0))->id;
  for (const auto& c : cases) EXPECT_EQ(create_monitored_item(subs, kA, s, c.item, 0).status, c.expected) << c.name;

  // A modification keeps the item as it was.
  const auto id = create_monitored_item(subs, kA, s, event_item(0, node_ids::Server, 9), 0).id;
  MonitoringParameters p;
  p.client_handle = 10;
  p.filter = select_filter({past});
  EXPECT_EQ(modify_monitored_item(subs, kA, s, id, p, false).status, kBadOutOfMemory);
  // The refused request also carried the handle 10. It was not taken over, which shows that the
  // request is checked completely before anything is changed.
  EXPECT_EQ(subs.table.at(s).monitored_items.at(id).client_handle, 9u);
  p.filter = select_filter({"Severity"});
  EXPECT_EQ(modify_monitored_item(subs, kA, s, id, p, false).status, StatusCode::good());
}

// Events share a message's room with data changes: large ones spread over several messages, in order.
TEST(PublishCycle, LargeEventsSpreadOverMessages) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(10, 100, 300));
  ASSERT_TRUE(create_monitored_item(e.state.subscriptions, kA, s, event_item(1, 7, 100), e.state.events.last_serial())
                  .status == StatusCode::good());
  // Three texts of 25,000 with a limit of 65,536 octets: two fit in the first message and the
  // third goes in the second.
  for (char c : {'a', 'b', 'c'}) e.state.events.push(raised(7, std::string(25'000, c)));
  for (int k = 0; k < 2; ++k) e.publish(kA, {}, 0, 0, 64 * 1024);
  std::vector<std::size_t> per_message;
  std::string order;
  for (int k = 0; k < 4; ++k) {
    e.tick();
    for (const auto& r : e.sent()) {
      const auto events = event_messages(r);
      per_message.push_back(events.size());
      // The first letter of each text is enough to show the order over both messages.
      for (const auto& [handle, text] : events) order += text.front();
    }
  }
  EXPECT_EQ(per_message, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(order, "abc");
}

// Events an item had not taken fell out of the server's queue: that item, and only that one, reports
// the loss first and once. An item that keeps up, or that the lost events did not concern, never does.
TEST(PublishCycle, OverflowOnlyForAnItemThatLostEvents) {
  EngineRig e;
  const auto keeping = e.subscribe(kA, revised(10, 100, 300));
  // The long lifetime keeps this subscription alive although it gets no request until the end.
  const auto idle = e.subscribe(kB, revised(10, 100, 100000));
  auto& subs = e.state.subscriptions;
  create_monitored_item(subs, kA, keeping, event_item(1, 7, 70), 0);
  const auto lost = create_monitored_item(subs, kB, idle, event_item(1, 7, 71), 0).id;
  create_monitored_item(subs, kB, idle, event_item(1, 9, 90), 0);
  std::size_t kept = 0;
  for (int k = 0; k < 300; ++k) {
    e.state.raise(raised(7, fmt::format("e{}", k)), kNoEvents);
    // The first session collects its events every 50 raised, well before any are pushed out of the
    // server's queue.
    if (k % 50 != 49) continue;
    e.publish(kA);
    e.tick();
    e.tick();
    for (const auto& r : e.sent())
      for (const auto& [handle, message] : event_messages(r)) {
        // Each text is compared with a running number, so a lost, repeated or misplaced event
        // fails here, and so would an overflow notice.
        EXPECT_EQ(message, fmt::format("e{}", kept));
        ++kept;
      }
  }
  EXPECT_EQ(kept, 300u);
  EXPECT_TRUE(subs.table.at(idle).monitored_items.at(lost).events_lost);

  e.publish(kB);
  e.tick();
  auto got = e.sent();
  ASSERT_EQ(got.size(), 1u);
  const auto events = event_messages(got[0]);
  // Of the 300 events the server still has the last 256, from e44 to e299. With the overflow
  // notice ahead of them that makes 257. The item on node 9 adds nothing: none of the lost events
  // came from its source.
  ASSERT_EQ(events.size(), 257u);
  EXPECT_EQ(events[0], (std::pair<std::uint32_t, std::string>{71, "Event queue overflow"}));
  EXPECT_EQ(events[1], (std::pair<std::uint32_t, std::string>{71, "e44"}));
  EXPECT_EQ(events.back(), (std::pair<std::uint32_t, std::string>{71, "e299"}));
  // Reporting the loss clears the mark, so it is not reported again.
  EXPECT_FALSE(subs.table.at(idle).monitored_items.at(lost).events_lost);
}

// A record addressed to one subscription, or to one item of it, reaches nothing else.
TEST(PublishCycle, AddressedEventsReachTheirSubscriptionOrItemOnly) {
  EngineRig e;
  const auto one = e.subscribe(kA, revised(10, 100, 300));
  const auto other = e.subscribe(kA, revised(10, 100, 300));
  auto& subs = e.state.subscriptions;
  const auto a = create_monitored_item(subs, kA, one, event_item(0, node_ids::Server, 1), 0).id;
  create_monitored_item(subs, kA, one, event_item(0, node_ids::Server, 2), 0);
  create_monitored_item(subs, kA, other, event_item(0, node_ids::Server, 3), 0);
  // Three records: one for all items of a subscription, one for a single item of it, and one with
  // no address. Item 1 gets all three, item 2 the first and the last, and item 3, on the other
  // subscription, only the last.
  auto to_one = raised(7, "one");
  to_one.subscription_id = one;
  auto to_a = raised(7, "a");
  to_a.subscription_id = one;
  to_a.monitored_item_id = a;
  e.state.raise(std::move(to_one), kNoEvents);
  e.state.raise(std::move(to_a), kNoEvents);
  e.state.raise(raised(7, "all"), kNoEvents);
  // Two requests, since both subscriptions have something to send and each answer serves one of
  // them.
  e.publish(kA);
  e.publish(kA);
  e.tick();
  e.tick();
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  for (const auto& r : e.sent())
    for (auto& m : event_messages(r)) seen.push_back(std::move(m));
  // Which subscription answers first is not tested, so the events are put in a fixed order before
  // they are compared.
  std::ranges::sort(seen);
  const std::vector<std::pair<std::uint32_t, std::string>> expected{{1, "a"},   {1, "all"}, {1, "one"},
                                                                    {2, "all"}, {2, "one"}, {3, "all"}};
  EXPECT_EQ(seen, expected);
}

}  // namespace

namespace {

// Writes the items in full as they are on the wire, with the node number as the client handle, an
// interval of 0, an empty filter and a queue of 1. The number for the timestamps is passed
// through, so a test can send one that is not allowed.
Buffer create_items_body(std::uint32_t subscription, std::uint32_t timestamps, std::vector<std::uint32_t> nodes) {
  Buffer b;
  binary::put(b, subscription);
  binary::put(b, timestamps);
  binary::put(b, static_cast<std::int32_t>(nodes.size()));
  for (std::uint32_t n : nodes) {
    (void)binary::write_node_id(b, NodeId::numeric(1, n));
    binary::put(b, std::uint32_t{13});
    binary::put(b, std::int32_t{-1});  // index range
    binary::put(b, std::uint16_t{0});
    binary::put(b, std::int32_t{-1});  // data encoding name
    binary::put(b, std::uint32_t{2});  // Reporting
    binary::put(b, n);                 // client handle
    binary::put(b, 0.0);
    (void)binary::write_extension_object(b, ExtensionObject{});
    binary::put(b, std::uint32_t{1});
    b.push_back(1);
  }
  return b;
}

// Whether any event item exists is asked at every logged service call, so the server keeps a count
// rather than walking the subscriptions: after each way items and subscriptions come and go, the
// count agrees with the walk.
TEST(EventItemCount, AgreesWithTheSubscriptionsAfterEveryChange) {
  EngineRig e;
  auto& subs = e.state.subscriptions;
  // Counts the slow way from the tables, as the truth to hold the kept count against.
  const auto walked = [&] {
    std::size_t n = 0;
    for (const auto& [sid, s] : subs.table)
      for (const auto& [iid, item] : s.monitored_items) n += item.is_event_item() ? 1 : 0;
    return n;
  };
  const auto first = e.subscribe(kA, revised(10, 3, 9));
  const auto second = e.subscribe(kA, revised(10, 3, 9));
  const auto other = e.subscribe(kB, revised(10, 3, 9));
  std::uint32_t event_a = 0;
  const auto drop = [&](std::uint32_t sid, std::uint32_t item) {
    const std::uint32_t ids[] = {item};
    (void)delete_monitored_items(subs, subs.table.at(sid), ids);
  };
  struct Step {
    const char* name;
    std::function<void()> run;
    bool any;  // whether an event item is left
  };
  // The steps build on each other and cannot be reordered or run alone. Only the step that waits
  // for expiry ticks the engine, so no subscription runs out earlier.
  const Step steps[] = {
      {"data item", [&] { create_monitored_item(subs, kA, first, data_item(1), 0); }, false},
      {"event item",
       [&] { event_a = create_monitored_item(subs, kA, first, event_item(0, node_ids::Server, 1), 0).id; }, true},
      {"event items elsewhere",
       [&] {
         create_monitored_item(subs, kA, second, event_item(0, node_ids::Server, 2), 0);
         create_monitored_item(subs, kB, other, event_item(0, node_ids::Server, 3), 0);
       },
       true},
      {"refused: not the owner", [&] { create_monitored_item(subs, kB, first, event_item(0, node_ids::Server, 4), 0); },
       true},
      {"disabled",
       [&] {
         const std::uint32_t ids[] = {event_a};
         set_monitoring_mode(subs.table.at(first), MonitoringMode::Disabled, ids);
       },
       true},
      {"item deleted, then deleted again",
       [&] {
         drop(first, event_a);
         drop(first, event_a);
       },
       true},
      {"subscription deleted", [&] { subs.remove(second); }, true},
      {"moved to the other session", [&] { ASSERT_TRUE(transfer_subscription(subs, first, kB, true)); }, true},
      {"event item on the moved one",
       [&] { create_monitored_item(subs, kB, first, event_item(0, node_ids::Server, 5), 0); }, true},
      {"session closed, keeping its subscriptions", [&] { e.state.end_session(kB, false, e.now); }, true},
      {"its subscriptions expired",
       [&] {
         // Both remaining subscriptions belonged to the closed session. Nine visits at 10 ms end
         // them, so 100 ticks are ample.
         for (int i = 0; i < 100 && !subs.table.empty(); ++i) e.tick();
         ASSERT_TRUE(subs.table.empty());
       },
       false},
      {"a new session's event item",
       [&] {
         const auto s = e.subscribe(kA, revised(10, 3, 9));
         create_monitored_item(subs, kA, s, event_item(0, node_ids::Server, 6), 0);
       },
       true},
      {"that session closed", [&] { e.state.end_session(kA, true, e.now); }, false},
  };
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(subs.event_items, walked()) << step.name;
    // Compared with an answer written by hand, since a count and a walk that were wrong in the
    // same way would still agree.
    EXPECT_EQ(e.state.has_event_items(), step.any) << step.name;
  }
}

TEST(SubscriptionWire, CreateItemsChecksNodesAndQueuesBadValues) {
  EngineRig e;
  const auto s = e.subscribe(kA, revised(10, 100, 300));
  // Stands in for the look-up of nodes in the address space: only node 404 is refused.
  const wire::ItemCheck check = [](const ItemCreate& item, bool) {
    return item.node_id == NodeId::numeric(1, 404) ? StatusCode{0x80340000u} : StatusCode::good();
  };
  const auto create = [&](Buffer body) {
    Reader in(Bytes::from_vector(std::move(body)));
    auto r = wire::create_monitored_items(e.state, kA, RequestHeader{}, in, check);
    EXPECT_TRUE(r);
    return answer(*r);
  };
  // Requests that fail as a whole: a number for the timestamps that is not allowed, an empty list
  // and an unknown subscription. They create nothing, so the first item made below still gets id
  // 1.
  EXPECT_EQ(create(create_items_body(s, 4, {1})).service_result, StatusCode{0x802B0000u});
  EXPECT_EQ(create(create_items_body(s, 0, {})).service_result, kBadNothingToDo);
  EXPECT_EQ(create(create_items_body(99, 0, {1})).service_result, kBadSubscriptionIdInvalid);
  auto made = create(create_items_body(s, 0, {1, 404}));
  EXPECT_EQ(made.service_result, StatusCode::good());
  // The refused node gets a result of its own beside the accepted one, and the call as a whole
  // succeeds. Only the status and id of the first result are read here.
  ASSERT_EQ(*made.rest.i32(), 2);
  EXPECT_EQ(*made.rest.u32(), 0u);
  EXPECT_EQ(*made.rest.u32(), 1u);

  // An uncertain current value does not refuse the item; its first notification carries the status.
  e.source.values[1] = dv(5, 0x40000000u);
  e.publish(kA);
  e.tick();
  e.tick();
  auto got = e.sent();
  ASSERT_EQ(got.size(), 1u);
  Reader data(*got[0].notification_message.notification_data.at(0).body);
  ASSERT_EQ(*data.i32(), 1);
  EXPECT_EQ(*data.u32(), 1u);
  EXPECT_EQ(binary::read_data_value(data, DecodeLimits{})->status, StatusCode{0x40000000u});
}

}  // namespace

namespace {

TEST(SubscriptionWire, ModifyItemsRevisesPerItem) {
  SubscriptionState state;
  const auto s = (*state.subscriptions.create(kA, revised(), true, 0))->id;
  const auto id = create_monitored_item(state.subscriptions, kA, s, data_item(1), 0).id;
  Buffer b;
  binary::put(b, s);
  binary::put(b, std::uint32_t{0});
  binary::put(b, std::int32_t{3});
  // One good change, one unknown item and one filter that cannot be used, all in the same request,
  // so that each must be judged by itself.
  const std::pair<std::uint32_t, ExtensionObject> items[] = {{id, {}}, {999, {}}, {id, data_change_filter(1, 2, 10)}};
  for (const auto& [item, filter] : items) {
    binary::put(b, item);
    binary::put(b, std::uint32_t{7});
    binary::put(b, 50.0);
    (void)binary::write_extension_object(b, filter);
    binary::put(b, std::uint32_t{5});
    b.push_back(0);
  }
  Reader in(Bytes::from_vector(std::move(b)));
  // The callback gives false for every node, and the percent deadband of the third entry is
  // refused with it.
  auto r = wire::modify_monitored_items(state, kA, RequestHeader{}, in, [](const NodeId&) { return false; });
  ASSERT_TRUE(r);
  auto a = answer(*r);
  ASSERT_EQ(*a.rest.i32(), 3);
  // Each call reads one result from the shared reader, including the filter result it does not
  // return, so the three calls below must follow the order of the request.
  const auto result = [&] {
    std::uint32_t status = *a.rest.u32();
    const double interval = *a.rest.f64();
    const std::uint32_t queue = *a.rest.u32();
    (void)binary::read_extension_object(a.rest, 100, 100);
    return std::tuple{status, interval, queue};
  };
  EXPECT_EQ(result(), (std::tuple{0u, 50.0, 5u}));
  // A refused entry reports 0 for interval and queue and not the item's present values. The third
  // entry names the same item as the first, whose accepted change stays in force.
  EXPECT_EQ(result(), (std::tuple{kBadMonitoredItemIdInvalid.value, 0.0, 0u}));
  EXPECT_EQ(result(), (std::tuple{velk::opcua::events::kBadMonitoredItemFilterInvalid.value, 0.0, 0u}));
  EXPECT_EQ(state.subscriptions.table.at(s).monitored_items.at(id).client_handle, 7u);
}

}  // namespace
