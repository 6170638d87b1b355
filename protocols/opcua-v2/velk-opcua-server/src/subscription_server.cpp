// The subscription engine and the value history inside a running server: the services in the dispatch
// table (session checked first), the Publish admission and the engine tick the runtime drives, the
// hooks that end a session's or a channel's share of the engine, and the entry points through which
// the simulator raises events and records history.
#include "service_result.hpp"

#include "frame.hpp"

#include <algorithm>

namespace velk::opcua {
namespace {

using subscription::SubscriptionState;

// Publish is answered outside the dispatcher's serve step, so its two ids are needed here: the
// request id for the registry entry and the call log, the response id for admit_publish and
// take_answers, which write it ahead of the encoded body themselves.
constexpr std::uint32_t kPublishRequest = 826;
constexpr std::uint32_t kPublishResponse = 829;
constexpr std::uint32_t kEventNotifierAttribute = 12;
constexpr std::uint32_t kValueAttribute = 13;
constexpr std::uint32_t kServerObject = 2253;
constexpr std::uint32_t kHasEventSource = 36;
constexpr std::uint32_t kHasNotifier = 48;
constexpr std::uint32_t kConditionType = 2782;
constexpr std::uint32_t kGeneralModelChangeEventType = 2133;
constexpr std::uint32_t kRefreshStartEventType = 2787;
constexpr std::uint32_t kRefreshEndEventType = 2788;
constexpr std::uint32_t kConditionRefresh = 3875;
// These are bit masks, tested with & against a node's event_notifier or user_access_level. A user
// access level of 0x03 passes the write test (0x03 & 0x02) but not the history read test (0x03 &
// 0x04 is 0), so such a node is readable as history only when it is historizing.
constexpr std::uint8_t kSubscribeToEvents = 0x01;
constexpr std::uint8_t kAccessHistoryRead = 0x04;
constexpr std::uint8_t kAccessCurrentWrite = 0x02;
constexpr std::uint32_t kPermissionReceiveEvents = 0x800;
constexpr std::uint32_t kPermissionReadHistory = 0x80;
constexpr std::uint32_t kPermissionModifyHistory = 0x200;
constexpr std::size_t kMaxTransfers = 1000;
constexpr std::size_t kNotifierSearchLimit = 256;


// A session without a principal is shown with an empty one. Otherwise the text is handed over as a
// string_view into the session's own principal, so the session has to stay alive while the view is
// being built and passed on.
SessionView view_of(const Session& s) {
    return SessionView{s.session_id, s.roles, s.security_mode, s.principal ? std::string_view(*s.principal) : ""};
}

// DateTime::now() is taken here, so a context carries the time it was built at. One that is kept
// for a series of reads gives them the same time.
ServiceContext context_of(ServerState& state, SessionView session) {
    return ServiceContext{state.address_space, state.services, session, DateTime::now(), 0};
}

// Sampling reads the live values through the address space (bindings included), as Read does.
class SpaceSource final : public subscription::SampleSource {
public:
    // The empty session view means that sampling acts for no particular session. The rights of a
    // client are therefore tested when it creates an item, in item_check, and not through this
    // source. tick builds a new source for each run, which also renews the time in its context.
    explicit SpaceSource(ServerState& state) : ctx_(context_of(state, {})) {}
    DataValue read(const NodeId& node, std::uint32_t attribute_id, const String& index_range) override {
        return address_space::read_value_id(ctx_, node, attribute_id, index_range, QualifiedName{});
    }
    std::optional<std::pair<double, double>> eu_range(const NodeId& node) override {
        return address_space::eu_range(ctx_.space, node);
    }

private:
    ServiceContext ctx_;
};

// Whether `source` is reached from `monitored` along HasEventSource and HasNotifier references.
bool notifier_of(const AddressSpace& space, const NodeId& monitored, const NodeId& source) {
    // The predicate accepts forward references only, so the search runs from a notifier down
    // towards the sources below it. With the area monitored and a pump as its event source, area
    // to pump matches; the inverse reference from pump back to area is not followed.
    return address_space::reaches(
        space, monitored, source,
        [](const Reference& r) {
            return r.is_forward && (r.reference_type_id == NodeId::numeric(0, kHasEventSource) ||
                                    r.reference_type_id == NodeId::numeric(0, kHasNotifier));
        },
        kNotifierSearchLimit);
}

// Gives the engine its two questions about the address space as callbacks: is one type a subtype
// of another, and is a source below a monitored notifier. Both lambdas hold the space by
// reference, so the returned context must not outlive it. The callers here build it for a single
// raise or tick call.
subscription::EventContext event_context(const AddressSpace& space) {
    return {[&space](const NodeId& type, const NodeId& candidate) { return address_space::is_subtype(space, type, candidate); },
            [&space](const NodeId& monitored, const NodeId& source) { return notifier_of(space, monitored, source); }};
}

// ---- handlers ----

// A service of the engine after its session: the wire function reads the rest of the body.
using EngineService = Result<Bytes> (*)(ServerState& state, const Session& session, const RequestContext& ctx,
                                        const RequestHeader& header, Reader& body);

// Wraps a wire function as a dispatch table handler. It reads the request header, validates the
// session against the token and the channel, and only then lets F read the rest of the same
// Reader, which now stands just after the header. F returns an error only when decoding or
// encoding fails; a refused operation comes back as a normal response carrying its status.
template <EngineService F>
ServiceResult engine_handler(ServerState& state, const RequestContext& ctx, Bytes body) {
    Reader in(std::move(body));
    VELK_UA_READ(header, detail::read_request_header(in));
    auto session = state.validate_session(header.authentication_token, ctx.channel_id, ctx.now);
    if (!session) return std::unexpected(session.error());
    auto out = F(state, **session, ctx, header, in);
    if (!out) return std::unexpected(ServiceError::decoding(out.error()));
    // The request may have given the engine work, for example a first subscription, so the tick is
    // woken unless the engine is still idle. The callback is optional, hence the test before it. A
    // request that failed above returns earlier and wakes nothing.
    if (state.wake_subscription_tick && !subscription_service::idle(state)) state.wake_subscription_tick();
    return std::move(*out);
}

// Defines a function with exactly the EngineService signature, so that its name can be used as the
// template argument of engine_handler. The call expression is expanded inside the body and may use
// state, key, header and body; key is the id of the validated session, by which the engine decides
// ownership.
#define VELK_ENGINE_SERVICE(name, call)                                                                          \
    Result<Bytes> name(ServerState& state, const Session& session, [[maybe_unused]] const RequestContext& ctx, \
                       const RequestHeader& header, Reader& body) {                                            \
        [[maybe_unused]] const auto& key = session.session_id;                                                 \
        return call;                                                                                           \
    }

// These services need nothing from the address space or the session table, so they go straight to
// the wire layer. The ones that need node checks, range lookups or session comparisons are written
// out below.
VELK_ENGINE_SERVICE(create_subscription, subscription::wire::create_subscription(state.subscriptions, key, header, body))
VELK_ENGINE_SERVICE(modify_subscription, subscription::wire::modify_subscription(state.subscriptions, key, header, body))
VELK_ENGINE_SERVICE(set_publishing_mode, subscription::wire::set_publishing_mode(state.subscriptions, key, header, body))
VELK_ENGINE_SERVICE(delete_subscriptions, subscription::wire::delete_subscriptions(state.subscriptions, key, header, body))
VELK_ENGINE_SERVICE(republish, subscription::wire::republish(state.subscriptions, key, header, body))
VELK_ENGINE_SERVICE(set_monitoring_mode, subscription::wire::set_monitoring_mode(state.subscriptions, key, header, body))
VELK_ENGINE_SERVICE(delete_monitored_items,
                    subscription::wire::delete_monitored_items(state.subscriptions, key, header, body))
#undef VELK_ENGINE_SERVICE

// The node checks of a new monitored item. Only a failing read refuses it: a value that is bad or
// uncertain at creation is reported with its first notification.
StatusCode item_check(ServerState& state, const Session& session, const subscription::ItemCreate& item, bool event_item) {
    // The tests run from the cheapest to the most specific: the node must exist, then events and
    // data go separate ways, then the rights are tested. The first failing test decides the status
    // the client sees for this item; Good lets the wire layer create it.
    const Node* node = state.address_space.find_node(item.node_id);
    if (!node) return codes::kBadNodeIdUnknown;
    const SessionView view = view_of(session);
    if (event_item) {
        if (item.attribute_id != kEventNotifierAttribute) return codes::kBadFilterNotAllowed;
        // The cast yields null for a node that is not an object, so a variable is refused here
        // like an object whose event_notifier lacks the subscribe bit. The permission test comes
        // last and its result is returned as it is.
        const auto* object = node->as<ObjectAttributes>();
        if (!object || !(object->event_notifier & kSubscribeToEvents)) return codes::kBadNotSupported;
        return address_space::permission_test(state.address_space, item.node_id, view, kPermissionReceiveEvents);
    }
    if (item.parameters.filter.type_id == NodeId::numeric(0, 724) && item.attribute_id != kValueAttribute)
        return codes::kBadFilterNotAllowed;
    const ServiceContext ctx = context_of(state, view);
    // A trial read with the item's own attribute and index range finds out whether the request
    // makes sense at all. The statuses listed below mean that it never could be read this way;
    // another bad status, such as one from a device that is offline, passes on.
    const DataValue probe = address_space::read_value_id(ctx, item.node_id, item.attribute_id, item.index_range, {});
    switch (probe.status.value) {
        case codes::kBadAttributeIdInvalid.value:
        case codes::kBadIndexRangeInvalid.value:
        case codes::kBadNodeIdUnknown.value:
        case codes::kBadDataEncodingInvalid.value:
        case codes::kBadDataEncodingUnsupported.value: return probe.status;
        default: break;
    }
    // The read right is tested only for the Value attribute. The access level is asked first, then
    // the role permissions, and both must agree. A node that has no variable attributes skips the
    // access level test and is judged by its permissions alone.
    if (item.attribute_id == kValueAttribute) {
        if (const auto* var = node->as<VariableAttributes>(); var && !(var->user_access_level & 0x01))
            return codes::kBadNotReadable;
        if (auto s = address_space::permission_test(state.address_space, item.node_id, view, permission::kRead);
            s != StatusCode::good())
            return s;
        // A percent deadband is a share of the node's EURange.
        if (item.parameters.filter.type_id == NodeId::numeric(0, 724) && item.parameters.filter.body) {
            Reader in(*item.parameters.filter.body);
            // The two loads below need 8 bytes, 4 each: the first is skipped, the second is the
            // deadband type. With a second word of 2 and no EURange on the node the item is
            // refused; with 1 the range is not looked up at all.
            if (in.remaining() >= 8) {
                in.load<std::uint32_t>();
                if (in.load<std::uint32_t>() == 2 && !address_space::eu_range(state.address_space, item.node_id))
                    return codes::kBadMonitoredItemFilterInvalid;
            }
        }
    }
    return StatusCode::good();
}

Result<Bytes> create_monitored_items(ServerState& state, const Session& session, const RequestContext&,
                                     const RequestHeader& header, Reader& body) {
    // The wire layer calls this once for each decoded item and tells it whether the item's filter
    // is an event filter. The lambda holds state and session by reference, which is fine because
    // it is used only during the call below. One refused item does not stop the others.
    const subscription::wire::ItemCheck check = [&](const subscription::ItemCreate& item, bool event_item) {
        return item_check(state, session, item, event_item);
    };
    return subscription::wire::create_monitored_items(state.subscriptions, session.session_id, header, body, check);
}

Result<Bytes> modify_monitored_items(ServerState& state, const Session& session, const RequestContext&,
                                     const RequestHeader& header, Reader& body) {
    // An item's node is known only to the engine, so the wire layer looks the item up and asks
    // this callback whether its node has an EURange. The answer goes into the check of the changed
    // filter.
    const auto has_eu_range = [&](const NodeId& id) { return address_space::eu_range(state.address_space, id).has_value(); };
    return subscription::wire::modify_monitored_items(state.subscriptions, session.session_id, header, body,
                                                      has_eu_range);
}

Result<Bytes> set_triggering(ServerState& state, const Session& session, const RequestContext&,
                             const RequestHeader& header, Reader& body) {
    return subscription::wire::set_triggering(state.subscriptions, session.session_id, header, body);
}

// A subscription moves only between sessions of the same client application acting for the same user
// over signed channels: over None nothing proves who the client is, and subscription ids are easy to
// guess. One whose session is gone has nobody left to prove the ownership against and stays put until
// it expires.
Result<Bytes> transfer_subscriptions(ServerState& state, const Session& session, const RequestContext&,
                                     const RequestHeader& header, Reader& body) {
    const auto same_user = [&](const subscription::SessionKey& owner) {
        // The owner is looked up by key among the sessions that exist now, and a missing one is a
        // refusal. The comparison needs the same principal, the same client certificate and a mode
        // other than None on both sides. Two sessions without a principal compare as equal, so for
        // them the certificate decides.
        auto it = state.sessions.entries.find(owner);
        if (it == state.sessions.entries.end()) return false;
        const Session& from = it->second;
        return from.principal == session.principal && from.security_mode != MessageSecurityMode::None &&
               session.security_mode != MessageSecurityMode::None &&
               from.client_certificate == session.client_certificate;
    };
    return subscription::wire::transfer_subscriptions(state.subscriptions, session.session_id, header, body,
                                                      same_user);
}

StatusCode history_node_check(ServerState& state, const Session& session, const NodeId& id, bool update) {
    const Node* node = state.address_space.find_node(id);
    if (!node) return codes::kBadNodeIdUnknown;
    const auto* var = node->as<VariableAttributes>();
    // A node that is not a variable has no history. The status depends on the direction: an update
    // is told that the node is not writable, a read that the history operation is unsupported.
    if (!var) return update ? codes::kBadNotWritable : codes::kBadHistoryOperationUnsupported;
    if (update) {
        // A client edits the history of what it may write: the access level's HistoryWrite bit is
        // not asked for, simulated points never carry it.
        if (!var->historizing || !(var->user_access_level & kAccessCurrentWrite)) return codes::kBadNotWritable;
    } else if (!(var->user_access_level & kAccessHistoryRead) && !var->historizing) {
        return codes::kBadHistoryOperationUnsupported;
    }
    // The role permissions are tested last, with a different permission bit for reading and for
    // modifying. A node that passed the access tests above can still be refused here for this
    // session's roles.
    return address_space::permission_test(state.address_space, id, view_of(session),
                                          update ? kPermissionModifyHistory : kPermissionReadHistory);
}

Result<Bytes> history_read(ServerState& state, const Session& session, const RequestContext& ctx,
                           const RequestHeader& header, Reader& body) {
    // The same time is used to sweep the continuation points and to serve the read, so both judge
    // age by one clock value. The sweep runs first, so that the read works on the points that are
    // left.
    const auto now_ms = state.engine_ms(ctx.now);
    state.history_continuations.sweep(now_ms);
    const history::wire::NodeCheck check = [&](const NodeId& id) { return history_node_check(state, session, id, false); };
    return history::wire::history_read(state.history, state.history_continuations, session.session_id, header, body,
                                       check, now_ms);
}

Result<Bytes> history_update(ServerState& state, const Session& session, const RequestContext&,
                             const RequestHeader& header, Reader& body) {
    // The final true selects the write side of history_node_check, which asks for a historizing
    // variable, the current write bit and the permission to modify history. history_read passes
    // false through an otherwise identical callback.
    const history::wire::NodeCheck check = [&](const NodeId& id) { return history_node_check(state, session, id, true); };
    return history::wire::history_update(state.history, header, body, check);
}

// ---- hooks ----

events::EventRecord condition_record(const ConditionEvent& e) {
    // Copies a condition's state into an event record of the fixed condition type. Both time
    // fields take the event's own time and the id is taken over as well, so raise_event leaves
    // them alone when they are set and a client can match the event with its condition.
    events::EventRecord r;
    r.source_name = e.source_name;
    r.message = e.message;
    r.condition_name = e.condition_name;
    r.event_type = NodeId::numeric(0, kConditionType);
    r.source_node = e.source_node;
    r.event_id = e.event_id;
    r.time = e.time;
    r.receive_time = e.time;
    r.severity = e.severity;
    r.enabled_state = e.enabled;
    r.acked_state = e.acknowledged;
    r.confirmed_state = e.confirmed;
    return r;
}

// Reports one change of the address space as an event of the Server object. The id and both times
// stay unset here, because raise_event fills them in when they are empty or zero. The list holds
// exactly one change, so several changes raise several events.
events::EventRecord model_change_record(const ModelChange& c) {
    events::EventRecord r;
    r.source_name = "Server";
    r.message = "Address space changed";
    r.event_type = NodeId::numeric(0, kGeneralModelChangeEventType);
    r.source_node = NodeId::numeric(0, kServerObject);
    r.changes = std::vector<events::ModelChange>{{c.affected, c.affected_type, c.verb}};
    return r;
}

// A condition refresh for one subscription, or one monitored item of it: the refresh start event, the
// current state of every condition, the refresh end event, seen by no other subscription or item.
void refresh_conditions(ServerState& state, const ServiceContext& ctx, std::uint32_t subscription_id,
                        std::uint32_t item_id) {
    // Stamps a record with its addressee before raising it. An item id of 0 stands for the whole
    // subscription, which is what subscription_method passes for a plain refresh. The record is
    // taken by value, so the stamps do not reach the caller's copy.
    const auto addressed = [&](events::EventRecord r) {
        r.subscription_id = subscription_id;
        r.monitored_item_id = item_id;
        raise_event(state, std::move(r));
    };
    const auto bracket = [&](std::uint32_t type, const char* message) {
        events::EventRecord r;
        r.source_name = "Server";
        r.message = message;
        r.event_type = NodeId::numeric(0, type);
        r.source_node = NodeId::numeric(0, kServerObject);
        addressed(std::move(r));
    };
    bracket(kRefreshStartEventType, "Condition refresh started");
    const auto& registry = state.services.conditions;
    // The condition events have to go out between the two brackets, since a client takes what
    // arrives between start and end as the refreshed state. Each one gets a fresh event id, while
    // ctx.now is the same for the whole run. With no conditions the client still sees start and
    // end.
    for (const auto& c : registry.records)
        addressed(condition_record(registry.event_of(c, events::fresh_event_id(), ctx.now)));
    bracket(kRefreshEndEventType, "Condition refresh ended");
}

// GetMonitoredItems (the items' server and client handles), ResendData (every data item's current
// value once more) and ConditionRefresh / ConditionRefresh2 of a subscription the calling session owns.
CallMethodResult subscription_method(ServerState& state, const ServiceContext& ctx, std::uint32_t method,
                                     std::span<const Variant> inputs) {
    constexpr std::uint32_t kGetMonitoredItems = 11492;
    constexpr std::uint32_t kConditionRefresh2 = 12912;
    CallMethodResult result;
    const auto* scalar = inputs.empty() ? nullptr : inputs[0].scalar();
    const auto* id = scalar ? std::get_if<std::uint32_t>(scalar) : nullptr;
    // No argument, an argument that is not a scalar UInt32, an unknown id and a subscription of
    // another session all end in a null sub and the same status. A client therefore learns nothing
    // about subscriptions that it does not own.
    auto* sub = id ? state.subscriptions.subscriptions.find_owned(*id, ctx.session.key) : nullptr;
    if (!sub) {
        result.status = codes::kBadSubscriptionIdInvalid;
        return result;
    }
    if (method == kConditionRefresh || method == kConditionRefresh2) {
        const auto* item = inputs.size() > 1 ? inputs[1].scalar() : nullptr;
        const auto* item_id = item ? std::get_if<std::uint32_t>(item) : nullptr;
        // Only ConditionRefresh2 needs the item id, which must be a UInt32 naming an item of this
        // very subscription. This test also makes the dereference of item_id below valid; the
        // plain refresh passes 0 and never touches the pointer.
        if (method == kConditionRefresh2 && (!item_id || !sub->monitored_items.contains(*item_id))) {
            result.status = codes::kBadMonitoredItemIdInvalid;
            return result;
        }
        refresh_conditions(state, ctx, sub->id, method == kConditionRefresh2 ? *item_id : 0);
        return result;
    }
    if (method == kGetMonitoredItems) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> items;
        for (const auto& [item_id, item] : sub->monitored_items) items.emplace_back(item_id, item.client_handle);
        // The two output arrays belong together by position, so the pairs are sorted before they
        // are split. Items 7 with client handle 40 and 3 with client handle 12 give the server
        // handles 3, 7 and the client handles 12, 40.
        std::ranges::sort(items);
        std::vector<std::uint32_t> server_handles, client_handles;
        for (const auto& [server_handle, client_handle] : items) {
            server_handles.push_back(server_handle);
            client_handles.push_back(client_handle);
        }
        result.output_arguments = {Variant(ArrayValue(std::move(server_handles))),
                                   Variant(ArrayValue(std::move(client_handles)))};
        return result;
    }
    // Methods not handled above end here. Nothing is read or sent at this point: forgetting the
    // last sample time and marking the initial value as pending leaves the work to the engine's
    // sampling. Event items have no current value to repeat and are skipped.
    for (auto& [item_id, item] : sub->monitored_items) {
        if (item.is_event_item()) continue;
        item.last_sampled_at.reset();
        item.initial_pending = true;
    }
    return result;
}

}  // namespace

std::uint64_t ServerState::engine_ms(SteadyTime now) const {
    // A time at or before the engine's start gives 0; without this the negative difference would
    // turn into a huge unsigned number. Fractions are cut off, so 1500.9 ms after the start is
    // 1500. Publish admission, ticks, session ends and history continuations all take their time
    // from here and can be compared with each other.
    if (now <= engine_start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - engine_start).count());
}

Bytes raise_event(ServerState& state, events::EventRecord record) {
    // Fills in what the caller left open: an empty id, a zero time, a zero receive time. The clock
    // is read once, so both times are equal when both are missing. Values that are already set are
    // kept, which lets a condition event keep its own id and time.
    const DateTime now = DateTime::now();
    if (record.event_id.empty()) record.event_id = events::fresh_event_id();
    if (record.time.ticks == 0) record.time = now;
    if (record.receive_time.ticks == 0) record.receive_time = now;
    return state.subscriptions.raise(std::move(record), event_context(state.address_space));
}

bool record_history(ServerState& state, const NodeId& node, const DataValue& value) {
    // Returns false and stores nothing when the node is unknown, is not a variable or is not
    // historizing. True means that the value was handed to the history store.
    const Node* n = state.address_space.find_node(node);
    const auto* var = n ? n->as<VariableAttributes>() : nullptr;
    if (!var || !var->historizing) return false;
    state.history.record_value(node, value);
    return true;
}

namespace subscription_service {

namespace {

// Publish bypasses the dispatcher's serve step (its answer may come a tick later), so its call is
// logged here, when the answer is made.
void record_publish(ServerState& state, std::uint32_t channel_id, std::uint32_t request_handle, std::uint32_t status) {
    if (state.config.call_log_enabled) state.record_call({std::nullopt, kPublishRequest, channel_id, request_handle, status});
}

}  // namespace

std::optional<Bytes> admit_publish(ServerState& state, const RequestContext& ctx, std::uint32_t request_id,
                                   const Bytes& message) {
    auto envelope = envelope::decode(message);
    // Without a readable envelope there is no request handle to return, so the fault carries 0. If
    // only the request itself fails to decode, the handle is taken from the body by
    // fault_request_header, so that the client can still match the fault with its call.
    if (!envelope) return dispatcher::service_fault(0, codes::kBadDecodingError);
    Reader in(envelope->body);
    auto request = PublishRequest::decode(in, kRequestLimits);
    if (!request) return dispatcher::service_fault(dispatcher::fault_request_header(envelope->body),
                                                   codes::kBadDecodingError);
    const auto& header = request->request_header;
    auto session = state.validate_session(header.authentication_token, ctx.channel_id, ctx.now);
    // Publish gets the same session check as engine_handler makes for the other services. The
    // refusal is logged with the status that the client receives.
    if (!session) {
        record_publish(state, ctx.channel_id, header.request_handle, session.error().fault_status().value);
        return dispatcher::service_fault(header.request_handle, session.error().fault_status());
    }
    auto& engine = state.subscriptions;
    // The channel is made known to the engine before a Publish on it is admitted. attach registers
    // the counterpart, close_channel, for when the channel ends.
    engine.open_channel(ctx.channel_id);
    auto answer = engine.admit_publish(header, request->acknowledgements, (*session)->session_id, ctx.channel_id,
                                       request_id, state.engine_ms(ctx.now));
    // No answer means that the engine has kept the request. The caller gets nullopt and must send
    // nothing now; the response comes out of take_answers later under the same request_id. The
    // tick is woken because it is what will produce that response.
    if (!answer) {
        if (state.wake_subscription_tick) state.wake_subscription_tick();
        return std::nullopt;
    }
    record_publish(state, ctx.channel_id, header.request_handle, answer->header.service_result.value);
    Buffer out;
    binary::write_ns0_numeric(out, kPublishResponse);
    if (!answer->encode_to(out)) return dispatcher::service_fault(header.request_handle, codes::kBadInternalError);
    return Bytes::from_vector(std::move(out));
}

// The engine is idle only when four things hold: no subscription, no parked Publish, no cancelled
// Publish and no answer waiting to be fetched. After the last subscription is deleted, a Publish
// that is still parked keeps the engine busy, since it still needs an answer.
bool idle(const ServerState& state) {
    const auto& engine = state.subscriptions;
    return engine.subscriptions.table.empty() && engine.parked.empty() && engine.cancelled.empty() &&
           !engine.has_answers();
}

std::vector<std::uint32_t> tick(ServerState& state, SteadyTime now) {
    auto& engine = state.subscriptions;
    // One tick runs on two clocks: the steady engine time that the engine reckons with and the
    // wall clock time passed beside it. The result of the engine's tick is dropped; the caller
    // gets the channels with answers instead and fetches them with take_answers, channel by
    // channel.
    SpaceSource source(state);
    (void)engine.tick(state.engine_ms(now), DateTime::now(), source, event_context(state.address_space));
    return engine.channels_with_answers();
}

std::vector<std::pair<std::uint32_t, Bytes>> take_answers(ServerState& state, std::uint32_t channel_id) {
    std::vector<std::pair<std::uint32_t, Bytes>> out;
    // Takes the finished Publish responses of one channel out of the engine. Each is paired with
    // the request id it was admitted under, because an answer may leave long after its request and
    // the channel needs the id to match them. The call is logged only after encoding succeeded.
    for (auto& answer : state.subscriptions.take_publish_responses(channel_id)) {
        Buffer b;
        binary::write_ns0_numeric(b, kPublishResponse);
        // The engine answers with what it can encode; a response that still fails is dropped alone.
        if (!answer.response.encode_to(b)) continue;
        record_publish(state, channel_id, answer.response.header.request_handle,
                       answer.response.header.service_result.value);
        out.emplace_back(answer.request_id, Bytes::from_vector(std::move(b)));
    }
    return out;
}

void register_handlers(ServiceRegistry& r) {
    // An entry starts with the request id and the response id, in the order shown by the named
    // Publish pair at the end. The wire function is a template argument, so every engine handler
    // has the same plain function type and the null handler of Publish fits into the same slot.
    r.add({787, 790, true, engine_handler<create_subscription>});
    r.add({793, 796, true, engine_handler<modify_subscription>});
    r.add({799, 802, true, engine_handler<set_publishing_mode>});
    r.add({832, 835, true, engine_handler<republish>});
    r.add({841, 844, true, engine_handler<transfer_subscriptions>});
    r.add({847, 850, true, engine_handler<delete_subscriptions>});
    r.add({751, 754, true, engine_handler<create_monitored_items>});
    r.add({763, 766, true, engine_handler<modify_monitored_items>});
    r.add({769, 772, true, engine_handler<set_monitoring_mode>});
    r.add({775, 778, true, engine_handler<set_triggering>});
    r.add({781, 784, true, engine_handler<delete_monitored_items>});
    r.add({664, 667, true, engine_handler<history_read>});
    r.add({700, 703, true, engine_handler<history_update>});
    // Served by the runtime's Publish path (admit_publish).
    r.add({kPublishRequest, kPublishResponse, true, nullptr});
}

void attach(ServerState& state) {
    // The session hooks are appended and the services hooks are assigned, so attach belongs to be
    // called once for a state; a second call would run the session and channel hooks twice. Ending
    // a session settles its subscriptions and also drops its history continuation points, which no
    // other session could use.
    state.on_session_end.push_back([](ServerState& s, const SessionKey& key, bool delete_subscriptions) {
        s.subscriptions.end_session(key, delete_subscriptions, s.engine_ms(std::chrono::steady_clock::now()));
        s.history_continuations.drop_session(key);
    });
    state.on_cancel = [](ServerState& s, const SessionKey& key, std::uint32_t handle) {
        // The number of cancelled calls is the growth of the cancelled list: 2 entries before and
        // 5 after give 3. The tick is woken only if something was cancelled, because the cancelled
        // calls still have to be answered.
        const auto before = s.subscriptions.cancelled.size();
        s.subscriptions.cancel_publishes(key, handle);
        const auto n = s.subscriptions.cancelled.size() - before;
        if (n != 0 && s.wake_subscription_tick) s.wake_subscription_tick();
        return static_cast<std::uint32_t>(n);
    };
    state.on_channel_closed.push_back(
        [](ServerState& s, std::uint32_t channel_id) { s.subscriptions.close_channel(channel_id); });
    // The services callbacks carry no ServerState argument, so they capture a plain pointer to it.
    // The state must therefore stay at its address and outlive these callbacks; moving it after
    // attach would leave them pointing at the old place.
    auto* self = &state;
    state.services.on_condition_event = [self](const ConditionEvent& e) { raise_event(*self, condition_record(e)); };
    state.services.on_model_change = [self](const ModelChange& c) { raise_event(*self, model_change_record(c)); };
    state.services.subscription_method = [self](ServiceContext& ctx, std::uint32_t method,
                                                std::span<const Variant> inputs) {
        return subscription_method(*self, ctx, method, inputs);
    };
    state.services.on_history_value = [self](const NodeId& node, const DataValue& value) {
        self->history.record_value(node, value);
    };
}

}  // namespace subscription_service
}  // namespace velk::opcua
