// View services: Browse with continuation points, BrowseNext, TranslateBrowsePathsToNodeIds,
// RegisterNodes and UnregisterNodes.
#include "service.hpp"

#include <algorithm>

namespace velk::opcua::services {
namespace {

using namespace ::velk::opcua::services::ids;

// Answers the view requests in two layers. The per-item functions check existence and browse
// permission, then walk the references of the address space. The handlers below them decode a
// whole body, resolve the session, judge the item count, run the items in order and encode one
// answer. The layers share the table of browse continuations: paginate parks what exceeds the
// client's limit, browse_next_one hands it out page by page, and BrowseCall::act removes its own
// points again when the answer grows too large. Browse is split into decode, act and encode, to be
// called in that order, and encode moves the results out, so it can run once.
constexpr std::size_t kMaxMatches = 1000;

// The octets a result takes at the least once encoded: every field of a reference is written
// whatever the result mask (18 octets when empty), with its names.
std::size_t least_encoded_size(const BrowseResult& r) {
  // A lower bound, since node ids longer than the shortest form and the length prefixes of display
  // names are left out. Two references with five-octet browse names, no display names and no
  // continuation point count 12 + 2 * (18 + 5) = 58.
  std::size_t n = 12 + (r.continuation_point ? r.continuation_point->size() : 0);
  for (const auto& ref : r.references) {
    n += 18 + ref.browse_name.name.size();
    if (ref.display_name.locale) n += ref.display_name.locale->size();
    if (ref.display_name.text) n += ref.display_name.text->size();
  }
  return n;
}

bool is_reference_type(const AddressSpace& space, const NodeId& id) {
  const Node* n = space.find_node(id);
  return n && n->node_class() == NodeClass::ReferenceType;
}

bool type_matches(const AddressSpace& space, const NodeId& type, const NodeId& wanted, bool subtypes) {
  // A null wanted type means no filter, so it matches whatever the reference type is; without the
  // subtypes flag only the exact type counts.
  if (wanted.is_null() || type == wanted) return true;
  return subtypes && address_space::is_subtype(space, type, wanted);
}

// No namespace URI and server index 0 mark the node as one of this server.
ExpandedNodeId expanded(NodeId id) { return ExpandedNodeId{std::move(id), std::nullopt, 0}; }

std::size_t held_size(const ExpandedNodeId& id) {
  // The inner call takes the NodeId overload, so this is not a recursion.
  return held_size(id.node_id) + (id.namespace_uri ? id.namespace_uri->size() : 0);
}

// The memory a parked reference holds, counted against the parked budgets.
std::size_t parked_size(const ReferenceDescription& d) {
  // paginate adds this figure when it parks a reference and browse_next_one subtracts it when the
  // reference leaves, so both must see the description with its strings still in place.
  return sizeof(ReferenceDescription) + held_size(d.reference_type_id) + held_size(d.node_id) +
         d.browse_name.name.size() + held_size(d.display_name) + held_size(d.type_definition);
}

// Fields outside the mask keep an empty value instead of being dropped, and the target's node id
// is filled in whatever the mask. Mask 0x09, for example, gives the reference type and the browse
// name beside the node id.
ReferenceDescription describe(const Reference& r, const Node& target, std::uint32_t mask) {
  ReferenceDescription d;
  d.reference_type_id = (mask & 0x01) ? r.reference_type_id : NodeId{};
  d.is_forward = (mask & 0x02) ? r.is_forward : false;
  d.node_id = expanded(target.node_id);
  if (mask & 0x08) d.browse_name = target.browse_name;
  if (mask & 0x10) d.display_name = target.display_name;
  d.node_class = (mask & 0x04) ? static_cast<std::uint32_t>(target.node_class()) : 0;
  // The type definition is not stored on the node itself: it is the target of its first forward
  // HasTypeDefinition reference, and stays empty when there is none.
  if (mask & 0x20)
    for (const auto& t : target.references)
      if (t.is_forward && t.reference_type_id == NodeId::numeric(0, node_ids::HasTypeDefinition)) {
        d.type_definition = expanded(t.target_id);
        break;
      }
  return d;
}

}  // namespace

// Collects all matching references without regard to the client's limit; paginate cuts the list
// afterwards. The checks run from node to permission to direction, so an unknown node is reported
// before a bad direction.
BrowseResult browse_one(const ServiceContext& ctx, const BrowseDescription& item) {
  const AddressSpace& space = ctx.space;
  BrowseResult result;
  if (!space.contains(item.node_id)) {
    result.status_code = codes::kBadNodeIdUnknown;
    return result;
  }
  if (auto s = address_space::permission_test(space, item.node_id, ctx.session, permission::kBrowse, true);
      s != codes::kGood) {
    result.status_code = s;
    return result;
  }
  if (item.browse_direction > 2) {
    result.status_code = codes::kBadBrowseDirectionInvalid;
    return result;
  }
  // Dereferenced without a null test because contains() has already held for this id.
  const Node& node = *space.find_node(item.node_id);
  result.references.reserve(4);
  for (const auto& r : node.references) {
    // Direction 0 keeps forward references and 1 keeps inverse ones; 2 passes both tests and keeps
    // either.
    if (item.browse_direction == 0 && !r.is_forward) continue;
    if (item.browse_direction == 1 && r.is_forward) continue;
    if (!type_matches(space, r.reference_type_id, item.reference_type_id, item.include_subtypes)) continue;
    // A target the session may not browse is left out silently, so the result does not reveal that
    // something was withheld.
    if (address_space::permission_test(space, r.target_id, ctx.session, permission::kBrowse, true) != codes::kGood)
      continue;
    // A reference can name a node that is not in the address space; there is nothing to describe
    // then.
    const Node* target = space.find_node(r.target_id);
    if (!target) continue;
    // Node classes are single bits, so mask 3 keeps classes 1 and 2, while mask 0 means no filter.
    if (item.node_class_mask != 0 && !(item.node_class_mask & static_cast<std::uint32_t>(target->node_class())))
      continue;
    result.references.push_back(describe(r, *target, item.result_mask));
  }
  // The type id is looked up only when nothing was found. This tells a node that merely has no
  // such references, which stays an empty result, from an id that is no reference type at all.
  if (result.references.empty() && !item.reference_type_id.is_null() &&
      !is_reference_type(space, item.reference_type_id))
    result.status_code = codes::kBadReferenceTypeIdInvalid;
  return result;
}

void paginate(ServiceContext& ctx, std::span<BrowseResult> results, std::uint32_t max,
              std::optional<std::uint64_t> request) {
  // Zero means the client set no limit. Returning here also guarantees that a parked entry has a
  // page size of at least 1, so each BrowseNext makes progress.
  if (max == 0) return;
  auto& table = ctx.state.browse_continuations;
  // A caller that pages its items one call at a time must pass the mark taken before its first
  // item. With a fresh mark per call, the second item could free the point just made for the
  // first.
  const std::uint64_t mark = request.value_or(table.mark());
  // What is parked already, once for the whole call (a Browse has up to a thousand items), then
  // kept up as its own items park.
  std::size_t parked_server = 0, parked_session = 0;
  bool counted = false;
  for (auto& r : results) {
    // Exactly max references fit on one page and need no point; failed results pass through
    // untouched.
    if (r.status_code != codes::kGood || r.references.size() <= max) continue;
    if (!counted) {
      table.for_each([&](const SessionId16& owner, const BrowseContinuation& p) {
        parked_server += p.bytes;
        if (owner == ctx.session.key) parked_session += p.bytes;
      });
      counted = true;
    }
    BrowseContinuation c;
    c.max = max;
    // Measured before the move further down, which would leave the strings empty and the count too
    // small.
    for (auto it = r.references.begin() + max; it != r.references.end(); ++it) c.bytes += parked_size(*it);
    // A session that holds its limit gives up its oldest point of an earlier request for this one,
    // as the standard asks; points of this request are never freed for its later operations.
    const auto freed = table.full(ctx.session.key) ? table.oldest_before(ctx.session.key, mark) : std::nullopt;
    const std::size_t freed_bytes = freed ? freed->second->bytes : 0;
    // Judged before anything is erased, so a refused item does not cost the session its older
    // point. The bytes to be freed are credited first: with 90 parked, 40 to be freed and 45 new,
    // 95 is held against the budget. Reaching the budget exactly is allowed.
    if (parked_server - freed_bytes + c.bytes > ctx.state.max_browse_parked_bytes ||
        parked_session - freed_bytes + c.bytes > ctx.state.max_browse_parked_bytes_per_session) {
      // The first page is dropped as well, since without a point the client could not fetch the
      // rest. Later results still get their turn.
      r.references.clear();
      r.status_code = codes::kBadOutOfMemory;
      continue;
    }
    if (freed) {
      table.erase(ctx.session.key, freed->first);
      parked_server -= freed_bytes;
      parked_session -= freed_bytes;
    }
    c.parked.assign(std::make_move_iterator(r.references.begin() + max), std::make_move_iterator(r.references.end()));
    // Copied out because c is moved into the table on the next line, while the running totals need
    // the figure afterwards.
    const std::size_t bytes = c.bytes;
    auto point = table.add(ctx.session.key, std::move(c));
    // The tail has already been moved into c and cannot be put back, so the item fails as a whole.
    if (!point) {
      r.references.clear();
      r.status_code = codes::kBadNoContinuationPoints;
      continue;
    }
    parked_server += bytes;
    parked_session += bytes;
    // Cuts off the moved-from tail. With 10 references and a max of 4, 4 stay here and 6 are
    // parked.
    r.references.resize(max);
    r.continuation_point = Bytes::copy_of(std::span<const std::uint8_t>(*point));
  }
}

// Gives the next page of a parked result, or drops it on release. The lookup uses the session key,
// so a point is found only under the session it was parked for.
BrowseResult browse_next_one(ServiceContext& ctx, const ByteString& point, bool release) {
  BrowseResult result;
  result.status_code = codes::kBadContinuationPointInvalid;
  if (!point) return result;
  auto& table = ctx.state.browse_continuations;
  auto* c = table.find(ctx.session.key, point->span());
  if (!c) return result;
  result.status_code = codes::kGood;
  // A release answers Good with no references and no point.
  if (release) {
    table.erase(ctx.session.key, point->span());
    return result;
  }
  // BrowseNext carries no limit of its own; the one from the original Browse was stored with the
  // entry.
  const std::size_t n = std::min<std::size_t>(c->parked.size(), c->max);
  // Must run before the move below, while the strings still have their lengths. The inner min
  // keeps the unsigned count from wrapping below zero.
  for (std::size_t i = 0; i < n; ++i) c->bytes -= std::min(c->bytes, parked_size(c->parked[i]));
  result.references.assign(std::make_move_iterator(c->parked.begin()), std::make_move_iterator(c->parked.begin() + n));
  c->parked.erase(c->parked.begin(), c->parked.begin() + n);
  // The last page frees the slot and returns no point, which tells the client it is done.
  // Otherwise the same point stays valid: 6 parked with a max of 4 give 4 with the point, then 2
  // without it.
  if (c->parked.empty())
    table.erase(ctx.session.key, point->span());
  else
    result.continuation_point = point;
  return result;
}

// Follows the path level by level: current holds the nodes reached so far, next those one element
// further. A path can therefore end at several targets.
BrowsePathResult translate_one(const ServiceContext& ctx, const BrowsePath& path) {
  const AddressSpace& space = ctx.space;
  BrowsePathResult result;
  auto fail = [&](StatusCode s) {
    result.status = s;
    return result;
  };
  if (path.elements.empty()) return fail(codes::kBadNothingToDo);
  // Names are checked for the whole path before the walk, so an empty one fails it even where an
  // earlier element would match nothing.
  for (const auto& e : path.elements)
    if (e.target_name.name.empty()) return fail(codes::kBadBrowseNameInvalid);
  if (!space.contains(path.starting_node)) return fail(codes::kBadNodeIdUnknown);
  if (auto s = address_space::permission_test(space, path.starting_node, ctx.session, permission::kBrowse, true);
      s != codes::kGood)
    return fail(s);
  std::vector<NodeId> current{path.starting_node};
  for (const auto& e : path.elements) {
    // Checked when the walk reaches the element, so a path whose first element matches nothing
    // reports kBadNoMatch even if its second names an invalid type.
    if (!e.reference_type_id.is_null() && !is_reference_type(space, e.reference_type_id))
      return fail(codes::kBadReferenceTypeIdInvalid);
    std::vector<NodeId> next;
    for (const auto& id : current) {
      const Node* n = space.find_node(id);
      if (!n) continue;
      for (const auto& r : n->references) {
        // The two flags have opposite senses, so equal values mean the wrong direction: a forward
        // reference is skipped when the element asks for inverse ones.
        if (r.is_forward == e.is_inverse) continue;
        if (!type_matches(space, r.reference_type_id, e.reference_type_id, e.include_subtypes)) continue;
        const Node* t = space.find_node(r.target_id);
        if (!t) continue;
        if (address_space::permission_test(space, r.target_id, ctx.session, permission::kBrowse, true) != codes::kGood)
          continue;
        if (t->browse_name != e.target_name) continue;
        // Several nodes of one level can lead to the same target; it is kept once, or the later
        // levels would walk it repeatedly.
        if (std::ranges::find(next, r.target_id) != next.end()) continue;
        // The limit holds for every level, not just the final targets. It comes after the
        // duplicate test, so 1000 distinct nodes pass, a repeat of one of them changes nothing,
        // and the next new one fails the path.
        if (next.size() >= kMaxMatches) return fail(codes::kBadTooManyMatches);
        next.push_back(r.target_id);
      }
    }
    if (next.empty()) return fail(codes::kBadNoMatch);
    current = std::move(next);
  }
  // Reaching this point means all elements were followed, and the largest index value says that no
  // part of the path remains.
  for (auto& id : current) result.targets.push_back({expanded(std::move(id)), 0xFFFFFFFFu});
  return result;
}

// ---- wire ----

namespace {

Result<bool> boolean(Reader& in) { return binary::read_boolean(in); }

// The reads follow the order of the fields on the wire and stop at the first error, so they must
// not be reordered.
Result<BrowseDescription> read_browse_description(Reader& in) {
  BrowseDescription d;
  auto id = node_id(in);
  if (!id) return std::unexpected(id.error());
  d.node_id = std::move(*id);
  // Taken as it comes: browse_one judges the range, so a bad direction fails its own item and not
  // the whole request.
  auto dir = in.u32();
  if (!dir) return std::unexpected(dir.error());
  d.browse_direction = *dir;
  auto type = node_id(in);
  if (!type) return std::unexpected(type.error());
  d.reference_type_id = std::move(*type);
  auto sub = boolean(in);
  if (!sub) return std::unexpected(sub.error());
  d.include_subtypes = *sub;
  auto mask = in.u32();
  if (!mask) return std::unexpected(mask.error());
  d.node_class_mask = *mask;
  auto rmask = in.u32();
  if (!rmask) return std::unexpected(rmask.error());
  d.result_mask = *rmask;
  return d;
}

ServiceResult browse_response(const RequestHeader& header, StatusCode result, std::vector<BrowseResult>&& results) {
  BrowseResponse response;
  response.header = response_header(header, result);
  std::vector<StatusCode> codes;
  codes.reserve(results.size());
  // The status codes are gathered here because the results are moved into the response before
  // encoding.
  for (const auto& r : results) codes.push_back(r.status_code);
  response.diagnostic_infos = operation_diagnostics(header.return_diagnostics, codes);
  response.results = std::move(results);
  auto out = BrowseResponse::encode(response);
  if (!out) return std::unexpected(ServiceError::decoding(out.error()));
  return std::move(*out);
}

}  // namespace

std::expected<BrowseCall, ServiceError> BrowseCall::decode(Bytes body) {
  Reader in(std::move(body));
  BrowseCall call;
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(view_id, node_id(in));
  // The view's timestamp and version are read to bring the reader to the next field; their values
  // are not used.
  VELK_UA_READ(view_ts, in.i64());
  VELK_UA_READ(view_version, in.u32());
  VELK_UA_READ(max, in.u32());
  VELK_UA_READ(items, list<BrowseDescription>(in, read_browse_description));
  // Octets left over after the last field make the request fail to decode.
  VELK_UA_CHECK(end(in));
  (void)view_ts;
  (void)view_version;
  call.header = std::move(header);
  call.view_id = std::move(view_id);
  call.max_per_node = max;
  call.items = std::move(items);
  return call;
}

// Two kinds of failure leave here. An unexpected value replaces the answer with a fault, while a
// bad status for the view or the item count is stored in result, with results left empty for
// encode to write.
std::expected<StatusCode, ServiceError> BrowseCall::act(ServerState& state, const RequestContext& request) {
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  // Only the null view, meaning the whole address space, is served; the item count is judged after
  // that.
  result = view_id.is_null() ? count_status(items.size()) : codes::kBadViewIdUnknown;
  if (result != codes::kGood) return result;
  results.reserve(items.size());
  // Each node's references are cut to the limit as soon as they are found, and the answer's size is
  // counted as it grows: one node of many references named a thousand times would otherwise build
  // an answer no connection could send (refused, as a connection would refuse it, past the largest
  // message), leaving no continuation point behind.
  std::size_t bytes = 0;
  const std::uint64_t begun = ctx->state.browse_continuations.mark();
  for (const auto& item : items) {
    results.push_back(browse_one(*ctx, item));
    // The span covers just the newest result, as the earlier ones are already cut to size.
    paginate(*ctx, std::span(&results.back(), 1), max_per_node, begun);
    bytes += least_encoded_size(results.back());
    // The running sum is a lower bound, so once it passes the limit the real answer is certain to
    // be too large.
    if (bytes > state.config.max_message_size) {
      // The client will not receive these points and could not release them, so they would go on
      // occupying the session's slots and the parked budgets.
      for (const auto& r : results)
        if (r.continuation_point) ctx->state.browse_continuations.erase(ctx->session.key, r.continuation_point->span());
      results.clear();
      return std::unexpected(ServiceError::of(codes::kBadResponseTooLarge));
    }
  }
  return result;
}

ServiceResult BrowseCall::encode() { return browse_response(header, result, std::move(results)); }

ServiceResult browse_next(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(release, boolean(in));
  VELK_UA_READ(points,
               list<ByteString>(in, [](Reader& r) { return binary::read_byte_string(r, kLimits.max_byte_string); }));
  VELK_UA_CHECK(end(in));
  // The session is resolved after the whole body has decoded, so a malformed request fails before
  // any state is touched.
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  if (auto c = count_status(points.size()); c != codes::kGood) return browse_response(header, c, {});
  std::vector<BrowseResult> results;
  results.reserve(points.size());
  // Points are served in order, and one named twice yields two successive pages. A repeat after
  // its last page gets kBadContinuationPointInvalid, as the entry is gone by then.
  for (const auto& p : points) results.push_back(browse_next_one(*ctx, p, release));
  return browse_response(header, codes::kGood, std::move(results));
}

ServiceResult translate_browse_paths(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(paths, list<BrowsePath>(in, [](Reader& r) -> Result<BrowsePath> {
                 BrowsePath p;
                 auto start = node_id(r);
                 if (!start) return std::unexpected(start.error());
                 p.starting_node = std::move(*start);
                 auto elements = list<RelativePathElement>(r, [](Reader& e) -> Result<RelativePathElement> {
                   RelativePathElement x;
                   auto type = node_id(e);
                   if (!type) return std::unexpected(type.error());
                   x.reference_type_id = std::move(*type);
                   auto inv = boolean(e);
                   if (!inv) return std::unexpected(inv.error());
                   x.is_inverse = *inv;
                   auto sub = boolean(e);
                   if (!sub) return std::unexpected(sub.error());
                   x.include_subtypes = *sub;
                   auto name = binary::read_qualified_name(e, kLimits.max_string);
                   if (!name) return std::unexpected(name.error());
                   x.target_name = std::move(*name);
                   return x;
                 });
                 if (!elements) return std::unexpected(elements.error());
                 p.elements = std::move(*elements);
                 return p;
               }));
  VELK_UA_CHECK(end(in));
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  const auto result = count_status(paths.size());
  std::vector<BrowsePathResult> results;
  // With a bad count no path runs, and the answer still carries the service result with an empty
  // result list.
  if (result == codes::kGood)
    for (const auto& p : paths) results.push_back(translate_one(*ctx, p));
  std::vector<StatusCode> codes;
  for (const auto& r : results) codes.push_back(r.status);
  // The header is written first, then this function adds the results and the diagnostics in wire
  // order.
  return respond(response_header(header, result), [&](Buffer& out) -> Status {
    if (auto s = binary::write_array_count(out, results.size()); !s) return s;
    for (const auto& r : results) {
      binary::put(out, r.status.value);
      if (auto s = binary::write_array_count(out, r.targets.size()); !s) return s;
      for (const auto& t : r.targets) {
        if (auto s = binary::write_expanded_node_id(out, t.target_id); !s) return s;
        binary::put(out, t.remaining_path_index);
      }
    }
    const auto diags = operation_diagnostics(header.return_diagnostics, codes);
    return binary::write_diagnostic_infos(out, diags);
  });
}

namespace {

// Serves both registering and unregistering. Nothing is stored and the ids are not looked up in
// the address space: registering hands back the ids it was given, so a node's registered id is its
// ordinary one.
ServiceResult registration(ServerState& state, const RequestContext& request, Bytes body, bool echo) {
  Reader in(std::move(body));
  VELK_UA_READ(header, services::header(in));
  VELK_UA_READ(ids, list<NodeId>(in, [](Reader& r) { return node_id(r); }));
  VELK_UA_CHECK(end(in));
  auto ctx = session_context(state, request, header);
  if (!ctx) return std::unexpected(ctx.error());
  const auto result = count_status(ids.size());
  return respond(response_header(header, result), [&](Buffer& out) -> Status {
    // The answer to unregistering is the header alone.
    if (!echo) return {};
    // The array belongs to the response even on failure, so a count of zero is written and the ids
    // of a refused request are not echoed.
    if (result != codes::kGood) return binary::write_array_count(out, 0);
    if (auto s = binary::write_array_count(out, ids.size()); !s) return s;
    for (const auto& id : ids)
      if (auto s = binary::write_node_id(out, id); !s) return s;
    return {};
  });
}

}  // namespace

ServiceResult register_nodes(ServerState& state, const RequestContext& request, Bytes body) {
  return registration(state, request, std::move(body), true);
}
ServiceResult unregister_nodes(ServerState& state, const RequestContext& request, Bytes body) {
  return registration(state, request, std::move(body), false);
}

}  // namespace velk::opcua::services
