// The subscription services' request decoding and response encoding around the engine.
#include "service_result.hpp"
#include "velk/opcua/subscription.hpp"

namespace velk::opcua::subscription::wire {
namespace {

// The two limits act at different levels. kMaxIds bounds the length of an array while it is
// decoded, and exceeding it fails the whole request as malformed. kMaxOperations bounds the work:
// 1500 ids decode without trouble and are then answered with kBadTooManyOperations.
constexpr std::uint64_t kMaxIds = 1'000'000;
constexpr std::size_t kMaxOperations = 1000;

// Refuses a body with bytes left over after the last field; 3 spare bytes give invalid_length(3).
// The services call it after decoding and before they touch the engine, so a malformed request
// changes nothing.
Status used_up(const Reader& in) {
    if (in.remaining() != 0) return std::unexpected(CodecError::invalid_length(static_cast<std::int32_t>(in.remaining())));
    return {};
}

Result<SubscriptionRequest> read_request(Reader& in) {
    SubscriptionRequest r;
    // The fields are taken one at a time because each read moves the Reader on, so the order of
    // these lines is the order on the wire. A modify request has the subscription id before this
    // block, a create request has none.
    VELK_RESULT_TAKE(interval, in.f64());
    VELK_RESULT_TAKE(lifetime, in.u32());
    VELK_RESULT_TAKE(keep_alive, in.u32());
    VELK_RESULT_TAKE(notifications, in.u32());
    return SubscriptionRequest{*interval, *lifetime, *keep_alive, *notifications};
}

// CreateSubscription (with the id) and ModifySubscription answer the revised values as stored.
Result<Bytes> revised_response(const RequestHeader& header, StatusCode status, std::optional<std::uint32_t> id,
                               const RevisedSubscription& stored) {
    // The layout is the same on success and on failure: a refused request carries the bad status
    // in the header and the zeros of an untouched stored value behind it. Only CreateSubscription
    // passes an id, and it goes ahead of the revised values.
    Buffer out;
    VELK_RESULT_TRY(detail::header_with_diagnostics(header, status).encode(out));
    if (id) binary::put(out, *id);
    binary::put(out, stored.publishing_interval);
    binary::put(out, stored.lifetime_count);
    binary::put(out, stored.max_keep_alive_count);
    return Bytes::from_vector(std::move(out));
}

Result<Bytes> status_list(const RequestHeader& header, StatusCode status, std::vector<StatusCode> results) {
    StatusCodeResponse r;
    r.header = detail::header_with_diagnostics(header, status);
    // The diagnostics are worked out from the results before these are moved into the response;
    // the other way round they would see an emptied list. Callers that refuse a whole request pass
    // an empty list, so the response has only the header status.
    r.diagnostic_infos = operation_diagnostics(header.return_diagnostics, results);
    r.results = std::move(results);
    return StatusCodeResponse::encode(r);
}

}  // namespace

Result<Bytes> create_subscription(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
    VELK_RESULT_TAKE(request, read_request(body));
    VELK_RESULT_TAKE(enabled, binary::read_boolean(body));
    VELK_RESULT_TAKE(priority, body.u8());
    if (auto end = used_up(body); !end) return std::unexpected(end.error());

    std::uint32_t id = 0;
    RevisedSubscription stored{};
    StatusCode status = StatusCode::good();
    auto& subs = state.subscriptions;
    // The limit for the whole server is tested first, then the requested values are revised, then
    // the subscription is created, which may refuse for its own reasons. The first failure sets
    // the status and leaves id and stored at zero. On success the client gets the revised values,
    // which may differ from what it asked for.
    if (subs.table.size() >= subs.limits.max_subscriptions) {
        status = kBadTooManySubscriptions;
    } else if (auto revised = revise(*request); !revised) {
        status = revised.error();
    } else if (auto created = subs.create(session, *revised, *enabled, *priority); !created) {
        status = created.error();
    } else {
        id = (*created)->id;
        stored = *revised;
    }
    return revised_response(header, status, id, stored);
}

Result<Bytes> modify_subscription(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
    VELK_RESULT_TAKE(id, body.u32());
    VELK_RESULT_TAKE(request, read_request(body));
    VELK_RESULT_TAKE(priority, body.u8());
    if (auto end = used_up(body); !end) return std::unexpected(end.error());

    RevisedSubscription stored{};
    StatusCode status = StatusCode::good();
    auto revised = revise(*request);
    // The subscription is looked up only when the requested values could be revised, so a bad
    // value is reported ahead of an unknown id. Nothing is changed unless both succeed, and then
    // the settings and the priority change together.
    Subscription* sub = revised ? state.subscriptions.find_owned(*id, session) : nullptr;
    if (!revised) status = revised.error();
    else if (!sub) status = kBadSubscriptionIdInvalid;
    else {
        sub->apply(*revised);
        sub->priority = *priority;
        stored = *revised;
    }
    return revised_response(header, status, std::nullopt, stored);
}

Result<Bytes> set_publishing_mode(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
    VELK_RESULT_TAKE(enabled, binary::read_boolean(body));
    VELK_RESULT_TAKE(ids, binary::read_u32_array(body, kMaxIds));
    if (auto end = used_up(body); !end) return std::unexpected(end.error());
    // An empty list and one that is too long are refused as a whole, before the first subscription
    // is touched. Beyond this point the service itself succeeds and failures are told id by id.
    if (ids->empty()) return status_list(header, kBadNothingToDo, {});
    if (ids->size() > kMaxOperations) return status_list(header, kBadTooManyOperations, {});
    std::vector<StatusCode> results;
    for (std::uint32_t id : *ids) {
        // An id that is unknown or belongs to another session gets a bad result in its own
        // position, and the loop goes on. The results stay in the order of the ids, which is how
        // the client matches them.
        Subscription* sub = state.subscriptions.find_owned(id, session);
        if (sub) sub->publishing_enabled = *enabled;
        results.push_back(sub ? StatusCode::good() : kBadSubscriptionIdInvalid);
    }
    return status_list(header, StatusCode::good(), std::move(results));
}

Result<Bytes> delete_subscriptions(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                   Reader& body) {
    VELK_RESULT_TAKE(ids, binary::read_u32_array(body, kMaxIds));
    if (auto end = used_up(body); !end) return std::unexpected(end.error());
    if (ids->empty()) return status_list(header, kBadNothingToDo, {});
    if (ids->size() > kMaxOperations) return status_list(header, kBadTooManyOperations, {});
    std::vector<StatusCode> results;
    for (std::uint32_t id : *ids) {
        // Ownership is looked up anew for each id, so a repeated id is judged against the table as
        // the earlier removal left it. The test has to come before remove, which is given only the
        // id and not the session.
        const bool owned = state.subscriptions.find_owned(id, session) != nullptr;
        if (owned) state.subscriptions.remove(id);
        results.push_back(owned ? StatusCode::good() : kBadSubscriptionIdInvalid);
    }
    return status_list(header, StatusCode::good(), std::move(results));
}

Result<Bytes> republish(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                        Reader& body) {
    VELK_RESULT_TAKE(id, body.u32());
    VELK_RESULT_TAKE(sequence, body.u32());
    if (auto end = used_up(body); !end) return std::unexpected(end.error());
    const Subscription* sub = state.subscriptions.find_owned(*id, session);
    // The message is searched only in a subscription that the session owns, so a null message can
    // mean either failure. The status below tells them apart by testing sub first.
    const RetainedMessage* message = sub ? find_retained(*sub, *sequence) : nullptr;
    const StatusCode status = !sub ? kBadSubscriptionIdInvalid : !message ? kBadMessageNotAvailable : StatusCode::good();
    Buffer out;
    VELK_RESULT_TRY(detail::header_with_diagnostics(header, status).encode(out));
    // Without a message the same fields are still written, as sequence number 0, time 0 and an
    // empty notification list. The count n is 0 in that case, so the loop never reaches through
    // the null pointer.
    binary::put(out, message ? message->sequence_number : 0u);
    binary::put(out, message ? message->publish_time.ticks : std::int64_t{0});
    const std::size_t n = message ? message->notification_data.size() : 0;
    binary::put(out, static_cast<std::int32_t>(n));
    for (std::size_t k = 0; k < n; ++k) VELK_RESULT_TRY(binary::write_extension_object(out, message->notification_data[k]));
    return Bytes::from_vector(std::move(out));
}

namespace {

// The per-item diagnostics the request asked for, after the item results.
Status write_item_diagnostics(Buffer& out, const RequestHeader& header, const std::vector<ItemResult>& results) {
    // The diagnostics helper wants bare statuses, so these are copied out of the item results in
    // the same order. The count written ahead of the entries is that of the diagnostics, which
    // depends on what the request header asked for and need not equal the number of results.
    std::vector<StatusCode> statuses;
    statuses.reserve(results.size());
    for (const auto& r : results) statuses.push_back(r.status);
    const auto diagnostics = operation_diagnostics(header.return_diagnostics, statuses);
    binary::put(out, static_cast<std::int32_t>(diagnostics.size()));
    for (const auto& d : diagnostics) VELK_RESULT_TRY(binary::write_diagnostic_info(out, d));
    return {};
}

// The service-level checks shared by the item services; Good lets the items through.
StatusCode item_service_check(Subscription* sub, std::size_t count, std::uint32_t timestamps_to_return = 0) {
    // The order decides what the client is told when several things are wrong: an unowned
    // subscription hides a bad timestamps value, and this hides an empty or too long list.
    // Services without a timestamps field use the default 0, which passes. The callers rely on sub
    // being non-null after Good.
    if (!sub) return kBadSubscriptionIdInvalid;
    if (timestamps_to_return > 3) return codes::kBadTimestampsToReturnInvalid;
    if (count == 0) return kBadNothingToDo;
    if (count > kMaxOperations) return kBadTooManyOperations;
    return StatusCode::good();
}

}  // namespace

Result<Bytes> create_monitored_items(SubscriptionState& state, const SessionKey& session,
                                     const RequestHeader& header, Reader& body, const ItemCheck& check) {
    VELK_RESULT_TAKE(subscription_id, body.u32());
    VELK_RESULT_TAKE(timestamps, body.u32());
    VELK_RESULT_TAKE(count, body.i32());
    // A count of -1 is the wire form of a null array: the loop below does not run, and the request
    // ends as kBadNothingToDo rather than as a decoding error. Anything lower, or above kMaxIds,
    // is malformed.
    if (*count < -1 || *count > static_cast<std::int32_t>(kMaxIds)) return std::unexpected(CodecError::invalid_length(*count));
    // The whole request is decoded into this list before the first item is created. A fault in the
    // last item therefore leaves no half finished creation behind, and the list grows only as
    // items are really read.
    std::vector<ItemCreate> items;
    for (std::int32_t k = 0; k < *count; ++k) {
        VELK_RESULT_TAKE(target, ReadValueId::decode(body, kStandardMaxByteString, kStandardMaxString));
        VELK_RESULT_TAKE(mode, body.u32());
        VELK_RESULT_TAKE(parameters, MonitoringParameters::decode(body, kStandardMaxByteString, kStandardMaxString));
        items.push_back({std::move(target->node_id), target->attribute_id, std::move(target->index_range), *mode,
                         std::move(*parameters)});
    }
    if (auto end = used_up(body); !end) return std::unexpected(end.error());

    Subscription* sub = state.subscriptions.find_owned(*subscription_id, session);
    const StatusCode status = item_service_check(sub, items.size(), *timestamps);
    std::vector<ItemResult> results;
    if (status == StatusCode::good()) {
        for (const auto& item : items) {
            const bool event_item = item.parameters.filter.type_id == NodeId::numeric(0, 727);
            // The caller's check sees the item first, and the engine creates it only on Good.
            // Otherwise the result holds just the status. The last event serial is passed along so
            // that the engine knows how far the event stream had come when the item was created.
            const StatusCode node = check ? check(item, event_item) : StatusCode::good();
            results.push_back(node == StatusCode::good()
                                  ? create_monitored_item(state.subscriptions, session, *subscription_id, item,
                                                          state.events.last_serial())
                                  : ItemResult{node});
        }
    }
    Buffer out;
    VELK_RESULT_TRY(detail::header_with_diagnostics(header, status).encode(out));
    binary::put(out, static_cast<std::int32_t>(results.size()));
    // Results are written in the order of the request, including the refused ones, so the client
    // finds its items by position. The empty extension object fills the place of the filter
    // result, which the layout requires in each entry.
    for (const auto& r : results) {
        binary::put(out, r.status.value);
        binary::put(out, r.id);
        binary::put(out, r.revised_sampling_interval);
        binary::put(out, r.revised_queue_size);
        VELK_RESULT_TRY(binary::write_extension_object(out, ExtensionObject{}));
    }
    VELK_RESULT_TRY(write_item_diagnostics(out, header, results));
    return Bytes::from_vector(std::move(out));
}

Result<Bytes> modify_monitored_items(SubscriptionState& state, const SessionKey& session,
                                     const RequestHeader& header, Reader& body,
                                     const std::function<bool(const NodeId&)>& has_eu_range) {
    VELK_RESULT_TAKE(subscription_id, body.u32());
    VELK_RESULT_TAKE(timestamps, body.u32());
    VELK_RESULT_TAKE(count, body.i32());
    if (*count < -1 || *count > static_cast<std::int32_t>(kMaxIds)) return std::unexpected(CodecError::invalid_length(*count));
    // As in create_monitored_items, decoding is finished before the first change. Each entry pairs
    // the server's item id with the new parameters; the node and attribute of an item cannot be
    // changed by this service.
    std::vector<std::pair<std::uint32_t, MonitoringParameters>> items;
    for (std::int32_t k = 0; k < *count; ++k) {
        VELK_RESULT_TAKE(id, body.u32());
        VELK_RESULT_TAKE(parameters, MonitoringParameters::decode(body, kStandardMaxByteString, kStandardMaxString));
        items.emplace_back(*id, std::move(*parameters));
    }
    if (auto end = used_up(body); !end) return std::unexpected(end.error());

    Subscription* sub = state.subscriptions.find_owned(*subscription_id, session);
    const StatusCode status = item_service_check(sub, items.size(), *timestamps);
    std::vector<ItemResult> results;
    if (status == StatusCode::good()) {
        for (const auto& [id, parameters] : items) {
            // The range question needs the item's node, so it is asked only for an item that
            // exists and when a callback was given. An unknown id goes on with eu false and gets
            // its own result from modify_monitored_item.
            auto found = sub->monitored_items.find(id);
            const bool eu = found != sub->monitored_items.end() && has_eu_range && has_eu_range(found->second.node_id);
            results.push_back(
                modify_monitored_item(state.subscriptions, session, *subscription_id, id, parameters, eu));
        }
    }
    Buffer out;
    VELK_RESULT_TRY(detail::header_with_diagnostics(header, status).encode(out));
    binary::put(out, static_cast<std::int32_t>(results.size()));
    // An entry here has no item id, unlike in the create response, because the client sent the ids
    // itself. The position in the list ties a result to its item.
    for (const auto& r : results) {
        binary::put(out, r.status.value);
        binary::put(out, r.revised_sampling_interval);
        binary::put(out, r.revised_queue_size);
        VELK_RESULT_TRY(binary::write_extension_object(out, ExtensionObject{}));
    }
    VELK_RESULT_TRY(write_item_diagnostics(out, header, results));
    return Bytes::from_vector(std::move(out));
}

Result<Bytes> set_monitoring_mode(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body) {
    VELK_RESULT_TAKE(subscription_id, body.u32());
    VELK_RESULT_TAKE(mode, body.u32());
    VELK_RESULT_TAKE(ids, binary::read_u32_array(body, kMaxIds));
    if (auto end = used_up(body); !end) return std::unexpected(end.error());
    // The mode is tested before the cast to the enum below, so that only 0, 1 and 2 can reach the
    // engine. It is also tested before the subscription, so a request with a mode of 3 and an
    // unknown subscription is told about the mode.
    if (*mode > 2) return status_list(header, codes::kBadMonitoringModeInvalid, {});
    Subscription* sub = state.subscriptions.find_owned(*subscription_id, session);
    if (auto s = item_service_check(sub, ids->size()); s != StatusCode::good()) return status_list(header, s, {});
    return status_list(header, StatusCode::good(),
                       subscription::set_monitoring_mode(*sub, static_cast<MonitoringMode>(*mode), *ids));
}

Result<Bytes> delete_monitored_items(SubscriptionState& state, const SessionKey& session,
                                     const RequestHeader& header, Reader& body) {
    VELK_RESULT_TAKE(subscription_id, body.u32());
    VELK_RESULT_TAKE(ids, binary::read_u32_array(body, kMaxIds));
    if (auto end = used_up(body); !end) return std::unexpected(end.error());
    Subscription* sub = state.subscriptions.find_owned(*subscription_id, session);
    // A failure at service level returns with no item results. After Good sub is known to be
    // non-null and may be dereferenced, and the engine returns one list of statuses that is sent
    // on as it is.
    if (auto s = item_service_check(sub, ids->size()); s != StatusCode::good()) return status_list(header, s, {});
    return status_list(header, StatusCode::good(), subscription::delete_monitored_items(*sub, *ids));
}

Result<Bytes> set_triggering(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                             Reader& body) {
    VELK_RESULT_TAKE(subscription_id, body.u32());
    VELK_RESULT_TAKE(triggering_id, body.u32());
    // The links to add come before the links to remove on the wire, and the two lists are kept
    // apart through to the response. Swapping these reads would exchange their meaning without a
    // decoding error.
    VELK_RESULT_TAKE(add, binary::read_u32_array(body, kMaxIds));
    VELK_RESULT_TAKE(remove, binary::read_u32_array(body, kMaxIds));
    if (auto end = used_up(body); !end) return std::unexpected(end.error());

    Subscription* sub = state.subscriptions.find_owned(*subscription_id, session);
    StatusCode status = StatusCode::good();
    TriggeringResults results;
    // A refused request leaves both result lists empty, and the response is written in its full
    // layout all the same. Only a successful call moves the engine's results in.
    if (!sub) status = kBadSubscriptionIdInvalid;
    else if (auto done = subscription::set_triggering(*sub, *triggering_id, *add, *remove); !done) status = done.error();
    else results = std::move(*done);
    Buffer out;
    VELK_RESULT_TRY(detail::header_with_diagnostics(header, status).encode(out));
    // The wire layout alternates: the results of the added links, their diagnostics, then the
    // results of the removed links and theirs. Running the same body over the two lists in this
    // order produces it.
    for (const auto* list : {&results.add, &results.remove}) {
        binary::put(out, static_cast<std::int32_t>(list->size()));
        for (const auto& r : *list) binary::put(out, r.value);
        const auto diagnostics = operation_diagnostics(header.return_diagnostics, *list);
        binary::put(out, static_cast<std::int32_t>(diagnostics.size()));
        for (const auto& d : diagnostics) VELK_RESULT_TRY(binary::write_diagnostic_info(out, d));
    }
    return Bytes::from_vector(std::move(out));
}

Result<Bytes> transfer_subscriptions(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body, const std::function<bool(const SessionKey& owner)>& may_take) {
    VELK_RESULT_TAKE(ids, binary::read_u32_array(body, kMaxIds));
    VELK_RESULT_TAKE(send_initial, binary::read_boolean(body));
    if (auto end = used_up(body); !end) return std::unexpected(end.error());

    StatusCode status = StatusCode::good();
    if (ids->empty()) status = kBadNothingToDo;
    else if (ids->size() > kMaxOperations) status = kBadTooManyOperations;
    std::vector<std::pair<StatusCode, std::vector<std::uint32_t>>> results;
    if (status == StatusCode::good()) {
        auto& subs = state.subscriptions;
        for (std::uint32_t id : *ids) {
            // The loop works on one id at a time and records exactly one result for it, whichever
            // way it ends. Subscriptions transferred earlier in the loop stay transferred when a
            // later id is refused.
            auto it = subs.table.find(id);
            if (it == subs.table.end()) {
                results.push_back({kBadSubscriptionIdInvalid, {}});
                continue;
            }
            // The owner is copied because the key is needed again after the transfer, when the
            // subscription belongs to the new session. A reference into the table entry would by
            // then name the wrong one.
            const SessionKey owner = it->second.session_key;
            // A session that transfers a subscription to itself skips this test and the limit
            // below. For another owner the callback decides, if there is one.
            if (owner != session && may_take && !may_take(owner)) {
                results.push_back({codes::kBadUserAccessDenied, {}});
                continue;
            }
            // The number held by the session is counted anew for each id, so transfers made
            // earlier in the same request weigh in. With a limit of 5 and 4 held, the first of two
            // foreign subscriptions fits and the second is refused.
            if (owner != session && subs.count_of(session) >= subs.limits.max_subscriptions_per_session) {
                results.push_back({kBadTooManySubscriptions, {}});
                continue;
            }
            // A live owner is told; an orphan's session is gone and has nobody to tell.
            const bool tell_owner = owner != session && !it->second.orphan_deadline;
            // Whether to tell the owner is settled before this call, since the transfer may change
            // the entry that the decision was read from. The notice itself goes out only
            // afterwards.
            auto sequence = transfer_subscription(subs, id, session, *send_initial);
            if (tell_owner) state.notify_transferred(owner, id);
            // The sequence numbers returned by the transfer go to the client with the Good status.
            // If there are none to report, the list is empty.
            results.push_back({StatusCode::good(), sequence ? std::move(*sequence) : std::vector<std::uint32_t>{}});
        }
    }
    Buffer out;
    VELK_RESULT_TRY(detail::header_with_diagnostics(header, status).encode(out));
    binary::put(out, static_cast<std::int32_t>(results.size()));
    std::vector<StatusCode> statuses;
    // Each result is a status followed by its own counted list of sequence numbers, which for a
    // refused id is just a count of 0. The statuses are collected on the way, because the
    // diagnostics for them follow after the whole result array.
    for (const auto& [s, sequence] : results) {
        statuses.push_back(s);
        binary::put(out, s.value);
        binary::put(out, static_cast<std::int32_t>(sequence.size()));
        for (std::uint32_t n : sequence) binary::put(out, n);
    }
    const auto diagnostics = operation_diagnostics(header.return_diagnostics, statuses);
    binary::put(out, static_cast<std::int32_t>(diagnostics.size()));
    for (const auto& d : diagnostics) VELK_RESULT_TRY(binary::write_diagnostic_info(out, d));
    return Bytes::from_vector(std::move(out));
}

}  // namespace velk::opcua::subscription::wire
