// The node store of one OPC UA server: nodes with their per-class attributes, references kept at both
// ends, value bindings to live data, and the namespace table. Plain synchronous code without a lock of
// its own: every caller runs on the server state's owner.
#pragma once

#include "velk/opcua/bodies.hpp"
#include "velk/opcua/status_codes.hpp"
#include "velk/opcua/variant.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velk::opcua {

// NodeClass attribute values: the bit 1 << (position of the attribute kind in NodeAttributes).
enum class NodeClass : std::uint32_t {
  Object = 1,
  Variable = 2,
  Method = 4,
  ObjectType = 8,
  VariableType = 16,
  ReferenceType = 32,
  DataType = 64,
  View = 128,
};

struct ObjectAttributes {
  std::uint8_t event_notifier = 0;
  bool operator==(const ObjectAttributes&) const = default;
};

struct VariableAttributes {
  DataValue value;
  std::vector<std::uint32_t> array_dimensions;
  NodeId data_type;
  double minimum_sampling_interval = 0.0;  // milliseconds
  std::int32_t value_rank = -1;
  bool historizing = false;
  std::uint8_t access_level = 1;  // CurrentRead; AccessLevelEx is this value widened
  std::uint8_t user_access_level = 1;
  bool operator==(const VariableAttributes&) const = default;
};

struct MethodAttributes {
  bool executable = true;
  bool user_executable = true;
  // The instance declaration on the type this method was made from, when recorded.
  std::optional<NodeId> method_declaration_id;
  bool operator==(const MethodAttributes&) const = default;
};

struct ObjectTypeAttributes {
  bool is_abstract = false;
  bool operator==(const ObjectTypeAttributes&) const = default;
};

struct VariableTypeAttributes {
  std::optional<DataValue> value;
  std::vector<std::uint32_t> array_dimensions;
  NodeId data_type;
  std::int32_t value_rank = -2;
  bool is_abstract = false;
  bool operator==(const VariableTypeAttributes&) const = default;
};

struct ReferenceTypeAttributes {
  LocalizedText inverse_name;
  bool is_abstract = false;
  bool symmetric = false;
  bool operator==(const ReferenceTypeAttributes&) const = default;
};

struct DataTypeAttributes {
  std::optional<DataTypeDefinition> definition;
  bool is_abstract = false;
  bool operator==(const DataTypeAttributes&) const = default;
};

struct ViewAttributes {
  bool contains_no_loops = false;
  std::uint8_t event_notifier = 0;
  bool operator==(const ViewAttributes&) const = default;
};

// The node class with its class-specific attributes; the order of the alternatives gives the NodeClass.
using NodeAttributes =
    std::variant<ObjectAttributes, VariableAttributes, MethodAttributes, ObjectTypeAttributes, VariableTypeAttributes,
                 ReferenceTypeAttributes, DataTypeAttributes, ViewAttributes>;

inline NodeClass node_class_of(const NodeAttributes& a) { return static_cast<NodeClass>(1u << a.index()); }

// One end of a reference. On the source: {type, target, forward}; on the target: {type, source, inverse}.
struct Reference {
  NodeId reference_type_id;
  NodeId target_id;
  bool is_forward = true;
  // Made by a client (AddNodes, AddReferences): counted in what clients may add. Not part of the
  // reference's value, so the same reference is found whoever made it.
  bool client_added = false;
  bool operator==(const Reference& o) const {
    return is_forward == o.is_forward && reference_type_id == o.reference_type_id && target_id == o.target_id;
  }
};

// What the permission walk found for one node (services/attribute.cpp), kept with the node while
// the space's edit stamp stays at `stamp`. A copy of a node starts without it: what it points to
// belongs to the space the original lives in.
struct PermissionMemo {
  std::uint64_t stamp = 0;  // 0: never walked; stamps start at 1
  const std::vector<RolePermissionType>* role_permissions = nullptr;
  std::uint16_t access_restrictions = 0;
  bool found = false;  // false: the node or a node on its type chain is missing

  PermissionMemo() = default;
  PermissionMemo(const PermissionMemo&) noexcept {}
  PermissionMemo& operator=(const PermissionMemo&) noexcept {
    stamp = 0;
    return *this;
  }
  bool operator==(const PermissionMemo&) const { return true; }  // not part of the node's value
};

// Moves on every edit of one address space to a value that no other space, nor an earlier state of
// this one, ever carries: a copy or an assignment takes a fresh value too. What is derived from the
// nodes and stamped with it is current while the stamp is.
class EditStamp {
 public:
  EditStamp() noexcept : value_(next()) {}
  EditStamp(const EditStamp&) noexcept : value_(next()) {}
  EditStamp& operator=(const EditStamp&) noexcept {
    value_ = next();
    return *this;
  }
  void advance() noexcept { value_ = next(); }
  std::uint64_t value() const { return value_; }

 private:
  static std::uint64_t next() noexcept;
  std::uint64_t value_;
};

struct Node {
  NodeId node_id;
  NodeAttributes attributes;
  QualifiedName browse_name;
  LocalizedText display_name;
  LocalizedText description;
  std::uint32_t write_mask = 0;
  std::uint32_t user_write_mask = 0;
  std::optional<std::vector<RolePermissionType>> role_permissions;  // none: inherited
  std::optional<std::uint16_t> access_restrictions;                 // none: inherited
  // Forward and inverse entries in the order they were added; walks that take the first entry of a
  // kind depend on this order, so nothing reorders it.
  std::vector<Reference> references;
  mutable PermissionMemo permission_memo;

  // BrowseName 0:name (namespace 0 whatever the node's own namespace), DisplayName the name without
  // locale, no Description, masks 0, no references, nothing of its own for permissions.
  static Node make(NodeId id, std::string name, NodeAttributes attributes);

  NodeClass node_class() const { return node_class_of(attributes); }
  template <class A>
  A* as() {
    return std::get_if<A>(&attributes);
  }
  template <class A>
  const A* as() const {
    return std::get_if<A>(&attributes);
  }

  bool operator==(const Node&) const = default;
};

// The error of the store's edits; the message text lives in message(), the debug name in name().
enum class AddressSpaceError : std::uint8_t {
  DuplicateNode,
  MissingSource,
  MissingTarget,
  DuplicateReference,
  MissingReference,
  TargetReferencesExist,
  TypeDefinitionExists,
  NotVariable,
  NotMethod,
};
// "node already exists", "reference source node does not exist", ...
std::string_view message(AddressSpaceError e);
// "DuplicateNode", "MissingSource", ...
std::string_view name(AddressSpaceError e);

enum class NamespaceTableError : std::uint8_t { EmptyUri, TableFull };
std::string_view name(NamespaceTableError e);

// Live data behind a Variable, attached by the embedding simulator. read and write run on the server
// state's owner; an implementation may take a short lock of its own inside.
class ValueBinding {
 public:
  virtual ~ValueBinding() = default;
  virtual std::string debug() const = 0;
  virtual std::expected<DataValue, StatusCode> read() = 0;
  // What read() gives, written over `out` (a Read's result slot): a binding that builds its value
  // there spares the moves of a DataValue through every layer between it and the answer.
  virtual std::expected<void, StatusCode> read_into(DataValue& out) {
    auto value = read();
    if (!value) return std::unexpected(value.error());
    out = std::move(*value);
    return {};
  }
  virtual StatusCode write(const DataValue& value) = 0;
};

// A handler of the Call service's generic path; defined with that service.
class MethodHandler;

// Where a node's Value is read from: the node and its binding (none: the stored value), found once
// and kept by a caller that reads the same node again and again (sampling). Current while `stamp`
// is the space's edit stamp, which every edit that adds or removes a node or a binding moves.
struct ValueSite {
  std::uint64_t stamp = 0;  // 0: not looked up yet (no space ever carries it)
  const Node* node = nullptr;
  ValueBinding* binding = nullptr;
};

inline constexpr std::string_view kStandardNamespaceUri = "http://opcfoundation.org/UA/";

// Copyable: the node-management services edit a copy and swap it in when it passes their checks.
struct AddressSpace {
  // Index = namespace index; the live value of NamespaceArray.
  std::vector<std::string> namespace_uris{std::string(kStandardNamespaceUri)};
  std::string server_uri;                    // the one entry of ServerArray
  std::vector<std::string> server_profiles;  // ServerCapabilities/ServerProfileArray
  std::unordered_map<NodeId, Node> nodes;    // key == node.node_id
  // Code that adds, replaces or removes a binding itself calls edited(): kept sites point at them.
  std::unordered_map<NodeId, std::shared_ptr<ValueBinding>> bindings;
  std::unordered_map<NodeId, std::shared_ptr<MethodHandler>> method_handlers;
  DateTime start_time{};  // 0 until namespace 0 is built
  bool auditing = false;
  // Advanced by every edit that can change what is derived from the nodes (the effective
  // permissions): the edits below, and every node handed out for editing by the non-const
  // find_node. Code that edits `nodes` itself calls edited().
  EditStamp edits;

  // For editing: the space counts as edited (the node's permissions or references may change).
  Node* find_node(const NodeId& id);
  const Node* find_node(const NodeId& id) const;
  bool contains(const NodeId& id) const { return find_node(id) != nullptr; }
  void edited() noexcept { edits.advance(); }

  // Stores the node unless one with an equal NodeId exists (then DuplicateNode; the offered node is
  // dropped and the stored one stays as it was).
  std::expected<void, AddressSpaceError> insert_node(Node node);

  // Adds the reference of `type` from source to target (with is_forward false: from target to source;
  // the checks and errors then speak of that forward direction). Checks, before any change:
  // MissingSource, MissingTarget, DuplicateReference (same type and target among the source's forward
  // entries), TypeDefinitionExists (a second forward HasTypeDefinition). The type node is not looked up.
  std::expected<void, AddressSpaceError> add_reference(NodeId source, NodeId type, bool is_forward, NodeId target);

  // Attaches (or replaces) the binding of a Variable: MissingSource for an unknown node, NotVariable
  // for another class; on error the binding is released.
  std::expected<void, AddressSpaceError> bind_value(const NodeId& id, std::shared_ptr<ValueBinding> binding);
  std::shared_ptr<ValueBinding> find_binding(const NodeId& id) const;
  std::shared_ptr<MethodHandler> find_method_handler(const NodeId& id) const;

  // The Value of a Variable node: through its binding when it has one (a failure status, or
  // BadInvalidArgument when the returned value does not have the shape of the stored one), else the
  // stored DataValue. Other node classes: BadAttributeIdInvalid.
  std::expected<DataValue, StatusCode> read_value(const Node& node) const;
  // The same written over `out`; on a failure `out` holds nothing to go by.
  std::expected<void, StatusCode> read_value_into(const Node& node, DataValue& out) const;
  // The same of a site found by locate() (its node is a Variable).
  std::expected<void, StatusCode> read_value_into(const ValueSite& site, DataValue& out) const;
  // Looks `id` up into `site` again unless the space is unedited since it was.
  void locate(const NodeId& id, ValueSite& site) const;

  // The index of a namespace URI, appending it when new (the application namespace thus becomes 1);
  // the stored NamespaceArray value follows the table.
  std::expected<std::uint16_t, NamespaceTableError> register_namespace(std::string_view uri);
  std::optional<std::uint16_t> namespace_index(std::string_view uri) const;
};

// Same built-in type and rank (scalar, array of any length, matrix of equal dimensions, or both null):
// the test a bound value must pass against the Variable's stored value.
bool same_shape(const Variant& stored, const Variant& returned);

namespace address_space {

// Whether `target` is reached from `from` along the references `follow` accepts, depth first, visiting
// at most `visit_limit` nodes; a cycle or a missing node only ends that branch.
bool reaches(const AddressSpace& space, const NodeId& from, const NodeId& target,
             const std::function<bool(const Reference&)>& follow, std::size_t visit_limit = SIZE_MAX);
// True when `candidate` equals `base` or climbs to it over inverse HasSubtype (i=45) entries.
bool is_subtype(const AddressSpace& space, const NodeId& candidate, const NodeId& base);

// ServerStatusDataType (Default Binary 864) from the stored values of the ServerStatus components, with
// `now` as CurrentTime; a missing or mistyped component gives the field's default.
ExtensionObject server_status(const AddressSpace& space, DateTime now);
// BuildInfo (Default Binary 340) from the six BuildInfo components.
ExtensionObject build_info(const AddressSpace& space);

}  // namespace address_space
}  // namespace velk::opcua

template <>
struct fmt::formatter<velk::opcua::AddressSpaceError> : fmt::formatter<std::string_view> {
  auto format(velk::opcua::AddressSpaceError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velk::opcua::message(e), ctx);
  }
};
