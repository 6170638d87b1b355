// The subscription and monitored-item services: their requests read and answers written around the
// engine (subscription::wire), and the services as the dispatch serves them, after the session check.
#include "velk/opcua/subscription.hpp"
#include "service.hpp"

#include <utility>

namespace velk::opcua::subscription::wire {
namespace {

// Two separate bounds. kMaxIds limits what is decoded at all, and going past it is a codec error;
// kMaxOperations limits what is carried out, and going past it is a normal answer with a bad
// status. A list of 5000 ids therefore decodes and is then answered with kBadTooManyOperations.
constexpr std::uint64_t kMaxIds = 1'000'000;
constexpr std::size_t kMaxOperations = 1000;

// Bytes left after the last field mean the request was not what the service took it for. The
// services call this before they look up or change a subscription, so a malformed request has no
// partial effect.
Status used_up(const Reader& in) {
  if (in.remaining() != 0)
    return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining())));
  return {};
}

// Reads the four fields that create and modify have in common, in wire order. Create reads further
// fields after them; modify reads the subscription id before them.
Result<SubscriptionRequest> read_request(Reader& in) {
  SubscriptionRequest r;
  VELK_UA_READ(interval, in.f64());
  VELK_UA_READ(lifetime, in.u32());
  VELK_UA_READ(keep_alive, in.u32());
  VELK_UA_READ(notifications, in.u32());
  return SubscriptionRequest{interval, lifetime, keep_alive, notifications};
}

// CreateSubscription (with the id) and ModifySubscription answer the revised values as stored.
Result<Bytes> revised_response(const RequestHeader& header, StatusCode status, std::optional<std::uint32_t> id,
                               const RevisedSubscription& stored) {
  Buffer out;
  VELK_UA_CHECK(services::response_header(header, status).encode(out));
  // Modify passes nullopt, which leaves the field out of the answer altogether. A failed create
  // still passes an id, 0, because its response always has the field.
  if (id) binary::put(out, *id);
  binary::put(out, stored.publishing_interval);
  binary::put(out, stored.lifetime_count);
  binary::put(out, stored.max_keep_alive_count);
  return Bytes::from_vector(std::move(out));
}

Result<Bytes> status_list(const RequestHeader& header, StatusCode status, std::vector<StatusCode> results) {
  StatusCodeResponse r;
  r.header = services::response_header(header, status);
  // The diagnostics are derived from the results, so this has to run before the vector is moved
  // into the response.
  r.diagnostic_infos = operation_diagnostics(header.return_diagnostics, results);
  r.results = std::move(results);
  return StatusCodeResponse::encode(r);
}

}  // namespace

// Decodes the whole request, then lets the first failing step decide the status: the server-wide
// limit, the revision of the requested values, and last the engine's own create. Refusals are
// answered with a normal response body, not with a codec error.
Result<Bytes> create_subscription(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
  VELK_UA_READ(request, read_request(body));
  VELK_UA_READ(enabled, binary::read_boolean(body));
  VELK_UA_READ(priority, body.u8());
  if (auto end = used_up(body); !end) return std::unexpected(end.error());

  // These initial values are what a refused request answers: id 0 and zeros for the revised
  // values. They are replaced only once the engine has created the subscription.
  std::uint32_t id = 0;
  RevisedSubscription stored{};
  StatusCode status = StatusCode::good();
  auto& subs = state.subscriptions;
  // With max_subscriptions at 100, the request that finds 100 entries is refused, so the table
  // does not grow past the limit through this path.
  if (subs.table.size() >= subs.limits.max_subscriptions) {
    status = kBadTooManySubscriptions;
  } else if (auto revised = revise(request); !revised) {
    status = revised.error();
  } else if (auto created = subs.create(session, *revised, enabled, priority); !created) {
    status = created.error();
  } else {
    id = (*created)->id;
    stored = *revised;
  }
  return revised_response(header, status, id, stored);
}

Result<Bytes> modify_subscription(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
  VELK_UA_READ(id, body.u32());
  VELK_UA_READ(request, read_request(body));
  VELK_UA_READ(priority, body.u8());
  if (auto end = used_up(body); !end) return std::unexpected(end.error());

  RevisedSubscription stored{};
  StatusCode status = StatusCode::good();
  auto revised = revise(request);
  // The lookup is skipped when the values cannot be revised, so that error wins over an unknown
  // id. A null pointer then means the id does not exist or belongs to another session.
  Subscription* sub = revised ? state.subscriptions.find_owned(id, session) : nullptr;
  if (!revised)
    status = revised.error();
  else if (!sub)
    status = kBadSubscriptionIdInvalid;
  else {
    // Reached only when both the values and the ownership have passed, so a refused modify leaves
    // the old parameters and the old priority in place.
    sub->apply(*revised);
    sub->priority = priority;
    stored = *revised;
  }
  return revised_response(header, status, std::nullopt, stored);
}

Result<Bytes> set_publishing_mode(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
  VELK_UA_READ(enabled, binary::read_boolean(body));
  VELK_UA_READ(ids, binary::read_u32_array(body, kMaxIds));
  if (auto end = used_up(body); !end) return std::unexpected(end.error());
  // An empty or oversized list fails the service as a whole, with no per-id results. Past these
  // two checks the service result is Good, and failures show only in the entry of the id
  // concerned.
  if (ids.empty()) return status_list(header, kBadNothingToDo, {});
  if (ids.size() > kMaxOperations) return status_list(header, kBadTooManyOperations, {});
  std::vector<StatusCode> results;
  for (std::uint32_t id : ids) {
    // One result is pushed per id, in request order, as the client matches them by position. An id
    // owned by another session gets the same status as one that does not exist.
    Subscription* sub = state.subscriptions.find_owned(id, session);
    if (sub) sub->publishing_enabled = enabled;
    results.push_back(sub ? StatusCode::good() : kBadSubscriptionIdInvalid);
  }
  return status_list(header, StatusCode::good(), std::move(results));
}

Result<Bytes> delete_subscriptions(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                   Reader& body) {
  VELK_UA_READ(ids, binary::read_u32_array(body, kMaxIds));
  if (auto end = used_up(body); !end) return std::unexpected(end.error());
  if (ids.empty()) return status_list(header, kBadNothingToDo, {});
  if (ids.size() > kMaxOperations) return status_list(header, kBadTooManyOperations, {});
  std::vector<StatusCode> results;
  for (std::uint32_t id : ids) {
    // Ownership is kept as a bool because a pointer into the table could not be used once remove
    // has run. The lookup is repeated for each id, so an id listed twice is checked the second
    // time against the table as the first removal left it.
    const bool owned = state.subscriptions.find_owned(id, session) != nullptr;
    if (owned) state.subscriptions.remove(id);
    results.push_back(owned ? StatusCode::good() : kBadSubscriptionIdInvalid);
  }
  return status_list(header, StatusCode::good(), std::move(results));
}

// Sends a retained notification message again. The subscription is only read, so the message is
// neither acknowledged nor dropped by this call.
Result<Bytes> republish(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                        Reader& body) {
  VELK_UA_READ(id, body.u32());
  VELK_UA_READ(sequence, body.u32());
  if (auto end = used_up(body); !end) return std::unexpected(end.error());
  const Subscription* sub = state.subscriptions.find_owned(id, session);
  // Looked up only with an owned subscription, so message is null in both failure cases; the
  // status below tells them apart by testing sub first.
  const RetainedMessage* message = sub ? find_retained(*sub, sequence) : nullptr;
  const StatusCode status = !sub ? kBadSubscriptionIdInvalid : !message ? kBadMessageNotAvailable : StatusCode::good();
  Buffer out;
  VELK_UA_CHECK(services::response_header(header, status).encode(out));
  // The message fields are written on failure as well, as sequence number 0, time 0 and an empty
  // array, because the response has the same layout whatever its status.
  binary::put(out, message ? message->sequence_number : 0u);
  binary::put(out, message ? message->publish_time.ticks : std::int64_t{0});
  const std::size_t n = message ? message->notification_data.size() : 0;
  binary::put(out, static_cast<std::int32_t>(n));
  for (std::size_t k = 0; k < n; ++k) VELK_UA_CHECK(binary::write_extension_object(out, message->notification_data[k]));
  return Bytes::from_vector(std::move(out));
}

namespace {

// The per-item diagnostics the request asked for, after the item results.
Status write_item_diagnostics(Buffer& out, const RequestHeader& header, const std::vector<ItemResult>& results) {
  std::vector<StatusCode> statuses;
  statuses.reserve(results.size());
  for (const auto& r : results) statuses.push_back(r.status);
  const auto diagnostics = operation_diagnostics(header.return_diagnostics, statuses);
  // The count is written even when no diagnostics were asked for and the list is empty, since the
  // array is a fixed part of the response.
  binary::put(out, static_cast<std::int32_t>(diagnostics.size()));
  for (const auto& d : diagnostics) VELK_UA_CHECK(binary::write_diagnostic_info(out, d));
  return {};
}

// The service-level checks shared by the item services; Good lets the items through.
StatusCode item_service_check(Subscription* sub, std::size_t count, std::uint32_t timestamps_to_return = 0) {
  // The order decides which status a request with several errors gets. It also makes Good imply a
  // non-null subscription, which callers rely on when they dereference sub. Timestamps run from 0
  // to 3, so 4 is refused; services without that field use the default 0, which passes.
  if (!sub) return kBadSubscriptionIdInvalid;
  if (timestamps_to_return > 3) return codes::kBadTimestampsToReturnInvalid;
  if (count == 0) return kBadNothingToDo;
  if (count > kMaxOperations) return kBadTooManyOperations;
  return StatusCode::good();
}

}  // namespace

// Works in three stages: decode all items, check the request as a whole, then create the items one
// by one. A bad item only spoils its own result, while a decoding error in any item ends the call
// before the first one is created.
Result<Bytes> create_monitored_items(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body, const ItemCheck& check) {
  VELK_UA_READ(subscription_id, body.u32());
  VELK_UA_READ(timestamps, body.u32());
  VELK_UA_READ(count, body.i32());
  // A count of -1 is a null array: the loop does not run, and the list is later treated like an
  // empty one. Anything below that, such as -2, is a codec error.
  if (count < -1 || count > static_cast<std::int32_t>(kMaxIds))
    return std::unexpected(CodecError::invalid_length(count));
  // The vector grows as items are decoded and is not reserved from count, since that number comes
  // from the client and the body may hold far fewer items.
  std::vector<ItemCreate> items;
  for (std::int32_t k = 0; k < count; ++k) {
    VELK_UA_READ(target, ReadValueId::decode(body, kStandardMaxByteString, kStandardMaxString));
    VELK_UA_READ(mode, body.u32());
    VELK_UA_READ(parameters, MonitoringParameters::decode(body, kStandardMaxByteString, kStandardMaxString));
    items.push_back({std::move(target.node_id), target.attribute_id, std::move(target.index_range), mode,
                     std::move(parameters), std::move(target.data_encoding)});
  }
  if (auto end = used_up(body); !end) return std::unexpected(end.error());

  Subscription* sub = state.subscriptions.find_owned(subscription_id, session);
  const StatusCode status = item_service_check(sub, items.size(), timestamps);
  std::vector<ItemResult> results;
  if (status == StatusCode::good()) {
    // The session's queued slots are counted once here, and the same variable is handed by pointer
    // to every creation, so the batch shares one running figure instead of a fresh count per item.
    auto held = state.subscriptions.queued_slots(session);
    for (const auto& item : items) {
      // The filter's type id alone decides whether this is an event item; the attribute id is left
      // for the check to compare with it.
      const bool event_item = item.parameters.filter.type_id == NodeId::numeric(0, type_ids::EventFilter);
      // An empty check function lets every item through to the engine.
      const StatusCode node = check ? check(item, event_item) : StatusCode::good();
      // An item refused by the check never reaches the engine; it gets a result that carries just
      // the status, with the other fields at their defaults.
      results.push_back(node == StatusCode::good()
                            ? create_monitored_item(state.subscriptions, session, subscription_id, item,
                                                    state.events.last_serial(), &held)
                            : ItemResult{node});
    }
  }
  Buffer out;
  VELK_UA_CHECK(services::response_header(header, status).encode(out));
  binary::put(out, static_cast<std::int32_t>(results.size()));
  for (const auto& r : results) {
    binary::put(out, r.status.value);
    binary::put(out, r.id);
    binary::put(out, r.revised_sampling_interval);
    binary::put(out, r.revised_queue_size);
    // The filter result of each item is written as an empty extension object. It cannot be
    // skipped, because the next item's status follows directly after it.
    VELK_UA_CHECK(binary::write_extension_object(out, ExtensionObject{}));
  }
  VELK_UA_CHECK(write_item_diagnostics(out, header, results));
  return Bytes::from_vector(std::move(out));
}

// Follows the same three stages as create_monitored_items, but the items are named by id, and the
// result has no id field since the client already knows it.
Result<Bytes> modify_monitored_items(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body, const std::function<bool(const NodeId&)>& has_eu_range) {
  VELK_UA_READ(subscription_id, body.u32());
  VELK_UA_READ(timestamps, body.u32());
  VELK_UA_READ(count, body.i32());
  // The same bounds as on creation: -1 is accepted as a null array, lower values and counts above
  // kMaxIds are codec errors.
  if (count < -1 || count > static_cast<std::int32_t>(kMaxIds))
    return std::unexpected(CodecError::invalid_length(count));
  std::vector<std::pair<std::uint32_t, MonitoringParameters>> items;
  for (std::int32_t k = 0; k < count; ++k) {
    VELK_UA_READ(id, body.u32());
    VELK_UA_READ(parameters, MonitoringParameters::decode(body, kStandardMaxByteString, kStandardMaxString));
    items.emplace_back(id, std::move(parameters));
  }
  if (auto end = used_up(body); !end) return std::unexpected(end.error());

  Subscription* sub = state.subscriptions.find_owned(subscription_id, session);
  const StatusCode status = item_service_check(sub, items.size(), timestamps);
  std::vector<ItemResult> results;
  if (status == StatusCode::good()) {
    auto held = state.subscriptions.queued_slots(session);
    for (const auto& [id, parameters] : items) {
      // The request names no node, so the item is looked up to learn which node to ask about. An
      // unknown id leaves eu false and still goes to the engine, so that every id gets a result. A
      // missing has_eu_range callback also gives false.
      auto found = sub->monitored_items.find(id);
      const bool eu = found != sub->monitored_items.end() && has_eu_range && has_eu_range(found->second.node_id);
      results.push_back(
          modify_monitored_item(state.subscriptions, session, subscription_id, id, parameters, eu, &held));
    }
  }
  Buffer out;
  VELK_UA_CHECK(services::response_header(header, status).encode(out));
  binary::put(out, static_cast<std::int32_t>(results.size()));
  for (const auto& r : results) {
    binary::put(out, r.status.value);
    binary::put(out, r.revised_sampling_interval);
    binary::put(out, r.revised_queue_size);
    VELK_UA_CHECK(binary::write_extension_object(out, ExtensionObject{}));
  }
  VELK_UA_CHECK(write_item_diagnostics(out, header, results));
  return Bytes::from_vector(std::move(out));
}

Result<Bytes> set_monitoring_mode(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
  VELK_UA_READ(subscription_id, body.u32());
  VELK_UA_READ(mode, body.u32());
  VELK_UA_READ(ids, binary::read_u32_array(body, kMaxIds));
  if (auto end = used_up(body); !end) return std::unexpected(end.error());
  // This range check must stay ahead of the cast to MonitoringMode below, which has only the
  // values 0 to 2. It comes before the lookup, so a mode of 3 on an unknown subscription reports
  // the mode.
  if (mode > 2) return status_list(header, codes::kBadMonitoringModeInvalid, {});
  Subscription* sub = state.subscriptions.find_owned(subscription_id, session);
  if (auto s = item_service_check(sub, ids.size()); s != StatusCode::good()) return status_list(header, s, {});
  // The engine function of the same name in the enclosing namespace does the work for each id and
  // returns the statuses in a list.
  return status_list(header, StatusCode::good(),
                     subscription::set_monitoring_mode(*sub, static_cast<MonitoringMode>(mode), ids));
}

Result<Bytes> delete_monitored_items(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body) {
  VELK_UA_READ(subscription_id, body.u32());
  VELK_UA_READ(ids, binary::read_u32_array(body, kMaxIds));
  if (auto end = used_up(body); !end) return std::unexpected(end.error());
  Subscription* sub = state.subscriptions.find_owned(subscription_id, session);
  // Covers the missing subscription too, so the dereference of sub below is reached only with a
  // valid pointer.
  if (auto s = item_service_check(sub, ids.size()); s != StatusCode::good()) return status_list(header, s, {});
  return status_list(header, StatusCode::good(), subscription::delete_monitored_items(state.subscriptions, *sub, ids));
}

// Adds and removes trigger links in one engine call, which either returns both result lists or a
// single error that becomes the service result.
Result<Bytes> set_triggering(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                             Reader& body) {
  VELK_UA_READ(subscription_id, body.u32());
  VELK_UA_READ(triggering_id, body.u32());
  VELK_UA_READ(add, binary::read_u32_array(body, kMaxIds));
  VELK_UA_READ(remove, binary::read_u32_array(body, kMaxIds));
  if (auto end = used_up(body); !end) return std::unexpected(end.error());

  Subscription* sub = state.subscriptions.find_owned(subscription_id, session);
  StatusCode status = StatusCode::good();
  // Stays empty unless the engine call succeeds, so a failed request is answered with zero counts
  // for both lists.
  TriggeringResults results;
  if (!sub)
    status = kBadSubscriptionIdInvalid;
  else if (auto done = subscription::set_triggering(*sub, triggering_id, add, remove); !done)
    status = done.error();
  else
    results = std::move(*done);
  Buffer out;
  VELK_UA_CHECK(services::response_header(header, status).encode(out));
  // Each list is followed by its own diagnostics before the other starts: add results, add
  // diagnostics, remove results, remove diagnostics. Writing both result lists first would break
  // the layout.
  for (const auto* list : {&results.add, &results.remove}) {
    binary::put(out, static_cast<std::int32_t>(list->size()));
    for (const auto& r : *list) binary::put(out, r.value);
    const auto diagnostics = operation_diagnostics(header.return_diagnostics, *list);
    binary::put(out, static_cast<std::int32_t>(diagnostics.size()));
    for (const auto& d : diagnostics) VELK_UA_CHECK(binary::write_diagnostic_info(out, d));
  }
  return Bytes::from_vector(std::move(out));
}

// Moves subscriptions to the calling session, judging each id separately. The order of tests is
// existence, then the may_take callback, then the session's limit; an id that fails one of them
// keeps its owner while the rest of the list goes on.
Result<Bytes> transfer_subscriptions(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body, const std::function<bool(const SessionKey& owner)>& may_take) {
  VELK_UA_READ(ids, binary::read_u32_array(body, kMaxIds));
  VELK_UA_READ(send_initial, binary::read_boolean(body));
  if (auto end = used_up(body); !end) return std::unexpected(end.error());

  StatusCode status = StatusCode::good();
  if (ids.empty())
    status = kBadNothingToDo;
  else if (ids.size() > kMaxOperations)
    status = kBadTooManyOperations;
  // One entry per id: its status and the sequence numbers the transfer returned. It stays empty
  // when the request as a whole is refused, and the response below is written the same way.
  std::vector<std::pair<StatusCode, std::vector<std::uint32_t>>> results;
  if (status == StatusCode::good()) {
    auto& subs = state.subscriptions;
    for (std::uint32_t id : ids) {
      // Searches the table directly and not through find_owned, because the ids normally belong to
      // some other session.
      auto it = subs.table.find(id);
      if (it == subs.table.end()) {
        results.push_back({kBadSubscriptionIdInvalid, {}});
        continue;
      }
      // Copied, not referenced: the entry's session key is what a transfer changes, and the old
      // owner is still needed afterwards for the notification.
      const SessionKey owner = it->second.session_key;
      // A session naming its own subscription skips both this test and the limit below, as it
      // gains nothing new. Without a callback every owner is accepted.
      if (owner != session && may_take && !may_take(owner)) {
        results.push_back({codes::kBadUserAccessDenied, {}});
        continue;
      }
      // Counted again for each id and not once per request. With a limit of 10 and 9 held, two
      // foreign ids cannot both be let in on the strength of the first count.
      if (owner != session && subs.count_of(session) >= subs.limits.max_subscriptions_per_session) {
        results.push_back({kBadTooManySubscriptions, {}});
        continue;
      }
      // A live owner is told; an orphan's session is gone and has nobody to tell.
      const bool tell_owner = owner != session && !it->second.orphan_deadline;
      // What the notification depends on was read above, while the entry still described the old
      // owner. The owner is told only after the move has been made.
      auto sequence = transfer_subscription(subs, id, session, send_initial);
      if (tell_owner) state.notify_transferred(owner, id);
      // A transfer that returns no sequence list still counts as Good, with an empty list.
      results.push_back({StatusCode::good(), sequence ? std::move(*sequence) : std::vector<std::uint32_t>{}});
    }
  }
  Buffer out;
  VELK_UA_CHECK(services::response_header(header, status).encode(out));
  binary::put(out, static_cast<std::int32_t>(results.size()));
  std::vector<StatusCode> statuses;
  for (const auto& [s, sequence] : results) {
    statuses.push_back(s);
    binary::put(out, s.value);
    binary::put(out, static_cast<std::int32_t>(sequence.size()));
    for (std::uint32_t n : sequence) binary::put(out, n);
  }
  const auto diagnostics = operation_diagnostics(header.return_diagnostics, statuses);
  binary::put(out, static_cast<std::int32_t>(diagnostics.size()));
  for (const auto& d : diagnostics) VELK_UA_CHECK(binary::write_diagnostic_info(out, d));
  return Bytes::from_vector(std::move(out));
}

}  // namespace velk::opcua::subscription::wire

// ---- the services in the server ----

namespace velk::opcua::services {
namespace {

constexpr std::uint32_t kEventNotifierAttribute = 12;
constexpr std::uint32_t kValueAttribute = 13;
// Used as a mask, so other bits in event_notifier do not matter: 0x05 passes the test, 0x04 does
// not.
constexpr std::uint8_t kSubscribeToEvents = 0x01;
constexpr std::uint32_t kPermissionReceiveEvents = 0x800;

// Builds a context from a session that is already open. Unlike session_context it validates
// nothing, does not install dynamic_values and passes 0 for the millisecond time.
ServiceContext service_context_of(ServerState& state, SessionView session) {
  return ServiceContext{state.address_space, state.services, session, DateTime::now(), 0};
}

// The node checks of a new monitored item. Only a failing read refuses it: a value that is bad or
// uncertain at creation is reported with its first notification.
StatusCode item_check(ServerState& state, const Session& session, const subscription::ItemCreate& item,
                      bool event_item) {
  // as_const selects the read-only access to the node; the check must not change the address
  // space.
  const Node* node = std::as_const(state.address_space).find_node(item.node_id);
  if (!node) return codes::kBadNodeIdUnknown;
  const SessionView view = view_of(session);
  // Event items are settled entirely in this branch and never read a value. The attribute is
  // tested first, then the node, and the permission last, so a wrong attribute is reported even
  // where the session lacks the permission.
  if (event_item) {
    if (item.attribute_id != kEventNotifierAttribute) return codes::kBadFilterNotAllowed;
    const auto* object = node->as<ObjectAttributes>();
    // A node without ObjectAttributes fails here just like an object that has the subscribe bit
    // cleared.
    if (!object || !(object->event_notifier & kSubscribeToEvents)) return codes::kBadNotSupported;
    return address_space::permission_test(state.address_space, item.node_id, view, kPermissionReceiveEvents);
  }
  // A data change filter makes sense on the Value attribute only; other attributes can be
  // monitored, but without it.
  if (item.parameters.filter.type_id == NodeId::numeric(0, type_ids::DataChangeFilter) &&
      item.attribute_id != kValueAttribute)
    return codes::kBadFilterNotAllowed;
  const ServiceContext ctx = service_context_of(state, view);
  // A trial read with the item's own index range and encoding, so that creation applies the same
  // rules as a later read. The value is thrown away and only the status is looked at.
  const DataValue probe =
      address_space::read_value_id(ctx, item.node_id, item.attribute_id, item.index_range, item.data_encoding);
  // These five statuses say that the request itself can never be served. Every other one, bad or
  // not, lets the item continue to the access checks below.
  switch (probe.status.value) {
    case codes::kBadAttributeIdInvalid.value:
    case codes::kBadIndexRangeInvalid.value:
    case codes::kBadNodeIdUnknown.value:
    case codes::kBadDataEncodingInvalid.value:
    case codes::kBadDataEncodingUnsupported.value:
      return probe.status;
    default:
      break;
  }
  if (item.attribute_id == kValueAttribute) {
    // Tests the read bit of the user access level: 0x02, write without read, is refused. Nodes
    // without VariableAttributes skip this test but not the permission test that follows.
    if (const auto* var = node->as<VariableAttributes>(); var && !(var->user_access_level & 0x01))
      return codes::kBadNotReadable;
    if (auto s = address_space::permission_test(state.address_space, item.node_id, view, permission::kRead);
        s != StatusCode::good())
      return s;
    // A percent deadband is a share of the node's EURange.
    if (item.parameters.filter.type_id == NodeId::numeric(0, type_ids::DataChangeFilter) &&
        item.parameters.filter.body) {
      // The filter body starts with two UInt32 fields, the trigger and the deadband type, 4 + 4 =
      // 8 bytes. The length is tested before the loads, and a shorter body is not judged here.
      Reader in(*item.parameters.filter.body);
      if (in.remaining() >= 8) {
        // Skips the trigger so that the next load lands on the deadband type, where 2 stands for
        // percent. Without a EURange on the node there is nothing to take the percentage of.
        in.load<std::uint32_t>();
        if (in.load<std::uint32_t>() == 2 && !address_space::eu_range(state.address_space, item.node_id))
          return codes::kBadMonitoredItemFilterInvalid;
      }
    }
  }
  return StatusCode::good();
}

// A subscription service the engine answers whole once the request is opened on the caller's session.
template <auto Serve>
ServiceResult engine_service(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in(std::move(body));
  VELK_UA_READ(opened, open_request(state, request, in));
  return engine_answer(state, Serve(state.subscriptions, opened.session->session_id, opened.header, in));
}

}  // namespace

// The short name exists in both namespaces: this one is the server's entry point, and the
// qualified one reads the request and writes the answer.
ServiceResult create_subscription(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::create_subscription>(state, request, std::move(body));
}
ServiceResult modify_subscription(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::modify_subscription>(state, request, std::move(body));
}
ServiceResult set_publishing_mode(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::set_publishing_mode>(state, request, std::move(body));
}
ServiceResult delete_subscriptions(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::delete_subscriptions>(state, request, std::move(body));
}
ServiceResult republish(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::republish>(state, request, std::move(body));
}
ServiceResult set_monitoring_mode(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::set_monitoring_mode>(state, request, std::move(body));
}
ServiceResult delete_monitored_items(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::delete_monitored_items>(state, request, std::move(body));
}
ServiceResult set_triggering(ServerState& state, const RequestContext& request, Bytes body) {
  return engine_service<subscription::wire::set_triggering>(state, request, std::move(body));
}

// The items keep their node ids and filters: copies, not slices of the request.
ServiceResult create_monitored_items(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in = Reader::copying(std::move(body));
  VELK_UA_READ(opened, open_request(state, request, in));
  const Session& session = *opened.session;
  // Captures state and session by reference, so it is valid only during this call. It is run for
  // each item just before that item is created.
  const subscription::wire::ItemCheck check = [&](const subscription::ItemCreate& item, bool event_item) {
    return item_check(state, session, item, event_item);
  };
  auto out =
      subscription::wire::create_monitored_items(state.subscriptions, session.session_id, opened.header, in, check);
  return engine_answer(state, std::move(out));
}

ServiceResult modify_monitored_items(ServerState& state, const RequestContext& request, Bytes body) {
  Reader in = Reader::copying(std::move(body));
  VELK_UA_READ(opened, open_request(state, request, in));
  // Reduces the range to whether there is one; the engine gets that as a flag for each item.
  const auto has_eu_range = [&](const NodeId& id) {
    return address_space::eu_range(state.address_space, id).has_value();
  };
  auto out = subscription::wire::modify_monitored_items(state.subscriptions, opened.session->session_id, opened.header,
                                                        in, has_eu_range);
  return engine_answer(state, std::move(out));
}

// A subscription moves only between sessions of the same client application acting for the same user
// over signed channels: over None nothing proves who the client is, and subscription ids are easy to
// guess. One whose session is gone has nobody left to prove the ownership against and stays put until
// it expires.
ServiceResult transfer_subscriptions(ServerState& state, const RequestContext& request, Bytes body) {
  // An ordinary reader is enough here, unlike for monitored items, because only integers and a
  // boolean are read and nothing from the body is kept.
  Reader in(std::move(body));
  VELK_UA_READ(opened, open_request(state, request, in));
  const Session& session = *opened.session;
  // Consulted only for subscriptions owned by another session. An owner missing from the table
  // gives false, so an orphaned subscription is answered with kBadUserAccessDenied.
  const auto same_user = [&](const subscription::SessionKey& owner) {
    auto it = state.sessions.entries.find(owner);
    if (it == state.sessions.entries.end()) return false;
    const Session& from = it->second;
    // All four conditions must hold. Two sessions without a principal compare equal, in which case
    // the certificate is what ties them together, and both channels must be at least signed.
    return from.principal == session.principal && from.security_mode != MessageSecurityMode::None &&
           session.security_mode != MessageSecurityMode::None && from.client_certificate == session.client_certificate;
  };
  auto out =
      subscription::wire::transfer_subscriptions(state.subscriptions, session.session_id, opened.header, in, same_user);
  return engine_answer(state, std::move(out));
}

}  // namespace velk::opcua::services
