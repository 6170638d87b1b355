// Value history of one OPC UA server: the per-node store ordered by time, its updates (the standard's
// PerformUpdateType and deletes), raw reads with continuation points and processed (aggregate) reads.
// In memory only; every caller is on the server state's owner.
#pragma once

#include "velk/opcua/continuation_points.hpp"
#include "velk/opcua/envelope.hpp"
#include "velk/opcua/status_codes.hpp"
#include "velk/opcua/variant.hpp"

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk::opcua::history {

using SessionKey = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t kDefaultCapacity = 10000;
// What one node's history may hold in memory, its values' slots (sizeof(DataValue)) and what the
// values hold besides: 10,000 slots are 1.7 MB, so values of fixed size meet the count first and
// 10,000 strings of up to 1.5 KB fit; a client writing 4 MB strings keeps its last three or so.
inline constexpr std::uint64_t kDefaultNodeBytes = 16 * 1024 * 1024;
// What the values of all nodes of one server may hold besides their slots. The slots themselves are
// bounded by the count per historizing node; only texts, byte strings and arrays grow with what
// clients send, so only they are charged here: 16 nodes at their whole budget, or 100,000 values of
// 2.5 KB.
inline constexpr std::uint64_t kDefaultStoreHeldBytes = 256 * 1024 * 1024;
// What the histories of nodes clients added may hold, slots included. The server's own historizing
// nodes are fixed by the project, so their slots are bounded by the count; a client that adds
// historizing nodes (and whose deleted nodes keep their history) is not: 100,000 nodes of 10,000
// numbers would be 170 GB. 64 MiB is 380,000 numbers, or 37 such nodes at their whole depth.
inline constexpr std::uint64_t kDefaultClientBytes = 64 * 1024 * 1024;
// A session's history continuation points (the MaxHistoryContinuationPoints of its capabilities).
inline constexpr std::size_t kMaxContinuationsPerSession = 10;
inline constexpr std::uint64_t kContinuationLifeMs = 60'000;
inline constexpr std::uint64_t kMaxProcessedValues = 10000;

using namespace ::velk::opcua::codes;

struct NodeValueHistory {
  // Key: the value's source timestamp, else its server timestamp, else the time of recording.
  std::map<std::int64_t, std::vector<DataValue>> values;
  std::uint64_t capacity = kDefaultCapacity;
  std::uint64_t byte_capacity = kDefaultNodeBytes;
  std::uint64_t count = 0;
  std::uint64_t held = 0;  // held_size of the values, summed
  bool client = false;     // a node a client added: charged to the store's client budget

  std::uint64_t bytes() const { return count * sizeof(DataValue) + held; }
};

std::int64_t key_of(const DataValue& value, DateTime now);

class HistoryStore {
 public:
  // Budgets, read when a node's history is created (the first two) or at each recording (the others).
  std::uint64_t capacity = kDefaultCapacity;
  std::uint64_t node_bytes = kDefaultNodeBytes;
  std::uint64_t held_bytes = kDefaultStoreHeldBytes;
  std::uint64_t client_bytes = kDefaultClientBytes;
  // Whether a node is one a client added; asked once, when the node's history is created, so a
  // history outlives its node with its charge. Unset, no node is a client's.
  std::function<bool(const NodeId&)> client_node;

  // Appends beside values already under the key. A node past its count or its bytes gives up its
  // oldest values, and so does the recording node when the store's values hold too much. False, and
  // nothing changed, when the value could not be kept even alone (see `admits`).
  bool record_value(const NodeId& node, const DataValue& value, DateTime now = DateTime::now());
  // Whether the value fits the node's byte budget, and the store's once the node's own values gave way.
  bool admits(const NodeId& node, const DataValue& value) const;
  void remove_node_values(const NodeId& node);
  // Removes the keys k with start <= k < end.
  void delete_values_in_range(const NodeId& node, std::int64_t start, std::int64_t end);
  void delete_values_at(const NodeId& node, std::span<const DateTime> times);
  const NodeValueHistory* node_values(const NodeId& node) const;
  // What the values of every node hold besides their slots.
  std::uint64_t held() const { return held_; }
  // What the histories of clients' nodes hold, slots included.
  std::uint64_t client_charged() const { return client_; }
  const std::unordered_map<NodeId, NodeValueHistory>& nodes() const { return values_; }

 private:
  bool admits(const NodeId& node, const NodeValueHistory* h, std::uint64_t value_held) const;
  // Books a change of the node's bytes (`before` is what it held before) to the client budget.
  void charge(const NodeValueHistory& h, std::uint64_t before) {
    if (h.client) client_ = client_ - before + h.bytes();
  }
  std::unordered_map<NodeId, NodeValueHistory> values_;
  std::uint64_t held_ = 0;
  std::uint64_t client_ = 0;
};

// UpdateDataDetails.performInsertReplace.
enum class PerformUpdate : std::uint32_t { Insert = 1, Replace = 2, Update = 3, Remove = 4 };

struct UpdateOutcome {
  StatusCode status;
  std::vector<StatusCode> operation_results;  // one per value
};

// Insert adds only where no value has the timestamp, Replace only replaces, Update does either, Remove
// deletes the values at each timestamp. BadInvalidArgument for another perform type. A value the store
// cannot hold (`HistoryStore::admits`) is BadOutOfMemory and leaves the entry as it was.
UpdateOutcome update_data(HistoryStore& store, const NodeId& node, std::uint32_t perform,
                          std::span<const DataValue> values, DateTime now = DateTime::now());
// One value of an update whose perform type is known; its operation result.
StatusCode update_value(HistoryStore& store, const NodeId& node, PerformUpdate mode, const DataValue& value,
                        DateTime now = DateTime::now());

struct Position {
  std::int64_t key = 0;
  std::uint64_t index = 0;  // values of that key already returned
  bool operator==(const Position&) const = default;
};

struct RawRead {
  std::vector<DataValue> values;
  std::optional<Position> next;
};

// Values with start <= key < end, oldest first. A reversed range (start after end) reads end < key <=
// start newest first, the way clients page backwards. None when the node has no history.
std::optional<RawRead> read_raw(const HistoryStore& store, const NodeId& node, std::int64_t start, std::int64_t end,
                                std::uint64_t max_values, std::optional<Position> from = std::nullopt);

struct HistoryContinuation {
  Position position;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::uint64_t max_values = 0;
  NodeId node_id;
  std::uint64_t created_at_ms = 0;
};

struct NodeRead {
  StatusCode status;
  std::vector<DataValue> values;
  ByteString continuation_point;
};

class Continuations {
 public:
  // A raw read of one node in fresh mode; `max_values` 0 means no limit.
  NodeRead read(const HistoryStore& store, const SessionKey& session, const NodeId& node, std::int64_t start,
                std::int64_t end, std::uint32_t max_values, std::uint64_t now_ms);
  // A continuation of an earlier raw read; `release` only frees the point.
  NodeRead resume(const HistoryStore& store, const SessionKey& session, const NodeId& node, const ByteString& point,
                  bool release);
  // Removes entries 60 s old or older, however often they were used.
  void sweep(std::uint64_t now_ms);
  void drop_session(const SessionKey& session);
  std::size_t size() const { return points_.size(); }

 private:
  ContinuationPoints<HistoryContinuation> points_{kMaxContinuationsPerSession};
};

// ReadProcessedDetails.
struct ProcessedRequest {
  std::int64_t start = 0;
  std::int64_t end = 0;
  double processing_interval = 0;  // milliseconds
  std::vector<NodeId> aggregates;
};

enum class Aggregate { Count, Average, Minimum, Maximum, Start, End };
// The standard AggregateFunction ids, and older ids that name no other node.
std::optional<Aggregate> aggregate_of(const NodeId& id);

// Good, BadInvalidArgument or BadTooManyOperations; the same for every node of one request.
StatusCode check_processed(const ProcessedRequest& request);
// One value per interval and aggregate, interval-major; none when the node has no history.
std::optional<std::vector<DataValue>> read_processed(const HistoryStore& store, const NodeId& node,
                                                     const ProcessedRequest& request);

}  // namespace velk::opcua::history

namespace velk::opcua::history::wire {

// The most nodes one HistoryRead, and details one HistoryUpdate, may carry, whatever their kind; a
// longer list does not decode. Namespace 0 advertises it as the four MaxNodesPerHistory* limits.
inline constexpr std::uint32_t kMaxNodesPerRequest = 4096;

// The caller's checks of one node (existence, security mode, role permissions; for updates also a
// historizing, writable Variable): Good lets the node through, any other status is its result.
using NodeCheck = std::function<StatusCode(const NodeId&)>;

// HistoryRead and HistoryUpdate after the caller validated the session and read the RequestHeader; each
// answers the encoded response body. A decoding failure is the caller's BadDecodingError fault. A read
// whose values come to more than `max_data_bytes` (0: no limit) answers BadResponseTooLarge alone and
// leaves no continuation point.
Result<Bytes> history_read(HistoryStore& store, Continuations& continuations, const SessionKey& session,
                           const RequestHeader& header, Reader& body, const NodeCheck& check, std::uint64_t now_ms,
                           std::size_t max_data_bytes = 0);
Result<Bytes> history_update(HistoryStore& store, const RequestHeader& header, Reader& body, const NodeCheck& check);

}  // namespace velk::opcua::history::wire
