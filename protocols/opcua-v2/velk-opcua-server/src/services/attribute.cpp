// Attribute services: access checks shared by every service, attribute reads with index ranges and
// the values computed at read time, Read and Write.
#include "service.hpp"

#include "velk/opcua/numeric_range.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cmath>

namespace velk::opcua {
namespace {

using namespace ::velk::opcua::services::ids;

// The value stays empty and no timestamps are set; for a Read, read_one_into adds the server
// timestamp afterwards if the request asked for it.
DataValue bad(StatusCode s) {
  DataValue d;
  d.status = s;
  return d;
}

// Takes scalars only. Array results are wrapped as DataValue{Variant(ArrayValue(...))} by the
// callers instead.
DataValue good(ScalarValue v) {
  DataValue d;
  d.value = Variant(std::move(v));
  return d;
}

// Each entry becomes an ExtensionObject in an array. One entry that cannot be converted fails the
// whole list, so a reader never gets a shortened list that looks complete. No entries gives an
// empty array, not an error.
std::expected<Variant, StatusCode> role_permissions_value(std::span<const RolePermissionType> entries) {
  std::vector<ExtensionObject> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto x = RolePermissionType::to_extension_object(e);
    if (!x) return std::unexpected(codes::kBadDecodingError);
    out.push_back(std::move(*x));
  }
  return Variant(ArrayValue(std::move(out)));
}

}  // namespace

namespace address_space {

namespace {

// The effective permissions as views into the nodes that hold them: every request checks them on
// the server's owner, so the walk copies nothing and allocates nothing for chains of usual depth.
struct PermissionsView {
  // Points into the vector of the node that holds it, so a view must not be kept across an edit of
  // the space. Empty means that no list, or an empty one, was found.
  std::span<const RolePermissionType> role_permissions;
  std::uint16_t access_restrictions = 0;
};

// The walk up the type chain from `start`, into `memo`: the first role permissions and the first
// access restrictions found, the permissions as a pointer into the node that holds them.
void walk_permissions(const AddressSpace& space, const Node& start, PermissionMemo& memo) {
  // The two results are searched for independently, and the nearest node wins for each. A Variable
  // with its own restrictions 0x1 but no role permissions keeps 0x1 and takes the permissions from
  // its type or the first supertype that has them.
  const std::vector<RolePermissionType>* perms = nullptr;
  std::optional<std::uint16_t> restrictions;
  // Holds pointers to the node ids rather than copies. Sixteen fit inline before the heap is used.
  boost::container::small_vector<const NodeId*, 16> visited;
  // Reset before the walk, because the early return on a missing type leaves the memo as it stands
  // here: not found, with no pointer left from an earlier walk.
  memo.found = false;
  memo.role_permissions = nullptr;
  memo.access_restrictions = 0;
  const Node* node = &start;
  while (node) {
    const NodeId* current = &node->node_id;
    // A cycle in the type chain ends the walk instead of looping forever. What was found up to
    // then still counts, and the memo is marked as found.
    if (std::ranges::any_of(visited, [&](const NodeId* v) { return *v == *current; })) break;
    visited.push_back(current);
    // The test is whether the optional is set, not whether the list has entries: an empty list on
    // an instance stops the search for permissions, and access_of then reports Unrestricted even
    // if the type has a list.
    if (!perms && node->role_permissions) perms = &*node->role_permissions;
    if (!restrictions && node->access_restrictions) restrictions = node->access_restrictions;
    if (perms && restrictions) break;
    const NodeId* next = nullptr;
    // Only Objects and Variables have a type definition (a model rule), so the list of a type with
    // thousands of instances is not searched for one on every check of an instance.
    const NodeClass cls = node->node_class();
    if (cls == NodeClass::Object || cls == NodeClass::Variable)
      for (const auto& r : node->references)
        if (r.is_forward && is_ns0(r.reference_type_id, node_ids::HasTypeDefinition)) {
          next = &r.target_id;
          break;
        }
    // Types climb by the inverse HasSubtype reference to their supertype. An Object or Variable
    // without a type definition also falls through to this search; when nothing is found the walk
    // ends normally.
    if (!next)
      for (const auto& r : node->references)
        if (!r.is_forward && is_ns0(r.reference_type_id, node_ids::HasSubtype)) {
          next = &r.target_id;
          break;
        }
    if (!next) break;
    node = space.find_node(*next);
    if (!node) return;  // a missing type: nothing is known
  }
  memo.found = true;
  memo.role_permissions = perms;
  memo.access_restrictions = restrictions.value_or(0);
}

// Every request checks them on the server's owner, most often on the same few nodes: the walk's
// result is kept on the node until the space is next edited. `known`, when given, is the node of
// `id` already found by the caller.
std::optional<PermissionsView> effective_permissions(const AddressSpace& space, const NodeId& id,
                                                     const Node* known = nullptr) {
  // When `known` is given, `id` is not looked at again, so the two must name the same node.
  const Node* node = known ? known : space.find_node(id);
  if (!node) return std::nullopt;
  // The memo is written through a const Node and without a lock, so even a read of permissions
  // must stay on the thread that owns the space.
  PermissionMemo& memo = node->permission_memo;
  // Any change to references, role permissions or restrictions has to move space.edits, or the
  // memo goes on serving the old answer, including a pointer into a vector that may be gone. A
  // "not found" result is remembered in the same way.
  if (memo.stamp != space.edits.value()) {
    walk_permissions(space, *node, memo);
    memo.stamp = space.edits.value();
  }
  // Covers a node that exists but whose type chain leads to a missing node, so an empty result
  // does not prove that the id itself is unknown.
  if (!memo.found) return std::nullopt;
  PermissionsView view;
  if (memo.role_permissions) view.role_permissions = *memo.role_permissions;
  view.access_restrictions = memo.access_restrictions;
  return view;
}

// A session holds the union of what its roles grant: with entries A=0x1, B=0x4 and C=0x8, roles A
// and B give 0x5. An empty list means unrestricted, while a list that names none of the session's
// roles gives Granted with 0 bits, so the two cases must stay apart.
Access access_of(const std::optional<PermissionsView>& e, std::span<const NodeId> roles) {
  if (!e) return {Access::Kind::UnknownNode, 0};
  if (e->role_permissions.empty()) return {Access::Kind::Unrestricted, 0};
  std::uint32_t bits = 0;
  for (const auto& rp : e->role_permissions)
    if (std::ranges::find(roles, rp.role_id) != roles.end()) bits |= rp.permissions;
  return {Access::Kind::Granted, bits};
}

}  // namespace

// Copies the entries out of the node, so the result stays valid after later edits. Checks made on
// each request use the view instead.
std::optional<EffectivePermissions> effective_role_permissions(const AddressSpace& space, const NodeId& id) {
  auto e = effective_permissions(space, id);
  if (!e) return std::nullopt;
  return EffectivePermissions{{e->role_permissions.begin(), e->role_permissions.end()}, e->access_restrictions};
}

// An empty optional means the permissions could not be determined; 0 means they were and no
// restriction was found.
std::optional<std::uint16_t> effective_access_restrictions(const AddressSpace& space, const NodeId& id) {
  auto e = effective_permissions(space, id);
  if (!e) return std::nullopt;
  return e->access_restrictions;
}

// Judges roles alone. The access restrictions on the channel's security mode are separate, and a
// caller such as write_one tests them before this.
Access check_access(const AddressSpace& space, const NodeId& id, std::span<const NodeId> roles) {
  return access_of(effective_permissions(space, id), roles);
}

// Tests the channel's security mode first and the roles second, so a session that has the
// permission but too weak a channel gets kBadSecurityModeInsufficient. A node that cannot be
// resolved is answered as access denied, so a caller that wants to report an unknown id must look
// it up itself.
StatusCode permission_test(const AddressSpace& space, const NodeId& id, const SessionView& session, std::uint32_t bit,
                           bool browse_only) {
  auto e = effective_permissions(space, id);
  if (!e) return codes::kBadUserAccessDenied;
  const auto r = e->access_restrictions;
  // For browsing, the mode restrictions count only if bit 0x8 is set too. With a Sign session,
  // restrictions 0x2 let a browse pass this step but refuse other operations, while 0xA refuses
  // both.
  if (!browse_only || (r & 0x8)) {
    if ((r & 0x2) && session.mode != SecurityMode::SignAndEncrypt) return codes::kBadSecurityModeInsufficient;
    if ((r & 0x1) && session.mode == SecurityMode::None) return codes::kBadSecurityModeInsufficient;
  }
  if (e->role_permissions.empty()) return codes::kGood;
  std::uint32_t bits = 0;
  for (const auto& rp : e->role_permissions)
    if (std::ranges::find(session.roles, rp.role_id) != session.roles.end()) bits |= rp.permissions;
  // One bit in common is enough: if `bit` combines several permissions, holding one of them
  // passes.
  return (bits & bit) ? codes::kGood : codes::kBadUserAccessDenied;
}

// Returns the target of the first forward HasTypeDefinition reference without checking that the
// target exists in the space. A missing node and a node without such a reference both give an
// empty result.
std::optional<NodeId> type_definition_of(const AddressSpace& space, const NodeId& id) {
  const Node* n = space.find_node(id);
  if (!n) return std::nullopt;
  for (const auto& r : n->references)
    if (r.is_forward && is_ns0(r.reference_type_id, node_ids::HasTypeDefinition)) return r.target_id;
  return std::nullopt;
}

namespace {

Variant strings(const std::vector<std::string>& texts) {
  return Variant(ArrayValue(std::vector<String>(texts.begin(), texts.end())));
}

// Source and server time are both `now`, as the value is built at the moment of the read and has
// no older origin.
DataValue stamped(Variant v, DateTime now) {
  DataValue d{std::move(v)};
  d.source_timestamp = now;
  d.server_timestamp = now;
  return d;
}

// Expects an `n` accepted by is_server_value. The two lists must be kept in step: an id accepted
// there but not handled here would read as kBadNodeIdUnknown, and one handled only here would
// never be asked for.
std::expected<DataValue, StatusCode> server_value(const AddressSpace& space, std::uint32_t n, DateTime now) {
  switch (n) {
    case node_ids::Server_NamespaceArray:
      return stamped(strings(space.namespace_uris), now);
    case node_ids::Server_ServerCapabilities_ServerProfileArray:
      return stamped(strings(space.server_profiles), now);
    case node_ids::Server_ServerArray:
      return stamped(Variant(ArrayValue(std::vector<String>{space.server_uri})), now);
    case node_ids::Server_Auditing:
      return good(space.auditing);
    case node_ids::Server_ServerStatus_CurrentTime: {
      auto d = good(now);
      d.source_timestamp = now;
      d.server_timestamp = now;
      return d;
    }
    case node_ids::Server_ServerStatus: {
      auto d = good(server_status(space, now));
      d.source_timestamp = now;
      d.server_timestamp = now;
      return d;
    }
    case node_ids::Server_ServerStatus_BuildInfo:
      return good(build_info(space));
    default:
      return std::unexpected(codes::kBadNodeIdUnknown);
  }
}

// `n` is also written for numeric namespace 0 ids that are not server values, so it means
// something to the caller only when the result is true.
bool is_server_value(const NodeId& id, std::uint32_t& n) {
  auto v = id.ns0_numeric();
  if (!v) return false;
  n = *v;
  return n == node_ids::Server_NamespaceArray || n == node_ids::Server_ServerCapabilities_ServerProfileArray ||
         n == node_ids::Server_ServerArray || n == node_ids::Server_Auditing ||
         n == node_ids::Server_ServerStatus_CurrentTime || n == node_ids::Server_ServerStatus ||
         n == node_ids::Server_ServerStatus_BuildInfo;
}

}  // namespace

std::expected<DataValue, StatusCode> read_attribute(const AddressSpace& space, const NodeId& id, std::uint32_t a,
                                                    DateTime now) {
  const Node* node = space.find_node(id);
  if (!node) return std::unexpected(codes::kBadNodeIdUnknown);
  return read_attribute(space, *node, a, now);
}

// Makes no access check and knows nothing of index ranges; both belong to the callers. An
// attribute that the node's class does not have gives kBadAttributeIdInvalid.
std::expected<DataValue, StatusCode> read_attribute(const AddressSpace& space, const Node& found, std::uint32_t a,
                                                    DateTime now) {
  const Node* node = &found;
  const NodeId& id = node->node_id;
  const auto* var = node->as<VariableAttributes>();
  const auto* vt = node->as<VariableTypeAttributes>();
  const auto invalid = std::unexpected(codes::kBadAttributeIdInvalid);
  // Four node classes carry this flag, each in its own struct. An empty result means the node is
  // of another class, which attribute 8 reports as invalid.
  auto is_abstract = [&]() -> std::optional<bool> {
    if (auto* x = node->as<ObjectTypeAttributes>()) return x->is_abstract;
    if (vt) return vt->is_abstract;
    if (auto* x = node->as<ReferenceTypeAttributes>()) return x->is_abstract;
    if (auto* x = node->as<DataTypeAttributes>()) return x->is_abstract;
    return std::nullopt;
  };
  switch (a) {
    case 1:
      return good(node->node_id);
    case 2:
      return good(static_cast<std::int32_t>(node->node_class()));
    case 3:
      return good(node->browse_name);
    case 4:
      return good(node->display_name);
    case 5:
      return good(node->description);
    case 6:
      return good(node->write_mask);
    case 7:
      return good(node->user_write_mask);
    case 8:
      if (auto v = is_abstract()) return good(*v);
      return invalid;
    case 9:
      if (auto* x = node->as<ReferenceTypeAttributes>()) return good(x->symmetric);
      return invalid;
    case 10:
      if (auto* x = node->as<ReferenceTypeAttributes>()) return good(x->inverse_name);
      return invalid;
    case 11:
      if (auto* x = node->as<ViewAttributes>()) return good(x->contains_no_loops);
      return invalid;
    case 12:
      if (auto* x = node->as<ObjectAttributes>()) return good(x->event_notifier);
      if (auto* x = node->as<ViewAttributes>()) return good(x->event_notifier);
      return invalid;
    case kValue: {
      std::uint32_t n = 0;
      // Must come before the Variable branch: these nodes may be Variables too, and their stored
      // value would be returned in place of the one computed now.
      if (is_server_value(id, n)) return server_value(space, n, now);
      if (var) return space.read_value(*node);
      // A VariableType's value is optional; without one the attribute counts as absent, not as a
      // null value.
      if (vt && vt->value) return *vt->value;
      return invalid;
    }
    case 14:
      if (var) return good(var->data_type);
      if (vt) return good(vt->data_type);
      return invalid;
    case 15:
      if (var) return good(var->value_rank);
      if (vt) return good(vt->value_rank);
      return invalid;
    case 16:
      if (var) return DataValue{Variant(ArrayValue(var->array_dimensions))};
      if (vt) return DataValue{Variant(ArrayValue(vt->array_dimensions))};
      return invalid;
    case 17:
      if (var) return good(var->access_level);
      return invalid;
    case 18:
      if (var) return good(var->user_access_level);
      return invalid;
    case 19:
      if (var) return good(var->minimum_sampling_interval);
      return invalid;
    case 20:
      if (var) return good(var->historizing);
      return invalid;
    case 21:
      if (auto* x = node->as<MethodAttributes>()) return good(x->executable);
      return invalid;
    case 22:
      if (auto* x = node->as<MethodAttributes>()) return good(x->user_executable);
      return invalid;
    case 23: {
      auto* x = node->as<DataTypeAttributes>();
      // A DataType without a definition does not have this attribute, so it gets the same answer
      // as a node of another class.
      if (!x || !x->definition) return invalid;
      // The first forward HasEncoding target goes into the encoded definition. If there is none,
      // the empty optional is passed on to encode_body.
      std::optional<NodeId> encoding;
      for (const auto& r : node->references)
        if (r.is_forward && is_ns0(r.reference_type_id, node_ids::HasEncoding)) {
          encoding = r.target_id;
          break;
        }
      auto body = DataTypeDefinition::encode_body(*x->definition, encoding);
      if (!body) return std::unexpected(codes::kBadDecodingError);
      return good(std::move(*body));
    }
    case 24:
    // Both attributes give the full list here, since no session is known at this level. A client's
    // Read of 25 does not reach this case: read_one_into answers it first with the entries of the
    // session's own roles.
    case 25: {
      auto e = effective_role_permissions(space, id);
      auto v = role_permissions_value(e ? std::span<const RolePermissionType>(e->role_permissions)
                                        : std::span<const RolePermissionType>{});
      if (!v) return std::unexpected(v.error());
      return DataValue{std::move(*v)};
    }
    case 26: {
      auto e = effective_role_permissions(space, id);
      // Permissions that cannot be determined read as 0, the same as no restriction. Code that
      // decides on access has to use effective_access_restrictions, which keeps the two apart.
      return good(static_cast<std::uint16_t>(e ? e->access_restrictions : 0));
    }
    case 27:
      // The same level as attribute 17, widened to 32 bits.
      if (var) return good(static_cast<std::uint32_t>(var->access_level));
      return invalid;
    default:
      return invalid;
  }
}

// Both bounds are inclusive: 1 to 2 of [10, 20, 30, 40] gives [20, 30]. Scalars and null arrays
// have no parts and give an empty optional.
std::optional<Variant> slice(const Variant& value, std::uint32_t low, std::uint32_t high) {
  const auto* array = value.array();
  if (!array) return std::nullopt;
  return std::visit(
      [&]<class V>(const V& v) -> std::optional<Variant> {
        if constexpr (std::is_same_v<V, NullArray>) {
          return std::nullopt;
        } else {
          const std::uint64_t n = v.size();
          // A range that runs past the end is refused, not shortened: 2 to 5 of four elements
          // gives nothing. The sum is done in 64 bits because high + 1 would wrap to 0 at the
          // largest 32-bit value. A `low` of exactly high + 1 passes and yields an empty array.
          if (high >= n || std::uint64_t{low} > std::uint64_t{high} + 1) return std::nullopt;
          return Variant(ArrayValue(V(v.begin() + low, v.begin() + high + 1)));
        }
      },
      *array);
}

// Replaces elements in place and never changes the array's length: putting [8, 9] at 1 to 2 of [1,
// 2, 3, 4] gives [1, 8, 9, 4]. The checks come before the first assignment, so a refused update
// leaves the target as it was.
StatusCode splice(Variant& target, std::uint32_t low, std::uint32_t high, const Variant& update) {
  auto* array = std::get_if<ArrayValue>(&target.value);
  if (!array) return codes::kBadIndexRangeNoData;
  return std::visit(
      [&]<class V>(V& v) -> StatusCode {
        if constexpr (std::is_same_v<V, NullArray>) {
          return codes::kBadIndexRangeNoData;
        } else {
          using T = typename V::value_type;
          if (high >= v.size()) return codes::kBadIndexRangeNoData;
          const std::size_t count = std::size_t{high} - low + 1;
          // A lone scalar may stand for a one-element range: 7 written at 2 to 2 is accepted, at 2
          // to 3 it is not. Arrays of DataValue or Variant take their update as an array even for
          // one element.
          if (const auto* s = update.scalar()) {
            if constexpr (std::is_same_v<T, DataValue> || std::is_same_v<T, Variant>) {
              return codes::kBadInvalidArgument;
            } else {
              const T* e = std::get_if<T>(s);
              if (!e || count != 1) return codes::kBadInvalidArgument;
              v[low] = *e;
              return codes::kGood;
            }
          }
          const auto* a = update.array();
          // The update must hold exactly the target's element type, as nothing is converted: an
          // array of Int32 is refused for a target of Double.
          const V* u = a ? std::get_if<V>(a) : nullptr;
          if (!u || u->size() != count) return codes::kBadInvalidArgument;
          std::copy(u->begin(), u->end(), v.begin() + low);
          return codes::kGood;
        }
      },
      *array);
}

// Refusals are written to `out` as a status with no value, so the caller always finds the answer
// there. Access is not checked here: read_one_into does it before the call. `node` may be null; if
// given, it must be the node of `id`.
void read_value_id_into(const ServiceContext& ctx, const NodeId& id, std::uint32_t a, const String& index_range,
                        const QualifiedName& encoding, const Node* node, DataValue& out) {
  const auto refuse = [&out](StatusCode status) { out = bad(status); };
  if (a < 1 || a > 27) return refuse(codes::kBadAttributeIdInvalid);
  // No named encoding is offered, so a non-empty name is refused even in namespace 0. The
  // namespace check after it catches an empty name paired with a non-zero index.
  if (!encoding.name.empty()) return refuse(codes::kBadDataEncodingUnsupported);
  if (encoding.namespace_index != 0) return refuse(codes::kBadDataEncodingInvalid);
  // Stays empty for a null or empty index range, and the whole value is then read.
  std::optional<DimensionRange> range;
  if (index_range && !index_range->empty()) {
    auto parsed = NumericRange::parse(*index_range);
    if (!parsed) return refuse(codes::kBadIndexRangeInvalid);
    // Parts are taken along one dimension only. A range such as "0:1,2:3" parses but is answered
    // as having no data.
    if (parsed->dimensions.size() > 1) return refuse(codes::kBadIndexRangeNoData);
    if (parsed->dimensions.size() == 1) range = parsed->dimensions[0];
  }
  // The source answers nodes of namespace 0 only: a call for any other would find nothing.
  if (a == kValue && !range && id.namespace_index == 0 && ctx.state.dynamic_values)
    if (auto v = ctx.state.dynamic_values(id, ctx.session)) {
      out = std::move(*v);
      return;
    }
  // A caller that has not looked the node up (sampling: every due item of every tick) has it found
  // here, so that a Variable's Value takes the direct path below for it too, not the attribute switch.
  if (!node) node = ctx.space.find_node(id);
  if (!node) return refuse(codes::kBadNodeIdUnknown);
  // A Variable's whole Value (what nearly every Read and every sample asks for) is read straight
  // into `out`.
  std::uint32_t server_index = 0;
  // The server's computed values are kept off this direct path, which would return what the node
  // stores; they go through read_attribute instead.
  if (a == kValue && !range && node->as<VariableAttributes>() && !is_server_value(id, server_index)) {
    if (auto read = ctx.space.read_value_into(*node, out); !read) refuse(read.error());
    return;
  }
  auto r = read_attribute(ctx.space, *node, a, ctx.now);
  if (!r) return refuse(r.error());
  // Applies to whichever attribute was read, so part of ArrayDimensions can be asked for too. Just
  // the value is replaced; the status and timestamps of the whole value stay with the part.
  if (range) {
    auto part = slice(r->value, range->low, range->high);
    if (!part) return refuse(codes::kBadIndexRangeNoData);
    r->value = std::move(*part);
  }
  out = std::move(*r);
}

// For callers that read the same item repeatedly and keep a ValueSite for it between reads. The
// site must belong to this `id`, and it is used for whole Values outside namespace 0.
void read_value_id_into(const ServiceContext& ctx, const NodeId& id, std::uint32_t a, const String& index_range,
                        ValueSite& site, DataValue& out) {
  // Namespace 0 holds the values built at each read (the server's, the diagnostics counters): those,
  // other attributes and parts of a value take the whole path.
  if (a != kValue || (index_range && !index_range->empty()) || id.namespace_index == 0)
    return read_value_id_into(ctx, id, a, index_range, QualifiedName{}, nullptr, out);
  // Has to run before site.node is looked at, as the site passed in may come from an earlier read.
  ctx.space.locate(id, site);
  if (!site.node) {
    out = bad(codes::kBadNodeIdUnknown);
    return;
  }
  // A VariableType can have a Value too, and other classes need their proper refusal; both go
  // through the general path with the node already found.
  if (!site.node->as<VariableAttributes>())
    return read_value_id_into(ctx, id, a, index_range, QualifiedName{}, site.node, out);
  if (auto read = ctx.space.read_value_into(site, out); !read) out = bad(read.error());
}

DataValue read_value_id(const ServiceContext& ctx, const NodeId& id, std::uint32_t a, const String& index_range,
                        const QualifiedName& encoding, const Node* node) {
  DataValue out;
  read_value_id_into(ctx, id, a, index_range, encoding, node, out);
  return out;
}

// Finds the first forward HasProperty target named EURange and reads it as low and high: [0.0,
// 100.0] gives the pair (0, 100). The namespace of the name is not compared. If that property has
// no value, or not exactly two doubles, the result is empty and no further property is tried.
std::optional<std::pair<double, double>> eu_range(const AddressSpace& space, const NodeId& id) {
  const Node* node = space.find_node(id);
  if (!node) return std::nullopt;
  for (const auto& r : node->references) {
    if (!r.is_forward || !is_ns0(r.reference_type_id, node_ids::HasProperty)) continue;
    const Node* p = space.find_node(r.target_id);
    if (!p || p->browse_name.name != "EURange") continue;
    // The zero time does no harm, since read_attribute uses `now` just for the server's computed
    // values.
    auto v = read_attribute(space, r.target_id, kValue, DateTime{});
    if (!v) return std::nullopt;
    const auto* arr = v->value.array();
    const auto* d = arr ? std::get_if<std::vector<double>>(arr) : nullptr;
    if (!d || d->size() != 2) return std::nullopt;
    return std::pair{(*d)[0], (*d)[1]};
  }
  return std::nullopt;
}

}  // namespace address_space

namespace services {

namespace {

// Into `out`, a default DataValue (the Read's result slot, so that the answer is not moved again).
void read_one_into(const ServiceContext& ctx, const ReadValueId& item, TimestampsToReturn ts, DataValue& out) {
  const AddressSpace& space = ctx.space;
  const auto a = item.attribute_id;
  // One look-up of the node and one walk of the type chain serve the restrictions, the permission
  // check and the read: every Read item makes them on the owner's thread.
  const Node* node = space.find_node(item.node_id);
  // The view points into the space's nodes and is used within this call only, while nothing edits
  // the space.
  const auto perms = node ? address_space::effective_permissions(space, item.node_id, node)
                          : std::optional<address_space::PermissionsView>();
  const auto restrictions = perms ? perms->access_restrictions : std::uint16_t{0};
  // An attribute id outside 1 to 27 skips the permission check so that it reaches
  // read_value_id_into, which answers kBadAttributeIdInvalid instead of access denied.
  const bool in_range = a >= 1 && a <= 27;
  const std::uint32_t bit = (a == 24 || a == 25) ? permission::kReadRolePermissions : permission::kRead;
  // The order of the tests decides which status the client sees: unknown node, then security mode,
  // then roles, and the read itself last.
  if (!node) {
    out = bad(codes::kBadNodeIdUnknown);
  } else if (((restrictions & 0x2) && ctx.session.mode != SecurityMode::SignAndEncrypt) ||
             ((restrictions & 0x1) && ctx.session.mode == SecurityMode::None)) {
    out = bad(codes::kBadSecurityModeInsufficient);
  } else if (in_range && !address_space::access_of(perms, ctx.session.roles).allows(bit)) {
    out = bad(codes::kBadUserAccessDenied);
  } else if (item.attribute_id == 25) {
    // A session sees the entries of its own roles here, whereas attribute 24 shows the full list
    // and needs a permission of its own. If none match, the answer is an empty array.
    std::vector<RolePermissionType> mine;
    if (perms)
      for (const auto& rp : perms->role_permissions)
        if (std::ranges::find(ctx.session.roles, rp.role_id) != ctx.session.roles.end()) mine.push_back(rp);
    auto v = role_permissions_value(mine);
    out = v ? DataValue{std::move(*v)} : bad(v.error());
  } else {
    address_space::read_value_id_into(ctx, item.node_id, item.attribute_id, item.index_range, item.data_encoding, node,
                                      out);
  }
  // Runs for refused items too, so a bad status still carries a server timestamp when one was
  // asked for.
  switch (ts) {
    case TimestampsToReturn::Source:
      out.server_timestamp.reset();
      out.server_picoseconds.reset();
      break;
    case TimestampsToReturn::Server:
      out.source_timestamp.reset();
      out.source_picoseconds.reset();
      // The request's own time replaces what the value carried, so the results of one Read share a
      // single server timestamp. The old picoseconds belonged to the replaced time and are dropped
      // with it.
      out.server_timestamp = ctx.now;
      out.server_picoseconds.reset();
      break;
    case TimestampsToReturn::Both:
      out.server_timestamp = ctx.now;
      out.server_picoseconds.reset();
      break;
    case TimestampsToReturn::Neither:
      out.source_timestamp.reset();
      out.source_picoseconds.reset();
      out.server_timestamp.reset();
      out.server_picoseconds.reset();
      break;
  }
}

}  // namespace

DataValue read_one(const ServiceContext& ctx, const ReadValueId& item, TimestampsToReturn ts) {
  DataValue out;
  read_one_into(ctx, item, ts, out);
  return out;
}

// Checks run from the node and the security mode through the roles and the index range to the
// value itself, and the first failure is the answer. Nothing is stored until they have all passed.
StatusCode write_one(ServiceContext& ctx, const WriteValue& item) {
  AddressSpace& space = ctx.space;
  if (!space.contains(item.node_id)) return codes::kBadNodeIdUnknown;
  const auto a = item.attribute_id;
  // If the restrictions cannot be determined, this block is skipped and the decision is left to
  // check_access, which then sees an unknown node.
  if (auto r = address_space::effective_access_restrictions(space, item.node_id)) {
    if ((*r & 0x2) && ctx.session.mode != SecurityMode::SignAndEncrypt) return codes::kBadSecurityModeInsufficient;
    if ((*r & 0x1) && ctx.session.mode == SecurityMode::None) return codes::kBadSecurityModeInsufficient;
  }
  if (a >= 1 && a <= 27) {
    // Each kind of attribute has its own permission: the right to write the Value gives no right
    // over the role permissions or the other attributes.
    const std::uint32_t bit = a == kValue            ? permission::kWrite
                              : (a == 24 || a == 25) ? permission::kWriteRolePermissions
                                                     : permission::kWriteAttribute;
    if (!address_space::check_access(space, item.node_id, ctx.session.roles).allows(bit))
      return codes::kBadUserAccessDenied;
  } else {
    return codes::kBadAttributeIdInvalid;
  }
  // A copy, as a ranged write swaps the part for the whole array below while `item` keeps what the
  // client sent.
  DataValue value = item.value;
  if (item.index_range && !item.index_range->empty()) {
    auto parsed = NumericRange::parse(*item.index_range);
    if (!parsed) return codes::kBadIndexRangeInvalid;
    if (parsed->dimensions.size() > 1) return codes::kBadIndexRangeNoData;
    if (parsed->dimensions.size() == 1) {
      const auto d = parsed->dimensions[0];
      // A ranged write is a read, a change and a write of the whole array, since a node or binding
      // is handed complete values. With [1, 2, 3, 4] stored and [8, 9] sent for 1 to 2, `value`
      // becomes [1, 8, 9, 4]. An attribute that cannot be read fails here with the read's status.
      auto current = address_space::read_attribute(space, item.node_id, a, ctx.now);
      if (!current) return current.error();
      Variant whole = std::move(current->value);
      if (auto s = address_space::splice(whole, d.low, d.high, item.value.value); s != codes::kGood) return s;
      value.value = std::move(whole);
    }
  }
  Node* node = space.find_node(item.node_id);
  if (!node) return codes::kBadNodeIdUnknown;
  // The Value is the one attribute a client can write. Others are refused only now, so a missing
  // permission or a bad index range is reported first.
  if (a != kValue) return codes::kBadNotWritable;
  auto* var = node->as<VariableAttributes>();
  if (!var) return codes::kBadAttributeIdInvalid;
  // Bit 0x02 of the user access level allows writing the current value. It must be set in addition
  // to the role permission checked above.
  if (!(var->user_access_level & 0x02)) return codes::kBadNotWritable;
  // Compares with the value the node holds, even for a bound node whose value is written
  // elsewhere, so var->value also serves as the pattern for what is accepted.
  if (!same_shape(var->value.value, value.value)) return codes::kBadInvalidArgument;
  const bool historizing = var->historizing;
  // A bound node's value goes to its binding and var->value is not touched here. If the binding
  // refuses, its status is returned and no history is recorded.
  if (auto binding = space.find_binding(item.node_id)) {
    if (auto s = binding->write(value); s != codes::kGood) return s;
  } else {
    // A client's node holds what is written within what clients may add.
    auto& added = ctx.state.client_additions;
    if (auto c = added.nodes.empty() ? added.nodes.end() : added.nodes.find(item.node_id); c != added.nodes.end()) {
      // Both sizes must be taken before the move into var->value below, which replaces the old
      // value and empties the new one.
      const std::size_t before = held_size(var->value), after = held_size(value);
      // Only growth is held against the limit. With 900 of 1000 bytes used, replacing 50 bytes by
      // 200 would give 1050 and is refused, while a value of the same size or smaller passes even
      // when the total is at the limit.
      if (after > before && added.bytes + (after - before) > added.max_bytes) return codes::kBadOutOfMemory;
      // The node's own share and the total move by the same difference, so that the total stays
      // the sum of the shares.
      c->second = c->second - before + after;
      added.bytes = added.bytes - before + after;
    }
    var->value = std::move(value);
  }
  // Reached only after the value was accepted by the binding or stored in the node, so refused
  // writes never enter the history.
  if (historizing && ctx.state.on_history_value) ctx.state.on_history_value(item.node_id, item.value);
  return codes::kGood;
}

// ---- wire ----

std::expected<void, ServiceError> ReadCall::decode_into(ReadCall& call, Bytes body) {
  // Fills `call` in place and appends to its items, so a call that is used again must be cleared
  // first. After a failure the header and some items may already be filled in, and the call must
  // not be acted on.
  Reader in(std::move(body));
  VELK_UA_CHECK(RequestHeader::decode_into(in, call.header, kLimits.max_byte_string, kLimits.max_string));
  VELK_UA_READ(max_age, in.f64());
  VELK_UA_READ(ts, in.u32());
  VELK_UA_READ(count, in.i32());
  // Checked before the count is used as a size: a negative one would turn into a huge number in
  // the cast to size_t below.
  if (count < 0 || static_cast<std::uint64_t>(count) > kLimits.max_array)
    return std::unexpected(ServiceError::decoding(CodecError::too_large()));
  // An item takes at least one byte, so the bytes left bound how many can follow. A message that
  // claims 60000 items with 200 bytes left reserves room for 200, not 60000.
  call.items.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), in.remaining()));
  for (std::int32_t i = 0; i < count; ++i)
    VELK_UA_CHECK(ReadValueId::decode_into(in, call.items.emplace_back(), kLimits.max_byte_string, kLimits.max_string));
  VELK_UA_CHECK(end(in));
  call.max_age = max_age;
  call.timestamps = ts;
  return {};
}

// A connection keeps its Read call between requests while the lists stay this small: one large
// Read does not keep its room for the connection's life.
constexpr std::size_t kKeptReadItems = 64;

// The headers are not reset: decode_into() writes every field of the request's, and the act step
// every field of the response's it ever sets (fill_response_header).
void ReadCall::clear() {
  max_age = 0;
  timestamps = 0;
  // clear() on a vector keeps its capacity, which is what lets the next Read on the connection
  // reuse the room.
  items.clear();
  response.results.clear();
  response.diagnostic_infos.clear();
}

// Looks at capacity, not size: after clear() the sizes are 0 while the memory is still held. One
// list grown past the limit is enough to give up the whole call.
bool ReadCall::worth_keeping() const {
  return items.capacity() <= kKeptReadItems && response.results.capacity() <= kKeptReadItems &&
         response.diagnostic_infos.capacity() <= kKeptReadItems;
}

// Fails with a ServiceError if there is no valid session context or the answer grows too large. A
// bad request parameter instead gives a normal response whose header carries the status and whose
// results stay empty.
std::expected<StatusCode, ServiceError> ReadCall::act(ServerState& state, const RequestContext& request) {
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  StatusCode result = codes::kGood;
  // NaN has to be tested by name, because the comparison `max_age < 0` is false for it and would
  // let it through.
  if (std::isnan(max_age) || std::isinf(max_age) || max_age < 0)
    result = codes::kBadMaxAgeInvalid;
  else if (auto c = count_status(items.size()); c != codes::kGood)
    result = c;
  else if (timestamps > 3)
    result = codes::kBadTimestampsToReturnInvalid;
  fill_response_header(response.header, header, result, ctx->now);
  if (result == codes::kGood) {
    // read_one_into expects default slots. Since resize() does not reset elements that are already
    // there, the results must be empty at this point, which clear() ensures when a call is reused.
    response.results.resize(items.size());
    // One large value named a thousand times would be copied a thousand times here (and encoded
    // after): past the largest message the answer could never be sent, so the reading stops there
    // with the fault the connection would answer it with.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      read_one_into(*ctx, items[i], static_cast<TimestampsToReturn>(timestamps), response.results[i]);
      // A lower bound on the encoded size, so an answer that would fit is not refused by this
      // count.
      bytes += least_encoded_size(response.results[i].value);
      if (bytes > state.config.max_message_size) {
        response.results.clear();
        return std::unexpected(ServiceError::of(codes::kBadResponseTooLarge));
      }
    }
    // These bits ask for diagnostics on single operations; the ones for the service as a whole are
    // dealt with in the header. Without them the list of codes is not built at all.
    if (header.return_diagnostics & 0x3E0) {
      std::vector<StatusCode> codes;
      codes.reserve(items.size());
      for (const auto& r : response.results) codes.push_back(r.status);
      response.diagnostic_infos = operation_diagnostics(header.return_diagnostics, codes);
    }
  }
  return result;
}

ServiceResult ReadCall::encode() {
  auto out = ReadResponse::encode(response, kLimits);
  if (!out) return std::unexpected(ServiceError::decoding(out.error()));
  return Bytes::from_vector(std::move(*out));
}

// Appends to what `out` already holds. The room reserved is an estimate, 384 bytes more for ten
// results, and the buffer can still grow past it for large values.
std::expected<void, ServiceError> ReadCall::encode_into(Buffer& out) {
  out.reserve(out.size() + 64 + 32 * response.results.size());
  if (auto s = response.encode_to(out, kLimits); !s) return std::unexpected(ServiceError::decoding(s.error()));
  return {};
}

namespace {
// The order of the reads is the order of the fields on the wire, so they cannot be rearranged. The
// first field that fails ends the decoding, and its error is returned.
Result<WriteValue> read_write_value(Reader& r) {
  WriteValue w;
  auto id = node_id(r);
  if (!id) return std::unexpected(id.error());
  w.node_id = std::move(*id);
  auto a = r.u32();
  if (!a) return std::unexpected(a.error());
  w.attribute_id = *a;
  auto range = binary::read_string(r, kLimits.max_string);
  if (!range) return std::unexpected(range.error());
  w.index_range = std::move(*range);
  if (auto s = binary::read_data_value_into(r, w.value, kLimits); !s) return std::unexpected(s.error());
  return w;
}
}  // namespace

// One item that cannot be decoded fails the whole request, so no part of a malformed Write is
// carried out.
std::expected<WriteCall, ServiceError> WriteCall::decode(Bytes body) {
  auto items = decode_items(std::move(body), read_write_value);
  if (!items) return std::unexpected(std::move(items.error()));
  return WriteCall{std::move(*items)};
}

// Each item gets its own status from write_one, and a refused item does not undo those written
// before it.
std::expected<StatusCode, ServiceError> WriteCall::act(ServerState& state, const RequestContext& request) {
  return act_items(state, request, [](ServiceContext& ctx, const WriteValue& item) { return write_one(ctx, item); });
}

}  // namespace services
}  // namespace velk::opcua
