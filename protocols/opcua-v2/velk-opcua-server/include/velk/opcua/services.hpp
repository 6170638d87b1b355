// The address-space services: attribute read and write, browse, browse-path translation, node
// registration, method calls and node management: the operations over the node store and a small
// per-request context (session roles, security mode, clock, the tables the services keep between
// requests). Their requests and responses are read and written in src/services/ (service.hpp).
#pragma once

#include "velk/opcua/address_space.hpp"
#include "velk/opcua/continuation_points.hpp"
#include "velk/opcua/requests.hpp"
#include "velk/opcua/responses.hpp"
#include "velk/opcua/secure_channel.hpp"

#include <array>
#include <deque>
#include <functional>
#include <span>
#include <unordered_map>

namespace velk::opcua {

// Permission bits (PermissionType) the services demand.
namespace permission {
inline constexpr std::uint32_t kBrowse = 0x1;
inline constexpr std::uint32_t kReadRolePermissions = 0x2;
inline constexpr std::uint32_t kWriteAttribute = 0x4;
inline constexpr std::uint32_t kWriteRolePermissions = 0x8;
inline constexpr std::uint32_t kRead = 0x20;
inline constexpr std::uint32_t kWrite = 0x40;
inline constexpr std::uint32_t kCall = 0x1000;
inline constexpr std::uint32_t kAddReference = 0x2000;
inline constexpr std::uint32_t kRemoveReference = 0x4000;
inline constexpr std::uint32_t kDeleteNode = 0x8000;
inline constexpr std::uint32_t kAddNode = 0x10000;
}  // namespace permission

using SecurityMode = MessageSecurityMode;

using SessionId16 = std::array<std::uint8_t, 16>;

// What one request knows of its session.
struct SessionView {
  SessionId16 key{};
  std::span<const NodeId> roles;
  SecurityMode mode = SecurityMode::None;
  std::string_view principal;
};

// Values computed from the server's live state at read time (diagnostics counters and arrays, nodes
// of namespace 0); answers nothing for any other node. Set by the server state.
using DynamicValueSource = std::function<std::optional<DataValue>(const NodeId& id, const SessionView& session)>;

struct ModelChange {
  NodeId affected;
  NodeId affected_type;
  std::uint8_t verb = 0;  // NodeAdded 1, NodeDeleted 2, ReferenceAdded 4, ReferenceDeleted 8
  bool operator==(const ModelChange&) const = default;
};
using ModelChangeSink = std::function<void(const ModelChange&)>;

// What one Browse left over for BrowseNext, built already.
struct BrowseContinuation {
  std::vector<ReferenceDescription> parked;
  std::uint32_t max = 0;
  std::size_t bytes = 0;  // memory of what is still parked (parked_size)
};

// What one QueryFirst left over for QueryNext, encoded already.
struct QueryContinuation {
  std::int64_t created_ms = 0;
  std::deque<ExtensionObject> data_sets;
  std::size_t bytes = 0;  // encoded size of what is still parked
};

struct CallMethodResult {
  StatusCode status;
  std::vector<StatusCode> input_argument_results;
  std::vector<Variant> output_arguments;
};
struct ServiceContext;

// ---- conditions ----

struct ConditionComment {
  std::string author;
  std::string text;
  DateTime time;
};

struct Condition {
  static constexpr std::size_t kMaxComments = 64;

  std::string name;
  std::string message;
  std::vector<ConditionComment> comments;
  NodeId condition_id;
  NodeId source;
  Bytes last_event_id;
  std::uint16_t severity = 0;
  bool enabled = false;
  bool acknowledged = false;
  bool confirmed = false;
};

// One state event of a condition, as the event history and event subscribers receive it.
struct ConditionEvent {
  Bytes event_id;
  NodeId source_node;
  std::string source_name;  // "<source>/<name>"
  std::string message;
  std::string condition_name;
  DateTime time;
  std::uint16_t severity = 0;
  bool enabled = false;
  bool acknowledged = false;
  bool confirmed = false;
};
using ConditionEventSink = std::function<void(const ConditionEvent&)>;

// The server's conditions in registration order; lookups take the first match.
class ConditionRegistry {
 public:
  std::vector<Condition> records;

  bool has_source(const NodeId& source) const;
  Condition* find(const NodeId& condition_id);
  const Condition* find(const NodeId& condition_id) const;
  ConditionEvent event_of(const Condition& record, Bytes event_id, DateTime time) const;

  // Each answers Good or the refusal; a refusal changes nothing.
  StatusCode set_enabled(const NodeId& id, bool target, Bytes event_id, DateTime now, const ConditionEventSink& sink);
  StatusCode acknowledge(const NodeId& id, const Bytes& event_id, DateTime now, const ConditionEventSink& sink);
  StatusCode confirm(const NodeId& id, const Bytes& event_id, DateTime now, const ConditionEventSink& sink);
  StatusCode add_comment(const NodeId& id, std::string_view author, std::string text, DateTime now);
};

// What clients added to the address space through AddNodes and AddReferences, held to limits no
// normal use meets: each request is bounded, but without a total a client repeating them grows the
// server without end. Past a limit an addition (or a Write growing a client node's value) is
// refused with BadOutOfMemory. What the server built (namespace 0, the simulated devices) is never
// counted; deleting what a client added gives its share back.
struct ClientAdditions {
  // A client that models a plant adds hundreds or thousands of nodes; a hundred thousand is beyond
  // any such use and still a few hundred MB at most with their fixed parts.
  static constexpr std::size_t kMaxNodes = 100'000;
  // A million references, each held at both of its ends.
  static constexpr std::size_t kMaxReferenceEnds = 2'000'000;
  // The variable-size parts clients added: values, texts and identifiers (a node's identifier is
  // copied into every reference to it).
  static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;
  // The longest identifier of a node a client adds, the standard's bound for String and Opaque
  // identifiers. Copies of an identifier outlive its node (model-change events, monitored items,
  // browse continuation points), so its length must be small whatever the total allows.
  static constexpr std::size_t kMaxIdentifierBytes = 4096;

  std::size_t max_nodes = kMaxNodes;
  std::size_t max_reference_ends = kMaxReferenceEnds;
  std::size_t max_bytes = kMaxBytes;

  // Each node a client added, with the octets counted for it.
  std::unordered_map<NodeId, std::size_t> nodes;
  // Reference entries marked client_added, at either end, and the octets of their identifiers.
  std::size_t reference_ends = 0;
  // The nodes' octets and the entries'.
  std::size_t bytes = 0;
};

// The tables the services keep between requests, beside the address space.
struct ServicesState {
  // Continuation points per session: the MaxBrowseContinuationPoints and MaxQueryContinuationPoints
  // namespace 0 announces; other sessions are never touched. A Browse operation beyond them frees
  // its session's oldest point of an earlier request, and gets BadNoContinuationPoints only when
  // its own request made them all; a query beyond them gets BadNoContinuationPoints.
  static constexpr std::size_t kMaxBrowseContinuationsPerSession = 10;
  static constexpr std::size_t kMaxQueryContinuationsPerSession = 10;
  ContinuationPoints<BrowseContinuation> browse_continuations{kMaxBrowseContinuationsPerSession};
  ContinuationPoints<QueryContinuation> query_continuations{kMaxQueryContinuationsPerSession};
  // The count says nothing of size: a node of a hundred thousand references browsed one at a time
  // parks all but one, with their names, at each of the session's points. Parked references are
  // held to these bytes (in memory), per session and in all; an operation that would park more
  // answers BadOutOfMemory. A folder of 100,000 plain variables parks about 40 MB (some 400 octets
  // a reference with short names).
  static constexpr std::size_t kMaxBrowseParkedBytesPerSession = 64 * 1024 * 1024;
  static constexpr std::size_t kMaxBrowseParkedBytes = 128 * 1024 * 1024;
  std::size_t max_browse_parked_bytes_per_session = kMaxBrowseParkedBytesPerSession;
  std::size_t max_browse_parked_bytes = kMaxBrowseParkedBytes;

  // Query: bounded work per request.
  static constexpr std::size_t kMaxQueryNodeTypes = 64;
  static constexpr std::size_t kMaxQueryDataSets = 1000;
  static constexpr std::int64_t kQueryContinuationLifetimeMs = 60'000;
  // The count limits say nothing of size: one small request can match every node with thousands
  // of values each. Parked data sets are held to these bytes (encoded size), per session and in all.
  static constexpr std::size_t kMaxQueryParkedBytesPerSession = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxQueryParkedBytes = 16 * 1024 * 1024;

  ClientAdditions client_additions;

  DynamicValueSource dynamic_values;
  ModelChangeSink on_model_change;
  ConditionRegistry conditions;
  ConditionEventSink on_condition_event;
  // Told of every value written to a historizing Variable, as the client sent it; set by the value history.
  std::function<void(const NodeId& node, const DataValue& value)> on_history_value;
  // GetMonitoredItems (11492) and ResendData (12873), answered by the subscription service; without
  // it no subscription exists.
  std::function<CallMethodResult(ServiceContext&, std::uint32_t method, std::span<const Variant> inputs)>
      subscription_method;

  // Drops every continuation point of an ended session.
  void end_session(const SessionId16& session) {
    browse_continuations.drop_session(session);
    query_continuations.drop_session(session);
  }
};

// One request's view of the server.
struct ServiceContext {
  AddressSpace& space;
  ServicesState& state;
  SessionView session;
  DateTime now{};
  std::int64_t monotonic_ms = 0;  // ages of continuation points
};

// ---- access checks ----

struct EffectivePermissions {
  std::vector<RolePermissionType> role_permissions;
  std::uint16_t access_restrictions = 0;
};

namespace address_space {

// The node's own role permissions and access restrictions, else the first found up its type
// definition (or, without one, its supertype) chain; nothing when the node or a type on the way is missing.
std::optional<EffectivePermissions> effective_role_permissions(const AddressSpace& space, const NodeId& id);
std::optional<std::uint16_t> effective_access_restrictions(const AddressSpace& space, const NodeId& id);

struct Access {
  enum class Kind : std::uint8_t { UnknownNode, Unrestricted, Granted };
  Kind kind = Kind::UnknownNode;
  std::uint32_t bits = 0;
  bool allows(std::uint32_t bit) const { return kind == Kind::Unrestricted || (kind == Kind::Granted && (bits & bit)); }
};
Access check_access(const AddressSpace& space, const NodeId& id, std::span<const NodeId> roles);

// The whole per-node check: restrictions against the mode (when `browse_only` they apply only with
// ApplyRestrictionsToBrowse), then the permission bit. Good when allowed.
StatusCode permission_test(const AddressSpace& space, const NodeId& id, const SessionView& session, std::uint32_t bit,
                           bool browse_only = false);

// ---- attributes ----

std::expected<DataValue, StatusCode> read_attribute(const AddressSpace& space, const NodeId& id,
                                                    std::uint32_t attribute, DateTime now);
// The same of `node`, already found (node->node_id == id).
std::expected<DataValue, StatusCode> read_attribute(const AddressSpace& space, const Node& node,
                                                    std::uint32_t attribute, DateTime now);
// `node`, when given, is the node of `id` already found by the caller.
DataValue read_value_id(const ServiceContext& ctx, const NodeId& id, std::uint32_t attribute, const String& index_range,
                        const QualifiedName& data_encoding, const Node* node = nullptr);
// The same into `out`, a slot of the caller's: the value read is moved once, into it.
void read_value_id_into(const ServiceContext& ctx, const NodeId& id, std::uint32_t attribute, const String& index_range,
                        const QualifiedName& data_encoding, const Node* node, DataValue& out);
// The same without a data encoding, for a caller that reads `id` again and again (sampling) and keeps
// `site` for it between reads: a Variable's whole Value is read where the site says while it is
// current, without looking the node and its binding up.
void read_value_id_into(const ServiceContext& ctx, const NodeId& id, std::uint32_t attribute, const String& index_range,
                        ValueSite& site, DataValue& out);
// The node's EURange property (HasProperty child browsed by name) as (low, high).
std::optional<std::pair<double, double>> eu_range(const AddressSpace& space, const NodeId& id);

// Elements low..high of an array value; nothing for non-arrays and ranges outside it.
std::optional<Variant> slice(const Variant& value, std::uint32_t low, std::uint32_t high);
// Replaces elements low..high of an array value with the new value's; Good or the failing code.
StatusCode splice(Variant& target, std::uint32_t low, std::uint32_t high, const Variant& update);

// The first forward HasTypeDefinition target.
std::optional<NodeId> type_definition_of(const AddressSpace& space, const NodeId& id);

// ---- model rules ----

enum class ModelViolation : std::uint8_t {
  NamespaceOutOfRange,
  InvalidValueRank,
  InvalidTypeDefinition,
  InvalidSubtype,
  SubtypeCycle,
  MissingTarget,
  InvalidReferenceType,
  MissingInverse,
};
std::string_view name(ModelViolation v);
std::expected<void, ModelViolation> validate_model(const AddressSpace& space);
// The octets a node or a reference entry a client added is counted for in ClientAdditions: the
// variable-size parts (value, texts, identifiers) at their length, byte strings although shared.
std::size_t counted_size(const Node& node);
std::size_t counted_size(const Reference& entry);
// Recounts what clients added in the space: why the counts disagree with `counted`, empty when they agree.
std::string client_additions_disagree(const AddressSpace& space, const ClientAdditions& counted);
// Removes the matching references (both ends when bidirectional); the store's error kinds.
std::expected<void, AddressSpaceError> remove_reference(AddressSpace& space, const NodeId& source, const NodeId& type,
                                                        bool is_forward, const NodeId& target, bool bidirectional);

}  // namespace address_space

// ---- operations ----

struct WriteValue {
  NodeId node_id;
  std::uint32_t attribute_id = 0;
  String index_range;
  DataValue value;
};

enum class TimestampsToReturn : std::uint32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };

struct BrowseDescription {
  NodeId node_id;
  std::uint32_t browse_direction = 0;  // 0 Forward, 1 Inverse, 2 Both
  NodeId reference_type_id;
  bool include_subtypes = true;
  std::uint32_t node_class_mask = 0;
  std::uint32_t result_mask = 0x3F;
};

struct RelativePathElement {
  NodeId reference_type_id;
  bool is_inverse = false;
  bool include_subtypes = true;
  QualifiedName target_name;
};

struct BrowsePath {
  NodeId starting_node;
  std::vector<RelativePathElement> elements;
};

struct BrowsePathTarget {
  ExpandedNodeId target_id;
  std::uint32_t remaining_path_index = 0xFFFFFFFFu;
};

struct BrowsePathResult {
  StatusCode status;
  std::vector<BrowsePathTarget> targets;
};

struct CallMethodRequest {
  NodeId object_id;
  NodeId method_id;
  std::vector<Variant> input_arguments;
};

// A method of the generic Call path, registered in the address space's method table.
class MethodHandler {
 public:
  virtual ~MethodHandler() = default;
  // None when the handler does not declare its input count.
  virtual std::optional<std::size_t> input_count() const { return std::nullopt; }
  virtual std::expected<std::vector<Variant>, StatusCode> call(std::string_view principal,
                                                               std::span<const Variant> inputs) = 0;
};

struct AddNodesItem {
  ExpandedNodeId parent_node_id;
  NodeId reference_type_id;
  ExpandedNodeId requested_new_node_id;
  QualifiedName browse_name;
  std::uint32_t node_class = 0;
  ExtensionObject node_attributes;
  ExpandedNodeId type_definition;
};

struct AddNodesResult {
  StatusCode status;
  NodeId added_node_id;
};

struct AddReferencesItem {
  NodeId source_node_id;
  NodeId reference_type_id;
  bool is_forward = true;
  String target_server_uri;
  ExpandedNodeId target_node_id;
  std::uint32_t target_node_class = 0;
};

struct DeleteNodesItem {
  NodeId node_id;
  bool delete_target_references = true;
};

struct DeleteReferencesItem {
  NodeId source_node_id;
  NodeId reference_type_id;
  bool is_forward = true;
  ExpandedNodeId target_node_id;
  bool delete_bidirectional = true;
};

namespace services {

// Per-operation results; the service-level checks (counts, maxAge, ...) belong to the wire handlers.
DataValue read_one(const ServiceContext& ctx, const ReadValueId& item, TimestampsToReturn timestamps);
StatusCode write_one(ServiceContext& ctx, const WriteValue& item);
BrowseResult browse_one(const ServiceContext& ctx, const BrowseDescription& item);
// Applies the per-node reference limit, parking the rest under new continuation points. `request` is
// the browse table's mark() when the Browse began (none: these results are the whole request); a
// session that holds its limit frees its oldest point made before it.
void paginate(ServiceContext& ctx, std::span<BrowseResult> results, std::uint32_t max_per_node,
              std::optional<std::uint64_t> request = std::nullopt);
BrowseResult browse_next_one(ServiceContext& ctx, const ByteString& point, bool release);
BrowsePathResult translate_one(const ServiceContext& ctx, const BrowsePath& path);
CallMethodResult call_one(ServiceContext& ctx, const CallMethodRequest& item);

struct QueryDataDescription {
  std::vector<RelativePathElement> relative_path;
  std::uint32_t attribute_id = 0;
};
struct NodeTypeDescription {
  NodeId type_definition_node;
  bool include_subtypes = false;
  std::vector<QueryDataDescription> data_to_return;
};
struct QueryPage {
  std::vector<ExtensionObject> data_sets;
  ByteString continuation_point;
};
// A failed query is answered with a fault carrying the status.
std::expected<QueryPage, StatusCode> query_first_op(ServiceContext& ctx, std::span<const NodeTypeDescription> types,
                                                    bool has_filter, std::uint32_t max_data_sets);
std::expected<QueryPage, StatusCode> query_next_op(ServiceContext& ctx, const Bytes& point, bool release);
AddNodesResult add_node(ServiceContext& ctx, const AddNodesItem& item);
StatusCode add_reference(ServiceContext& ctx, const AddReferencesItem& item);
StatusCode delete_node(ServiceContext& ctx, const DeleteNodesItem& item);
StatusCode delete_reference(ServiceContext& ctx, const DeleteReferencesItem& item);

}  // namespace services
}  // namespace velk::opcua
