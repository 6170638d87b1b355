#include "velk/opcua/address_space.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <utility>

namespace velk::opcua {

namespace {

struct ErrorText {
  std::string_view name;
  std::string_view message;
};

constexpr std::array<ErrorText, 9> kErrors{{
    {"DuplicateNode", "node already exists"},
    {"MissingSource", "reference source node does not exist"},
    {"MissingTarget", "reference target node does not exist"},
    {"DuplicateReference", "reference already exists"},
    {"MissingReference", "reference does not exist"},
    {"TargetReferencesExist", "node is the target of references"},
    {"TypeDefinitionExists", "node already has a type definition"},
    {"NotVariable", "node is not a variable"},
    {"NotMethod", "node is not a method"},
}};

bool is_ns0(const NodeId& id, std::uint32_t n) {
  const auto v = id.ns0_numeric();
  return v && *v == n;
}

}  // namespace

std::string_view message(AddressSpaceError e) { return kErrors[static_cast<std::size_t>(e)].message; }
std::string_view name(AddressSpaceError e) { return kErrors[static_cast<std::size_t>(e)].name; }
std::string_view name(NamespaceTableError e) { return e == NamespaceTableError::EmptyUri ? "EmptyUri" : "TableFull"; }

Node Node::make(NodeId id, std::string name, NodeAttributes attributes) {
  Node n{.node_id = std::move(id), .attributes = std::move(attributes)};
  n.display_name.text = name;
  n.browse_name = {0, std::move(name)};
  return n;
}

std::uint64_t EditStamp::next() noexcept {
  // Shared by every space of the process, so that no two spaces (a space and its copy) ever hold
  // the same value; taken on edits only.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

const Node* AddressSpace::find_node(const NodeId& id) const {
  if (nodes.empty()) return nullptr;
  const auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

Node* AddressSpace::find_node(const NodeId& id) {
  const Node* node = std::as_const(*this).find_node(id);
  if (node) edited();
  return const_cast<Node*>(node);
}

std::expected<void, AddressSpaceError> AddressSpace::insert_node(Node node) {
  // The key is the one copy of the NodeId; try_emplace leaves a refused node untouched, and it dies
  // with this frame.
  NodeId key = node.node_id;
  const auto [it, inserted] = nodes.try_emplace(std::move(key), std::move(node));
  if (!inserted) return std::unexpected(AddressSpaceError::DuplicateNode);
  edited();  // a missing type on some node's chain may have come
  return {};
}

std::expected<void, AddressSpaceError> AddressSpace::add_reference(NodeId source, NodeId type, bool is_forward,
                                                                   NodeId target) {
  // An inverse reference of a type from A to B is the forward reference from B to A.
  if (!is_forward) std::swap(source, target);
  Node* from = find_node(source);
  if (!from) return std::unexpected(AddressSpaceError::MissingSource);
  Node* to = find_node(target);
  if (!to) return std::unexpected(AddressSpaceError::MissingTarget);

  const bool type_definition = is_ns0(type, node_ids::HasTypeDefinition);
  bool has_type_definition = false;
  // Every reference lives at both ends, so a duplicate shows on either: look through the shorter
  // list (a new child's, not its folder's with thousands of entries). A type definition is counted
  // on the source.
  if (!type_definition && to->references.size() < from->references.size()) {
    for (const auto& r : to->references)
      if (!r.is_forward && r.reference_type_id == type && r.target_id == source)
        return std::unexpected(AddressSpaceError::DuplicateReference);
  } else {
    for (const auto& r : from->references) {
      if (!r.is_forward) continue;
      if (r.reference_type_id == type && r.target_id == target)
        return std::unexpected(AddressSpaceError::DuplicateReference);
      has_type_definition =
          has_type_definition || (type_definition && is_ns0(r.reference_type_id, node_ids::HasTypeDefinition));
    }
  }
  // Tested after the whole scan so that a repeated identical HasTypeDefinition reads as a duplicate.
  if (has_type_definition) return std::unexpected(AddressSpaceError::TypeDefinitionExists);

  // A self-reference puts both entries on one node, forward first; `to` aliases `from` then.
  from->references.push_back({type, target, true});
  to->references.push_back({std::move(type), std::move(source), false});
  return {};
}

std::expected<void, AddressSpaceError> AddressSpace::bind_value(const NodeId& id,
                                                                std::shared_ptr<ValueBinding> binding) {
  const Node* node = find_node(id);
  if (!node) return std::unexpected(AddressSpaceError::MissingSource);
  if (node->node_class() != NodeClass::Variable) return std::unexpected(AddressSpaceError::NotVariable);
  bindings.insert_or_assign(id, std::move(binding));
  edited();  // a site kept for the node holds the binding it replaced
  return {};
}

std::shared_ptr<ValueBinding> AddressSpace::find_binding(const NodeId& id) const {
  if (bindings.empty()) return nullptr;
  const auto it = bindings.find(id);
  return it == bindings.end() ? nullptr : it->second;
}

std::shared_ptr<MethodHandler> AddressSpace::find_method_handler(const NodeId& id) const {
  if (method_handlers.empty()) return nullptr;
  const auto it = method_handlers.find(id);
  return it == method_handlers.end() ? nullptr : it->second;
}

bool same_shape(const Variant& stored, const Variant& returned) {
  if (stored.value.index() != returned.value.index()) return false;
  if (const auto* s = stored.scalar()) return s->index() == returned.scalar()->index();
  if (const auto* a = stored.array()) return a->index() == returned.array()->index();
  if (const auto* m = stored.matrix())
    return m->values.index() == returned.matrix()->values.index() && m->dimensions == returned.matrix()->dimensions;
  return true;  // both null
}

std::expected<DataValue, StatusCode> AddressSpace::read_value(const Node& node) const {
  // One named result returned on every path, so that it is built where the caller receives it.
  std::expected<DataValue, StatusCode> value;
  if (auto read = read_value_into(node, *value); !read) value = std::unexpected(read.error());
  return value;
}

std::expected<void, StatusCode> AddressSpace::read_value_into(const Node& node, DataValue& out) const {
  if (!node.as<VariableAttributes>()) return std::unexpected(codes::kBadAttributeIdInvalid);
  // Looked at in place: a copy of the shared pointer costs two atomic operations on every read.
  const auto it = bindings.empty() ? bindings.end() : bindings.find(node.node_id);
  return read_value_into(ValueSite{0, &node, it == bindings.end() ? nullptr : it->second.get()}, out);
}

std::expected<void, StatusCode> AddressSpace::read_value_into(const ValueSite& site, DataValue& out) const {
  const auto& variable = *site.node->as<VariableAttributes>();
  if (!site.binding) {
    out = variable.value;
    return {};
  }
  if (auto read = site.binding->read_into(out); !read) return read;
  // The stored value is the binding's type template.
  if (!same_shape(variable.value.value, out.value)) return std::unexpected(codes::kBadInvalidArgument);
  return {};
}

void AddressSpace::locate(const NodeId& id, ValueSite& site) const {
  if (site.stamp == edits.value()) return;
  site.node = find_node(id);
  site.binding = nullptr;
  if (site.node && !bindings.empty())
    if (const auto it = bindings.find(id); it != bindings.end()) site.binding = it->second.get();
  site.stamp = edits.value();
}

std::optional<std::uint16_t> AddressSpace::namespace_index(std::string_view uri) const {
  const auto it = std::ranges::find(namespace_uris, uri);
  if (it == namespace_uris.end()) return std::nullopt;
  return static_cast<std::uint16_t>(it - namespace_uris.begin());
}

std::expected<std::uint16_t, NamespaceTableError> AddressSpace::register_namespace(std::string_view uri) {
  if (uri.empty()) return std::unexpected(NamespaceTableError::EmptyUri);
  if (const auto known = namespace_index(uri)) return *known;
  edited();
  if (namespace_uris.size() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(NamespaceTableError::TableFull);
  namespace_uris.emplace_back(uri);
  // Clients that read the stored NamespaceArray (index ranges, history) see the same table.
  if (Node* array = find_node(NodeId::numeric(0, node_ids::Server_NamespaceArray)))
    if (auto* v = array->as<VariableAttributes>()) {
      std::vector<String> texts(namespace_uris.begin(), namespace_uris.end());
      v->value.value = Variant{ArrayValue{std::move(texts)}};
    }
  return static_cast<std::uint16_t>(namespace_uris.size() - 1);
}

namespace address_space {

namespace {

// Stored value of a namespace-0 Variable when it holds a scalar of type T.
template <class T>
const T* stored_scalar(const AddressSpace& space, std::uint32_t id) {
  const Node* node = space.find_node(NodeId::numeric(0, id));
  if (!node) return nullptr;
  const auto* v = node->as<VariableAttributes>();
  if (!v) return nullptr;
  const auto* s = v->value.value.scalar();
  return s ? std::get_if<T>(s) : nullptr;
}

std::string_view stored_text(const AddressSpace& space, std::uint32_t id) {
  const auto* s = stored_scalar<String>(space, id);
  return s && *s ? std::string_view(**s) : std::string_view();
}

std::int64_t stored_time(const AddressSpace& space, std::uint32_t id) {
  const auto* t = stored_scalar<DateTime>(space, id);
  return t ? t->ticks : 0;
}

// Texts from our own nodes are far below the String limit, so the writers cannot fail here.
void write_build_info(Buffer& out, const AddressSpace& space) {
  // BuildInfo's field order, not the order of the nodes' ids.
  for (std::uint32_t id :
       {node_ids::Server_ServerStatus_BuildInfo_ProductUri, node_ids::Server_ServerStatus_BuildInfo_ManufacturerName,
        node_ids::Server_ServerStatus_BuildInfo_ProductName, node_ids::Server_ServerStatus_BuildInfo_SoftwareVersion,
        node_ids::Server_ServerStatus_BuildInfo_BuildNumber})
    (void)binary::write_required_string(out, stored_text(space, id));
  binary::put<std::int64_t>(out, stored_time(space, node_ids::Server_ServerStatus_BuildInfo_BuildDate));
}

ExtensionObject wrap(std::uint32_t encoding_id, Buffer&& body) {
  return ExtensionObject::binary(encoding_id, Bytes::from_vector(std::move(body)));
}

}  // namespace

bool reaches(const AddressSpace& space, const NodeId& from, const NodeId& target,
             const std::function<bool(const Reference&)>& follow, std::size_t visit_limit) {
  // Walks are short and run on the server's owner: no allocation unless one is unusually wide.
  boost::container::small_vector<const NodeId*, 32> stack{&from};
  boost::container::small_vector<const NodeId*, 32> visited;
  while (!stack.empty() && visited.size() < visit_limit) {
    const NodeId* id = stack.back();
    stack.pop_back();
    // Walks are short: a linear visited list beats hashing here.
    if (std::ranges::any_of(visited, [&](const NodeId* v) { return *v == *id; })) continue;
    visited.push_back(id);
    const Node* node = space.find_node(*id);
    if (!node) continue;
    for (const auto& r : node->references) {
      if (!follow(r)) continue;
      if (r.target_id == target) return true;
      stack.push_back(&r.target_id);
    }
  }
  return false;
}

bool is_subtype(const AddressSpace& space, const NodeId& candidate, const NodeId& base) {
  if (candidate == base) return true;
  return reaches(space, candidate, base,
                 [](const Reference& r) { return !r.is_forward && is_ns0(r.reference_type_id, node_ids::HasSubtype); });
}

ExtensionObject server_status(const AddressSpace& space, DateTime now) {
  Buffer out;
  out.reserve(128);
  binary::put<std::int64_t>(out, stored_time(space, node_ids::Server_ServerStatus_StartTime));
  binary::put<std::int64_t>(out, now.ticks);
  const auto* state = stored_scalar<std::int32_t>(space, node_ids::Server_ServerStatus_State);
  binary::put<std::int32_t>(out, state ? *state : 0);
  write_build_info(out, space);
  const auto* seconds = stored_scalar<std::uint32_t>(space, node_ids::Server_ServerStatus_SecondsTillShutdown);
  binary::put<std::uint32_t>(out, seconds ? *seconds : 0);
  // ShutdownReason is a LocalizedText whose text is always present, possibly empty.
  const auto reason = stored_text(space, node_ids::Server_ServerStatus_ShutdownReason);
  (void)binary::write_localized_text(out, LocalizedText{std::nullopt, std::string(reason)});
  return wrap(type_ids::ServerStatusDataType, std::move(out));
}

ExtensionObject build_info(const AddressSpace& space) {
  Buffer out;
  out.reserve(96);
  write_build_info(out, space);
  return wrap(type_ids::BuildInfo, std::move(out));
}

}  // namespace address_space
}  // namespace velk::opcua
