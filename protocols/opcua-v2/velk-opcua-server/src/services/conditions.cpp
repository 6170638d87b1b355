// The condition registry: enabled, acknowledged and confirmed states of alarm-like objects, their
// comments, and the event each state change produces.
#include "velk/opcua/services.hpp"

#include <algorithm>

namespace velk::opcua {
namespace {

// Numeric identifiers become bare digits, so the namespace drops out: ns=2;i=1001 gives "1001".
// The other identifier kinds keep the full formatted NodeId.
std::string source_text(const NodeId& id) {
  if (const auto* n = std::get_if<std::uint32_t>(&id.identifier)) return std::to_string(*n);
  return fmt::format("{}", id);
}

// An empty string counts as blank, because all_of holds for an empty range. The range from tab to
// carriage return also takes in line feed, vertical tab and form feed.
bool blank(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

bool ConditionRegistry::has_source(const NodeId& source) const {
  return std::ranges::any_of(records, [&](const Condition& c) { return c.source == source; });
}

// The pointer refers to the entry in records itself, so what the state methods write through it
// changes the registry.
Condition* ConditionRegistry::find(const NodeId& id) {
  auto it = std::ranges::find_if(records, [&](const Condition& c) { return c.condition_id == id; });
  return it == records.end() ? nullptr : &*it;
}

// The cast lets both overloads share one search, and the non-const one modifies nothing itself.
const Condition* ConditionRegistry::find(const NodeId& id) const {
  return const_cast<ConditionRegistry*>(this)->find(id);
}

ConditionEvent ConditionRegistry::event_of(const Condition& c, Bytes event_id, DateTime time) const {
  return ConditionEvent{std::move(event_id), c.source,  source_text(c.source) + "/" + c.name,
                        c.message,           c.name,    time,
                        c.severity,          c.enabled, c.acknowledged,
                        c.confirmed};
}

StatusCode ConditionRegistry::set_enabled(const NodeId& id, bool target, Bytes event_id, DateTime now,
                                          const ConditionEventSink& sink) {
  Condition* c = find(id);
  if (!c) return codes::kBadNodeIdUnknown;
  // Asking for the state already held is refused, so it produces no event and leaves last_event_id
  // as it was.
  if (c->enabled == target) return codes::kBadInvalidState;
  c->enabled = target;
  // Copied here because the next line moves event_id away. This is the id that acknowledge and
  // confirm compare against.
  c->last_event_id = event_id;
  if (sink) sink(event_of(*c, std::move(event_id), now));
  return codes::kGood;
}

StatusCode ConditionRegistry::acknowledge(const NodeId& id, const Bytes& event_id, DateTime now,
                                          const ConditionEventSink& sink) {
  Condition* c = find(id);
  if (!c) return codes::kBadNodeIdUnknown;
  // Only the id stored last is accepted. An event from before the latest enable or disable can
  // therefore no longer be acknowledged.
  if (!(c->last_event_id == event_id)) return codes::kBadEventIdUnknown;
  if (c->acknowledged) return codes::kBadInvalidState;
  c->acknowledged = true;
  // The event goes out under the client's own id and last_event_id stays unchanged, so the same id
  // serves for a later confirm.
  if (sink) sink(event_of(*c, event_id, now));
  return codes::kGood;
}

StatusCode ConditionRegistry::confirm(const NodeId& id, const Bytes& event_id, DateTime now,
                                      const ConditionEventSink& sink) {
  Condition* c = find(id);
  if (!c) return codes::kBadNodeIdUnknown;
  if (!(c->last_event_id == event_id)) return codes::kBadEventIdUnknown;
  // Confirming needs a prior acknowledgement and works once.
  if (!c->acknowledged || c->confirmed) return codes::kBadInvalidState;
  c->confirmed = true;
  if (sink) sink(event_of(*c, event_id, now));
  return codes::kGood;
}

StatusCode ConditionRegistry::add_comment(const NodeId& id, std::string_view author, std::string text, DateTime now) {
  if (blank(text)) return codes::kBadInvalidArgument;
  Condition* c = find(id);
  if (!c) return codes::kBadNodeIdUnknown;
  // At the cap the oldest comment, at the front, makes room for the new one.
  if (c->comments.size() >= Condition::kMaxComments) c->comments.erase(c->comments.begin());
  c->comments.push_back({std::string(author), std::move(text), now});
  return codes::kGood;
}

}  // namespace velk::opcua
