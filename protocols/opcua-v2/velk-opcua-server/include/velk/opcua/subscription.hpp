// The subscription engine of one OPC UA server: subscriptions and their monitored items, sampling with
// data-change filters, the parked Publish requests, the publish cycle with keep-alives, lifetimes and the
// retransmission queue, and the per-channel outbox of finished Publish responses.
//
// Pure synchronous code on an injected engine clock (milliseconds since the server's start): the server
// calls `SubscriptionState::tick` every 10 ms and the services on the server state's owner; nothing here
// sends, waits or owns a thread.
#pragma once

#include "velk/opcua/address_space.hpp"
#include "velk/opcua/events.hpp"
#include "velk/opcua/requests.hpp"
#include "velk/opcua/responses.hpp"
#include "velk/opcua/status_codes.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velk::opcua::subscription {

using SessionKey = std::array<std::uint8_t, 16>;

using namespace ::velk::opcua::codes;

inline constexpr std::size_t kRetransmissionQueueLimit = 100;
inline constexpr std::size_t kMaxParkedPerSession = 100;
// The acknowledgements one Publish may carry: a session keeps at most 100 subscriptions of 100
// messages each, so a client never has more to acknowledge. Each one is answered with a result that
// a parked request holds until it is answered, so without the bound one session's parked requests
// could hold hundreds of MB of results. A Publish with more is answered BadTooManyOperations.
inline constexpr std::size_t kMaxAcknowledgements = 10'000;
inline constexpr std::size_t kMaxTriggeringLinks = 1000;
// What a monitored item keeps of its request besides values: its node id, index range and filter
// (held_size and encoded octets). Common items take tens of octets and an event filter selecting
// every field of an alarm a few KiB; past this an item is refused with BadOutOfMemory, so that the
// server's items together keep at most max_monitored_items times it (160 MiB).
inline constexpr std::size_t kMaxItemDefinitionBytes = 16 * 1024;
inline constexpr std::uint32_t kLastSequenceNumber = 0xFFFFFBFFu;
inline constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};

enum class MonitoringMode : std::uint32_t { Disabled = 0, Sampling = 1, Reporting = 2 };

// Server-wide budgets. A session may hold only part of the server's subscriptions, and a subscription
// whose session went away without deleting it lives at most `orphan_life_cap_ms` longer, so abandoned
// subscriptions cannot lock other clients out.
// The values a data item may queue cost memory until a Publish takes them: the queue sizes granted
// are held to these budgets (a value with its queue slot counted as kQueuedValueBytes), so a client
// that asks for the largest queues on thousands of items and never publishes gets smaller ones. An
// item past the budget still gets a queue of one value: its share of the item cap.
inline constexpr std::size_t kQueuedValueBytes = 256;
inline constexpr std::size_t kMaxQueuedBytesPerSession = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxQueuedBytes = 128 * 1024 * 1024;

struct Limits {
  // Namespace 0 announces both (MaxSubscriptions, MaxSubscriptionsPerSession) and clients size
  // their subscriptions by them: one session may hold as many as the server.
  std::size_t max_subscriptions = 1000;
  std::size_t max_subscriptions_per_session = 1000;
  std::size_t max_monitored_items = 10000;
  std::uint64_t orphan_life_cap_ms = 60'000;
  // What the data items' values may hold in memory besides their slots (texts, byte strings and
  // arrays, by held_size; queued values and last values alike), by one session and by all. Every
  // item keeps copies of its own, so without these a client watching a large value with thousands
  // of items would make the server hold thousands of copies.
  std::size_t max_held_bytes_per_session = kMaxQueuedBytesPerSession;
  std::size_t max_held_bytes = kMaxQueuedBytes;
  // What the messages kept for Republish may hold, by all subscriptions: past it the oldest kept
  // messages of the subscriptions that keep the most go first.
  std::size_t max_retained_bytes = kMaxQueuedBytes;
};

struct SubscriptionRequest {
  double publishing_interval = 0;
  std::uint32_t lifetime_count = 0;
  std::uint32_t max_keep_alive_count = 0;
  std::uint32_t max_notifications_per_publish = 0;
};

struct RevisedSubscription {
  double publishing_interval = 0;
  std::uint32_t lifetime_count = 0;
  std::uint32_t max_keep_alive_count = 0;
  std::uint32_t max_notifications_per_publish = 0;
  bool operator==(const RevisedSubscription&) const = default;
};

// BadInvalidArgument for a publishing interval that is not finite.
std::expected<RevisedSubscription, StatusCode> revise(const SubscriptionRequest& request);
// -1 takes the publishing interval; BadInvalidArgument below -1 or not finite.
std::expected<double, StatusCode> revise_sampling_interval(double requested, double publishing_interval);
std::uint32_t revise_queue_size(std::uint32_t requested, bool event_item);

// A data item's queued values, oldest first: a ring over slots that stay constructed between samples,
// so a sample is assigned into a slot rather than allocated (most items queue one value and keep it
// in place). Grows past its slots only when asked to hold more; `fit` gives storage back.
class ValueQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_.size(); }
  DataValue& front() { return slots_[head_]; }
  const DataValue& front() const { return slots_[head_]; }
  DataValue& back() { return slots_[at(size_ - 1)]; }
  const DataValue& back() const { return slots_[at(size_ - 1)]; }
  // The k-th value from the oldest.
  const DataValue& operator[](std::size_t k) const { return slots_[at(k)]; }
  // Assigned into the slot: a copy reuses the storage the slot's old value leaves there.
  void push_back(DataValue&& value) { next_slot() = std::move(value); }
  void push_back(const DataValue& value) { next_slot() = value; }
  void pop_front() {
    head_ = at(1);
    --size_;
  }
  void pop_back() { --size_; }
  void clear() { head_ = size_ = 0; }
  // Keeps storage for at most `limit` values (and those queued): after the queue size shrank.
  void fit(std::size_t limit) {
    if (slots_.size() > std::max(limit, size_)) regrow(std::max(limit, size_));
  }

 private:
  DataValue& next_slot() {
    if (size_ == slots_.size()) regrow(std::max<std::size_t>(1, 2 * size_));
    return slots_[at(size_++)];
  }
  std::size_t at(std::size_t k) const {
    const std::size_t i = head_ + k;
    return i < slots_.size() ? i : i - slots_.size();
  }
  void regrow(std::size_t slots) {
    std::vector<DataValue> next(slots);
    for (std::size_t k = 0; k < size_; ++k) next[k] = std::move(slots_[at(k)]);
    slots_ = std::move(next);
    head_ = 0;
  }
  std::vector<DataValue> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct MonitoredItem {
  std::uint32_t id = 0;
  std::uint32_t client_handle = 0;
  NodeId node_id;
  std::uint32_t attribute_id = 13;
  String index_range;
  MonitoringMode mode = MonitoringMode::Reporting;
  double sampling_interval = 0;
  std::uint32_t queue_size = 1;
  bool discard_oldest = true;
  std::optional<DataChangeFilter> data_change_filter;
  std::optional<events::StoredEventFilter> event_filter;
  std::optional<std::uint64_t> last_sampled_at;
  // The value last reported; the filter compares with it while the queue is empty.
  std::optional<DataValue> last_value;
  // The next sample passes unfiltered: after creation, re-enabling, or a transfer asking for initial
  // values the client must see the current value once.
  bool initial_pending = true;
  ValueQueue queue;
  std::vector<std::uint32_t> triggered_items;
  std::uint64_t event_cursor = 0;
  // Events this item had not yet taken fell out of the server's event queue: its next notification
  // starts with an overflow event.
  bool events_lost = false;
  // Its entry in the sampling schedule (entries of older serials are passed over); 0: none yet.
  std::uint64_t schedule_serial = 0;
  // The memory its queued values and its last value hold (held_size), counted against the budgets.
  std::size_t held = 0;
  // Where the sampling source found its value, kept for the next sample (the source's business).
  ValueSite site;

  bool is_event_item() const { return event_filter.has_value(); }
};

struct RetainedMessage {
  std::vector<ExtensionObject> notification_data;
  DateTime publish_time;
  std::uint32_t sequence_number = 0;
  std::size_t bytes = 0;  // the notification bodies' octets, counted against max_retained_bytes
};

struct Subscription {
  std::uint32_t id = 0;
  SessionKey session_key{};
  double publishing_interval = 10;
  std::uint32_t lifetime_count = 3;
  std::uint32_t max_keep_alive_count = 1;
  std::uint32_t max_notifications_per_publish = 1000;
  bool publishing_enabled = true;
  std::uint8_t priority = 0;
  std::unordered_map<std::uint32_t, MonitoredItem> monitored_items;
  // How many of the items are event items: a subscription without any is passed over when events
  // fall out of the server's queue.
  std::size_t event_items = 0;
  std::deque<RetainedMessage> retransmission_queue;
  std::uint32_t next_sequence_number = 1;
  std::uint32_t keep_alive_counter = 0;
  std::uint32_t lifetime_counter = 0;
  std::optional<std::uint64_t> last_cycle_at;
  std::uint64_t last_served_stamp = 0;
  // Set when the owning session ended without deleting it: the engine-clock time of its expiry.
  std::optional<std::uint64_t> orphan_deadline;
  // The last message left with moreNotifications: the next one goes out with the next Publish
  // request rather than at the next publishing interval.
  bool more_pending = false;
  // Items whose next sample time changed other than by sampling (created, modified, enabled,
  // transferred, asked to resend): the next tick schedules them anew.
  std::vector<std::uint32_t> to_schedule;
  // The sum of its items' `held`.
  std::size_t held = 0;
  // The sum of its retained messages' `bytes`.
  std::size_t retained_bytes = 0;

  std::vector<std::uint32_t> available_sequence_numbers() const;
  void apply(const RevisedSubscription& revised);

  // The items in id order, as the publish cycle reports them: sorted once after items came or went
  // rather than at every message.
  const std::vector<std::pair<std::uint32_t, MonitoredItem*>>& items_by_id();
  void forget_item_order() { items_in_order_of_ = nullptr; }

 private:
  std::vector<std::pair<std::uint32_t, MonitoredItem*>> items_in_order_;
  // The table the order was taken from: a subscription moved or copied sorts again.
  const void* items_in_order_of_ = nullptr;
};

// When each data item is next due, by instant on the engine clock: a tick takes only the entries due
// at it. An item has one live entry (its schedule serial); older entries of an item that was
// rescheduled, and entries of items or subscriptions since deleted, are passed over when they come
// due, and dropped wholesale when they outnumber the live ones.
class SampleSchedule {
 public:
  // An item by its ids, and where the tables held it when the entry was made: those places stay
  // valid until an item or subscription is taken out (`Subscriptions::removals`), so until then a
  // tick reaches the item without looking it up.
  struct Entry {
    std::uint32_t subscription = 0;
    std::uint32_t item = 0;
    std::uint64_t serial = 0;
    Subscription* subscription_at = nullptr;
    MonitoredItem* item_at = nullptr;
    std::uint64_t removals = 0;
  };
  SampleSchedule() = default;
  // Its entries point into the tables of the Subscriptions it belongs to: it moves with them and
  // is never copied.
  SampleSchedule(const SampleSchedule&) = delete;
  SampleSchedule& operator=(const SampleSchedule&) = delete;
  SampleSchedule(SampleSchedule&&) = default;
  SampleSchedule& operator=(SampleSchedule&&) = default;
  void add(std::uint64_t due, Entry entry);
  // Moves every entry due at `now_ms` or before into `out`.
  void take_due(std::uint64_t now_ms, std::vector<Entry>& out);
  std::size_t size() const { return size_; }
  // The earliest instant with entries (some may be stale), kNoDeadline without any.
  std::uint64_t first_due() const { return due_.empty() ? kNoDeadline : due_.begin()->first; }
  void clear();

 private:
  using Instants = std::map<std::uint64_t, std::vector<Entry>>;
  Instants due_;
  std::vector<Instants::node_type> spare_;  // emptied instants with their storage, for reuse
  std::size_t size_ = 0;
};

// The queue slots data items hold against the budgets, counted once for a request that creates or
// modifies many items (a count per item would walk every item of the server for each).
struct QueuedSlots {
  std::size_t all = 0;
  std::size_t mine = 0;  // of the session's items
};

// The data-item queue size `requested` (already revised to the server's maximum) within what the
// memory budgets leave free beside the slots `held` (at least 1: an item's share of the item cap).
std::uint32_t within_queue_budget(std::uint32_t requested, const QueuedSlots& held);

class Subscriptions {
 public:
  Limits limits;
  std::unordered_map<std::uint32_t, Subscription> table;
  std::uint32_t next_subscription_id = 0;
  std::uint32_t next_monitored_item_id = 0;
  std::uint32_t cumulated_subscriptions = 0;
  // Counts subscriptions removed or moved to another session: a session may have lost its last one.
  std::uint64_t owner_changes = 0;
  // Counts the times items or subscriptions were taken out of the tables: a schedule entry made
  // before the last one may point at an item that is gone.
  std::uint64_t removals = 0;
  // The event items of every subscription (the sum of their event_items), kept as items and
  // subscriptions come and go: every logged service call asks whether there is any.
  std::size_t event_items = 0;
  // The sum of every subscription's retained_bytes.
  std::size_t retained_bytes = 0;

  std::uint32_t allocate_id();
  std::uint32_t allocate_item_id();
  Subscription* find_owned(std::uint32_t id, const SessionKey& session);
  std::optional<Subscription> remove(std::uint32_t id);
  // CreateSubscription after its request was revised: the server cap, then the session's share.
  std::expected<Subscription*, StatusCode> create(const SessionKey& session, const RevisedSubscription& revised,
                                                  bool publishing_enabled, std::uint8_t priority);
  std::size_t item_count() const;
  // The queue slots of every data item of the server, and of those of `session`.
  QueuedSlots queued_slots(const SessionKey& session) const;
  std::size_t count_of(const SessionKey& session) const;
  bool owns_any(const SessionKey& session) const;
  // Keeps a sent message for Republish within the limits of count and memory.
  void retain(Subscription& subscription, RetainedMessage message);
  // Drops a kept message of `subscription`, its position in the retransmission queue.
  void release(Subscription& subscription, std::deque<RetainedMessage>::iterator message);

  // What sample_due_items collects at each tick, kept for the next one.
  std::vector<SampleSchedule::Entry> due_entries;
  std::vector<std::pair<Subscription*, MonitoredItem*>> due_items;
  // The reads of a tick, shared by the due items that read the same value.
  struct SharedRead {
    MonitoredItem* lead = nullptr;  // the first item of the tick that reads it
    std::size_t left = 0;           // items still to be given the value
    std::optional<DataValue> value;
    std::size_t held = 0;  // held_size of the value
    std::optional<std::optional<std::pair<double, double>>> eu_range;  // fetched when an item needs it
  };
  struct SampleScratch {
    std::vector<std::uint32_t> slots;  // open-addressed: 1 + index in reads, 0 for a free slot
    std::vector<SharedRead> reads;
    std::vector<std::uint32_t> read_of;  // per due item, its read
  };
  SampleScratch sample_scratch;
  // Gives back the storage kept for the items of subscriptions since deleted; with no subscription
  // left, the schedule's entries too (`remove` calls it when it takes out the last one).
  void release_unused();

  // The sampling schedule (see sample_due_items); its serials never repeat.
  SampleSchedule schedule;
  std::uint64_t schedule_serials = 0;
  std::size_t schedule_check_at = 1024;  // schedule size at which stale entries are looked for
};

struct ItemCreate {
  NodeId node_id;
  std::uint32_t attribute_id = 13;
  String index_range;
  std::uint32_t monitoring_mode = 2;
  MonitoringParameters parameters;
  // Judged by the node checks' first read only; the item keeps no encoding.
  QualifiedName data_encoding;
};

struct ItemResult {
  StatusCode status;
  std::uint32_t id = 0;
  double revised_sampling_interval = 0;
  std::uint32_t revised_queue_size = 0;
  bool operator==(const ItemResult&) const = default;
};

// One item of CreateMonitoredItems after the node and access checks; `event_serial` is the event queue's
// last serial, so that an event item sees only later events. `held`: the queue slots counted once for
// the whole request, updated with the item's (none: counted for this item).
ItemResult create_monitored_item(Subscriptions& subscriptions, const SessionKey& session, std::uint32_t subscription_id,
                                 const ItemCreate& request, std::uint64_t event_serial, QueuedSlots* held = nullptr);
// One item of ModifyMonitoredItems; `has_eu_range` tells whether the item's node has an EURange. `held`
// as for create_monitored_item.
ItemResult modify_monitored_item(Subscriptions& subscriptions, const SessionKey& session, std::uint32_t subscription_id,
                                 std::uint32_t item_id, const MonitoringParameters& parameters, bool has_eu_range,
                                 QueuedSlots* held = nullptr);
std::vector<StatusCode> set_monitoring_mode(Subscription& subscription, MonitoringMode mode,
                                            std::span<const std::uint32_t> item_ids);
// `subscription` is one of `subscriptions`.
std::vector<StatusCode> delete_monitored_items(Subscriptions& subscriptions, Subscription& subscription,
                                               std::span<const std::uint32_t> item_ids);

struct TriggeringResults {
  std::vector<StatusCode> add;
  std::vector<StatusCode> remove;
};
// BadMonitoredItemIdInvalid for an unknown triggering item, BadTooManyOperations above 1,000 links.
std::expected<TriggeringResults, StatusCode> set_triggering(Subscription& subscription, std::uint32_t triggering_id,
                                                            std::span<const std::uint32_t> links_to_add,
                                                            std::span<const std::uint32_t> links_to_remove);
// Moves the subscription to `session` and answers the retained sequence numbers; none for an unknown id.
std::optional<std::vector<std::uint32_t>> transfer_subscription(Subscriptions& subscriptions, std::uint32_t id,
                                                                const SessionKey& session, bool send_initial_values);
const RetainedMessage* find_retained(const Subscription& subscription, std::uint32_t sequence_number);

// What the sampling step reads of the address space.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Never fails: a read that cannot be done answers a bad status and a Null value.
  virtual DataValue read(const NodeId& node, std::uint32_t attribute_id, const String& index_range) = 0;
  // The same written over `out`, the tick's slot for the read: a source that builds the value there
  // spares a move of every sample.
  virtual void read_into(const NodeId& node, std::uint32_t attribute_id, const String& index_range, DataValue& out) {
    out = read(node, attribute_id, index_range);
  }
  // The same for a data item, with the place the item keeps for the source (see ValueSite), so that
  // a source that finds the value the same way every time finds it once.
  virtual void read_site(const NodeId& node, std::uint32_t attribute_id, const String& index_range, ValueSite& site,
                         DataValue& out) {
    (void)site;
    read_into(node, attribute_id, index_range, out);
  }
  virtual std::optional<std::pair<double, double>> eu_range(const NodeId& node) = 0;
};

bool is_due(const MonitoredItem& item, std::uint64_t now_ms);
// Whether a sample differs enough from the reference (the newest queued value, else the value last
// reported) to be queued.
bool sample_passes(const MonitoredItem& item, const DataValue& sample,
                   std::optional<std::pair<double, double>> eu_range);
// Records one sample: filter, then the queue with its overflow rule. A sample that would hold more
// memory than `room` is queued as a BadOutOfMemory value without a value, once until a sample fits
// again. Gives the change of the item's `held`.
// A sample dropped by the filter is neither copied nor moved; one that passes is moved (or, shared
// with other items, copied) once, into its queue slot.
std::ptrdiff_t offer_sample(MonitoredItem& item, DataValue&& sample, std::optional<std::pair<double, double>> eu_range,
                            std::uint64_t now_ms, std::size_t room = ~std::size_t{0});
std::ptrdiff_t offer_sample(MonitoredItem& item, const DataValue& sample,
                            std::optional<std::pair<double, double>> eu_range, std::uint64_t now_ms,
                            std::size_t room = ~std::size_t{0});
// Empties a data item's queue, keeping the counts of held memory.
void drop_queued(Subscription& subscription, MonitoredItem& item);
// Why the memory the data items and the kept messages are counted as holding disagrees with what
// they hold, or the items' passes the server's budget; empty when it agrees (tests and fuzzing).
std::string counts_disagree(const Subscriptions& subscriptions);
void sample_due_items(Subscriptions& subscriptions, std::uint64_t now_ms, SampleSource& source);

struct ParkedPublish {
  std::vector<StatusCode> results;
  // The largest response the request's connection takes (0: none known): a message carries no more
  // notifications than fit in it.
  std::uint32_t max_response_size = 0;
  std::uint64_t deadline = kNoDeadline;
  std::uint32_t channel_id = 0;
  std::uint32_t request_id = 0;
  std::uint32_t request_handle = 0;
  std::uint32_t return_diagnostics = 0;
};

class ParkedPublishes {
 public:
  void push(const SessionKey& session, ParkedPublish request);
  std::optional<ParkedPublish> pop_oldest(const SessionKey& session);
  // Puts a request back at the front, where it was taken from.
  void push_front(const SessionKey& session, ParkedPublish request);
  std::vector<ParkedPublish> drain_expired(std::uint64_t now_ms);
  std::vector<ParkedPublish> take_by_handle(const SessionKey& session, std::uint32_t request_handle);
  void drop_session(const SessionKey& session);
  void drop_channel(std::uint32_t channel_id);
  // Drops the session's requests that came on another channel than `channel_id`.
  void keep_channel(const SessionKey& session, std::uint32_t channel_id);
  std::size_t size_of(const SessionKey& session) const;
  bool has(const SessionKey& session) const { return queues_.contains(session); }
  bool empty() const { return queues_.empty(); }
  // The earliest deadline of the parked requests, kNoDeadline without any.
  std::uint64_t first_deadline() const;
  // Takes the requests of every session not in `owners` (sorted): sessions left without subscriptions.
  std::vector<ParkedPublish> take_unowned(std::span<const SessionKey> owners);

 private:
  std::map<SessionKey, std::deque<ParkedPublish>> queues_;
};

// A subscription that moved to another session, still to be told to the session that lost it.
struct StatusChange {
  SessionKey session{};
  std::uint32_t subscription_id = 0;
  std::uint32_t sequence_number = 0;
  StatusCode status;
};

struct OutgoingPublish {
  std::uint32_t channel_id = 0;
  std::uint32_t request_id = 0;
  PublishResponse response;
};

// What the publish cycle asks of the address space about events.
struct EventContext {
  events::TypeTest is_subtype;
  // Whether `source` reaches the monitored node through HasEventSource or HasNotifier references.
  std::function<bool(const NodeId& monitored, const NodeId& source)> is_notifier_of;
};

// One session's share of the engine, as its diagnostics show it.
struct SessionShare {
  std::size_t subscriptions = 0;
  std::size_t monitored_items = 0;
  std::size_t publish_requests = 0;
};

// The subscription part of a server's state.
class SubscriptionState {
 public:
  Subscriptions subscriptions;
  ParkedPublishes parked;
  std::vector<ParkedPublish> cancelled;
  events::EventQueue events;
  std::uint64_t publish_stamp = 0;

  // The Publish request's admission: an immediate answer, or none when it was parked.
  std::optional<PublishResponse> admit_publish(const RequestHeader& header,
                                               std::span<const SubscriptionAcknowledgement> acknowledgements,
                                               const SessionKey& session, std::uint32_t channel_id,
                                               std::uint32_t request_id, std::uint64_t now_ms,
                                               std::uint32_t max_response_size = 0);
  void cancel_publishes(const SessionKey& session, std::uint32_t request_handle);
  // Pushes an event into the server's queue and answers its event id. An event item that had not
  // yet taken the record the push drops is marked to report the loss.
  Bytes raise(events::EventRecord record, const EventContext& context);
  // Whether any subscription has an event item. Without one, no record pushed now can ever be
  // delivered: an item created later starts after the last serial.
  bool has_event_items() const;
  // TransferSubscriptions took subscription `id` from the live session `from`: that session's next
  // Publish response carries a StatusChangeNotification with Good_SubscriptionTransferred.
  void notify_transferred(const SessionKey& from, std::uint32_t id);
  std::size_t status_changes_of(const SessionKey& session) const;
  SessionShare share_of(const SessionKey& session) const;
  // Session close or expiry: its parked requests go unanswered; its subscriptions are deleted or orphaned.
  void end_session(const SessionKey& session, bool delete_subscriptions, std::uint64_t now_ms);

  // Answers go only to channels that are open; closing one drops its answers and its parked requests.
  void open_channel(std::uint32_t channel_id) { live_channels_.insert(channel_id); }
  void close_channel(std::uint32_t channel_id);
  // The session now serves `channel_id` only: its requests parked on another channel go unanswered.
  void move_session(const SessionKey& session, std::uint32_t channel_id) { parked.keep_channel(session, channel_id); }
  std::deque<OutgoingPublish> take_publish_responses(std::uint32_t channel_id);
  bool has_answers() const { return !outbox_.empty(); }
  std::vector<std::uint32_t> channels_with_answers() const;

  // The earliest engine-clock instant at which a tick has work (a sample, a publishing interval, a
  // deadline, an answer to make); `now_ms` when it has work at once, kNoDeadline when it has none.
  // A tick before it would change nothing, so the ticks between may be skipped.
  std::uint64_t next_due_ms(std::uint64_t now_ms) const;

  // One engine tick: sampling, then the publish cycle. Answers the ids of the expired subscriptions.
  std::vector<std::uint32_t> tick(std::uint64_t now_ms, DateTime now, SampleSource& source,
                                  const EventContext& context);
  std::vector<std::uint32_t> publish_cycle(std::uint64_t now_ms, DateTime now, const EventContext& context);

 private:
  void deliver(OutgoingPublish response);
  std::optional<StatusChange> take_status_change(const SessionKey& session);
  // Storage a publish cycle reuses for the next one: the event fields of the message being built.
  // Released when the last subscription goes.
  void release_scratch();
  std::vector<EventFieldList> fields_;
  std::deque<StatusChange> status_changes_;
  // subscriptions.owner_changes when the publish cycle last answered sessions left without any.
  std::uint64_t owners_checked_ = 0;
  std::unordered_set<std::uint32_t> live_channels_;
  std::unordered_map<std::uint32_t, std::deque<OutgoingPublish>> outbox_;
};

// The DataChangeNotification body for (client handle, value) pairs; fails for a value the encoder refuses.
Result<ExtensionObject> encode_data_change(std::span<const std::pair<std::uint32_t, DataValue>> notifications);

// The same body written one notification at a time, as the values leave their queues; a value the
// encoder refuses fails finish() but is counted like the others.
class DataChangeBody {
 public:
  // Room for about `notifications` scalar values.
  void reserve(std::size_t notifications) { body_.reserve(8 + notifications * 24); }
  void add(std::uint32_t client_handle, const DataValue& value);
  std::size_t size() const { return count_; }
  // The octets written so far.
  std::size_t bytes() const { return body_.size(); }
  // Where the body stands, to take back the notifications added after it.
  struct Mark {
    std::size_t bytes = 0;
    std::size_t count = 0;
    bool failed = false;
  };
  Mark mark() const { return {body_.size(), count_, error_.has_value()}; }
  void rewind(const Mark& m);
  Result<ExtensionObject> finish();

 private:
  Buffer body_;
  std::size_t count_ = 0;
  std::optional<CodecError> error_;
};

}  // namespace velk::opcua::subscription

namespace velk::opcua::subscription::wire {

// The subscription services on the wire, after the caller validated the session and read the
// RequestHeader: each reads the rest of the body (which must be used up) and answers the encoded
// response body. A decoding failure is the caller's BadDecodingError fault.
Result<Bytes> create_subscription(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body);
Result<Bytes> modify_subscription(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body);
Result<Bytes> set_publishing_mode(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body);
Result<Bytes> delete_subscriptions(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                   Reader& body);
Result<Bytes> republish(SubscriptionState& state, const SessionKey& session, const RequestHeader& header, Reader& body);

// The caller's checks of one item to create (node, access, event notifier, percent deadband against the
// EURange): Good lets it through, any other status is the item's result. A current value that is bad or
// uncertain is no reason to refuse: the first notification carries that status.
using ItemCheck = std::function<StatusCode(const ItemCreate& item, bool event_item)>;

Result<Bytes> create_monitored_items(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body, const ItemCheck& check);
// `has_eu_range` tells whether a node has an EURange, which a percent deadband needs.
Result<Bytes> modify_monitored_items(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body, const std::function<bool(const NodeId&)>& has_eu_range);
Result<Bytes> set_monitoring_mode(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                  Reader& body);
Result<Bytes> delete_monitored_items(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body);
// Links to add and to remove are each capped at 1,000 (BadTooManyOperations); both may be empty.
Result<Bytes> set_triggering(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                             Reader& body);
// `may_take` tells whether the requesting session may take a subscription from its current owner
// (BadUserAccessDenied otherwise); the session's own share of subscriptions still applies.
Result<Bytes> transfer_subscriptions(SubscriptionState& state, const SessionKey& session, const RequestHeader& header,
                                     Reader& body, const std::function<bool(const SessionKey& owner)>& may_take);

}  // namespace velk::opcua::subscription::wire
