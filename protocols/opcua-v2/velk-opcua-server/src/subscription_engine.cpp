// Subscription table, monitored items, sampling and the publish cycle.
#include "velk/opcua/subscription.hpp"

#include "velk/opcua/bodies.hpp"
#include "velk/opcua/type_ids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velk::opcua::subscription {
namespace {

const DecodeLimits kEngineLimits{kStandardMaxString, kStandardMaxByteString, kStandardMaxArray};

constexpr std::uint32_t kMaxKeepAlive = 10000;
constexpr std::uint32_t kMaxLifetime = 100000;
constexpr double kMinPublishingInterval = 10.0;
constexpr double kMaxInterval = 3'600'000.0;
constexpr std::uint32_t kMaxNotifications = 1000;
constexpr std::uint32_t kMaxQueueSize = 1000;
constexpr std::uint32_t kValueAttribute = 13;

std::uint32_t saturating_next(std::uint32_t v) { return v == 0xFFFFFFFFu ? v : v + 1; }

// ceil of a millisecond interval as whole milliseconds; NaN and negatives count as 0.
std::uint64_t whole_ms(double interval) {
  if (!(interval > 0)) return 0;
  const double c = std::ceil(interval);
  if (c >= 18446744073709551615.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(c);
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

std::optional<double> numeric(const Variant& v) {
  const auto* s = v.scalar();
  if (!s) return std::nullopt;
  return events::as_number(*s);
}

bool value_changed(const DataChangeFilter& f, const Variant& old_value, const Variant& new_value,
                   std::optional<std::pair<double, double>> eu) {
  // The numbers only for a deadband: without one (the usual filter) every sample would pay for them.
  if (f.deadband_type != DeadbandType::None) {
    const auto a = numeric(old_value), b = numeric(new_value);
    if (f.deadband_type == DeadbandType::Absolute && a && b) return std::fabs(*a - *b) > f.deadband_value;
    if (f.deadband_type == DeadbandType::Percent && a && b && eu)
      return std::fabs(*a - *b) > std::fabs(eu->second - eu->first) * f.deadband_value / 100.0;
  }
  return !(old_value == new_value);
}

bool passes_against(const MonitoredItem& item, const DataValue& old, const DataValue& sample,
                    std::optional<std::pair<double, double>> eu) {
  // An item created without a filter has the standard default one: status or value changes, never a
  // timestamp alone (every read stamps a new server timestamp).
  static constexpr DataChangeFilter kDefaultFilter{};
  const DataChangeFilter& f = item.data_change_filter ? *item.data_change_filter : kDefaultFilter;
  if (old.status != sample.status) return true;
  if (f.trigger == DataChangeTrigger::Status) return false;
  if (value_changed(f, old.value, sample.value, eu)) return true;
  if (f.trigger == DataChangeTrigger::StatusValue) return false;
  return old.source_timestamp != sample.source_timestamp || old.source_picoseconds != sample.source_picoseconds;
}

PublishResponse empty_publish_response(std::uint32_t request_handle, StatusCode status, DateTime now) {
  PublishResponse r;
  r.header.timestamp = now;
  r.header.request_handle = request_handle;
  r.header.service_result = status;
  r.notification_message.publish_time = now;
  return r;
}

// Keeps a session that never publishes from piling up transfer notices.
constexpr std::size_t kMaxStatusChanges = 1000;

// The answer telling a session that `change` took one of its subscriptions away. The message is not
// retained and its number is not consumed: the subscription's sequence continues with its new owner.
PublishResponse status_change_response(std::uint32_t request_handle, const StatusChange& change, DateTime now) {
  PublishResponse r = empty_publish_response(request_handle, StatusCode::good(), now);
  r.subscription_id = change.subscription_id;
  Buffer body;
  binary::put(body, change.status.value);
  body.push_back(0);  // no DiagnosticInfo
  r.notification_message.sequence_number = change.sequence_number;
  r.notification_message.notification_data.push_back(
      ExtensionObject::binary(type_ids::StatusChangeNotification, Bytes::from_vector(std::move(body))));
  return r;
}

// One result per acknowledgement; an acknowledged message leaves the retransmission queue.
std::vector<StatusCode> acknowledge(Subscriptions& subscriptions, const SessionKey& session,
                                    std::span<const SubscriptionAcknowledgement> acknowledgements) {
  std::vector<StatusCode> results;
  results.reserve(acknowledgements.size());
  for (const auto& ack : acknowledgements) {
    Subscription* sub = subscriptions.find_owned(ack.subscription_id, session);
    if (!sub) {
      results.push_back(kBadSubscriptionIdInvalid);
      continue;
    }
    auto& q = sub->retransmission_queue;
    auto it = std::find_if(q.begin(), q.end(),
                           [&](const RetainedMessage& m) { return m.sequence_number == ack.sequence_number; });
    if (it == q.end()) {
      results.push_back(kBadSequenceNumberUnknown);
    } else {
      subscriptions.release(*sub, it);
      results.push_back(StatusCode::good());
    }
  }
  return results;
}

}  // namespace

std::expected<RevisedSubscription, StatusCode> revise(const SubscriptionRequest& request) {
  if (!std::isfinite(request.publishing_interval)) return std::unexpected(kBadInvalidArgument);
  RevisedSubscription r;
  r.max_keep_alive_count =
      request.max_keep_alive_count == 0 ? 1 : std::min(request.max_keep_alive_count, kMaxKeepAlive);
  r.lifetime_count = std::min(std::max(request.lifetime_count, 3 * r.max_keep_alive_count), kMaxLifetime);
  r.publishing_interval = std::min(std::max(request.publishing_interval, kMinPublishingInterval), kMaxInterval);
  r.max_notifications_per_publish =
      request.max_notifications_per_publish == 0 || request.max_notifications_per_publish > kMaxNotifications
          ? kMaxNotifications
          : request.max_notifications_per_publish;
  return r;
}

std::expected<double, StatusCode> revise_sampling_interval(double requested, double publishing_interval) {
  if (!std::isfinite(requested) || requested < -1.0) return std::unexpected(kBadInvalidArgument);
  if (requested == -1.0) return publishing_interval;
  return std::clamp(requested, 0.0, kMaxInterval);
}

std::uint32_t revise_queue_size(std::uint32_t requested, bool event_item) {
  if (requested == 0) return event_item ? kMaxQueueSize : 1;
  return std::min(requested, kMaxQueueSize);
}

std::vector<std::uint32_t> Subscription::available_sequence_numbers() const {
  std::vector<std::uint32_t> out;
  out.reserve(retransmission_queue.size());
  for (const auto& m : retransmission_queue) out.push_back(m.sequence_number);
  return out;
}

const std::vector<std::pair<std::uint32_t, MonitoredItem*>>& Subscription::items_by_id() {
  if (items_in_order_of_ != &monitored_items || items_in_order_.size() != monitored_items.size()) {
    items_in_order_.clear();
    items_in_order_.reserve(monitored_items.size());
    for (auto& [iid, item] : monitored_items) items_in_order_.emplace_back(iid, &item);
    std::sort(items_in_order_.begin(), items_in_order_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    items_in_order_of_ = &monitored_items;
  }
  return items_in_order_;
}

void Subscription::apply(const RevisedSubscription& r) {
  publishing_interval = r.publishing_interval;
  lifetime_count = r.lifetime_count;
  max_keep_alive_count = r.max_keep_alive_count;
  max_notifications_per_publish = r.max_notifications_per_publish;
}

std::uint32_t Subscriptions::allocate_id() {
  do {
    if (++next_subscription_id == 0) next_subscription_id = 1;
  } while (table.contains(next_subscription_id));
  return next_subscription_id;
}

std::uint32_t Subscriptions::allocate_item_id() {
  for (;;) {
    if (++next_monitored_item_id == 0) next_monitored_item_id = 1;
    const bool used = std::any_of(table.begin(), table.end(), [&](const auto& e) {
      return e.second.monitored_items.contains(next_monitored_item_id);
    });
    if (!used) return next_monitored_item_id;
  }
}

Subscription* Subscriptions::find_owned(std::uint32_t id, const SessionKey& session) {
  auto it = table.find(id);
  if (it == table.end() || it->second.session_key != session) return nullptr;
  return &it->second;
}

std::optional<Subscription> Subscriptions::remove(std::uint32_t id) {
  auto node = table.extract(id);
  if (node.empty()) return std::nullopt;
  ++owner_changes;
  ++removals;
  event_items -= node.mapped().event_items;
  retained_bytes -= node.mapped().retained_bytes;
  // The last one, however it goes (deleted, expired, its session ended).
  if (table.empty()) release_unused();
  return std::move(node.mapped());
}

std::expected<Subscription*, StatusCode> Subscriptions::create(const SessionKey& session,
                                                               const RevisedSubscription& revised,
                                                               bool publishing_enabled, std::uint8_t priority) {
  if (table.size() >= limits.max_subscriptions || count_of(session) >= limits.max_subscriptions_per_session)
    return std::unexpected(kBadTooManySubscriptions);
  const std::uint32_t id = allocate_id();
  Subscription s;
  s.id = id;
  s.session_key = session;
  s.apply(revised);
  s.publishing_enabled = publishing_enabled;
  s.priority = priority;
  cumulated_subscriptions = saturating_next(cumulated_subscriptions);
  return &table.emplace(id, std::move(s)).first->second;
}

std::size_t Subscriptions::item_count() const {
  std::size_t n = 0;
  for (const auto& [id, s] : table) n += s.monitored_items.size();
  return n;
}

void Subscriptions::retain(Subscription& subscription, RetainedMessage message) {
  auto& q = subscription.retransmission_queue;
  if (q.size() >= kRetransmissionQueueLimit) release(subscription, q.begin());
  message.bytes = 0;
  for (const auto& data : message.notification_data) message.bytes += data.body ? data.body->size() : 0;
  subscription.retained_bytes += message.bytes;
  retained_bytes += message.bytes;
  q.push_back(std::move(message));
  // Past the budget the subscriptions that keep the most give up their oldest first, so a client
  // that never acknowledges costs its own Republish, not the memory of the process.
  while (retained_bytes > limits.max_retained_bytes) {
    Subscription* most = nullptr;
    for (auto& [id, s] : table)
      if (!s.retransmission_queue.empty() && (!most || s.retained_bytes > most->retained_bytes)) most = &s;
    if (!most) break;
    release(*most, most->retransmission_queue.begin());
  }
}

void Subscriptions::release(Subscription& subscription, std::deque<RetainedMessage>::iterator message) {
  subscription.retained_bytes -= message->bytes;
  retained_bytes -= message->bytes;
  subscription.retransmission_queue.erase(message);
}

QueuedSlots Subscriptions::queued_slots(const SessionKey& session) const {
  QueuedSlots held;
  for (const auto& [sid, s] : table)
    for (const auto& [iid, item] : s.monitored_items) {
      if (item.is_event_item()) continue;
      held.all += item.queue_size;
      if (s.session_key == session) held.mine += item.queue_size;
    }
  return held;
}

std::uint32_t within_queue_budget(std::uint32_t requested, const QueuedSlots& held) {
  constexpr std::size_t kSessionSlots = kMaxQueuedBytesPerSession / kQueuedValueBytes;
  constexpr std::size_t kServerSlots = kMaxQueuedBytes / kQueuedValueBytes;
  const std::size_t free = std::min(kSessionSlots - std::min(held.mine, kSessionSlots),
                                    kServerSlots - std::min(held.all, kServerSlots));
  return static_cast<std::uint32_t>(std::clamp<std::size_t>(free, 1, requested));
}

std::size_t Subscriptions::count_of(const SessionKey& session) const {
  return static_cast<std::size_t>(
      std::count_if(table.begin(), table.end(), [&](const auto& e) { return e.second.session_key == session; }));
}

bool Subscriptions::owns_any(const SessionKey& session) const {
  return std::any_of(table.begin(), table.end(), [&](const auto& e) { return e.second.session_key == session; });
}

namespace {

// A data item's queue size within the budgets beside the slots `held` (counted here when the caller
// keeps no count), counted as held; `returned`: the slots the item held before, given back first.
std::uint32_t take_queue_slots(const Subscriptions& subscriptions, const SessionKey& session, QueuedSlots* held,
                               std::uint32_t requested, std::uint32_t returned) {
  QueuedSlots counted;
  if (!held) counted = subscriptions.queued_slots(session);
  QueuedSlots& slots = held ? *held : counted;
  slots.all -= std::min<std::size_t>(slots.all, returned);
  slots.mine -= std::min<std::size_t>(slots.mine, returned);
  const std::uint32_t granted = within_queue_budget(requested, slots);
  slots.all += granted;
  slots.mine += granted;
  return granted;
}

// What an item keeps of its request, as kMaxItemDefinitionBytes counts it.
std::size_t definition_size(const NodeId& node, const String& index_range, const ExtensionObject& filter) {
  return held_size(node) + (index_range ? index_range->size() : 0) + held_size(filter.type_id) +
         (filter.body ? filter.body->size() : 0);
}

}  // namespace

ItemResult create_monitored_item(Subscriptions& subscriptions, const SessionKey& session, std::uint32_t subscription_id,
                                 const ItemCreate& request, std::uint64_t event_serial, QueuedSlots* held) {
  if (subscriptions.item_count() >= subscriptions.limits.max_monitored_items) return {kBadTooManyMonitoredItems};
  if (request.monitoring_mode > 2) return {kBadMonitoringModeInvalid};
  if (definition_size(request.node_id, request.index_range, request.parameters.filter) > kMaxItemDefinitionBytes)
    return {kBadOutOfMemory};
  auto filter = events::validate_event_filter(request.parameters.filter);
  if (!filter) return {filter.error()};
  Subscription* sub = subscriptions.find_owned(subscription_id, session);
  if (!sub) return {kBadSubscriptionIdInvalid};
  auto interval = revise_sampling_interval(request.parameters.sampling_interval, sub->publishing_interval);
  if (!interval) return {interval.error()};

  MonitoredItem item;
  item.id = subscriptions.allocate_item_id();
  item.client_handle = request.parameters.client_handle;
  item.node_id = request.node_id;
  item.attribute_id = request.attribute_id;
  item.index_range = request.index_range;
  item.mode = static_cast<MonitoringMode>(request.monitoring_mode);
  item.sampling_interval = *interval;
  item.discard_oldest = request.parameters.discard_oldest;
  if (auto* dc = std::get_if<DataChangeFilter>(&*filter)) item.data_change_filter = *dc;
  if (auto* ev = std::get_if<events::StoredEventFilter>(&*filter)) item.event_filter = std::move(*ev);
  item.queue_size = revise_queue_size(request.parameters.queue_size, item.is_event_item());
  if (!item.is_event_item()) item.queue_size = take_queue_slots(subscriptions, session, held, item.queue_size, 0);
  item.event_cursor = event_serial;
  ItemResult result{StatusCode::good(), item.id, item.sampling_interval, item.queue_size};
  if (item.is_event_item()) {
    ++sub->event_items;
    ++subscriptions.event_items;
  } else {
    sub->to_schedule.push_back(item.id);
  }
  sub->monitored_items.emplace(item.id, std::move(item));
  sub->forget_item_order();
  return result;
}

ItemResult modify_monitored_item(Subscriptions& subscriptions, const SessionKey& session, std::uint32_t subscription_id,
                                 std::uint32_t item_id, const MonitoringParameters& parameters, bool has_eu_range,
                                 QueuedSlots* held) {
  auto filter = events::validate_event_filter(parameters.filter);
  if (!filter) return {filter.error()};
  Subscription* sub = subscriptions.find_owned(subscription_id, session);
  if (!sub) return {kBadSubscriptionIdInvalid};
  auto interval = revise_sampling_interval(parameters.sampling_interval, sub->publishing_interval);
  if (!interval) return {interval.error()};
  auto it = sub->monitored_items.find(item_id);
  if (it == sub->monitored_items.end()) return {kBadMonitoredItemIdInvalid};
  MonitoredItem& item = it->second;
  if (definition_size(item.node_id, item.index_range, parameters.filter) > kMaxItemDefinitionBytes)
    return {kBadOutOfMemory};
  const auto* dc = std::get_if<DataChangeFilter>(&*filter);
  auto* ev = std::get_if<events::StoredEventFilter>(&*filter);
  // As at creation: a data-change filter judges values, so only an item on the Value attribute takes one.
  if (dc && item.attribute_id != kValueAttribute) return {events::kBadFilterNotAllowed};
  if (dc && dc->deadband_type == DeadbandType::Percent && !has_eu_range)
    return {events::kBadMonitoredItemFilterInvalid};
  if (item.is_event_item() != (ev != nullptr)) return {events::kBadMonitoredItemFilterInvalid};

  item.client_handle = parameters.client_handle;
  if (item.sampling_interval != *interval && !item.is_event_item()) sub->to_schedule.push_back(item.id);
  item.sampling_interval = *interval;
  const std::uint32_t requested = revise_queue_size(parameters.queue_size, item.is_event_item());
  // The item's own slots are given back before its new size is judged.
  item.queue_size = item.is_event_item()
                        ? requested
                        : take_queue_slots(subscriptions, session, held, requested, item.queue_size);
  item.discard_oldest = parameters.discard_oldest;
  item.data_change_filter = dc ? std::optional<DataChangeFilter>(*dc) : std::nullopt;
  if (ev) item.event_filter = std::move(*ev);
  while (item.queue.size() > item.queue_size) {
    const bool front = item.discard_oldest;
    const std::size_t bytes = held_size(front ? item.queue.front() : item.queue.back());
    if (front)
      item.queue.pop_front();
    else
      item.queue.pop_back();
    item.held -= bytes;
    sub->held -= bytes;
  }
  item.queue.fit(item.queue_size);
  return {StatusCode::good(), 0, item.sampling_interval, item.queue_size};
}

std::vector<StatusCode> set_monitoring_mode(Subscription& subscription, MonitoringMode mode,
                                            std::span<const std::uint32_t> item_ids) {
  std::vector<StatusCode> results;
  results.reserve(item_ids.size());
  for (std::uint32_t id : item_ids) {
    auto it = subscription.monitored_items.find(id);
    if (it == subscription.monitored_items.end()) {
      results.push_back(kBadMonitoredItemIdInvalid);
      continue;
    }
    MonitoredItem& item = it->second;
    if (item.mode == MonitoringMode::Disabled && mode != MonitoringMode::Disabled && !item.is_event_item())
      subscription.to_schedule.push_back(id);
    item.mode = mode;
    if (mode == MonitoringMode::Disabled) {
      drop_queued(subscription, item);
      item.queue.fit(0);
      item.last_sampled_at.reset();
      item.initial_pending = true;
    }
    results.push_back(StatusCode::good());
  }
  return results;
}

std::vector<StatusCode> delete_monitored_items(Subscriptions& subscriptions, Subscription& subscription,
                                               std::span<const std::uint32_t> item_ids) {
  std::vector<StatusCode> results;
  results.reserve(item_ids.size());
  for (std::uint32_t id : item_ids) {
    auto it = subscription.monitored_items.find(id);
    if (it == subscription.monitored_items.end()) {
      results.push_back(kBadMonitoredItemIdInvalid);
      continue;
    }
    if (it->second.is_event_item()) {
      --subscription.event_items;
      --subscriptions.event_items;
    }
    subscription.held -= it->second.held;
    subscription.monitored_items.erase(it);
    ++subscriptions.removals;
    subscription.forget_item_order();
    results.push_back(StatusCode::good());
  }
  return results;
}

std::expected<TriggeringResults, StatusCode> set_triggering(Subscription& subscription, std::uint32_t triggering_id,
                                                            std::span<const std::uint32_t> links_to_add,
                                                            std::span<const std::uint32_t> links_to_remove) {
  auto it = subscription.monitored_items.find(triggering_id);
  if (it == subscription.monitored_items.end()) return std::unexpected(kBadMonitoredItemIdInvalid);
  if (links_to_add.size() > kMaxTriggeringLinks || links_to_remove.size() > kMaxTriggeringLinks)
    return std::unexpected(kBadTooManyOperations);
  const auto check = [&](std::uint32_t id) {
    return id != triggering_id && subscription.monitored_items.contains(id) ? StatusCode::good()
                                                                            : kBadMonitoredItemIdInvalid;
  };
  TriggeringResults out;
  auto& links = it->second.triggered_items;
  std::unordered_set<std::uint32_t> present(links.begin(), links.end());
  for (std::uint32_t id : links_to_add) {
    out.add.push_back(check(id));
    if (out.add.back() == StatusCode::good() && present.insert(id).second) links.push_back(id);
  }
  std::unordered_set<std::uint32_t> removed;
  for (std::uint32_t id : links_to_remove) {
    out.remove.push_back(check(id));
    if (out.remove.back() == StatusCode::good()) removed.insert(id);
  }
  if (!removed.empty()) std::erase_if(links, [&](std::uint32_t id) { return removed.contains(id); });
  return out;
}

std::optional<std::vector<std::uint32_t>> transfer_subscription(Subscriptions& subscriptions, std::uint32_t id,
                                                                const SessionKey& session, bool send_initial_values) {
  auto it = subscriptions.table.find(id);
  if (it == subscriptions.table.end()) return std::nullopt;
  Subscription& sub = it->second;
  if (sub.session_key != session) {
    sub.session_key = session;
    ++subscriptions.owner_changes;
    sub.orphan_deadline.reset();
    for (auto& [item_id, item] : sub.monitored_items) {
      drop_queued(sub, item);
      if (send_initial_values) {
        item.last_sampled_at.reset();
        item.initial_pending = true;
        if (!item.is_event_item()) sub.to_schedule.push_back(item_id);
      }
    }
  }
  return sub.available_sequence_numbers();
}

const RetainedMessage* find_retained(const Subscription& subscription, std::uint32_t sequence_number) {
  for (const auto& m : subscription.retransmission_queue)
    if (m.sequence_number == sequence_number) return &m;
  return nullptr;
}

// ---- sampling ----

bool is_due(const MonitoredItem& item, std::uint64_t now_ms) {
  if (item.is_event_item() || item.mode == MonitoringMode::Disabled) return false;
  if (!item.last_sampled_at) return true;
  return elapsed(now_ms, *item.last_sampled_at) >= whole_ms(item.sampling_interval);
}

bool sample_passes(const MonitoredItem& item, const DataValue& sample,
                   std::optional<std::pair<double, double>> eu_range) {
  if (!item.queue.empty()) return passes_against(item, item.queue.back(), sample, eu_range);
  // With the queue empty the reference is what the client last saw, so an unchanged value is not
  // reported again after every Publish and a deadband holds across publishing intervals.
  if (item.initial_pending || !item.last_value) return true;
  return passes_against(item, *item.last_value, sample, eu_range);
}

namespace {

// What a client is sent in place of a value that the memory budgets have no room for.
bool is_refusal(const DataValue& v) { return v.status == kBadOutOfMemory && v.value.is_null(); }

// A status the client gets in a value's place, with the value's timestamps.
DataValue in_place_of(const DataValue& v, StatusCode status) {
  DataValue out;
  out.status = status;
  out.source_timestamp = v.source_timestamp;
  out.source_picoseconds = v.source_picoseconds;
  out.server_timestamp = v.server_timestamp;
  out.server_picoseconds = v.server_picoseconds;
  return out;
}

// The value the next sample is compared with: the newest queued, else the one last reported.
const DataValue* reference_of(const MonitoredItem& item) {
  if (!item.queue.empty()) return &item.queue.back();
  return item.last_value ? &*item.last_value : nullptr;
}

}  // namespace

namespace {

template <class Sample>
std::ptrdiff_t offer(MonitoredItem& item, Sample&& sample, std::optional<std::pair<double, double>> eu_range,
                     std::uint64_t now_ms, std::size_t room) {
  item.last_sampled_at = now_ms;
  if (!sample_passes(item, sample, eu_range)) return 0;
  item.initial_pending = false;
  const bool full = item.queue.size() >= item.queue_size;
  if (full && !item.discard_oldest) return 0;
  const std::size_t bytes = held_size(sample);
  // An item that holds nothing has nothing to free (the common case of numbers).
  const std::size_t freed = full && item.held != 0 ? held_size(item.queue.front()) : 0;
  const bool fits = bytes <= room || bytes - room <= freed;
  if (!fits) {
    // The client learns once that values are held back; the next sample that fits goes out.
    const DataValue* reference = reference_of(item);
    if (reference && is_refusal(*reference)) return 0;
    if (full) item.queue.pop_front();
    item.queue.push_back(in_place_of(sample, kBadOutOfMemory));
    item.held -= freed;
    return -static_cast<std::ptrdiff_t>(freed);
  }
  if (full) item.queue.pop_front();
  item.queue.push_back(std::forward<Sample>(sample));
  item.held = item.held - freed + bytes;
  return static_cast<std::ptrdiff_t>(bytes) - static_cast<std::ptrdiff_t>(freed);
}

}  // namespace

std::ptrdiff_t offer_sample(MonitoredItem& item, DataValue&& sample, std::optional<std::pair<double, double>> eu_range,
                            std::uint64_t now_ms, std::size_t room) {
  return offer(item, std::move(sample), eu_range, now_ms, room);
}

std::ptrdiff_t offer_sample(MonitoredItem& item, const DataValue& sample,
                            std::optional<std::pair<double, double>> eu_range, std::uint64_t now_ms, std::size_t room) {
  return offer(item, sample, eu_range, now_ms, room);
}

std::string counts_disagree(const Subscriptions& subscriptions) {
  std::size_t all = 0, retained = 0;
  for (const auto& [sid, s] : subscriptions.table) {
    std::size_t sum = 0;
    for (const auto& [iid, item] : s.monitored_items) {
      std::size_t held = item.last_value ? held_size(*item.last_value) : 0;
      for (std::size_t k = 0; k < item.queue.size(); ++k) held += held_size(item.queue[k]);
      if (held != item.held) return fmt::format("item {} holds {} octets, counted {}", iid, held, item.held);
      sum += held;
    }
    if (sum != s.held) return fmt::format("subscription {} holds {} octets, counted {}", sid, sum, s.held);
    all += sum;
    std::size_t kept = 0;
    for (const auto& m : s.retransmission_queue) kept += m.bytes;
    if (kept != s.retained_bytes)
      return fmt::format("subscription {} keeps {} octets, counted {}", sid, kept, s.retained_bytes);
    retained += kept;
  }
  if (all > subscriptions.limits.max_held_bytes)
    return fmt::format("the items hold {} octets, past the budget", all);
  if (retained != subscriptions.retained_bytes)
    return fmt::format("the subscriptions keep {} octets, counted {}", retained, subscriptions.retained_bytes);
  return {};
}

void drop_queued(Subscription& subscription, MonitoredItem& item) {
  item.queue.clear();
  const std::size_t kept = item.last_value ? held_size(*item.last_value) : 0;
  subscription.held -= item.held - kept;
  item.held = kept;
}

namespace {

// The instant an item is next due: at once when never sampled, else its interval after its last
// sample. Ticks fall on the 10 ms grid, so it is sampled at the first tick at or after it.
std::uint64_t due_of(const MonitoredItem& item) {
  if (!item.last_sampled_at) return 0;
  const std::uint64_t ms = whole_ms(item.sampling_interval);
  const std::uint64_t last = *item.last_sampled_at;
  return last > kNoDeadline - ms ? kNoDeadline : last + ms;
}

bool sampled(const MonitoredItem& item) { return !item.is_event_item() && item.mode != MonitoringMode::Disabled; }

SampleSchedule::Entry entry_of(const Subscriptions& subscriptions, Subscription& subscription, MonitoredItem& item) {
  return {subscription.id, item.id, item.schedule_serial, &subscription, &item, subscriptions.removals};
}

void schedule_item(Subscriptions& subscriptions, Subscription& subscription, MonitoredItem& item) {
  item.schedule_serial = ++subscriptions.schedule_serials;
  subscriptions.schedule.add(due_of(item), entry_of(subscriptions, subscription, item));
}

// Items rescheduled again and again (a client toggling their mode) leave entries behind until those
// come due, which may be an hour away: when the schedule has grown to twice its size at the last
// look and most entries are stale, it is made anew from the items.
void compact_schedule(Subscriptions& subscriptions) {
  if (subscriptions.schedule.size() < subscriptions.schedule_check_at) return;
  std::size_t live = 0;
  for (const auto& [sid, s] : subscriptions.table)
    for (const auto& [iid, item] : s.monitored_items) live += sampled(item) ? 1 : 0;
  if (subscriptions.schedule.size() > 2 * live) {
    subscriptions.schedule.clear();
    for (auto& [sid, s] : subscriptions.table) {
      s.to_schedule.clear();
      for (auto& [iid, item] : s.monitored_items)
        if (sampled(item)) schedule_item(subscriptions, s, item);
    }
  }
  subscriptions.schedule_check_at = 2 * subscriptions.schedule.size() + 1024;
}

// What the data items of each session, and of all, hold in memory.
struct HeldTotals {
  std::size_t all = 0;
  std::map<SessionKey, std::size_t> by_session;

  static HeldTotals of(const Subscriptions& subscriptions) {
    HeldTotals t;
    for (const auto& [id, s] : subscriptions.table) {
      if (s.held == 0) continue;
      t.all += s.held;
      t.by_session[s.session_key] += s.held;
    }
    return t;
  }
  std::size_t room(const SessionKey& session, const Limits& limits) const {
    auto it = by_session.find(session);
    const std::size_t mine = it == by_session.end() ? 0 : it->second;
    return std::min(limits.max_held_bytes_per_session - std::min(mine, limits.max_held_bytes_per_session),
                    limits.max_held_bytes - std::min(all, limits.max_held_bytes));
  }
  void add(const SessionKey& session, std::ptrdiff_t change) {
    all += static_cast<std::size_t>(change);
    by_session[session] += static_cast<std::size_t>(change);
  }
};

// A tick finds its items cold (each is sampled once per interval, and much else runs between), and
// walks them one after another: the memory each step reads is asked for a few items ahead, so that
// the waits overlap instead of adding up. Only the lines a step reads: a whole item is nine lines,
// more than the core keeps in flight.
constexpr std::size_t kFetchAhead = 8;

void fetch(const void* at) { __builtin_prefetch(at); }
// Whether it is an event item is told by the last octet of its filter's optional.
void fetch_kind(const MonitoredItem& item) {
  fetch(reinterpret_cast<const char*>(&item.event_filter) + sizeof(item.event_filter) - 1);
}
template <class T>
void fetch_all(const T& value) {
  const auto* p = reinterpret_cast<const char*>(&value);
  for (std::size_t off = 0; off < sizeof(T); off += 64) fetch(p + off);
}

// What the collection reads of an item (serial, mode, the due check, the node for the shared read),
// when the entry's places are still valid (else it is looked up in its turn).
void fetch_for_collection(const SampleSchedule::Entry& e, std::uint64_t removals) {
  if (!e.item_at || e.removals != removals) return;
  const MonitoredItem& item = *e.item_at;
  fetch(&item.node_id);
  fetch(&item.mode);
  fetch_kind(item);
  fetch(&item.last_sampled_at);
  fetch(&item.schedule_serial);
}

// What the sample is compared with and queued into.
void fetch_for_sample(const MonitoredItem& item) {
  fetch(&item.data_change_filter);
  fetch_all(item.last_value);
  fetch(&item.queue);
  fetch(&item.held);
}
// What a message reads of an item: mode, queue and the last value it replaces.
void fetch_for_report(const MonitoredItem& item) {
  fetch(&item.mode);
  fetch_kind(item);
  fetch(&item.queue);
  fetch_all(item.last_value);
}
// The queue's oldest slot: its address is known once the item's queue is in.
void fetch_slot(const MonitoredItem& item) {
  if (item.queue.capacity() != 0) fetch_all(item.queue.front());
}

// One read of a node's attribute in a tick, shared by every item that samples it then.
bool same_read(const MonitoredItem& a, const MonitoredItem& b) {
  return a.attribute_id == b.attribute_id && a.node_id == b.node_id && a.index_range == b.index_range;
}
std::size_t read_hash(const MonitoredItem& item) {
  std::size_t h = std::hash<NodeId>{}(item.node_id) ^ (std::size_t{item.attribute_id} * 0x9E3779B97F4A7C15ull);
  if (item.index_range) h ^= std::hash<std::string>{}(*item.index_range) << 1;
  return h;
}

}  // namespace

void SampleSchedule::add(std::uint64_t due, Entry entry) {
  auto it = due_.find(due);
  if (it == due_.end()) {
    if (spare_.empty()) {
      it = due_.try_emplace(due).first;
    } else {
      auto node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = due;
      it = due_.insert(std::move(node)).position;
    }
  }
  it->second.push_back(entry);
  ++size_;
}

void SampleSchedule::take_due(std::uint64_t now_ms, std::vector<Entry>& out) {
  // Emptied instants keep their storage for the instants to come; a few are enough, since items
  // sampled at one tick fall due together again.
  constexpr std::size_t kSpare = 8;
  while (!due_.empty() && due_.begin()->first <= now_ms) {
    auto node = due_.extract(due_.begin());
    auto& entries = node.mapped();
    out.insert(out.end(), entries.begin(), entries.end());
    size_ -= entries.size();
    entries.clear();
    if (spare_.size() < kSpare) spare_.push_back(std::move(node));
  }
  // Nothing left to sample: the storage goes back too.
  if (due_.empty()) spare_.clear();
}

void SampleSchedule::clear() {
  due_.clear();
  spare_.clear();
  size_ = 0;
}

void Subscriptions::release_unused() {
  due_entries = {};
  due_items = {};
  sample_scratch = {};
  if (!table.empty()) return;
  table = {};
  // Every entry left names an item that is gone. A tick would drop them as they come due, but with
  // no subscription the tick task parks: they would stay until the next subscription, holding what
  // the schedule grew to for the last ones (a mebibyte for 10,000 items).
  schedule.clear();
}

void sample_due_items(Subscriptions& subscriptions, std::uint64_t now_ms, SampleSource& source) {
  for (auto& [sid, s] : subscriptions.table) {
    if (s.to_schedule.empty()) continue;
    for (std::uint32_t iid : s.to_schedule) {
      auto it = s.monitored_items.find(iid);
      if (it != s.monitored_items.end() && sampled(it->second)) schedule_item(subscriptions, s, it->second);
    }
    s.to_schedule.clear();
  }
  compact_schedule(subscriptions);

  // Collect first, so that reading the address space never interleaves with walking the table.
  std::vector<SampleSchedule::Entry>& entries = subscriptions.due_entries;
  entries.clear();
  subscriptions.schedule.take_due(now_ms, entries);
  if (entries.empty()) return;
  auto& due = subscriptions.due_items;
  due.clear();
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const auto& e = entries[k];
    if (k + kFetchAhead < entries.size()) fetch_for_collection(entries[k + kFetchAhead], subscriptions.removals);
    Subscription* sub = e.subscription_at;
    MonitoredItem* item_at = e.item_at;
    // Nothing taken out since the entry was made: the places it holds are the item's.
    if (!item_at || e.removals != subscriptions.removals) {
      auto s = subscriptions.table.find(e.subscription);
      if (s == subscriptions.table.end()) continue;
      auto it = s->second.monitored_items.find(e.item);
      if (it == s->second.monitored_items.end()) continue;
      sub = &s->second;
      item_at = &it->second;
    }
    MonitoredItem& item = *item_at;
    if (item.schedule_serial != e.serial || !sampled(item)) continue;
    // Its last sample was moved later than the entry knew: the entry follows it.
    if (!is_due(item, now_ms)) {
      subscriptions.schedule.add(due_of(item), entry_of(subscriptions, *sub, item));
      continue;
    }
    due.emplace_back(sub, &item);
  }
  // Items that read the same attribute of the same node share one read, found through an
  // open-addressed table over the tick's scratch, so a tick allocates nothing once that has grown.
  // The reads are done in collection order; the last item of a read takes its value, the others a copy.
  auto& scratch = subscriptions.sample_scratch;
  auto& slots = scratch.slots;
  auto& reads = scratch.reads;
  auto& read_of = scratch.read_of;
  std::size_t capacity = 16;
  while (capacity < 2 * due.size()) capacity *= 2;
  slots.assign(capacity, 0);
  reads.clear();
  read_of.clear();
  for (const auto& [sub, item_at] : due) {
    const MonitoredItem& item = *item_at;
    std::size_t at = read_hash(item) & (capacity - 1);
    for (;; at = (at + 1) & (capacity - 1)) {
      if (slots[at] == 0) {
        reads.push_back({item_at, 0, std::nullopt, 0, std::nullopt});
        slots[at] = static_cast<std::uint32_t>(reads.size());
        break;
      }
      if (same_read(*reads[slots[at] - 1].lead, item)) break;
    }
    ++reads[slots[at] - 1].left;
    read_of.push_back(slots[at] - 1);
  }
  // The memory the items hold, summed only in a tick that samples a value holding memory of its own.
  std::optional<HeldTotals> totals;
  for (std::size_t k = 0; k < due.size(); ++k) {
    if (k + kFetchAhead < due.size()) fetch_for_sample(*due[k + kFetchAhead].second);
    if (k + kFetchAhead / 2 < due.size()) fetch_slot(*due[k + kFetchAhead / 2].second);
    const auto& [sub, item_at] = due[k];
    MonitoredItem& item = *item_at;
    auto& read = reads[read_of[k]];
    if (!read.value) {
      source.read_site(item.node_id, item.attribute_id, item.index_range, item.site, read.value.emplace());
      read.held = held_size(*read.value);
    }
    std::optional<std::pair<double, double>> range;
    if (item.data_change_filter && item.data_change_filter->deadband_type == DeadbandType::Percent) {
      if (!read.eu_range) read.eu_range = source.eu_range(item.node_id);
      range = *read.eu_range;
    }
    std::size_t room = ~std::size_t{0};
    if (read.held != 0) {
      if (!totals) totals = HeldTotals::of(subscriptions);
      room = totals->room(sub->session_key, subscriptions.limits);
    }
    const std::ptrdiff_t change = --read.left == 0 ? offer_sample(item, std::move(*read.value), range, now_ms, room)
                                                   : offer_sample(item, *read.value, range, now_ms, room);
    if (change != 0) {
      sub->held += static_cast<std::size_t>(change);
      if (totals) totals->add(sub->session_key, change);
    }
    subscriptions.schedule.add(due_of(item), entry_of(subscriptions, *sub, item));
  }
}

// ---- Publish requests ----

void ParkedPublishes::push(const SessionKey& session, ParkedPublish request) {
  queues_[session].push_back(std::move(request));
}

void ParkedPublishes::push_front(const SessionKey& session, ParkedPublish request) {
  queues_[session].push_front(std::move(request));
}

std::optional<ParkedPublish> ParkedPublishes::pop_oldest(const SessionKey& session) {
  auto it = queues_.find(session);
  if (it == queues_.end()) return std::nullopt;
  ParkedPublish p = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) queues_.erase(it);
  return p;
}

std::vector<ParkedPublish> ParkedPublishes::drain_expired(std::uint64_t now_ms) {
  std::vector<ParkedPublish> out;
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& q = it->second;
    // Every tick looks; a queue is rebuilt only when one of its requests timed out.
    if (std::none_of(q.begin(), q.end(), [&](const ParkedPublish& p) { return p.deadline <= now_ms; })) {
      ++it;
      continue;
    }
    std::deque<ParkedPublish> keep;
    for (auto& p : q) {
      if (p.deadline <= now_ms)
        out.push_back(std::move(p));
      else
        keep.push_back(std::move(p));
    }
    q = std::move(keep);
    it = q.empty() ? queues_.erase(it) : std::next(it);
  }
  return out;
}

std::uint64_t ParkedPublishes::first_deadline() const {
  std::uint64_t first = kNoDeadline;
  for (const auto& [session, q] : queues_)
    for (const auto& p : q) first = std::min(first, p.deadline);
  return first;
}

std::vector<ParkedPublish> ParkedPublishes::take_by_handle(const SessionKey& session, std::uint32_t request_handle) {
  std::vector<ParkedPublish> out;
  auto it = queues_.find(session);
  if (it == queues_.end()) return out;
  std::deque<ParkedPublish> keep;
  for (auto& p : it->second) {
    if (p.request_handle == request_handle)
      out.push_back(std::move(p));
    else
      keep.push_back(std::move(p));
  }
  it->second = std::move(keep);
  if (it->second.empty()) queues_.erase(it);
  return out;
}

void ParkedPublishes::drop_session(const SessionKey& session) { queues_.erase(session); }

std::vector<ParkedPublish> ParkedPublishes::take_unowned(std::span<const SessionKey> owners) {
  std::vector<ParkedPublish> out;
  for (auto it = queues_.begin(); it != queues_.end();) {
    if (std::binary_search(owners.begin(), owners.end(), it->first)) {
      ++it;
      continue;
    }
    for (auto& p : it->second) out.push_back(std::move(p));
    it = queues_.erase(it);
  }
  return out;
}

void ParkedPublishes::drop_channel(std::uint32_t channel_id) {
  for (auto it = queues_.begin(); it != queues_.end();) {
    std::erase_if(it->second, [&](const ParkedPublish& p) { return p.channel_id == channel_id; });
    it = it->second.empty() ? queues_.erase(it) : std::next(it);
  }
}

void ParkedPublishes::keep_channel(const SessionKey& session, std::uint32_t channel_id) {
  auto it = queues_.find(session);
  if (it == queues_.end()) return;
  std::erase_if(it->second, [&](const ParkedPublish& p) { return p.channel_id != channel_id; });
  if (it->second.empty()) queues_.erase(it);
}

std::size_t ParkedPublishes::size_of(const SessionKey& session) const {
  auto it = queues_.find(session);
  return it == queues_.end() ? 0 : it->second.size();
}

std::optional<PublishResponse> SubscriptionState::admit_publish(
    const RequestHeader& header, std::span<const SubscriptionAcknowledgement> acknowledgements,
    const SessionKey& session, std::uint32_t channel_id, std::uint32_t request_id, std::uint64_t now_ms,
    std::uint32_t max_response_size) {
  if (auto change = take_status_change(session)) {
    auto r = status_change_response(header.request_handle, *change, DateTime::now());
    r.results = acknowledge(subscriptions, session, acknowledgements);
    return r;
  }
  if (!subscriptions.owns_any(session))
    return empty_publish_response(header.request_handle, kBadNoSubscription, DateTime::now());
  if (parked.size_of(session) >= kMaxParkedPerSession)
    return empty_publish_response(header.request_handle, kBadTooManyPublishRequests, DateTime::now());
  ParkedPublish p;
  p.results = acknowledge(subscriptions, session, acknowledgements);
  p.deadline = header.timeout_hint == 0                     ? kNoDeadline
               : now_ms > kNoDeadline - header.timeout_hint ? kNoDeadline
                                                            : now_ms + header.timeout_hint;
  p.channel_id = channel_id;
  p.max_response_size = max_response_size;
  p.request_id = request_id;
  p.request_handle = header.request_handle;
  p.return_diagnostics = header.return_diagnostics;
  parked.push(session, std::move(p));
  return std::nullopt;
}

void SubscriptionState::cancel_publishes(const SessionKey& session, std::uint32_t request_handle) {
  for (auto& p : parked.take_by_handle(session, request_handle)) cancelled.push_back(std::move(p));
}

void SubscriptionState::notify_transferred(const SessionKey& from, std::uint32_t id) {
  auto it = subscriptions.table.find(id);
  if (it == subscriptions.table.end()) return;
  if (status_changes_.size() >= kMaxStatusChanges) status_changes_.pop_front();
  status_changes_.push_back({from, id, it->second.next_sequence_number, kGoodSubscriptionTransferred});
}

std::size_t SubscriptionState::status_changes_of(const SessionKey& session) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(status_changes_, [&](const StatusChange& c) { return c.session == session; }));
}

SessionShare SubscriptionState::share_of(const SessionKey& session) const {
  SessionShare share;
  for (const auto& [id, s] : subscriptions.table) {
    if (s.session_key != session) continue;
    ++share.subscriptions;
    share.monitored_items += s.monitored_items.size();
  }
  share.publish_requests = parked.size_of(session);
  return share;
}

std::optional<StatusChange> SubscriptionState::take_status_change(const SessionKey& session) {
  auto it = std::ranges::find_if(status_changes_, [&](const StatusChange& c) { return c.session == session; });
  if (it == status_changes_.end()) return std::nullopt;
  StatusChange change = *it;
  status_changes_.erase(it);
  return change;
}

void SubscriptionState::end_session(const SessionKey& session, bool delete_subscriptions, std::uint64_t now_ms) {
  parked.drop_session(session);
  std::erase_if(status_changes_, [&](const StatusChange& c) { return c.session == session; });
  std::vector<std::uint32_t> owned;
  for (const auto& [id, s] : subscriptions.table)
    if (s.session_key == session) owned.push_back(id);
  if (delete_subscriptions && !owned.empty()) {
    for (std::uint32_t id : owned) subscriptions.remove(id);
    // The last of many sessions: what the scratch grew to for them goes back (the tables went with
    // the last subscription).
    if (subscriptions.table.empty()) release_scratch();
    return;
  }
  for (std::uint32_t id : owned) {
    Subscription& s = subscriptions.table.at(id);
    const std::uint64_t left = s.lifetime_count > s.lifetime_counter ? s.lifetime_count - s.lifetime_counter : 0;
    const std::uint64_t interval = whole_ms(s.publishing_interval);
    const std::uint64_t life =
        interval != 0 && left > ~std::uint64_t{0} / interval ? ~std::uint64_t{0} : left * interval;
    const std::uint64_t capped = std::min(life, subscriptions.limits.orphan_life_cap_ms);
    s.orphan_deadline = now_ms > kNoDeadline - capped ? kNoDeadline : now_ms + capped;
  }
}

void SubscriptionState::release_scratch() {
  fields_ = {};
  if (outbox_.empty()) outbox_ = {};
}

void SubscriptionState::close_channel(std::uint32_t channel_id) {
  live_channels_.erase(channel_id);
  outbox_.erase(channel_id);
  parked.drop_channel(channel_id);
  std::erase_if(cancelled, [&](const ParkedPublish& p) { return p.channel_id == channel_id; });
}

std::deque<OutgoingPublish> SubscriptionState::take_publish_responses(std::uint32_t channel_id) {
  auto node = outbox_.extract(channel_id);
  if (node.empty()) return {};
  return std::move(node.mapped());
}

std::vector<std::uint32_t> SubscriptionState::channels_with_answers() const {
  std::vector<std::uint32_t> out;
  out.reserve(outbox_.size());
  for (const auto& [channel, answers] : outbox_)
    if (!answers.empty()) out.push_back(channel);
  return out;
}

void SubscriptionState::deliver(OutgoingPublish response) {
  if (!live_channels_.contains(response.channel_id)) return;
  outbox_[response.channel_id].push_back(std::move(response));
}

std::uint64_t SubscriptionState::next_due_ms(std::uint64_t now_ms) const {
  if (!cancelled.empty() || has_answers()) return now_ms;
  for (const auto& change : status_changes_)
    if (parked.has(change.session)) return now_ms;
  std::uint64_t next = std::min(subscriptions.schedule.first_due(), parked.first_deadline());
  for (const auto& [id, s] : subscriptions.table) {
    if (!s.to_schedule.empty() || !s.last_cycle_at) return now_ms;
    if (s.more_pending && parked.has(s.session_key)) return now_ms;
    if (s.orphan_deadline) next = std::min(next, *s.orphan_deadline);
    const std::uint64_t interval = whole_ms(s.publishing_interval);
    next = std::min(next, *s.last_cycle_at > kNoDeadline - interval ? kNoDeadline : *s.last_cycle_at + interval);
  }
  // A session may have been left without subscriptions: the next tick answers its requests.
  if (subscriptions.owner_changes != owners_checked_ && !parked.empty()) return now_ms;
  return std::max(next, now_ms);
}

std::vector<std::uint32_t> SubscriptionState::tick(std::uint64_t now_ms, DateTime now, SampleSource& source,
                                                   const EventContext& context) {
  sample_due_items(subscriptions, now_ms, source);
  return publish_cycle(now_ms, now, context);
}

Result<ExtensionObject> encode_data_change(std::span<const std::pair<std::uint32_t, DataValue>> notifications) {
  DataChangeBody body;
  for (const auto& [handle, value] : notifications) body.add(handle, value);
  return body.finish();
}

void DataChangeBody::add(std::uint32_t client_handle, const DataValue& value) {
  if (count_ == 0) binary::put(body_, std::int32_t{0});  // the count, written by finish()
  ++count_;
  if (error_) return;
  binary::put(body_, client_handle);
  if (auto ok = binary::write_data_value(body_, value, kEngineLimits); !ok) error_ = ok.error();
}

void DataChangeBody::rewind(const Mark& m) {
  body_.resize(m.bytes);
  count_ = m.count;
  if (!m.failed) error_.reset();
}

Result<ExtensionObject> DataChangeBody::finish() {
  if (error_) return std::unexpected(*error_);
  if (count_ == 0) binary::put(body_, std::int32_t{0});
  const auto count = static_cast<std::int32_t>(count_);
  std::memcpy(body_.data(), &count, sizeof count);
  binary::put(body_, std::int32_t{0});  // no diagnostic infos
  return ExtensionObject::binary(type_ids::DataChangeNotification, Bytes::from_vector(std::move(body_)));
}

namespace {

struct Candidate {
  SessionKey session;
  std::uint8_t priority;
  std::uint64_t last_served;
  std::uint32_t id;
  bool keep_alive;
};

// What the notifications of one message may take: the largest response of the request's connection,
// less room for the rest of the response (its results among it) and for sealing it into chunks
// (headers, signatures and padding take well under a sixteenth of each chunk).
std::size_t notification_room(const ParkedPublish& request) {
  if (request.max_response_size == 0) return ~std::size_t{0};
  const std::size_t whole = request.max_response_size;
  const std::size_t kept = whole / 16 + 1024 + 4 * request.results.size();
  return whole > kept ? whole - kept : 0;
}

bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.session != b.session) return a.session < b.session;
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.last_served != b.last_served) return a.last_served < b.last_served;
  return a.id < b.id;
}

bool event_reaches(const MonitoredItem& item, const events::EventRecord& r, const EventContext& ctx) {
  return events::source_matches(r, item.node_id) ||
         (ctx.is_notifier_of && ctx.is_notifier_of(item.node_id, r.source_node));
}

bool has_direct_event(std::uint32_t subscription_id, const MonitoredItem& item, const events::EventQueue& queue) {
  if (item.events_lost) return true;
  for (const auto& r : queue.records())
    if (r.serial > item.event_cursor && r.addressed_to(subscription_id, item.id) &&
        events::source_matches(r, item.node_id))
      return true;
  return false;
}

bool has_pending_event(std::uint32_t subscription_id, const MonitoredItem& item, const events::EventQueue& queue,
                       const EventContext& ctx) {
  if (item.events_lost) return true;
  for (const auto& r : queue.records())
    if (r.serial > item.event_cursor && r.addressed_to(subscription_id, item.id) && event_reaches(item, r, ctx))
      return true;
  return false;
}

bool has_notifications(const Subscription& s, const events::EventQueue& queue) {
  if (!s.publishing_enabled) return false;
  for (const auto& [id, item] : s.monitored_items) {
    if (item.mode != MonitoringMode::Reporting) continue;
    if (item.is_event_item() ? has_direct_event(s.id, item, queue) : !item.queue.empty()) return true;
  }
  return false;
}

EventFieldList event_fields(const MonitoredItem& item, const events::EventRecord& r) {
  EventFieldList list{item.client_handle, {}};
  list.event_fields.reserve(item.event_filter->select_clauses.size());
  for (const auto& clause : item.event_filter->select_clauses)
    list.event_fields.push_back(events::select_field(r, clause.browse_path));
  return list;
}

}  // namespace

Bytes SubscriptionState::raise(events::EventRecord record, const EventContext& context) {
  if (const events::EventRecord* dropped = events.next_dropped()) {
    for (auto& [sid, s] : subscriptions.table)
      if (s.event_items != 0)
        for (auto& [iid, item] : s.monitored_items)
          if (item.is_event_item() && !item.events_lost && item.mode != MonitoringMode::Disabled &&
              dropped->serial > item.event_cursor && dropped->addressed_to(sid, iid) &&
              event_reaches(item, *dropped, context))
            item.events_lost = true;
  }
  return events.push(std::move(record));
}

bool SubscriptionState::has_event_items() const { return subscriptions.event_items != 0; }

std::vector<std::uint32_t> SubscriptionState::publish_cycle(std::uint64_t now_ms, DateTime now,
                                                            const EventContext& context) {
  const auto answer = [&](ParkedPublish p, StatusCode status) {
    OutgoingPublish out{p.channel_id, p.request_id, empty_publish_response(p.request_handle, status, now)};
    out.response.results = std::move(p.results);
    deliver(std::move(out));
  };
  for (auto& p : std::exchange(cancelled, {})) answer(std::move(p), kBadRequestCancelledByClient);
  for (auto& p : parked.drain_expired(now_ms)) answer(std::move(p), kBadTimeout);
  // Transfer notices go out before a session left without subscriptions gets its requests back.
  for (auto it = status_changes_.begin(); it != status_changes_.end();) {
    auto request = parked.pop_oldest(it->session);
    if (!request) {
      ++it;
      continue;
    }
    OutgoingPublish out{request->channel_id, request->request_id,
                        status_change_response(request->request_handle, *it, now)};
    out.response.results = std::move(request->results);
    deliver(std::move(out));
    it = status_changes_.erase(it);
  }

  std::vector<std::uint32_t> expired;
  std::vector<Candidate> candidates;
  for (auto& [id, s] : subscriptions.table) {
    if (s.orphan_deadline && now_ms >= *s.orphan_deadline) {
      expired.push_back(id);
      continue;
    }
    if (!s.last_cycle_at) {
      s.last_cycle_at = now_ms;
      continue;
    }
    if (elapsed(now_ms, *s.last_cycle_at) < whole_ms(s.publishing_interval)) continue;
    s.last_cycle_at = now_ms;
    if (parked.has(s.session_key)) {
      s.lifetime_counter = 0;
      const bool notify = has_notifications(s, events);
      s.keep_alive_counter = saturating_next(s.keep_alive_counter);
      if (notify || s.keep_alive_counter >= s.max_keep_alive_count)
        candidates.push_back({s.session_key, s.priority, s.last_served_stamp, id, !notify});
    } else {
      s.lifetime_counter = saturating_next(s.lifetime_counter);
      if (s.lifetime_counter >= s.lifetime_count) expired.push_back(id);
    }
  }
  for (std::uint32_t id : expired) subscriptions.remove(id);
  // A session whose last subscription went (deleted, expired, transferred away) gets its waiting
  // requests back at once rather than at their timeouts.
  // Requests are parked only for sessions that own a subscription, so only a subscription removed or
  // moved since the last look can have left one without.
  if (!parked.empty() && owners_checked_ != subscriptions.owner_changes) {
    std::vector<SessionKey> owners;
    owners.reserve(subscriptions.table.size());
    for (const auto& [id, s] : subscriptions.table) owners.push_back(s.session_key);
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    for (auto& p : parked.take_unowned(owners)) answer(std::move(p), kBadNoSubscription);
  }
  owners_checked_ = subscriptions.owner_changes;
  std::sort(candidates.begin(), candidates.end(), candidate_before);

  // One response of subscription `c.id` to `request`: false when a notification could not be
  // encoded, and the request went back to the front of its session's queue.
  const auto serve = [&](const Candidate& c, ParkedPublish request) {
    Subscription& s = subscriptions.table.at(c.id);
    if (++publish_stamp == 0) publish_stamp = 1;
    s.keep_alive_counter = 0;
    s.last_served_stamp = publish_stamp;

    std::vector<ExtensionObject> data;
    bool more = false;
    if (!c.keep_alive) {
      const std::uint32_t limit = s.max_notifications_per_publish;
      const std::size_t room = notification_room(request);
      const auto& ids = s.items_by_id();
      // The data changes are encoded as they leave their queues, straight into the body of the
      // DataChangeNotification; the count before them is written once they are all in.
      DataChangeBody changes;
      changes.reserve(std::min<std::size_t>(limit, ids.size()));
      bool filled = false;  // no more room in this message: the rest waits for the next
      const auto report = [&](MonitoredItem& item) {
        while (!filled && changes.size() < limit && !item.queue.empty()) {
          DataValue& front = item.queue.front();
          const auto before = changes.mark();
          changes.add(item.client_handle, front);
          if (changes.bytes() > room) {
            // What the value takes in a message of its own (the first writes the count too).
            const std::size_t alone = changes.bytes() - before.bytes + (before.count == 0 ? 0 : 4);
            changes.rewind(before);
            if (alone <= room) {
              filled = true;
              break;
            }
            // Larger than any message the client takes: it is told so in the value's place.
            changes.add(item.client_handle, in_place_of(front, kBadResponseTooLarge));
            if (changes.bytes() > room) {
              changes.rewind(before);
              filled = true;
              break;
            }
          }
          if (item.last_value) {
            const std::size_t released = item.held != 0 ? held_size(*item.last_value) : 0;
            item.held -= released;
            s.held -= released;
            *item.last_value = std::move(front);
          } else {
            item.last_value = std::move(front);
          }
          item.queue.pop_front();
        }
      };
      for (std::size_t k = 0; k < ids.size(); ++k) {
        if (k + kFetchAhead < ids.size()) fetch_for_report(*ids[k + kFetchAhead].second);
        if (k + kFetchAhead / 2 < ids.size()) fetch_slot(*ids[k + kFetchAhead / 2].second);
        MonitoredItem& item = *ids[k].second;
        if (item.mode != MonitoringMode::Reporting || item.is_event_item()) continue;
        const bool fired = !item.queue.empty();
        report(item);
        // A reporting trigger brings the queued samples of its linked sampling items along.
        if (fired) {
          for (std::uint32_t linked : item.triggered_items) {
            auto t = s.monitored_items.find(linked);
            if (t != s.monitored_items.end() && t->second.mode == MonitoringMode::Sampling &&
                !t->second.is_event_item())
              report(t->second);
          }
        }
        if (filled || changes.size() >= limit) break;
      }
      auto& fields = fields_;
      fields.clear();
      const std::size_t budget = filled ? 0 : limit - changes.size();
      // Events share the message's room with the data changes: a list's least encoded size counts.
      // One alone always goes, so that a message too small for it cannot hold the rest up.
      std::size_t event_bytes = 0;
      const auto fits = [&](const EventFieldList& list) {
        std::size_t n = 4 + 4 * list.event_fields.size();
        for (const auto& f : list.event_fields) n += 1 + least_encoded_size(f);
        const bool alone = fields.empty() && changes.size() == 0;
        if (!alone && changes.bytes() + event_bytes + n > room) return false;
        event_bytes += n;
        return true;
      };
      bool events_filled = false;
      for (const auto& [iid, item_at] : ids) {
        if (events_filled || budget == 0 || fields.size() >= budget) break;
        MonitoredItem& item = *item_at;
        if (item.mode != MonitoringMode::Reporting || !item.is_event_item()) continue;
        // The loss comes first, as the oldest entry of the item's queue, and passes every
        // where clause: the client must learn that it missed events.
        if (item.events_lost) {
          auto lost = event_fields(item, events::overflow_record());
          if (!fits(lost)) break;
          fields.push_back(std::move(lost));
          item.events_lost = false;
        }
        std::uint64_t cursor = item.event_cursor;
        for (const auto& r : events.records()) {
          if (r.serial <= item.event_cursor) continue;
          if (fields.size() >= budget) break;
          if (!r.addressed_to(s.id, iid) || !event_reaches(item, r, context)) continue;
          if (events::matches_where(r, *item.event_filter, context.is_subtype)) {
            auto list = event_fields(item, r);
            if (!fits(list)) {
              events_filled = true;
              break;
            }
            fields.push_back(std::move(list));
          }
          cursor = r.serial;
        }
        item.event_cursor = cursor;
      }
      for (const auto& [iid, item_at] : ids) {
        const MonitoredItem& item = *item_at;
        if (item.mode != MonitoringMode::Reporting) continue;
        if (item.is_event_item() ? has_pending_event(s.id, item, events, context) : !item.queue.empty()) {
          more = true;
          break;
        }
      }
      // A notification the encoder refuses costs only this response: its request goes back to
      // the front of the session's queue and the other subscriptions are served as usual.
      bool encodable = true;
      if (changes.size() != 0) {
        auto body = changes.finish();
        if (body)
          data.push_back(std::move(*body));
        else
          encodable = false;
      }
      if (encodable && !fields.empty()) {
        auto body = EventNotificationList::encode_body(fields, kEngineLimits);
        if (body)
          data.push_back(std::move(*body));
        else
          encodable = false;
      }
      if (!encodable) {
        s.more_pending = false;
        parked.push_front(c.session, std::move(request));
        return false;
      }
    }
    s.more_pending = more;

    const std::uint32_t seq = s.next_sequence_number;
    if (!data.empty()) {
      s.next_sequence_number = seq >= kLastSequenceNumber ? 1 : seq + 1;
      subscriptions.retain(s, {data, now, seq});
    }
    OutgoingPublish out{request.channel_id, request.request_id, {}};
    PublishResponse& r = out.response;
    r.header.timestamp = now;
    r.header.request_handle = request.request_handle;
    r.subscription_id = s.id;
    r.available_sequence_numbers = s.available_sequence_numbers();
    r.more_notifications = more;
    r.notification_message = {seq, now, std::move(data)};
    r.results = std::move(request.results);
    deliver(std::move(out));
    return true;
  };

  for (const Candidate& c : candidates) {
    auto request = parked.pop_oldest(c.session);
    if (request) serve(c, std::move(*request));
  }

  // A subscription that left notifications behind sends the next message with every Publish
  // request its session has parked, without waiting for its publishing interval: a producer
  // faster than one message per interval would otherwise fall behind for good. Each round takes a
  // request, so the rounds end with the session's requests or the backlog.
  std::vector<Candidate> backlog;
  for (auto& [id, s] : subscriptions.table) {
    if (!s.more_pending) continue;
    if (!has_notifications(s, events))
      s.more_pending = false;
    else if (parked.has(s.session_key))
      backlog.push_back({s.session_key, s.priority, 0, id, false});
  }
  while (!backlog.empty()) {
    for (Candidate& c : backlog) c.last_served = subscriptions.table.at(c.id).last_served_stamp;
    std::sort(backlog.begin(), backlog.end(), candidate_before);
    std::vector<Candidate> again;
    for (const Candidate& c : backlog) {
      auto request = parked.pop_oldest(c.session);
      if (!request) continue;
      const Subscription& s = subscriptions.table.at(c.id);
      if (serve(c, std::move(*request)) && s.more_pending && parked.has(c.session)) again.push_back(c);
    }
    backlog = std::move(again);
  }
  return expired;
}

}  // namespace velk::opcua::subscription
