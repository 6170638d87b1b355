/*
 * Checks the history of node values on three levels: the store with its limits, the reads and
 * updates that work on it, and the wire functions that decode a request and encode the answer. The
 * tests first record values under their timestamps, then read them back or look at the keys that
 * remain. Continuation points live in a Continuations table apart from the store, so a paged read
 * needs both, and the same session, from page to page. The store's limits work together: a count
 * and a byte budget per node, one budget for what values hold across the store, and one shared by
 * client nodes.
 */
#include "velk/opcua/history.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using namespace velk::opcua;
using namespace velk::opcua::history;

namespace {

const NodeId kNode = NodeId::numeric(1, 5);
const SessionKey kSessionA{1};
const SessionKey kSessionB{2};
// Passed as the current time, and used as the key of a value that has no timestamp of its own.
constexpr DateTime kHistoryNow{1'000'000};

// Sets only the source timestamp, which makes t the key under which the store files the value.
DataValue at(std::int64_t t, ScalarValue v) {
  DataValue d;
  d.value = Variant(std::move(v));
  d.source_timestamp = DateTime{t};
  return d;
}
// Lets the tests pass a plain double; the exact match wins over the conversion to ScalarValue.
DataValue at(std::int64_t t, double v) { return at(t, ScalarValue(v)); }

// Throws on a scalar of another type, so a comparison through it also checks that the value is a
// Double.
double number(const DataValue& d) { return std::get<double>(*d.value.scalar()); }

std::vector<double> numbers(const std::vector<DataValue>& values) {
  std::vector<double> out;
  for (const auto& v : values) out.push_back(number(v));
  return out;
}

TEST(HistoryStore, KeysCapacityAndDeletes) {
  HistoryStore store;
  // The two untimed values and the one with a server timestamp fill this capacity exactly, so the
  // next record must evict.
  store.capacity = 3;
  DataValue untimed;
  untimed.value = Variant(ScalarValue(1.0));
  store.record_value(kNode, untimed, kHistoryNow);
  store.record_value(kNode, untimed, kHistoryNow);
  // Without a source timestamp the server's is the key: this value lands at 500 and not at
  // kHistoryNow.
  DataValue server_only = untimed;
  server_only.server_timestamp = DateTime{500};
  store.record_value(kNode, server_only, kHistoryNow);
  const NodeValueHistory* h = store.node_values(kNode);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->values.at(kHistoryNow.ticks).size(), 2u) << "same instant: both kept, in order";
  EXPECT_EQ(h->values.count(500), 1u);

  // Full: a value older than everything removes itself; one under the smallest key evicts the earliest.
  store.record_value(kNode, at(1, 9.0), kHistoryNow);
  EXPECT_EQ(h->count, 3u);
  EXPECT_FALSE(h->values.contains(1));
  // The new value queues behind the 1.0 already at 500, and then the earliest value overall goes,
  // which is that 1.0. The 7.0 is left at the front of the key.
  store.record_value(kNode, at(500, 7.0), kHistoryNow);
  EXPECT_EQ(number(h->values.at(500).front()), 7.0);

  store.delete_values_in_range(kNode, 500, 501);
  EXPECT_FALSE(h->values.contains(500));
  // The first time removes both values under its key, so the repeated time finds nothing, and
  // neither does 12345. Neither of them disturbs the count.
  const DateTime times[] = {DateTime{kHistoryNow}, DateTime{kHistoryNow}, DateTime{12345}};
  store.delete_values_at(kNode, times);
  // The emptied history stays in the store, which is why h can still be read here.
  EXPECT_EQ(h->count, 0u);
  store.delete_values_at(NodeId::numeric(1, 99), times);  // no history: nothing happens

  // Unlike the deletes this drops the history itself, so the test looks the node up again and no
  // longer uses h. The next record creates a history with the store's capacity.
  store.remove_node_values(kNode);
  store.record_value(kNode, at(1, 1.0), kHistoryNow);
  EXPECT_EQ(store.node_values(kNode)->capacity, 3u);
}

// A text of exactly `bytes` characters, so the amount a value holds beyond its slot is known.
DataValue text_at(std::int64_t t, std::size_t bytes) { return at(t, ScalarValue(String(std::string(bytes, 'x')))); }

// Gives a key once for each value under it, in ascending order, and nothing for a node without a
// history.
std::vector<std::int64_t> keys_of(const HistoryStore& store, const NodeId& node) {
  std::vector<std::int64_t> out;
  if (const NodeValueHistory* h = store.node_values(node))
    for (const auto& [key, list] : h->values) out.insert(out.end(), list.size(), key);
  return out;
}

// Budgets in units of one 1,000-byte text: its slot and what it holds.
constexpr std::uint64_t kText1k = sizeof(DataValue) + 1000;

TEST(HistoryStore, BytesBudgetsKeepTheNewestValues) {
  const NodeId kOther = NodeId::numeric(1, 6);
  // One call of record_value and the answer expected from it; `kept` is false where the store
  // refuses the value.
  struct Recording {
    const NodeId* node;
    std::int64_t t;
    std::size_t bytes;  // of a text; 0 records a number
    bool kept = true;
  };
  struct Row {
    const char* name;
    // node_bytes covers a node's slots and what its values hold; held_bytes covers only what
    // values hold, summed over the store. That is why three texts of 1,000 bytes fit 3,000 held
    // bytes whatever the size of a slot.
    std::uint64_t capacity, node_bytes, held_bytes;
    std::vector<Recording> recordings;
    std::vector<std::int64_t> node, other;  // keys held afterwards
  };
  // In the second row three texts are held when one of 2,500 bytes comes. Without key 1 there
  // would be three slots and 4,500 bytes of text, still over the budget of four slots and 4,000;
  // without key 2 as well there are two slots and 3,500, which fits. Where the store's own budget
  // is full, a node may evict only its own values, so one that has none is refused and the other
  // node loses nothing.
  const Row rows[] = {
      {"a node of texts gives up its oldest past its bytes", kDefaultCapacity, 4 * kText1k, kDefaultStoreHeldBytes,
       {{&kNode, 1, 1000}, {&kNode, 2, 1000}, {&kNode, 3, 1000}, {&kNode, 4, 1000}, {&kNode, 5, 1000},
        {&kNode, 6, 1000}},
       {3, 4, 5, 6}, {}},
      {"a larger text evicts as many as it needs", kDefaultCapacity, 4 * kText1k, kDefaultStoreHeldBytes,
       {{&kNode, 1, 1000}, {&kNode, 2, 1000}, {&kNode, 3, 1000}, {&kNode, 4, 2500}},
       {3, 4}, {}},
      {"a text older than all of a full node is its own victim", kDefaultCapacity, 2 * kText1k,
       kDefaultStoreHeldBytes, {{&kNode, 5, 1000}, {&kNode, 6, 1000}, {&kNode, 1, 1000}}, {5, 6}, {}},
      {"a text larger than the node's budget is refused, nothing lost", kDefaultCapacity, 2 * kText1k,
       kDefaultStoreHeldBytes, {{&kNode, 1, 1000}, {&kNode, 2, 2 * 1000 + sizeof(DataValue) + 1, false}}, {1}, {}},
      {"a text of exactly the node's budget is kept alone", kDefaultCapacity, 2 * kText1k, kDefaultStoreHeldBytes,
       {{&kNode, 1, 1000}, {&kNode, 2, 2 * 1000 + sizeof(DataValue)}}, {2}, {}},
      {"the store full, the recording node's own oldest give way", kDefaultCapacity, kDefaultNodeBytes, 3000,
       {{&kOther, 1, 1000}, {&kOther, 2, 1000}, {&kNode, 1, 1000}, {&kNode, 2, 1000}},
       {2}, {1, 2}},
      {"the store full and the node without values: not kept", kDefaultCapacity, kDefaultNodeBytes, 3000,
       {{&kOther, 1, 1000}, {&kOther, 2, 1000}, {&kOther, 3, 1000}, {&kNode, 4, 1, false}}, {}, {1, 2, 3}},
      {"a text larger than the store's budget", kDefaultCapacity, kDefaultNodeBytes, 3000,
       {{&kNode, 1, 3001, false}}, {}, {}},
      {"numbers meet the count, never the bytes", 3, 3 * sizeof(DataValue), 0,
       {{&kNode, 1, 0}, {&kNode, 2, 0}, {&kNode, 3, 0}, {&kNode, 4, 0}, {&kOther, 1, 0}}, {2, 3, 4}, {1}},
      {"the count still rules texts within their bytes", 2, kDefaultNodeBytes, kDefaultStoreHeldBytes,
       {{&kNode, 1, 10}, {&kNode, 2, 10}, {&kNode, 3, 10}}, {2, 3}, {}},
  };
  for (const auto& row : rows) {
    HistoryStore store;
    store.capacity = row.capacity;
    store.node_bytes = row.node_bytes;
    store.held_bytes = row.held_bytes;
    for (const auto& r : row.recordings) {
      // A number holds nothing beyond its slot, so it passes even a held_bytes of 0.
      const DataValue v = r.bytes ? text_at(r.t, r.bytes) : at(r.t, static_cast<double>(r.t));
      EXPECT_EQ(store.record_value(*r.node, v, kHistoryNow), r.kept) << row.name << " at " << r.t;
    }
    EXPECT_EQ(keys_of(store, kNode), row.node) << row.name;
    EXPECT_EQ(keys_of(store, kOther), row.other) << row.name;
    // Adds up the nodes' own figures to check that the store's running total has followed every
    // eviction and refusal in the row.
    std::uint64_t held = 0;
    for (const NodeId* n : {&kNode, &kOther})
      if (const NodeValueHistory* h = store.node_values(*n)) {
        EXPECT_LE(h->bytes(), row.node_bytes) << row.name;
        EXPECT_LE(h->count, row.capacity) << row.name;
        held += h->held;
      }
    EXPECT_EQ(store.held(), held) << row.name;
    EXPECT_LE(store.held(), row.held_bytes) << row.name;
  }
}

// A client writing the largest values a message carries, again and again: the node holds its budget.
TEST(HistoryStore, WritesOfFourMegabyteTextsHoldTheNodeBudget) {
  HistoryStore store;
  // Each text holds 4,194,304 bytes. The default node budget has room for three of them with their
  // slots but not for four, so from the fourth on every write evicts one.
  for (std::int64_t t = 1; t <= 20; ++t) ASSERT_TRUE(store.record_value(kNode, text_at(t, 4 << 20), kHistoryNow));
  const NodeValueHistory* h = store.node_values(kNode);
  EXPECT_LE(h->bytes(), kDefaultNodeBytes);
  EXPECT_EQ(keys_of(store, kNode), (std::vector<std::int64_t>{18, 19, 20}));
  EXPECT_EQ(store.held(), h->held);
  // Ten thousand numbers stay whole beside it: the count, not the bytes, is their bound.
  for (std::int64_t t = 0; t <= 10'000; ++t) store.record_value(NodeId::numeric(1, 7), at(t, 1.0), kHistoryNow);
  // The loop recorded 10,001 numbers, one more than are kept.
  EXPECT_EQ(store.node_values(NodeId::numeric(1, 7))->count, kDefaultCapacity);
  EXPECT_EQ(store.held(), h->held);
}

TEST(HistoryStore, DeletesGiveTheirBytesBack) {
  HistoryStore store;
  // Room for exactly the three texts that follow, two of them under the same key.
  store.held_bytes = 3000;
  const NodeId kOther = NodeId::numeric(1, 6);
  for (std::int64_t t : {1, 2, 2}) store.record_value(kNode, text_at(t, 1000), kHistoryNow);
  // The store is full and this node has no value of its own to give up.
  EXPECT_FALSE(store.record_value(kOther, text_at(1, 1000), kHistoryNow));
  const DateTime two[] = {DateTime{2}};
  store.delete_values_at(kNode, two);
  // Both texts at key 2 went, so 3,000 held bytes fall to 1,000.
  EXPECT_EQ(store.held(), 1000u);
  store.delete_values_in_range(kNode, 0, 10);
  EXPECT_EQ(store.held(), 0u);
  for (std::int64_t t : {1, 2, 3}) store.record_value(kNode, text_at(t, 1000), kHistoryNow);
  store.remove_node_values(kNode);
  EXPECT_EQ(store.held(), 0u);
  // A text of 3,000 bytes fits only if removing the node gave back everything it held.
  EXPECT_TRUE(store.record_value(kOther, text_at(1, 3000), kHistoryNow));
}

// The histories of nodes clients added share one budget, slots included; the server's own nodes
// never meet it. A history keeps its charge when its node goes, as the history itself stays.
TEST(HistoryStore, ClientNodesShareTheirBudget) {
  const NodeId kClient = NodeId::numeric(1, 800), kClient2 = NodeId::numeric(1, 801);
  HistoryStore store;
  // The store's predicate refers to this set, so erasing an id below changes its answer at once.
  std::unordered_set<NodeId> clients{kClient, kClient2};
  store.client_node = [&](const NodeId& n) { return clients.contains(n); };
  // Three slots and a little: three numbers, or one number beside a text of a slot's size.
  constexpr std::size_t kSlot = sizeof(DataValue);
  store.client_bytes = 3 * kSlot + 100;
  const auto keys = [&](const NodeId& n) { return keys_of(store, n); };
  // Compares the running charge with a fresh sum over the histories marked as a client's, and
  // checks it against the budget. It is called after evictions, refusals and deletes, as each of
  // them has to keep the charge right.
  const auto recount = [&] {
    std::uint64_t charged = 0;
    for (const auto& [id, h] : store.nodes())
      if (h.client) charged += h.bytes();
    EXPECT_EQ(store.client_charged(), charged);
    EXPECT_LE(store.client_charged(), store.client_bytes);
  };

  // Numbers: the node gives up its oldest once the budget is full, long before its count.
  for (std::int64_t t = 1; t <= 5; ++t) EXPECT_TRUE(store.record_value(kClient, at(t, 1.0), kHistoryNow));
  EXPECT_EQ(keys(kClient), (std::vector<std::int64_t>{3, 4, 5}));
  recount();
  // A second client node finds no room and keeps nothing; the server's node records as before.
  EXPECT_FALSE(store.record_value(kClient2, at(1, 1.0), kHistoryNow));
  // The refusal does not leave an empty history behind.
  EXPECT_EQ(store.node_values(kClient2), nullptr);
  for (std::int64_t t = 1; t <= 100; ++t) EXPECT_TRUE(store.record_value(kNode, at(t, 1.0), kHistoryNow));
  EXPECT_EQ(store.node_values(kNode)->count, 100u);
  // A text takes the room of as many slots as it needs; one beyond the budget is refused whole.
  EXPECT_TRUE(store.record_value(kClient, text_at(6, kSlot), kHistoryNow));
  // The text needs two slots' worth, its own slot and as much again. Beside the three numbers that
  // makes five, so 3 and 4 go and three are left.
  EXPECT_EQ(keys(kClient), (std::vector<std::int64_t>{5, 6}));
  // This text would need four slots' worth against a budget of three and a little. admits answers
  // without changing the store, and the insert is refused before anything is evicted for it.
  EXPECT_FALSE(store.admits(kClient, text_at(7, 3 * kSlot)));
  EXPECT_EQ(update_value(store, kClient, PerformUpdate::Insert, text_at(7, 3 * kSlot), kHistoryNow), kBadOutOfMemory);
  EXPECT_EQ(keys(kClient), (std::vector<std::int64_t>{5, 6}));
  recount();

  // Deletes give room back.
  store.delete_values_in_range(kClient, 0, 6);
  // The number at 5 gave its slot back, which is all that one number on the second node needs.
  EXPECT_TRUE(store.record_value(kClient2, at(1, 1.0), kHistoryNow));
  recount();
  const DateTime six[] = {DateTime{6}};
  store.delete_values_at(kClient, six);
  recount();
  // The node deleted, its history stays charged.
  clients.erase(kClient2);
  for (std::int64_t t = 2; t <= 10; ++t) store.record_value(kClient2, at(t, 1.0), kHistoryNow);
  EXPECT_EQ(keys(kClient2), (std::vector<std::int64_t>{8, 9, 10}));
  recount();
  store.remove_node_values(kClient2);
  // Nothing is charged once the last client values are gone; the 100 numbers on the server's node
  // never counted.
  EXPECT_EQ(store.client_charged(), 0u);
  recount();
}

// Each row starts from 1.0 at key 10 and 2.0 at key 20. A refused value leaves the stored one as
// it was, and an unknown perform type is refused as a whole, with no result per value.
TEST(HistoryUpdate, PerformUpdateTypeTable) {
  struct Case {
    const char* name;
    std::uint32_t perform;
    std::vector<DataValue> values;
    StatusCode status;
    // One entry for each value sent, in the same order; empty when the request as a whole is
    // refused.
    std::vector<StatusCode> results;
    std::vector<double> after;  // values at keys 10, 20, 30 in order
  };
  const Case cases[] = {
      {"insert new", 1, {at(30, 3.5)}, {}, {kGoodEntryInserted}, {1, 2, 3.5}},
      {"insert existing", 1, {at(10, 9.0)}, {}, {kBadEntryExists}, {1, 2}},
      {"replace existing", 2, {at(20, 9.0)}, {}, {kGoodEntryReplaced}, {1, 9}},
      {"replace missing", 2, {at(30, 9.0)}, {}, {kBadNoEntryExists}, {1, 2}},
      {"update both ways", 3, {at(10, 8.0), at(30, 9.0)}, {}, {kGoodEntryReplaced, kGoodEntryInserted}, {8, 2, 9}},
      {"remove", 4, {at(10, 0.0), at(30, 0.0)}, {}, {StatusCode::good(), kBadNoEntryExists}, {2}},
      {"unknown perform type", 5, {at(10, 0.0)}, kBadInvalidArgument, {}, {1, 2}},
      {"zero perform type", 0, {at(10, 0.0)}, kBadInvalidArgument, {}, {1, 2}},
  };
  for (const auto& c : cases) {
    HistoryStore store;
    store.record_value(kNode, at(10, 1.0));
    store.record_value(kNode, at(20, 2.0));
    const auto out = update_data(store, kNode, c.perform, c.values, kHistoryNow);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.operation_results, c.results) << c.name;
    // The largest possible maximum, so the check sees whatever the update left and no page limit
    // hides a value.
    auto all = read_raw(store, kNode, 0, 100, ~std::uint64_t{0});
    ASSERT_TRUE(all) << c.name;
    EXPECT_EQ(numbers(all->values), c.after) << c.name;
  }
}

TEST(HistoryRead, RawRangesAndPositions) {
  HistoryStore store;
  // Each value equals its key, so the results show which keys were read; key 20 holds three values
  // to let a page end inside a key.
  for (std::int64_t t : {10, 20, 20, 20, 30}) store.record_value(kNode, at(t, static_cast<double>(t)));
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::uint64_t max;
    std::vector<double> values;
    // A timestamp and an index among the values under it, naming the next value to read; absent
    // when the range is exhausted.
    std::optional<Position> next;
  };
  // With a maximum of 2 the first page takes 10 and the first 20, so the next position is index 1
  // at key 20. A maximum equal to the number of values gives no position, which spares the client
  // an empty last page. A start after the end reads backwards, and then too the start is included
  // and the end is not.
  const Case cases[] = {
      {"start inclusive, end exclusive", 10, 30, 100, {10, 20, 20, 20}, std::nullopt},
      {"empty range", 20, 20, 100, {}, std::nullopt},
      {"exactly max", 0, 100, 5, {10, 20, 20, 20, 30}, std::nullopt},
      {"one less than all", 0, 100, 4, {10, 20, 20, 20}, Position{30, 0}},
      {"position inside a key", 0, 100, 2, {10, 20}, Position{20, 1}},
      {"reversed range newest first", 30, 10, 100, {30, 20, 20, 20}, std::nullopt},
      {"reversed paged", 30, 0, 2, {30, 20}, Position{20, 1}},
  };
  for (const auto& c : cases) {
    auto r = read_raw(store, kNode, c.start, c.end, c.max);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(numbers(r->values), c.values) << c.name;
    EXPECT_EQ(r->next, c.next) << c.name;
  }
  // A node without a history is an error, not an empty result.
  EXPECT_FALSE(read_raw(store, NodeId::numeric(1, 6), 0, 100, 10));
  // The position takes over from the start of the range: the first 20 is skipped and the other two
  // are read.
  auto rest = read_raw(store, kNode, 0, 100, 100, Position{20, 1});
  EXPECT_EQ(numbers(rest->values), (std::vector<double>{20, 20, 30}));
  // Backwards from the same position, the two remaining values at 20 come before 10.
  auto back = read_raw(store, kNode, 30, 0, 100, Position{20, 1});
  EXPECT_EQ(numbers(back->values), (std::vector<double>{20, 20, 10}));
}

TEST(HistoryRead, ContinuationPoints) {
  HistoryStore store;
  for (std::int64_t t : {10, 20, 20, 20}) store.record_value(kNode, at(t, static_cast<double>(t)));
  Continuations table;
  // The last argument is the time of the read, from which sweep counts the point's age.
  auto first = table.read(store, kSessionA, kNode, 0, 100, 2, 0);
  ASSERT_TRUE(first.continuation_point);
  EXPECT_EQ(numbers(first.values), (std::vector<double>{10, 20}));

  // Another session or another node is refused, and the owner can still use the point.
  EXPECT_EQ(table.resume(store, kSessionB, kNode, first.continuation_point, false).status,
            kBadContinuationPointInvalid);
  EXPECT_EQ(table.resume(store, kSessionA, NodeId::numeric(1, 6), first.continuation_point, false).status,
            kBadContinuationPointInvalid);
  EXPECT_EQ(table.resume(store, kSessionA, kNode, Bytes{}, false).status, kBadContinuationPointInvalid);
  EXPECT_EQ(table.resume(store, kSessionA, kNode, std::nullopt, false).status, kBadInvalidArgument);

  store.record_value(kNode, at(50, 50.0));  // recorded meanwhile, read by the continuation
  // The page size of 2 comes from the first read, and the same point is handed out again, so a
  // client keeps using one point until the values run out.
  auto second = table.resume(store, kSessionA, kNode, first.continuation_point, false);
  EXPECT_EQ(numbers(second.values), (std::vector<double>{20, 20}));
  EXPECT_EQ(second.continuation_point, first.continuation_point);
  auto third = table.resume(store, kSessionA, kNode, first.continuation_point, false);
  EXPECT_EQ(numbers(third.values), (std::vector<double>{50}));
  EXPECT_FALSE(third.continuation_point);
  // The last page removes the entry, with no release needed.
  EXPECT_EQ(table.size(), 0u);

  auto released = table.read(store, kSessionA, kNode, 0, 100, 1, 0);
  // Releasing gives up the point without reading: no values come back and the entry is gone.
  EXPECT_EQ(table.resume(store, kSessionA, kNode, released.continuation_point, true).values.size(), 0u);
  EXPECT_EQ(table.size(), 0u);

  // Ten per session; the eleventh is refused as the standard names it, and reads nothing.
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(table.read(store, kSessionA, kNode, 0, 100, 1, 0).continuation_point);
  auto eleventh = table.read(store, kSessionA, kNode, 0, 100, 1, 0);
  EXPECT_EQ(eleventh.status, kBadNoContinuationPoints);
  EXPECT_TRUE(eleventh.values.empty());
  EXPECT_FALSE(eleventh.continuation_point);
  // The limit is each session's own: however many sessions hold theirs, another still gets all ten.
  for (std::uint8_t s = 1; s <= 20; ++s) {
    SessionKey other{};
    // Only the last byte is set, while kSessionA has its first byte set, so the 20 keys differ
    // from each other and from it.
    other[15] = s;
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(table.read(store, other, kNode, 0, 100, 1, 0).continuation_point) << +s;
  }
  table.drop_session(kSessionA);
  // 20 sessions with ten points each remain; only the ten of kSessionA were dropped.
  EXPECT_EQ(table.size(), 200u);

  // The points were made at time 0 and last 60,000 ms, so they survive one millisecond less and go
  // at exactly that age.
  table.sweep(59'999);
  EXPECT_EQ(table.size(), 200u);
  table.sweep(60'000);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.read(store, kSessionA, kNode, 0, 100, 0, 0).continuation_point) << "0 means no limit";
}

// A request lists start, end, interval in milliseconds and aggregates. A tick is 100 ns, so
// 10,000,000 ticks are one second, or 1,000 intervals of 1 ms. With ten aggregates that makes
// 10,000 results, which are still served; one more interval makes 10,010 and is refused. NaN needs
// a check that does not rely on a comparison with zero, as every ordering comparison with NaN is
// false. An interval of 0.00001 ms is a tenth of a tick.
TEST(ProcessedRead, ChecksTable) {
  const NodeId count = NodeId::numeric(0, node_ids::AggregateFunction_Count);
  struct Case {
    const char* name;
    ProcessedRequest request;
    StatusCode status;
  };
  const std::vector<NodeId> ten(10, count);
  const Case cases[] = {
      {"served", {0, 10'000'000, 1000, {count}}, StatusCode::good()},
      {"end equals start", {5, 5, 1000, {count}}, kBadInvalidArgument},
      {"zero interval", {0, 10, 0, {count}}, kBadInvalidArgument},
      {"nan interval", {0, 10, std::nan(""), {count}}, kBadInvalidArgument},
      {"no aggregates", {0, 10, 1, {}}, kBadInvalidArgument},
      {"33 aggregates", {0, 10, 1, std::vector<NodeId>(33, count)}, kBadInvalidArgument},
      {"tiny interval", {0, 10, 0.00001, {count}}, kBadInvalidArgument},
      {"half millisecond over a second", {0, 10'000'000, 0.5, {count}}, StatusCode::good()},
      {"10 x 1000 intervals", {0, 10'000'000, 1, ten}, StatusCode::good()},
      {"10 x 1001 intervals", {0, 10'010'000, 1, ten}, kBadTooManyOperations},
  };
  for (const auto& c : cases) EXPECT_EQ(check_processed(c.request), c.status) << c.name;
}

TEST(ProcessedRead, IntervalsAndAggregates) {
  constexpr std::uint32_t kOlderMaximum = 2309;  // the older id of Maximum, which peers still send
  HistoryStore store;
  store.record_value(kNode, at(0, ScalarValue(std::int64_t{1})));
  store.record_value(kNode, at(5000, ScalarValue(std::int64_t{2})));
  store.record_value(kNode, at(10000, 4.0));  // on the boundary: the second interval
  store.record_value(kNode, at(12000, ScalarValue(String("text"))));
  store.record_value(kNode, at(25000, 9.0));  // at endTime: unused
  // An interval of 1 ms is 10,000 ticks, so the range splits into 0 to 10,000, 10,000 to 20,000
  // and a short one from 20,000 to 25,000. A value on a boundary belongs to the interval that
  // starts there.
  const ProcessedRequest r{
      0,
      25000,
      1.0,
      {NodeId::numeric(0, node_ids::AggregateFunction_Count), NodeId::numeric(0, node_ids::AggregateFunction_Average),
       NodeId::numeric(0, node_ids::AggregateFunction_Minimum), NodeId::numeric(0, kOlderMaximum),
       NodeId::numeric(0, node_ids::AggregateFunction_Start),
       NodeId::numeric(0,
                       node_ids::Server_ServerDiagnostics_SessionsDiagnosticsSummary_SessionSecurityDiagnosticsArray),
       NodeId::numeric(1, 2342)}};
  auto out = read_processed(store, kNode, r);
  ASSERT_TRUE(out);
  // Results run interval by interval with the seven aggregates in request order, so aggregate a of
  // interval i is at 7 * i + a: index 8 is the average of the second interval.
  ASSERT_EQ(out->size(), 3u * 7u);
  const auto& first = *out;
  EXPECT_EQ(first[0].value, Variant(ScalarValue(std::int32_t{2})));
  // The two integers 1 and 2 average to 1.5. Minimum, maximum and start also come back as Double
  // although integers were recorded.
  EXPECT_EQ(number(first[1]), 1.5);
  EXPECT_EQ(number(first[2]), 1.0);
  EXPECT_EQ(number(first[3]), 2.0) << "older id accepted as an alias";
  EXPECT_EQ(number(first[4]), 1.0);
  EXPECT_EQ(first[5].status, kBadNotSupported) << "3708 names the session security diagnostics";
  // An aggregate is known by its whole node id, and this one is in namespace 1.
  EXPECT_EQ(first[6].status, kBadNotSupported);
  // A result carries the end of its interval as its timestamp, not the start.
  EXPECT_EQ(first[0].source_timestamp, DateTime{10000});
  EXPECT_EQ(first[7].value, Variant(ScalarValue(std::int32_t{2})));  // 4.0 and the text
  // Count includes the text, but the average is taken from the number alone.
  EXPECT_EQ(number(first[8]), 4.0);
  // In an interval without values Count still answers 0; the other aggregates have nothing to work
  // on and report no match.
  EXPECT_EQ(first[14].value, Variant(ScalarValue(std::int32_t{0})));
  EXPECT_EQ(first[15].status, kBadNoMatch);
  EXPECT_EQ(first[20].status, kBadNoMatch) << "an empty interval is no match for any id";
  EXPECT_EQ(first[14].source_timestamp, DateTime{25000}) << "the short last interval ends at endTime";
  EXPECT_FALSE(read_processed(store, NodeId::numeric(1, 6), r));
}

}  // namespace

namespace {

const StatusCode kNodeUnknown{0x80340000u};
// The wire functions ask this for each node; here only kNode exists.
const wire::NodeCheck kKnownNode = [](const NodeId& n) { return n == kNode ? StatusCode::good() : kNodeUnknown; };

// Encodes a read request with one entry for kNode per item in `points`. A null point starts a new
// read and any other continues one. `flag` goes out as a raw byte, so a test can send a 2 where
// the details begin.
Buffer raw_read_request(std::int64_t start, std::int64_t end, std::uint32_t max, std::vector<ByteString> points,
                        std::uint8_t release = 0, std::uint8_t flag = 0) {
  Buffer details;
  details.push_back(flag);
  binary::put(details, start);
  binary::put(details, end);
  binary::put(details, max);
  details.push_back(0);
  Buffer b;
  EXPECT_TRUE(binary::write_extension_object(
      b, ExtensionObject::binary(type_ids::ReadRawModifiedDetails, Bytes::from_vector(std::move(details)))));
  binary::put(b, std::uint32_t{0});
  b.push_back(release);
  binary::put(b, static_cast<std::int32_t>(points.size()));
  for (const auto& p : points) {
    EXPECT_TRUE(binary::write_node_id(b, kNode));
    binary::put(b, std::int32_t{-1});
    binary::put(b, std::uint16_t{0});
    binary::put(b, std::int32_t{-1});
    // The -1 is converted to an unsigned size to match the other branch, and the cast to 32 bits
    // turns it back into -1, the length of a null byte string.
    binary::put(b, static_cast<std::int32_t>(p ? p->size() : -1));
    if (p) b.insert(b.end(), p->begin(), p->end());
  }
  return b;
}

struct ReadAnswer {
  StatusCode status;
  ByteString point;
  std::vector<double> values;
};

// Decodes a history read answer in the order it is encoded: header, count, then status, point and
// data for each node. It dereferences without checking, so it is only for answers that carry
// results.
std::vector<ReadAnswer> read_answers(const Bytes& body) {
  Reader in(body);
  EXPECT_TRUE(ResponseHeader::decode(in, DecodeLimits{}));
  std::vector<ReadAnswer> out(static_cast<std::size_t>(*in.i32()));
  for (auto& a : out) {
    a.status = StatusCode{*in.u32()};
    a.point = *binary::read_byte_string(in, 100);
    auto data = binary::read_extension_object(in, 1 << 20, 1 << 20);
    Reader values(*data->body);
    // The data body starts with its own count of values.
    for (std::int32_t n = *values.i32(); n > 0; --n)
      a.values.push_back(number(*binary::read_data_value(values, DecodeLimits{})));
  }
  return out;
}

// Sends the request as kSessionA at time 0, so a point from one call can be resumed by the next as
// long as the same table is passed.
std::vector<ReadAnswer> read(HistoryStore& store, Continuations& table, Buffer request) {
  Reader in(Bytes::from_vector(std::move(request)));
  auto r = wire::history_read(store, table, kSessionA, RequestHeader{}, in, kKnownNode, 0);
  EXPECT_TRUE(r);
  return r ? read_answers(*r) : std::vector<ReadAnswer>{};
}

TEST(HistoryWire, RawReadInOrderWithContinuation) {
  HistoryStore store;
  // Recorded out of order; the read gives them back by timestamp.
  for (std::int64_t t : {30, 10, 20}) store.record_value(kNode, at(t, static_cast<double>(t)));
  Continuations table;
  auto first = read(store, table, raw_read_request(0, 100, 2, {std::nullopt}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, StatusCode::good());
  EXPECT_EQ(first[0].values, (std::vector<double>{10, 20}));
  ASSERT_TRUE(first[0].point);
  // Range and maximum are zero here because the point already holds them. One entry with a point
  // makes the whole request a continuation, so the null point beside it is refused, although the
  // same zeros with a null point alone are a valid read.
  auto rest = read(store, table, raw_read_request(0, 0, 0, {first[0].point, std::nullopt}));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].values, std::vector<double>{30});
  EXPECT_FALSE(rest[0].point);
  EXPECT_EQ(rest[1].status, kBadInvalidArgument);

  EXPECT_EQ(read(store, table, raw_read_request(0, 100, 0, {std::nullopt}, 0, 2))[0].status, kBadNotSupported)
      << "a malformed details body is no decoding error";

  // Releasing without a point to release reads nothing and makes no point.
  const auto released = read(store, table, raw_read_request(0, 100, 1, {std::nullopt}, 1));
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].status, StatusCode::good());
  EXPECT_TRUE(released[0].values.empty());
  EXPECT_FALSE(released[0].point);
  EXPECT_EQ(table.size(), 0u);
  // One node more than the 4,096 a request may name. The request fails to decode as a whole
  // instead of giving a status for each node.
  Reader too_many(Bytes::from_vector(raw_read_request(0, 100, 0, std::vector<ByteString>(4097))));
  EXPECT_EQ(wire::history_read(store, table, kSessionA, RequestHeader{}, too_many, kKnownNode, 0).error().to_string(),
            "value exceeds limit");
}

// DateTime 0 on the wire leaves a bound open: without an endTime the read runs forward from
// startTime, as clients ask for "the next N values".
TEST(HistoryWire, OpenBoundsOfARawRead) {
  HistoryStore store;
  for (std::int64_t t : {10, 20, 30, 40}) store.record_value(kNode, at(t, static_cast<double>(t)));
  struct Row {
    const char* name;
    std::int64_t start, end;
    std::uint32_t max;
    std::vector<double> values;
    bool more;
  };
  // With 0 as the end, the start of 15 lies after it in plain numbers, yet the read must not turn
  // backwards; only two bounds that are both set give a reversed range. With neither set the
  // answer is good and empty.
  const Row rows[] = {
      {"open end, the next two", 15, 0, 2, {20, 30}, true},
      {"open end, all that follow", 15, 0, 0, {20, 30, 40}, false},
      {"reversed range", 30, 10, 0, {30, 20}, false},
      {"both open", 0, 0, 0, {}, false},
  };
  for (const auto& row : rows) {
    // A fresh table for each row, so that no point from one row counts in the next.
    Continuations table;
    auto answer = read(store, table, raw_read_request(row.start, row.end, row.max, {std::nullopt}));
    ASSERT_EQ(answer.size(), 1u) << row.name;
    EXPECT_EQ(answer[0].status, StatusCode::good()) << row.name;
    EXPECT_EQ(answer[0].values, row.values) << row.name;
    EXPECT_EQ(static_cast<bool>(answer[0].point), row.more) << row.name;
    if (!row.more) continue;
    // The continuation keeps the direction of the first read.
    auto rest = read(store, table, raw_read_request(0, 0, 0, {answer[0].point}));
    ASSERT_EQ(rest.size(), 1u) << row.name;
    EXPECT_EQ(rest[0].values, std::vector<double>{40}) << row.name;
  }
}

// One node named again and again, each time for its whole history: the reading stops once the
// values pass the budget, and the answer is that alone, with no continuation point left behind.
TEST(HistoryWire, ReadsBeyondTheBudgetAreRefusedWhole) {
  HistoryStore store;
  for (std::int64_t t = 0; t < 100; ++t) store.record_value(kNode, at(t, static_cast<double>(t)));
  struct Row {
    const char* name;
    std::size_t items;
    std::uint32_t max_values;
    // Counts 18 bytes a value (a mask byte, a type byte, eight for the Double, eight for the
    // timestamp) and 4 for each item's count of values. 50 items of 100 values make 90,200 bytes:
    // a budget of that size serves them and one byte less refuses them. 0 sets no budget.
    std::size_t budget;
    StatusCode result;
    std::size_t results;
  };
  // A value as read here (a Double with its source timestamp) takes 18 bytes.
  const Row rows[] = {
      {"no budget", 50, 0, 0, StatusCode::good(), 50},
      {"within the budget", 50, 0, 50 * 100 * 18 + 50 * 4, StatusCode::good(), 50},
      {"one value over", 50, 0, 50 * 100 * 18 + 50 * 4 - 1, kBadResponseTooLarge, 0},
      {"paged reads within", 8, 10, 8 * (10 * 18 + 4), StatusCode::good(), 8},
      {"paged reads over", 8, 10, 8 * (10 * 18 + 4) - 1, kBadResponseTooLarge, 0},
      {"all 4096 items", 4096, 0, 1024 * 1024, kBadResponseTooLarge, 0},
  };
  for (const auto& row : rows) {
    Continuations table;
    // Default-made points are null, so each item is a new read of the same node.
    Reader in(Bytes::from_vector(raw_read_request(0, 100, row.max_values, std::vector<ByteString>(row.items))));
    auto body = wire::history_read(store, table, kSessionA, RequestHeader{}, in, kKnownNode, 0, row.budget);
    ASSERT_TRUE(body) << row.name;
    Reader out(*body);
    EXPECT_EQ(ResponseHeader::decode(out, DecodeLimits{})->service_result, row.result) << row.name;
    // An array length may be -1 for null, which counts here as no results.
    EXPECT_EQ(static_cast<std::size_t>(std::max(0, *out.i32())), row.results) << row.name;
    // A served paged read leaves one point per item; eight stay below the ten a session may hold.
    // When the answer is refused, the points already made for it must be gone again, as the client
    // never learns of them.
    EXPECT_EQ(table.size(), row.result == StatusCode::good() && row.max_values ? row.items : 0u) << row.name;
  }
}

// Encodes one update of kNode: the perform type and the values form the details, wrapped as the
// only entry of the request.
Buffer update_request(std::uint32_t perform, std::vector<DataValue> values) {
  Buffer details;
  EXPECT_TRUE(binary::write_node_id(details, kNode));
  binary::put(details, perform);
  binary::put(details, static_cast<std::int32_t>(values.size()));
  for (const auto& v : values) EXPECT_TRUE(binary::write_data_value(details, v, DecodeLimits{}));
  Buffer b;
  binary::put(b, std::int32_t{1});
  EXPECT_TRUE(binary::write_extension_object(
      b, ExtensionObject::binary(type_ids::UpdateDataDetails, Bytes::from_vector(std::move(details)))));
  return b;
}

// Returns the status of the single update first and the results of its values after it, so an
// update refused as a whole gives just one code.
std::vector<std::uint32_t> update(HistoryStore& store, Buffer request) {
  Reader in(Bytes::from_vector(std::move(request)));
  auto r = wire::history_update(store, RequestHeader{}, in, kKnownNode);
  EXPECT_TRUE(r);
  Reader out(*r);
  EXPECT_TRUE(ResponseHeader::decode(out, DecodeLimits{}));
  EXPECT_EQ(*out.i32(), 1);
  std::vector<std::uint32_t> codes{*out.u32()};
  const auto operations = binary::read_u32_array(out, 100);
  for (auto s : *operations) codes.push_back(s);
  return codes;
}

TEST(HistoryWire, UpdateThenRemove) {
  HistoryStore store;
  store.record_value(kNode, at(10, 1.0));
  // The leading 0 is the status of the update itself; the two codes after it belong to the values
  // at 10 and 20.
  EXPECT_EQ(update(store, update_request(3, {at(10, 5.0), at(20, 6.0)})),
            (std::vector<std::uint32_t>{0, kGoodEntryReplaced.value, kGoodEntryInserted.value}));
  EXPECT_EQ(update(store, update_request(4, {at(10, 0.0), at(40, 0.0)})),
            (std::vector<std::uint32_t>{0, 0, kBadNoEntryExists.value}));
  auto all = read_raw(store, kNode, 0, 100, 100);
  EXPECT_EQ(numbers(all->values), std::vector<double>{6.0});
}

TEST(HistoryWire, UpdatesOfLargeValuesKeepWithinTheBudget) {
  HistoryStore store;
  // Room for three texts of 1,000 bytes with their slots.
  store.node_bytes = 3 * kText1k;
  // Inserts beyond the budget are kept, and the node gives up its oldest for them.
  EXPECT_EQ(update(store, update_request(1, {text_at(1, 1000), text_at(2, 1000), text_at(3, 1000), text_at(4, 1000)})),
            (std::vector<std::uint32_t>{0, kGoodEntryInserted.value, kGoodEntryInserted.value,
                                        kGoodEntryInserted.value, kGoodEntryInserted.value}));
  EXPECT_EQ(keys_of(store, kNode), (std::vector<std::int64_t>{2, 3, 4}));
  // One value larger than the node may hold: refused, and what it would replace stays.
  const std::uint32_t too_large = kBadOutOfMemory.value;
  // Keys 3 and 5 are refused, and the small text at 6 is still applied: one refusal does not stop
  // the values after it. Its slot and 10 bytes push out key 2, so 3, 4 and 6 are left.
  EXPECT_EQ(update(store, update_request(3, {text_at(3, 4000), text_at(5, 4000), text_at(6, 10)})),
            (std::vector<std::uint32_t>{0, too_large, too_large, kGoodEntryInserted.value}));
  // Replace and insert give the same status for a value that is too large, and neither evicts
  // anything first.
  EXPECT_EQ(update(store, update_request(2, {text_at(4, 4000)})), (std::vector<std::uint32_t>{0, too_large}));
  EXPECT_EQ(update(store, update_request(1, {text_at(7, 4000)})), (std::vector<std::uint32_t>{0, too_large}));
  EXPECT_EQ(keys_of(store, kNode), (std::vector<std::int64_t>{3, 4, 6}));
  EXPECT_LE(store.node_values(kNode)->bytes(), store.node_bytes);
}

TEST(HistoryWire, MalformedUpdateChangesNothing) {
  HistoryStore store;
  store.record_value(kNode, at(10, 1.0));
  // Two values announced, the second cut short: read before anything is applied.
  Buffer details;
  EXPECT_TRUE(binary::write_node_id(details, kNode));
  binary::put(details, std::uint32_t{3});
  binary::put(details, std::int32_t{2});
  EXPECT_TRUE(binary::write_data_value(details, at(20, 2.0), DecodeLimits{}));
  EXPECT_TRUE(binary::write_data_value(details, at(10, 3.0), DecodeLimits{}));
  // Cuts the last byte of the second value. The first one, at key 20, is complete, and would be
  // stored if values were applied while they are being decoded.
  details.pop_back();
  Buffer b;
  binary::put(b, std::int32_t{1});
  EXPECT_TRUE(binary::write_extension_object(
      b, ExtensionObject::binary(type_ids::UpdateDataDetails, Bytes::from_vector(std::move(details)))));
  // One code and no results per value: the update was refused before any of it was applied.
  EXPECT_EQ(update(store, std::move(b)), (std::vector<std::uint32_t>{kBadNotSupported.value}));
  EXPECT_EQ(numbers(read_raw(store, kNode, 0, 100, 100)->values), std::vector<double>{1.0});
}

}  // namespace
