// Events of one OPC UA server: the event record, the server-wide queue of recent events with its serial
// counter, and the monitoring filters (data-change and event filters, where-clause evaluation, field
// selection). Plain synchronous code; every caller holds the server state's mutex.
#pragma once

#include "velk/opcua/requests.hpp"
#include "velk/opcua/status_codes.hpp"
#include "velk/opcua/variant.hpp"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::opcua::events {

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kMaxSelectClauses = 128;
inline constexpr int kMaxWhereDepth = 31;

using namespace ::velk::opcua::codes;

struct ModelChange {
  NodeId affected;
  NodeId affected_type;
  std::uint8_t verb = 0;  // 1 node added, 2 node deleted, 4 reference added, 8 reference deleted
  bool operator==(const ModelChange&) const = default;
};

struct EventRecord {
  std::string source_name;
  std::string message;
  std::optional<std::string> condition_name;
  std::optional<std::vector<ModelChange>> changes;
  NodeId event_type;
  NodeId source_node;
  Bytes event_id;
  std::uint64_t serial = 0;
  DateTime time;
  DateTime receive_time;
  std::uint16_t severity = 1;
  std::optional<bool> enabled_state;    // absent reads as true
  std::optional<bool> acked_state;      // absent reads as false
  std::optional<bool> confirmed_state;  // absent reads as false
  // A record meant for one subscription only (a condition refresh), and within it for one monitored
  // item only; 0 addresses every subscription or item.
  std::uint32_t subscription_id = 0;
  std::uint32_t monitored_item_id = 0;

  bool addressed_to(std::uint32_t subscription, std::uint32_t item) const {
    return (subscription_id == 0 || subscription_id == subscription) &&
           (monitored_item_id == 0 || monitored_item_id == item);
  }
};

// 16 bytes from the secure random source.
Bytes fresh_event_id();

// The event a monitored item reports first after events it had not yet taken were lost.
EventRecord overflow_record();

class EventQueue {
 public:
  // Stores the record under the next serial and answers its event id. A push into a full queue
  // drops the oldest record.
  Bytes push(EventRecord record);
  // The record the next push drops, if the queue is full.
  const EventRecord* next_dropped() const {
    return records_.size() >= kEventQueueCapacity ? &records_.front() : nullptr;
  }

  const std::deque<EventRecord>& records() const { return records_; }
  std::uint64_t last_serial() const { return last_serial_; }
  // Tests start the counter near its wrap.
  void set_last_serial(std::uint64_t serial) { last_serial_ = serial; }

 private:
  std::uint64_t next_serial();
  std::deque<EventRecord> records_;
  std::uint64_t last_serial_ = 0;
};

// A validated event filter; the where clause stays encoded and is read again at each evaluation.
struct StoredEventFilter {
  std::vector<SimpleAttributeOperand> select_clauses;
  std::optional<Bytes> where_clause;
};

using MonitoringFilter = std::variant<std::monostate, DataChangeFilter, StoredEventFilter>;

// The filter of a CreateMonitoredItems or ModifyMonitoredItems request, or the status refusing it.
std::expected<MonitoringFilter, StatusCode> validate_event_filter(const ExtensionObject& filter);

// (event type, candidate type) -> whether the event type is the candidate or one of its subtypes.
using TypeTest = std::function<bool(const NodeId&, const NodeId&)>;

bool matches_where(const EventRecord& record, const StoredEventFilter& filter, const TypeTest& is_subtype);

// The field a select clause names. Two-element paths naming a state's Id (EnabledState/Id, ...) give the
// state's Boolean; otherwise the last browse name decides.
Variant select_field(const EventRecord& record, std::span<const QualifiedName> browse_path);
Variant select_field(const EventRecord& record, std::string_view name);

bool like_match(std::string_view value, std::string_view pattern);
std::optional<double> as_number(const ScalarValue& value);
std::optional<std::string_view> text_of(const ScalarValue& value);

// The server's own notifier nodes (Root, Objects, Server) see every event; any other node sees its own.
bool source_matches(const EventRecord& record, const NodeId& monitored);

}  // namespace velk::opcua::events
