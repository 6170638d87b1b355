// Value history of one OPC UA server: the per-node store ordered by time, its updates (the standard's
// PerformUpdateType and deletes), raw reads with continuation points and processed (aggregate) reads.
// In memory only; every caller holds the server state's mutex.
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
// A session's history continuation points (the MaxHistoryContinuationPoints of its capabilities).
inline constexpr std::size_t kMaxContinuationsPerSession = 10;
inline constexpr std::uint64_t kContinuationLifeMs = 60'000;
inline constexpr std::uint64_t kMaxProcessedValues = 10000;

using namespace ::velk::opcua::codes;

struct NodeValueHistory {
  // Key: the value's source timestamp, else its server timestamp, else the time of recording.
  std::map<std::int64_t, std::vector<DataValue>> values;
  std::uint64_t capacity = kDefaultCapacity;
  std::uint64_t count = 0;
};

std::int64_t key_of(const DataValue& value, DateTime now);

class HistoryStore {
 public:
  std::uint64_t capacity = kDefaultCapacity;
  std::unordered_map<NodeId, NodeValueHistory> values;

  // Appends beside values already under the key; a full node gives up its oldest value.
  void record_value(const NodeId& node, const DataValue& value, DateTime now = DateTime::now());
  void remove_node_values(const NodeId& node);
  // Removes the keys k with start <= k < end.
  void delete_values_in_range(const NodeId& node, std::int64_t start, std::int64_t end);
  void delete_values_at(const NodeId& node, std::span<const DateTime> times);
  const NodeValueHistory* node_values(const NodeId& node) const;
};

// UpdateDataDetails.performInsertReplace.
enum class PerformUpdate : std::uint32_t { Insert = 1, Replace = 2, Update = 3, Remove = 4 };

struct UpdateOutcome {
  StatusCode status;
  std::vector<StatusCode> operation_results;  // one per value
};

// Insert adds only where no value has the timestamp, Replace only replaces, Update does either, Remove
// deletes the values at each timestamp. BadInvalidArgument for another perform type.
UpdateOutcome update_data(HistoryStore& store, const NodeId& node, std::uint32_t perform,
                          std::span<const DataValue> values, DateTime now = DateTime::now());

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
