// QueryFirst and QueryNext: the nodes of given types with values found along relative paths, paged
// through continuation points. The work of one request is capped (node types, data sets per answer)
// because it runs on the server's owner, which every other request of the server waits for.
#include "service.hpp"

#include <algorithm>

namespace velk::opcua::services {
namespace {

using namespace ::velk::opcua::services::ids;

// Stands in for a requested maximum of zero in query_first_op, and is the page size of every
// query_next_op answer.
constexpr std::size_t kDefaultDataSets = 100;
constexpr std::size_t kMaxListCount = 4096;
constexpr StatusCode kBadFilterNotAllowed{0x80450000u};

// The caller picks the permission bit: browse decides whether a node takes part in the query, the
// read bits decide whether its attribute is given out.
bool readable(const ServiceContext& ctx, const NodeId& id, std::uint32_t bit) {
  return address_space::permission_test(ctx.space, id, ctx.session, bit) == codes::kGood;
}

// Follows the path one reference at a time from the start node; an empty path reads the start node
// itself. Each dead end, missing node, refused permission or failed read gives an empty Variant
// instead of an error, so the caller can push one value per requested item and positions in the
// answer still match the request.
Variant value_of(const ServiceContext& ctx, const NodeId& start, const QueryDataDescription& d) {
  const AddressSpace& space = ctx.space;
  NodeId current = start;
  for (const auto& e : d.relative_path) {
    const Node* n = space.find_node(current);
    if (!n) return {};
    const Reference* hit = nullptr;
    for (const auto& r : n->references) {
      // The two flags are opposites: with is_inverse false a forward reference (true) differs and
      // is kept, while an inverse one (false) is equal and skipped.
      if (r.is_forward == e.is_inverse) continue;
      if (!(r.reference_type_id == e.reference_type_id) &&
          !(e.include_subtypes && address_space::is_subtype(space, r.reference_type_id, e.reference_type_id)))
        continue;
      // The reference type alone does not decide: the target must exist and carry the wanted
      // browse name. The first match in the node's stored order is taken, and later candidates are
      // not tried if the rest of the path fails.
      const Node* t = space.find_node(r.target_id);
      if (!t || t->browse_name != e.target_name) continue;
      hit = &r;
      break;
    }
    if (!hit) return {};
    current = hit->target_id;
  }
  const auto a = d.attribute_id;
  if (a < 1 || a > 27) return {};
  // RolePermissions (24) and UserRolePermissions (25) have a permission bit of their own; the
  // other attributes need plain read.
  if (!readable(ctx, current, (a == 24 || a == 25) ? permission::kReadRolePermissions : permission::kRead)) return {};
  auto v = address_space::read_attribute(space, current, a, ctx.now);
  if (!v) return {};
  return std::move(v->value);
}

// Numeric ids by (namespace, identifier), the others after them.
std::vector<const Node*> sorted_nodes(const AddressSpace& space) {
  // The pointers refer into the address space's own container, so they hold only while no node is
  // added or removed; query_first_op uses them within one call and parks encoded copies instead.
  std::vector<const Node*> out;
  out.reserve(space.nodes.size());
  for (const auto& [id, n] : space.nodes) out.push_back(&n);
  std::ranges::sort(out, [](const Node* a, const Node* b) {
    const auto* x = std::get_if<std::uint32_t>(&a->node_id.identifier);
    const auto* y = std::get_if<std::uint32_t>(&b->node_id.identifier);
    // Reached when at least one id is not numeric: a numeric one sorts before it, and two
    // non-numeric ones compare equal, which keeps the ordering consistent but leaves their mutual
    // order unspecified. Numeric ids (0, 85), (1, 5), (1, 9) come in that order, then the rest.
    if (!x || !y) return x != nullptr && y == nullptr;
    return std::pair{a->node_id.namespace_index, *x} < std::pair{b->node_id.namespace_index, *y};
  });
  return out;
}

// What a parked data set holds: its body and the record around it.
std::size_t encoded_size(const ExtensionObject& set) {
  // Used both when sets are parked and when they are handed out, so the byte count of a
  // continuation falls by what it rose.
  return sizeof(ExtensionObject) + (set.body ? set.body->size() : 0);
}

// Both operations call this first, so stale continuations neither use up the budget nor can be
// resumed. Age counts from created_ms, which query_next_op does not renew, and an age equal to the
// lifetime already expires.
void expire(ServicesState& state, std::int64_t now_ms) {
  state.query_continuations.erase_if(
      [&](const QueryContinuation& q) { return now_ms - q.created_ms >= ServicesState::kQueryContinuationLifetimeMs; });
}

}  // namespace

// Scans all nodes once per type description, so a node that fits two descriptions yields two data
// sets. Everything is built in this one call: the first n sets are the answer, the rest are parked
// in encoded form.
std::expected<QueryPage, StatusCode> query_first_op(ServiceContext& ctx, std::span<const NodeTypeDescription> types,
                                                    bool has_filter, std::uint32_t max_data_sets) {
  expire(ctx.state, ctx.monotonic_ms);
  if (has_filter) return std::unexpected(kBadFilterNotAllowed);
  if (types.empty()) return std::unexpected(codes::kBadNothingToDo);
  if (types.size() > ServicesState::kMaxQueryNodeTypes) return std::unexpected(codes::kBadTooManyOperations);
  // Each type definition has to pass ns0_numeric() before any node is scanned; one that does not
  // fails the whole query.
  for (const auto& t : types)
    if (!t.type_definition_node.ns0_numeric()) return std::unexpected(codes::kBadTypeDefinitionInvalid);
  // What this query may park: the session's share and the server's, less what is parked already.
  // Past it nothing is kept, and the building stops there, so the attempt costs no more either.
  std::size_t parked_server = 0, parked_session = 0;
  ctx.state.query_continuations.for_each([&](const SessionId16& owner, const QueryContinuation& c) {
    parked_server += c.bytes;
    if (owner == ctx.session.key) parked_session += c.bytes;
  });
  // The inner min calls keep the unsigned subtractions from wrapping: with a limit of 100 and 120
  // parked, 100 - min(120, 100) gives 0 and not a huge budget. The smaller of the two remainders
  // applies.
  const std::size_t budget =
      std::min(ServicesState::kMaxQueryParkedBytes - std::min(parked_server, ServicesState::kMaxQueryParkedBytes),
               ServicesState::kMaxQueryParkedBytesPerSession -
                   std::min(parked_session, ServicesState::kMaxQueryParkedBytesPerSession));
  std::size_t parked = 0;
  const auto nodes = sorted_nodes(ctx.space);
  // The answer holds at most this many; everything beyond waits for QueryNext, and the total parked
  // is bounded by the size of the address space times the node types.
  std::size_t n = max_data_sets == 0 ? kDefaultDataSets : max_data_sets;
  n = std::min(n, ServicesState::kMaxQueryDataSets);
  std::deque<ExtensionObject> sets;
  for (const auto& t : types) {
    for (const Node* node : nodes) {
      // Nodes the session may not browse are left out silently, as if they did not exist.
      if (!readable(ctx, node->node_id, permission::kBrowse)) continue;
      const NodeId* type = nullptr;
      // The first forward HasTypeDefinition reference names the node's type; a node without one
      // can match no description and is skipped.
      for (const auto& r : node->references)
        if (r.is_forward && r.reference_type_id == NodeId::numeric(0, node_ids::HasTypeDefinition)) {
          type = &r.target_id;
          break;
        }
      if (!type) continue;
      if (!(*type == t.type_definition_node) &&
          !(t.include_subtypes && address_space::is_subtype(ctx.space, *type, t.type_definition_node)))
        continue;
      QueryDataSet set{node->node_id, ExpandedNodeId{*type, std::nullopt, 0}, {}};
      set.values.reserve(t.data_to_return.size());
      for (const auto& d : t.data_to_return) set.values.push_back(value_of(ctx, node->node_id, d));
      // Encoding here fixes the values as they are now, so pages fetched later show the state at
      // the time of QueryFirst. A single set that cannot be encoded fails the whole query.
      auto encoded = QueryDataSet::encode(set, kLimits);
      if (!encoded) return std::unexpected(codes::kBadNotSupported);
      // Only sets beyond the first page count against the budget: with n = 100 and 130 matches,
      // the last 30 are counted. Exceeding it discards the first page too, and nothing has been
      // stored yet that would need undoing.
      if (sets.size() >= n) {
        parked += encoded_size(*encoded);
        if (parked > budget) return std::unexpected(codes::kBadOutOfMemory);
      }
      sets.push_back(std::move(*encoded));
    }
  }
  QueryPage page;
  // Fewer sets than asked for would push begin() + n past the end, so n shrinks to what exists.
  n = std::min(n, sets.size());
  page.data_sets.assign(std::make_move_iterator(sets.begin()), std::make_move_iterator(sets.begin() + n));
  sets.erase(sets.begin(), sets.begin() + n);
  // Without leftovers the page keeps an empty continuation point and no entry is stored.
  if (sets.empty()) return page;
  // The stored byte count must equal the encoded_size sum of the parked sets, since later queries
  // budget with it. If the table takes no further entry, the page already built is dropped and the
  // client gets the error.
  auto point =
      ctx.state.query_continuations.add(ctx.session.key, QueryContinuation{ctx.monotonic_ms, std::move(sets), parked});
  if (!point) return std::unexpected(codes::kBadNoContinuationPoints);
  page.continuation_point = Bytes::copy_of(std::span<const std::uint8_t>(*point));
  return page;
}

// Hands out the next part of a parked query. The same continuation point stays valid from page to
// page until the sets run out, it is released or it expires.
std::expected<QueryPage, StatusCode> query_next_op(ServiceContext& ctx, const Bytes& point, bool release) {
  expire(ctx.state, ctx.monotonic_ms);
  auto& table = ctx.state.query_continuations;
  // The lookup uses the session key together with the point, as the entry was added under that
  // key.
  auto* c = table.find(ctx.session.key, point.span());
  if (!c) return std::unexpected(codes::kBadContinuationPointInvalid);
  QueryPage page;
  // Releasing drops the remaining sets and answers with an empty page.
  if (release) {
    table.erase(ctx.session.key, point.span());
    return page;
  }
  auto& q = c->data_sets;
  // 250 parked sets go out as pages of 100, 100 and 50.
  const std::size_t n = std::min(kDefaultDataSets, q.size());
  page.data_sets.assign(std::make_move_iterator(q.begin()), std::make_move_iterator(q.begin() + n));
  // Sizes are taken from the page because the elements in q have been moved from by now. The min
  // keeps the count from wrapping below zero.
  for (const auto& set : page.data_sets) c->bytes -= std::min(c->bytes, encoded_size(set));
  // Must precede the empty check, which decides whether the entry goes. Erasing the entry ends the
  // life of c and q, so neither may be used after that.
  q.erase(q.begin(), q.begin() + n);
  if (q.empty())
    table.erase(ctx.session.key, point.span());
  else
    page.continuation_point = point;
  return page;
}

// ---- wire ----

namespace {

// Counts of the query lists: -1 empty, above 4096 refused.
Result<std::size_t> bounded_count(Reader& in) {
  // For example, -1 gives 0, 4096 passes, 5000 is too large, and -2 or 2,000,000 is an invalid
  // length.
  auto n = in.i32();
  if (!n) return std::unexpected(n.error());
  if (*n == -1) return std::size_t{0};
  if (*n < -1 || *n > 1'000'000) return std::unexpected(CodecError::invalid_length(*n));
  if (static_cast<std::size_t>(*n) > kMaxListCount) return std::unexpected(CodecError::too_large());
  return static_cast<std::size_t>(*n);
}

// Reads the count, then calls the item reader that often on the same reader; the first error ends
// the list.
template <class T, class F>
Result<std::vector<T>> bounded_list(Reader& in, F&& item) {
  auto n = bounded_count(in);
  if (!n) return std::unexpected(n.error());
  // No room is reserved from the announced count: the vector grows only as items are really read,
  // so a short body with a large count fails at its end without a large allocation.
  std::vector<T> out;
  for (std::size_t i = 0; i < *n; ++i) {
    auto v = item(in);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<bool> flag(Reader& in) {
  auto b = in.u8();
  if (!b) return std::unexpected(b.error());
  return *b == 1;
}

// The reads follow the wire order and each advances the reader, so they cannot be rearranged; the
// element is filled only once all four have succeeded.
Result<RelativePathElement> path_element(Reader& in) {
  RelativePathElement e;
  auto type = node_id(in);
  if (!type) return std::unexpected(type.error());
  auto inv = flag(in);
  if (!inv) return std::unexpected(inv.error());
  auto sub = flag(in);
  if (!sub) return std::unexpected(sub.error());
  auto name = binary::read_qualified_name(in, kLimits.max_string);
  if (!name) return std::unexpected(name.error());
  e.reference_type_id = std::move(*type);
  e.is_inverse = *inv;
  e.include_subtypes = *sub;
  e.target_name = std::move(*name);
  return e;
}

}  // namespace

// Decodes the whole body before the session is looked up, so a malformed request gets a decoding
// fault whatever its session is.
ServiceResult query_first(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(view_id, node_id(in));
  VELK_UA_READ(view_ts, in.i64());
  VELK_UA_READ(view_version, in.u32());
  (void)view_id, (void)view_ts, (void)view_version;
  // Three nested lists: node types, the data wanted from each, and the path to each piece of data.
  // The limit of 4096 applies to every list separately.
  VELK_UA_READ(types, bounded_list<NodeTypeDescription>(in, [](Reader& r) -> Result<NodeTypeDescription> {
                 NodeTypeDescription t;
                 auto type = binary::read_expanded_node_id(r, kLimits.max_byte_string, kLimits.max_string);
                 if (!type) return std::unexpected(type.error());
                 auto sub = flag(r);
                 if (!sub) return std::unexpected(sub.error());
                 auto data = bounded_list<QueryDataDescription>(r, [](Reader& d) -> Result<QueryDataDescription> {
                   QueryDataDescription q;
                   auto path = bounded_list<RelativePathElement>(d, path_element);
                   if (!path) return std::unexpected(path.error());
                   auto a = d.u32();
                   if (!a) return std::unexpected(a.error());
                   auto range = binary::read_string(d, kLimits.max_string);
                   if (!range) return std::unexpected(range.error());
                   q.relative_path = std::move(*path);
                   q.attribute_id = *a;
                   return q;
                 });
                 if (!data) return std::unexpected(data.error());
                 t.type_definition_node = std::move(type->node_id);
                 t.include_subtypes = *sub;
                 t.data_to_return = std::move(*data);
                 return t;
               }));
  // Any filter element is refused later; the filter is read with the bounds of an event filter's
  // where clause.
  VELK_UA_READ(filter, list<std::size_t>(in, [](Reader& r) -> Result<std::size_t> {
                 // Each element is reduced to its operand count, because only the number of
                 // elements matters afterwards; the operands still have to be read to reach the
                 // fields behind the filter.
                 auto op = r.u32();
                 if (!op) return std::unexpected(op.error());
                 auto operands = list<ExtensionObject>(r, [](Reader& x) {
                   return binary::read_extension_object(x, kLimits.max_byte_string, kLimits.max_string);
                 });
                 if (!operands) return std::unexpected(operands.error());
                 if (operands->size() > EventFilter::kMaxOperands) return std::unexpected(CodecError::too_large());
                 return operands->size();
               }));
  if (filter.size() > EventFilter::kMaxElements)
    return std::unexpected(ServiceError::decoding(CodecError::too_large()));
  const bool has_filter = !filter.empty();
  VELK_UA_READ(max_sets, in.u32());
  VELK_UA_READ(max_refs, in.u32());
  (void)max_refs;
  // Bytes left over after the last field are an error, checked before any query work starts.
  VELK_UA_CHECK(end(in));
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  auto page = query_first_op(*ctx, types, has_filter, max_sets);
  if (!page) return std::unexpected(ServiceError::of(page.error()));
  QueryFirstResponse response;
  response.header = response_header(header, codes::kGood);
  response.query_data_sets = std::move(page->data_sets);
  response.continuation_point = std::move(page->continuation_point);
  auto out = QueryFirstResponse::encode(response, kLimits.max_array);
  if (!out) return std::unexpected(ServiceError::decoding(out.error()));
  return std::move(*out);
}

// Same order as query_first: decode, check for leftovers, session, then the operation on the
// parked sets.
ServiceResult query_next(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(release, flag(in));
  VELK_UA_READ(point, binary::read_byte_string(in, kLimits.max_byte_string));
  // A null and an empty point are both refused as a decoding fault, before the session or the
  // continuation table is touched.
  if (!point || point->empty()) return std::unexpected(ServiceError::decoding(CodecError::invalid_length(-1)));
  VELK_UA_CHECK(end(in));
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  auto page = query_next_op(*ctx, *point, release);
  if (!page) return std::unexpected(ServiceError::of(page.error()));
  QueryNextResponse response;
  response.header = response_header(header, codes::kGood);
  response.query_data_sets = std::move(page->data_sets);
  // Empty once the last page has gone out or the point was released, which tells the client to
  // stop asking.
  response.revised_continuation_point = std::move(page->continuation_point);
  auto out = QueryNextResponse::encode(response);
  if (!out) return std::unexpected(ServiceError::decoding(out.error()));
  return std::move(*out);
}

}  // namespace velk::opcua::services
