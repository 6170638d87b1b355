// HistoryRead and HistoryUpdate: requests read and answers written around the value history
// (history::wire), and the services as the dispatch serves them, after the session check.
#include "velk/opcua/history.hpp"
#include "service.hpp"
#include "velk/opcua/bodies.hpp"
#include "velk/opcua/responses.hpp"

#include <limits>

namespace velk::opcua::history::wire {
namespace {

constexpr std::uint64_t kText = 16'777'216;
const DecodeLimits kLimits{kText, kText, 1'000'000};
// Aggregates named by one ReadProcessedDetails that the details may hold and still be read.
constexpr std::int32_t kMaxAggregates = 4096;

// An Int32 count of at most kMaxNodesPerRequest items; -1 is none.
Result<std::uint32_t> item_count(Reader& in) {
  // The count is read signed, as -1 has a meaning of its own.
  VELK_UA_READ(count, in.i32());
  if (count == -1) return 0u;
  // The cast folds negative counts into the upper bound: -2 becomes 4294967294 and fails here as
  // an invalid length. Counts up to a million are plausible but may still exceed the per-request
  // limit, which gives the separate too_large error.
  if (static_cast<std::uint32_t>(count) > 1'000'000u) return std::unexpected(CodecError::invalid_length(count));
  if (static_cast<std::uint32_t>(count) > kMaxNodesPerRequest) return std::unexpected(CodecError::too_large());
  return static_cast<std::uint32_t>(count);
}

struct RawDetails {
  std::int64_t start = 0, end = 0;
  std::uint32_t max_values = 0;
};
using Details = std::variant<std::monostate, RawDetails, ProcessedRequest>;

// Unusable details are no decoding error: the nodes answer BadNotSupported.
Details read_details(const ExtensionObject& object) {
  const auto id = object.type_id.ns0_numeric();
  if (!id || object.encoding != ExtensionObjectEncoding::Binary || !object.body) return {};
  Reader in(*object.body);
  if (*id == type_ids::ReadRawModifiedDetails) {
    // One flag byte, two 8-byte times, a 4-byte count and another flag byte make 22. The loads
    // below do not check for themselves that the bytes are there.
    if (in.remaining() < 22) return {};
    const auto modified = in.load<std::uint8_t>();
    // Braced initialisers are evaluated from left to right, so the three loads follow the order on
    // the wire. Parentheses would not guarantee that.
    RawDetails raw{in.load<std::int64_t>(), in.load<std::int64_t>(), in.load<std::uint32_t>()};
    if (modified > 1 || in.load<std::uint8_t>() > 1) return {};
    // An endTime of 0 is the client leaving it open ("the next N values from startTime"), not a
    // time to read backwards to.
    if (raw.end == 0 && raw.start != 0) raw.end = std::numeric_limits<std::int64_t>::max();
    return raw;
  }
  if (*id == type_ids::ReadProcessedDetails) {
    // Two times, the interval as a double and the aggregate count: 8 + 8 + 8 + 4 bytes.
    if (in.remaining() < 28) return {};
    ProcessedRequest p{in.load<std::int64_t>(), in.load<std::int64_t>(), in.load<double>(), {}};
    const auto count = in.load<std::int32_t>();
    // A count of -1 passes and the loop then runs zero times, which leaves the aggregates empty.
    if (count < -1 || count > kMaxAggregates) return {};
    for (std::int32_t k = 0; k < count; ++k) {
      auto node = binary::read_node_id(in, kText, kText);
      if (!node) return {};
      p.aggregates.push_back(std::move(*node));
    }
    return p;
  }
  return {};
}

ExtensionObject history_data(std::span<const DataValue> values) {
  if (auto body = HistoryData::encode_body(values, kLimits)) return std::move(*body);
  return *HistoryData::encode_body({}, kLimits);
}

// What history_read needs of each requested node after decoding. An absent continuation point
// stays distinct from an empty one.
struct ReadValueItem {
  NodeId node;
  ByteString continuation_point;
};

}  // namespace

// Decodes the whole request before touching the store, then handles the nodes one by one. A node's
// failure lands in its own result, whereas a decoding error, an empty request or an exceeded data
// budget ends the whole call.
Result<Bytes> history_read(HistoryStore& store, Continuations& continuations, const SessionKey& session,
                           const RequestHeader& header, Reader& body, const NodeCheck& check, std::uint64_t now_ms,
                           std::size_t max_data_bytes) {
  VELK_UA_READ(details_object, binary::read_extension_object(body, kText, kText));
  // Four bytes of timestampsToReturn and one release flag, both loaded without a further check.
  if (body.remaining() < 5) return std::unexpected(CodecError::truncated());
  (void)body.load<std::uint32_t>();  // timestampsToReturn: values keep the timestamps they were recorded with
  const auto release = body.load<std::uint8_t>();
  if (release > 1) return std::unexpected(CodecError::invalid_length(release));
  VELK_UA_READ(count, item_count(body));
  std::vector<ReadValueItem> items;
  // item_count has capped the number already, so a forged count cannot force a huge allocation
  // here.
  items.reserve(count);
  bool continuation_mode = false;
  for (std::uint32_t k = 0; k < count; ++k) {
    VELK_UA_READ(node, binary::read_node_id(body, kText, kText));
    // The range and the encoding are decoded so that the reader reaches the continuation point;
    // the item keeps neither.
    VELK_UA_READ(range, binary::read_string(body, kText));
    VELK_UA_READ(encoding, binary::read_qualified_name(body, kText));
    VELK_UA_READ(point, binary::read_byte_string(body, kText));
    // One item with a point turns the whole request into a continuation. Items without a point
    // then go to resume as well and do not start a new read.
    continuation_mode = continuation_mode || point.has_value();
    items.push_back({std::move(node), std::move(point)});
  }

  HistoryReadResponse response;
  if (!continuation_mode && items.empty()) {
    response.header = services::response_header(header, kBadNothingToDo);
    return HistoryReadResponse::encode(response);
  }
  // The details are shared by all nodes, so they are decoded once before the loop.
  const Details details = read_details(details_object);
  // The same node may be named thousands of times, each reading its whole history: past the
  // budget the answer could never be sent, so the reading stops there and the points it made go.
  std::size_t data_bytes = 0;
  std::vector<std::pair<NodeId, ByteString>> made;
  for (const auto& item : items) {
    // The result starts with an encoded empty list, so a node that fails or has no values still
    // carries a history body.
    HistoryReadResult result{StatusCode::good(), std::nullopt, history_data({})};
    // The node check comes first. Unless it answers good, neither the store nor the continuations
    // are touched for this item and its status goes to the client.
    NodeRead read{check(item.node), {}, std::nullopt};
    if (read.status == StatusCode::good()) {
      if (continuation_mode) {
        // The release flag travels along, so this one call serves both for fetching the next part
        // and for giving a point up.
        read = continuations.resume(store, session, item.node, item.continuation_point, release == 1);
      } else if (release == 1) {
        // A request that only releases reads nothing and leaves no point behind: with no point
        // named, there is nothing to release.
      } else if (const auto* raw = std::get_if<RawDetails>(&details)) {
        read = continuations.read(store, session, item.node, raw->start, raw->end, raw->max_values, now_ms);
      } else if (const auto* processed = std::get_if<ProcessedRequest>(&details)) {
        read.status = check_processed(*processed);
        // Values are computed only for a request that check_processed accepts. If read_processed
        // yields none, the status stays good and the list stays empty.
        if (read.status == StatusCode::good())
          if (auto values = read_processed(store, item.node, *processed)) read.values = std::move(*values);
      } else {
        read.status = kBadNotSupported;
      }
    }
    result.status_code = read.status;
    result.continuation_point = std::move(read.continuation_point);
    if (!read.values.empty()) result.history_data = history_data(read.values);
    // Only points created by this request are remembered. Those resumed from an earlier one are
    // not released when the budget runs out.
    if (!continuation_mode && result.continuation_point) made.emplace_back(item.node, result.continuation_point);
    data_bytes += result.history_data.body ? result.history_data.body->size() : 0;
    // A budget of 0 switches the test off. With a budget of 65536 and two bodies of 40000 and
    // 30000 bytes, the second brings the sum to 70000, and the whole request is refused, including
    // the first result.
    if (max_data_bytes != 0 && data_bytes > max_data_bytes) {
      // The client will never see these points, so they are released here through resume with its
      // release flag set.
      for (const auto& [node, point] : made) (void)continuations.resume(store, session, node, point, true);
      HistoryReadResponse refused;
      refused.header = services::response_header(header, kBadResponseTooLarge);
      return HistoryReadResponse::encode(refused);
    }
    response.results.push_back(std::move(result));
  }
  response.header = services::response_header(header, StatusCode::good(), !continuation_mode);
  return HistoryReadResponse::encode(response);
}

namespace {

// One status for the whole detail, plus one per value where values are updated. operations stays
// empty for deletions and whenever the detail is refused as a whole.
struct UpdateResult {
  StatusCode status;
  std::vector<StatusCode> operations;
};

// Each kind of detail is decoded and measured completely before the node is checked, and the store
// changes last. A refused detail thus leaves the history as it was. Unusable bodies answer
// kBadNotSupported.
UpdateResult apply_details(HistoryStore& store, const ExtensionObject& object, const NodeCheck& check) {
  const auto id = object.type_id.ns0_numeric();
  if (!id || object.encoding != ExtensionObjectEncoding::Binary || !object.body) return {kBadNotSupported, {}};
  Reader in(*object.body);
  // The node id comes first in all three kinds handled below, so it is read ahead of the switch.
  auto node = binary::read_node_id(in, kText, kText);
  if (!node) return {kBadNotSupported, {}};
  switch (*id) {
    case type_ids::UpdateDataDetails: {
      auto perform = in.u32();
      auto count = in.i32();
      // A count of -1 is allowed and means no values. Any other negative count becomes a huge
      // unsigned number and is refused by the same comparison as one above a million.
      if (!perform || !count || (*count != -1 && static_cast<std::uint32_t>(*count) > 1'000'000u))
        return {kBadNotSupported, {}};
      // A million values of one byte each would take 168 MB decoded at once: the values are read
      // twice instead, first to find a malformed body (which changes nothing), then one at a time.
      const Reader values_start = in;
      DataValue value;
      for (std::int32_t k = 0; k < *count; ++k)
        if (!binary::read_data_value_into(in, value, kLimits)) return {kBadNotSupported, {}};
      // The node and the mode are judged only after the first pass, so a malformed body is
      // reported as such even for an unknown node.
      if (auto s = check(*node); s != StatusCode::good()) return {s, {}};
      if (*perform < 1 || *perform > 4) return {kBadInvalidArgument, {}};
      const auto mode = static_cast<PerformUpdate>(*perform);
      const DateTime now = DateTime::now();
      // Copying the saved reader rewinds to the first value. The same bytes decoded without error
      // in the first pass, which is why the result of the second read is ignored.
      Reader again = values_start;
      std::vector<StatusCode> operations;
      operations.reserve(static_cast<std::size_t>(std::max(*count, 0)));
      for (std::int32_t k = 0; k < *count; ++k) {
        // Starts each value from defaults, so that no field of the previous one can carry over
        // into the history. The first pass can do without this, as it looks only at errors.
        value = DataValue{};
        (void)binary::read_data_value_into(again, value, kLimits);
        // Statuses are appended in request order, so the client can match them to its values by
        // position. One failing value does not stop the ones after it.
        operations.push_back(update_value(store, *node, mode, value, now));
      }
      return {StatusCode::good(), std::move(operations)};
    }
    case type_ids::DeleteRawModifiedDetails: {
      // A flag byte and two 8-byte times; the size has to match exactly, so trailing bytes are
      // refused too.
      if (in.remaining() != 17) return {kBadNotSupported, {}};
      if (in.load<std::uint8_t>() > 1) return {kBadNotSupported, {}};
      // The declarators are evaluated in order, which makes the first time the start and the
      // second the end.
      const auto start = in.load<std::int64_t>(), end = in.load<std::int64_t>();
      if (auto s = check(*node); s != StatusCode::good()) return {s, {}};
      // Equal times are refused along with reversed ones.
      if (start >= end) return {kBadInvalidArgument, {}};
      store.delete_values_in_range(*node, start, end);
      return {StatusCode::good(), {}};
    }
    case type_ids::DeleteAtTimeDetails: {
      auto count = in.i32();
      if (!count) return {kBadNotSupported, {}};
      // A null array with nothing after it is well formed but asks for nothing. This is answered
      // before the node check, so an unknown node gives kBadNothingToDo here as well.
      if (*count == -1 && in.remaining() == 0) return {kBadNothingToDo, {}};
      // The size must fit the count exactly: three times need 24 remaining bytes. The sign and the
      // upper bound are tested before the multiplication, and the loads below rely on the result.
      if (*count < 0 || *count > 1'000'000 || in.remaining() != static_cast<std::size_t>(*count) * 8)
        return {kBadNotSupported, {}};
      if (*count == 0) return {kBadNothingToDo, {}};
      std::vector<DateTime> times;
      for (std::int32_t k = 0; k < *count; ++k) times.push_back(DateTime{in.load<std::int64_t>()});
      if (auto s = check(*node); s != StatusCode::good()) return {s, {}};
      store.delete_values_at(*node, times);
      return {StatusCode::good(), {}};
    }
    default:
      return {kBadNotSupported, {}};
  }
}

}  // namespace

// All details are decoded before the first is applied. A third detail that cannot be read
// therefore fails the request without the first two having changed anything.
Result<Bytes> history_update(HistoryStore& store, const RequestHeader& header, Reader& body, const NodeCheck& check) {
  if (body.remaining() < 4) return std::unexpected(CodecError::truncated());
  VELK_UA_READ(count, item_count(body));
  std::vector<ExtensionObject> details;
  details.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    VELK_UA_READ(object, binary::read_extension_object(body, kText, kText));
    details.push_back(std::move(object));
  }
  Buffer out;
  // An empty request is answered with kBadNothingToDo in the header, followed by a count of 0
  // results.
  VELK_UA_CHECK(services::response_header(header, details.empty() ? kBadNothingToDo : StatusCode::good()).encode(out));
  binary::put(out, static_cast<std::int32_t>(details.size()));
  for (const auto& d : details) {
    // Applied in request order, so a later detail works on the history that the earlier ones left
    // behind.
    const UpdateResult r = apply_details(store, d, check);
    binary::put(out, r.status.value);
    binary::put(out, static_cast<std::int32_t>(r.operations.size()));
    for (StatusCode s : r.operations) binary::put(out, s.value);
    // Each result ends with an empty diagnostics array, and the response closes with another one
    // after the loop.
    binary::put(out, std::int32_t{0});
  }
  binary::put(out, std::int32_t{0});
  return Bytes::from_vector(std::move(out));
}

}  // namespace velk::opcua::history::wire

// ---- the services in the server ----

namespace velk::opcua::services {
namespace {

constexpr std::uint8_t kAccessHistoryRead = 0x04;
constexpr std::uint8_t kAccessCurrentWrite = 0x02;
constexpr std::uint32_t kPermissionReadHistory = 0x80;
constexpr std::uint32_t kPermissionModifyHistory = 0x200;

// Decides whether this session may read or, with update set, change the history of a node. The
// tests go from existence through node class and access level to the role permissions, and the
// first one that fails supplies the status.
StatusCode history_node_check(ServerState& state, const Session& session, const NodeId& id, bool update) {
  const Node* node = state.address_space.find_node(id);
  if (!node) return codes::kBadNodeIdUnknown;
  const auto* var = node->as<VariableAttributes>();
  if (!var) return update ? codes::kBadNotWritable : codes::kBadHistoryOperationUnsupported;
  if (update) {
    // A client edits the history of what it may write: the access level's HistoryWrite bit is
    // not asked for, simulated points never carry it.
    if (!var->historizing || !(var->user_access_level & kAccessCurrentWrite)) return codes::kBadNotWritable;
  } else if (!(var->user_access_level & kAccessHistoryRead) && !var->historizing) {
    // Reached when the HistoryRead bit and historizing are both missing; either one is enough for
    // reading.
    return codes::kBadHistoryOperationUnsupported;
  }
  return address_space::permission_test(state.address_space, id, view_of(session),
                                        update ? kPermissionModifyHistory : kPermissionReadHistory);
}

}  // namespace

ServiceResult history_read(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(opened, open_request(state, request, in));
  const Session& session = *opened.session;
  const auto now_ms = state.engine_ms(request.now);
  // The sweep runs ahead of the read and with the same now_ms that is handed to it, so both judge
  // time alike within one request.
  state.history_continuations.sweep(now_ms);
  // The lambda captures by reference and is used only during the call below, while opened still
  // keeps the session pointer.
  const history::wire::NodeCheck check = [&](const NodeId& id) {
    return history_node_check(state, session, id, false);
  };
  auto out = history::wire::history_read(state.history, state.history_continuations, session.session_id,
                                         opened.header, in, check, now_ms, state.config.max_message_size);
  // Too large to send: the fault a connection would answer such a response with.
  if (out && service_result_of(*out) == codes::kBadResponseTooLarge)
    return std::unexpected(ServiceError::of(codes::kBadResponseTooLarge));
  return engine_answer(state, std::move(out));
}

ServiceResult history_update(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(opened, open_request(state, request, in));
  const Session& session = *opened.session;
  // Passes update as true, so nodes are tested for writing and for the permission to modify
  // history.
  const history::wire::NodeCheck check = [&](const NodeId& id) { return history_node_check(state, session, id, true); };
  return engine_answer(state, history::wire::history_update(state.history, opened.header, in, check));
}

}  // namespace velk::opcua::services
