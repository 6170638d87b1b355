// The subscription engine and the value history inside a running server: the Publish admission and
// the engine tick the runtime drives, the hooks that end a session's or a channel's share of the
// engine, and the entry points through which the simulator raises events and records history. Their
// services are in services/subscription.cpp and services/history.cpp.
#include "services/service.hpp"

#include <algorithm>
#include <utility>

namespace velk::opcua {
namespace {

using subscription::SubscriptionState;

constexpr std::size_t kNotifierSearchLimit = 256;

ServiceContext context_of(ServerState& state, SessionView session) {
  return ServiceContext{state.address_space, state.services, session, DateTime::now(), 0};
}

// Sampling reads the live values through the address space (bindings included), as Read does.
class SpaceSource final : public subscription::SampleSource {
 public:
  explicit SpaceSource(ServerState& state) : ctx_(context_of(state, {})) {}
  DataValue read(const NodeId& node, std::uint32_t attribute_id, const String& index_range) override {
    return address_space::read_value_id(ctx_, node, attribute_id, index_range, QualifiedName{});
  }
  void read_into(const NodeId& node, std::uint32_t attribute_id, const String& index_range, DataValue& out) override {
    address_space::read_value_id_into(ctx_, node, attribute_id, index_range, QualifiedName{}, nullptr, out);
  }
  void read_site(const NodeId& node, std::uint32_t attribute_id, const String& index_range, ValueSite& site,
                 DataValue& out) override {
    address_space::read_value_id_into(ctx_, node, attribute_id, index_range, site, out);
  }
  std::optional<std::pair<double, double>> eu_range(const NodeId& node) override {
    return address_space::eu_range(ctx_.space, node);
  }

 private:
  ServiceContext ctx_;
};

// Whether `source` is reached from `monitored` along HasEventSource and HasNotifier references.
bool notifier_of(const AddressSpace& space, const NodeId& monitored, const NodeId& source) {
  return address_space::reaches(
      space, monitored, source,
      [](const Reference& r) {
        return r.is_forward && (r.reference_type_id == NodeId::numeric(0, node_ids::HasEventSource) ||
                                r.reference_type_id == NodeId::numeric(0, node_ids::HasNotifier));
      },
      kNotifierSearchLimit);
}

subscription::EventContext event_context(const AddressSpace& space) {
  return {[&space](const NodeId& type, const NodeId& candidate) {
            return address_space::is_subtype(space, type, candidate);
          },
          [&space](const NodeId& monitored, const NodeId& source) { return notifier_of(space, monitored, source); }};
}

// ---- hooks ----

events::EventRecord condition_record(const ConditionEvent& e) {
  events::EventRecord r;
  r.source_name = e.source_name;
  r.message = e.message;
  r.condition_name = e.condition_name;
  r.event_type = NodeId::numeric(0, node_ids::ConditionType);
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

events::EventRecord model_change_record(const ModelChange& c) {
  events::EventRecord r;
  r.source_name = "Server";
  r.message = "Address space changed";
  r.event_type = NodeId::numeric(0, node_ids::GeneralModelChangeEventType);
  r.source_node = NodeId::numeric(0, node_ids::Server);
  r.changes = std::vector<events::ModelChange>{{c.affected, c.affected_type, c.verb}};
  return r;
}

// A condition refresh for one subscription, or one monitored item of it: the refresh start event, the
// current state of every condition, the refresh end event, seen by no other subscription or item.
void refresh_conditions(ServerState& state, const ServiceContext& ctx, std::uint32_t subscription_id,
                        std::uint32_t item_id) {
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
    r.source_node = NodeId::numeric(0, node_ids::Server);
    addressed(std::move(r));
  };
  bracket(node_ids::RefreshStartEventType, "Condition refresh started");
  const auto& registry = state.services.conditions;
  for (const auto& c : registry.records)
    addressed(condition_record(registry.event_of(c, events::fresh_event_id(), ctx.now)));
  bracket(node_ids::RefreshEndEventType, "Condition refresh ended");
}

// GetMonitoredItems (the items' server and client handles), ResendData (every data item's current
// value once more) and ConditionRefresh / ConditionRefresh2 of a subscription the calling session owns.
CallMethodResult subscription_method(ServerState& state, const ServiceContext& ctx, std::uint32_t method,
                                     std::span<const Variant> inputs) {
  CallMethodResult result;
  const auto* scalar = inputs.empty() ? nullptr : inputs[0].scalar();
  const auto* id = scalar ? std::get_if<std::uint32_t>(scalar) : nullptr;
  auto* sub = id ? state.subscriptions.subscriptions.find_owned(*id, ctx.session.key) : nullptr;
  if (!sub) {
    result.status = codes::kBadSubscriptionIdInvalid;
    return result;
  }
  if (method == node_ids::ConditionType_ConditionRefresh || method == node_ids::ConditionType_ConditionRefresh2) {
    const auto* item = inputs.size() > 1 ? inputs[1].scalar() : nullptr;
    const auto* item_id = item ? std::get_if<std::uint32_t>(item) : nullptr;
    if (method == node_ids::ConditionType_ConditionRefresh2 && (!item_id || !sub->monitored_items.contains(*item_id))) {
      result.status = codes::kBadMonitoredItemIdInvalid;
      return result;
    }
    refresh_conditions(state, ctx, sub->id, method == node_ids::ConditionType_ConditionRefresh2 ? *item_id : 0);
    return result;
  }
  if (method == node_ids::Server_GetMonitoredItems) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> items;
    for (const auto& [item_id, item] : sub->monitored_items) items.emplace_back(item_id, item.client_handle);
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
  for (auto& [item_id, item] : sub->monitored_items) {
    if (item.is_event_item()) continue;
    item.last_sampled_at.reset();
    item.initial_pending = true;
    sub->to_schedule.push_back(item_id);
  }
  if (state.wake_subscription_tick) state.wake_subscription_tick();
  return result;
}

}  // namespace

std::uint64_t ServerState::engine_ms(SteadyTime now) const {
  if (now <= engine_start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - engine_start).count());
}

Bytes raise_event(ServerState& state, events::EventRecord record) {
  state.assert_owned();
  const DateTime now = DateTime::now();
  if (record.event_id.empty()) record.event_id = events::fresh_event_id();
  if (record.time.ticks == 0) record.time = now;
  if (record.receive_time.ticks == 0) record.receive_time = now;
  return state.subscriptions.raise(std::move(record), event_context(state.address_space));
}

bool record_history(ServerState& state, const NodeId& node, const DataValue& value) {
  state.assert_owned();
  const Node* n = std::as_const(state.address_space).find_node(node);
  const auto* var = n ? n->as<VariableAttributes>() : nullptr;
  if (!var || !var->historizing) return false;
  return state.history.record_value(node, value);
}

namespace subscription_service {

namespace {

// Publish bypasses the dispatcher's serve step (its answer may come a tick later), so its call is
// logged here, when the answer is made.
void record_publish(ServerState& state, std::uint32_t channel_id, std::uint32_t request_handle, std::uint32_t status) {
  if (state.config.call_log_enabled)
    state.record_call({std::nullopt, type_ids::PublishRequest, channel_id, request_handle, status});
}

// A little more than the response takes encoded (its header, lists and notification bodies): the
// buffer is made once, rather than grown, with a copy of the notifications it holds, as the lists
// after them are written.
std::size_t encoded_size_bound(const PublishResponse& r) {
  constexpr std::size_t kFixed = 256;          // type id, header, ids, counts, flags, times
  constexpr std::size_t kPerNotification = 16;  // its type id, encoding byte and length
  std::size_t n = kFixed + 4 * (r.available_sequence_numbers.size() + r.results.size());
  for (const auto& data : r.notification_message.notification_data)
    n += kPerNotification + (data.body ? data.body->size() : 0);
  return n;
}

}  // namespace

std::optional<Bytes> admit_publish(ServerState& state, const RequestContext& ctx, std::uint32_t request_id,
                                   const Bytes& message) {
  state.assert_owned();
  auto envelope = envelope::decode(message);
  if (!envelope) return dispatcher::service_fault(0, codes::kBadDecodingError);
  Reader in(envelope->body);
  auto request = PublishRequest::decode(in, kRequestLimits);
  if (!request)
    return dispatcher::service_fault(dispatcher::fault_request_header(envelope->body), codes::kBadDecodingError);
  const auto& header = request->request_header;
  auto session = state.validate_session(header.authentication_token, ctx.channel_id, ctx.now);
  if (!session) {
    record_publish(state, ctx.channel_id, header.request_handle, session.error().fault_status().value);
    return dispatcher::service_fault(header.request_handle, session.error().fault_status());
  }
  if (request->acknowledgements.size() > subscription::kMaxAcknowledgements) {
    record_publish(state, ctx.channel_id, header.request_handle, codes::kBadTooManyOperations.value);
    return dispatcher::service_fault(header.request_handle, codes::kBadTooManyOperations);
  }
  auto& engine = state.subscriptions;
  engine.open_channel(ctx.channel_id);
  const std::uint32_t largest = ctx.max_response_size != 0
                                    ? std::min(ctx.max_response_size, state.config.max_message_size)
                                    : state.config.max_message_size;
  auto answer = engine.admit_publish(header, request->acknowledgements, (*session)->session_id, ctx.channel_id,
                                     request_id, state.engine_ms(ctx.now), largest);
  if (!answer) {
    if (state.wake_subscription_tick) state.wake_subscription_tick();
    return std::nullopt;
  }
  record_publish(state, ctx.channel_id, header.request_handle, answer->header.service_result.value);
  Buffer out;
  binary::write_ns0_numeric(out, type_ids::PublishResponse);
  if (!answer->encode_to(out)) return dispatcher::service_fault(header.request_handle, codes::kBadInternalError);
  return Bytes::from_vector(std::move(out));
}

bool idle(const ServerState& state) {
  const auto& engine = state.subscriptions;
  return engine.subscriptions.table.empty() && engine.parked.empty() && engine.cancelled.empty() &&
         !engine.has_answers();
}

std::uint64_t next_due(const ServerState& state) {
  return state.subscriptions.next_due_ms(state.engine_ms(std::chrono::steady_clock::now()));
}

std::vector<std::uint32_t> tick(ServerState& state, SteadyTime now) {
  state.assert_owned();
  auto& engine = state.subscriptions;
  // The wall clock is read once for the tick: every sample it takes (a bound value's source time
  // among them) and every message it makes carry that reading.
  const DateTime::Pinned wall(DateTime::now());
  SpaceSource source(state);
  (void)engine.tick(state.engine_ms(now), DateTime::now(), source, event_context(state.address_space));
  return engine.channels_with_answers();
}

std::vector<std::pair<std::uint32_t, Bytes>> take_answers(ServerState& state, std::uint32_t channel_id) {
  state.assert_owned();
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  for (auto& answer : state.subscriptions.take_publish_responses(channel_id)) {
    Buffer b;
    b.reserve(encoded_size_bound(answer.response));
    binary::write_ns0_numeric(b, type_ids::PublishResponse);
    // The engine answers with what it can encode; a response that still fails is dropped alone.
    if (!answer.response.encode_to(b)) continue;
    record_publish(state, channel_id, answer.response.header.request_handle,
                   answer.response.header.service_result.value);
    out.emplace_back(answer.request_id, Bytes::from_vector(std::move(b)));
  }
  return out;
}

void attach(ServerState& state) {
  state.on_session_end.push_back([](ServerState& s, const SessionKey& key, bool delete_subscriptions) {
    s.subscriptions.end_session(key, delete_subscriptions, s.engine_ms(std::chrono::steady_clock::now()));
    s.history_continuations.drop_session(key);
    // An orphaned subscription has a deadline the sleeping tick must see.
    if (s.wake_subscription_tick) s.wake_subscription_tick();
  });
  state.on_cancel = [](ServerState& s, const SessionKey& key, std::uint32_t handle) {
    const auto before = s.subscriptions.cancelled.size();
    s.subscriptions.cancel_publishes(key, handle);
    const auto n = s.subscriptions.cancelled.size() - before;
    if (n != 0 && s.wake_subscription_tick) s.wake_subscription_tick();
    return static_cast<std::uint32_t>(n);
  };
  state.on_channel_closed.push_back(
      [](ServerState& s, std::uint32_t channel_id) { s.subscriptions.close_channel(channel_id); });
  // A session moved by a client that lost its connection while the server still holds the old
  // one: a notification answered there would be consumed unseen, and the client, already past its
  // Republish of what it missed, would never ask for it again. Its new requests serve it instead.
  state.on_session_moved.push_back([](ServerState& s, const SessionKey& key, std::uint32_t channel_id) {
    s.subscriptions.move_session(key, channel_id);
  });
  auto* self = &state;
  state.services.on_condition_event = [self](const ConditionEvent& e) { raise_event(*self, condition_record(e)); };
  state.services.on_model_change = [self](const ModelChange& c) { raise_event(*self, model_change_record(c)); };
  state.services.subscription_method = [self](ServiceContext& ctx, std::uint32_t method,
                                              std::span<const Variant> inputs) {
    return subscription_method(*self, ctx, method, inputs);
  };
  state.services.on_history_value = [self](const NodeId& node, const DataValue& value) {
    // A value too large to keep is not historized; the Write itself stands.
    (void)self->history.record_value(node, value);
  };
  state.history.client_node = [self](const NodeId& node) {
    return self->services.client_additions.nodes.contains(node);
  };
}

}  // namespace subscription_service
}  // namespace velk::opcua
