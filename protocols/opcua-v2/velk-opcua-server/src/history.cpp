// Value history store, updates, raw reads with continuation points and processed reads.
#include "velk/opcua/history.hpp"
#include "velk/opcua/node_ids.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace velk::opcua::history {

std::int64_t key_of(const DataValue& value, DateTime now) {
  if (value.source_timestamp) return value.source_timestamp->ticks;
  if (value.server_timestamp) return value.server_timestamp->ticks;
  return now.ticks;
}

namespace {

// Removes the node's oldest value: the smallest key's earliest recording.
std::uint64_t drop_oldest(NodeValueHistory& h) {
  auto first = h.values.begin();
  const std::uint64_t held = held_size(first->second.front());
  first->second.erase(first->second.begin());
  if (first->second.empty()) h.values.erase(first);
  --h.count;
  h.held -= std::min(h.held, held);
  return held;
}

std::uint64_t held_of(const std::vector<DataValue>& list) {
  std::uint64_t held = 0;
  for (const DataValue& v : list) held += held_size(v);
  return held;
}

}  // namespace

bool HistoryStore::admits(const NodeId& node, const NodeValueHistory* h, std::uint64_t value_held) const {
  const std::uint64_t node_budget = h ? h->byte_capacity : node_bytes;
  if (value_held > node_budget || node_budget - value_held < sizeof(DataValue)) return false;
  // The node's own values may all give way; the other nodes' values stay.
  const std::uint64_t others = held_ - std::min(held_, h ? h->held : 0);
  if (value_held > held_bytes || held_bytes - value_held < others) return false;
  if (!(h ? h->client : client_node && client_node(node))) return true;
  const std::uint64_t value_bytes = sizeof(DataValue) + value_held;
  const std::uint64_t client_others = client_ - std::min(client_, h ? h->bytes() : 0);
  return value_bytes <= client_bytes && client_bytes - value_bytes >= client_others;
}

bool HistoryStore::admits(const NodeId& node, const DataValue& value) const {
  return admits(node, node_values(node), held_size(value));
}

bool HistoryStore::record_value(const NodeId& node, const DataValue& value, DateTime now) {
  const std::uint64_t value_held = held_size(value);
  auto it = values_.find(node);
  if (!admits(node, it == values_.end() ? nullptr : &it->second, value_held)) return false;
  if (it == values_.end()) {
    it = values_.try_emplace(node).first;
    it->second.capacity = capacity;
    it->second.byte_capacity = node_bytes;
    it->second.client = client_node && client_node(node);
  }
  NodeValueHistory& h = it->second;
  const std::uint64_t before = h.bytes();
  h.values[key_of(value, now)].push_back(value);
  ++h.count;
  h.held += value_held;
  held_ += value_held;
  charge(h, before);
  // Admitted, so the loop ends at the latest once the value itself has given way.
  while (!h.values.empty() && (h.count > h.capacity || h.bytes() > h.byte_capacity || held_ > held_bytes ||
                               (h.client && client_ > client_bytes))) {
    const std::uint64_t had = h.bytes();
    held_ -= std::min(held_, drop_oldest(h));
    charge(h, had);
  }
  return true;
}

void HistoryStore::remove_node_values(const NodeId& node) {
  auto it = values_.find(node);
  if (it == values_.end()) return;
  held_ -= std::min(held_, it->second.held);
  if (it->second.client) client_ -= std::min(client_, it->second.bytes());
  values_.erase(it);
}

void HistoryStore::delete_values_in_range(const NodeId& node, std::int64_t start, std::int64_t end) {
  auto it = values_.find(node);
  if (it == values_.end() || start > end) return;
  NodeValueHistory& h = it->second;
  const std::uint64_t before = h.bytes();
  auto from = h.values.lower_bound(start), to = h.values.lower_bound(end);
  std::uint64_t removed = 0, held = 0;
  for (auto k = from; k != to; ++k) {
    removed += k->second.size();
    held += held_of(k->second);
  }
  h.values.erase(from, to);
  h.count -= std::min(h.count, removed);
  h.held -= std::min(h.held, held);
  held_ -= std::min(held_, held);
  charge(h, before);
}

void HistoryStore::delete_values_at(const NodeId& node, std::span<const DateTime> times) {
  auto it = values_.find(node);
  if (it == values_.end()) return;
  NodeValueHistory& h = it->second;
  const std::uint64_t before = h.bytes();
  for (DateTime t : times) {
    auto k = h.values.find(t.ticks);
    if (k == h.values.end()) continue;
    const std::uint64_t held = held_of(k->second);
    h.count -= std::min<std::uint64_t>(h.count, k->second.size());
    h.held -= std::min(h.held, held);
    held_ -= std::min(held_, held);
    h.values.erase(k);
  }
  charge(h, before);
}

const NodeValueHistory* HistoryStore::node_values(const NodeId& node) const {
  auto it = values_.find(node);
  return it == values_.end() ? nullptr : &it->second;
}

StatusCode update_value(HistoryStore& store, const NodeId& node, PerformUpdate mode, const DataValue& v,
                        DateTime now) {
  const std::int64_t key = key_of(v, now);
  const NodeValueHistory* h = store.node_values(node);
  const bool exists = h && h->values.contains(key);
  const DateTime at{key};
  switch (mode) {
    case PerformUpdate::Insert:
      if (exists) return kBadEntryExists;
      return store.record_value(node, v, now) ? kGoodEntryInserted : kBadOutOfMemory;
    case PerformUpdate::Replace:
    case PerformUpdate::Update:
      if (!exists && mode == PerformUpdate::Replace) return kBadNoEntryExists;
      // Asked before anything goes: a value refused leaves the entry as it was.
      if (!store.admits(node, v)) return kBadOutOfMemory;
      // Replacing takes every value under the timestamp, so the entry holds only the new one.
      if (exists) store.delete_values_at(node, std::span(&at, 1));
      (void)store.record_value(node, v, now);
      return exists ? kGoodEntryReplaced : kGoodEntryInserted;
    case PerformUpdate::Remove:
      if (!exists) return kBadNoEntryExists;
      store.delete_values_at(node, std::span(&at, 1));
      return StatusCode::good();
  }
  return kBadInvalidArgument;
}

UpdateOutcome update_data(HistoryStore& store, const NodeId& node, std::uint32_t perform,
                          std::span<const DataValue> values, DateTime now) {
  if (perform < 1 || perform > 4) return {kBadInvalidArgument, {}};
  const auto mode = static_cast<PerformUpdate>(perform);
  UpdateOutcome out{StatusCode::good(), {}};
  out.operation_results.reserve(values.size());
  for (const DataValue& v : values) out.operation_results.push_back(update_value(store, node, mode, v, now));
  return out;
}

std::optional<RawRead> read_raw(const HistoryStore& store, const NodeId& node, std::int64_t start, std::int64_t end,
                                std::uint64_t max_values, std::optional<Position> from) {
  const NodeValueHistory* h = store.node_values(node);
  if (!h) return std::nullopt;
  RawRead out;
  out.values.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_values, 1024)));
  const auto skip_of = [&](std::int64_t key) { return from && from->key == key ? from->index : 0; };
  if (start <= end) {
    for (auto it = h->values.lower_bound(from ? from->key : start); it != h->values.end() && it->first < end; ++it) {
      for (std::uint64_t i = skip_of(it->first); i < it->second.size(); ++i) {
        if (out.values.size() >= max_values) {
          out.next = Position{it->first, i};
          return out;
        }
        out.values.push_back(it->second[i]);
      }
    }
    return out;
  }
  // Reversed range: newest first, startTime inclusive and endTime exclusive as in the forward read.
  for (auto it = std::make_reverse_iterator(h->values.upper_bound(from ? from->key : start));
       it != h->values.rend() && it->first > end; ++it) {
    const auto& list = it->second;
    for (std::uint64_t i = skip_of(it->first); i < list.size(); ++i) {
      if (out.values.size() >= max_values) {
        out.next = Position{it->first, i};
        return out;
      }
      out.values.push_back(list[list.size() - 1 - i]);
    }
  }
  return out;
}

NodeRead Continuations::read(const HistoryStore& store, const SessionKey& session, const NodeId& node,
                             std::int64_t start, std::int64_t end, std::uint32_t max_values, std::uint64_t now_ms) {
  const std::uint64_t limit = max_values == 0 ? ~std::uint64_t{0} : max_values;
  auto raw = read_raw(store, node, start, end, limit);
  if (!raw) return {StatusCode::good(), {}, std::nullopt};
  if (!raw->next) return {StatusCode::good(), std::move(raw->values), std::nullopt};
  auto point = points_.add(session, HistoryContinuation{*raw->next, start, end, limit, node, now_ms});
  if (!point) return {kBadNoContinuationPoints, {}, std::nullopt};
  return {StatusCode::good(), std::move(raw->values), Bytes::copy_of(std::span<const std::uint8_t>(*point))};
}

NodeRead Continuations::resume(const HistoryStore& store, const SessionKey& session, const NodeId& node,
                               const ByteString& point, bool release) {
  if (!point) return {kBadInvalidArgument, {}, std::nullopt};
  HistoryContinuation* c = points_.find(session, point->span());
  if (!c || !(c->node_id == node)) return {kBadContinuationPointInvalid, {}, std::nullopt};
  if (release) {
    points_.erase(session, point->span());
    return {StatusCode::good(), {}, std::nullopt};
  }
  auto raw = read_raw(store, node, c->start, c->end, c->max_values, c->position);
  if (!raw || !raw->next) {
    points_.erase(session, point->span());
    return {StatusCode::good(), raw ? std::move(raw->values) : std::vector<DataValue>{}, std::nullopt};
  }
  c->position = *raw->next;
  return {StatusCode::good(), std::move(raw->values), point};
}

void Continuations::sweep(std::uint64_t now_ms) {
  points_.erase_if([&](const HistoryContinuation& c) {
    return now_ms >= c.created_at_ms && now_ms - c.created_at_ms >= kContinuationLifeMs;
  });
}

void Continuations::drop_session(const SessionKey& session) { points_.drop_session(session); }

// ---- processed reads ----

std::optional<Aggregate> aggregate_of(const NodeId& id) {
  const auto n = id.ns0_numeric();
  if (!n) return std::nullopt;
  // Older ids clients still send for four of them; they name no namespace-0 node.
  constexpr std::uint32_t kOlderCount = 2303, kOlderAverage = 2307, kOlderMinimum = 2308, kOlderMaximum = 2309;
  switch (*n) {
    case node_ids::AggregateFunction_Count:
    case kOlderCount:
      return Aggregate::Count;
    case node_ids::AggregateFunction_Average:
    case kOlderAverage:
      return Aggregate::Average;
    case node_ids::AggregateFunction_Minimum:
    case kOlderMinimum:
      return Aggregate::Minimum;
    case node_ids::AggregateFunction_Maximum:
    case kOlderMaximum:
      return Aggregate::Maximum;
    case node_ids::AggregateFunction_Start:
      return Aggregate::Start;
    case node_ids::AggregateFunction_End:
      return Aggregate::End;
    default:
      return std::nullopt;  // 3707 and 3708 are the session diagnostics arrays, never aggregates
  }
}

StatusCode check_processed(const ProcessedRequest& r) {
  if (r.end <= r.start || !std::isfinite(r.processing_interval) || !(r.processing_interval > 0))
    return kBadInvalidArgument;
  const double t = r.processing_interval * 10000.0;
  if (!std::isfinite(t) || t < 1.0 || t > 9223372036854775808.0) return kBadInvalidArgument;
  if (r.aggregates.empty() || r.aggregates.size() > 32) return kBadInvalidArgument;
  const __int128 step =
      t >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(t);
  const __int128 n = (static_cast<__int128>(r.end) - r.start + step - 1) / step;
  if (n > static_cast<__int128>(kMaxProcessedValues) ||
      n * static_cast<__int128>(r.aggregates.size()) > static_cast<__int128>(kMaxProcessedValues))
    return kBadTooManyOperations;
  return StatusCode::good();
}

namespace {

std::optional<double> processed_number(const Variant& v) {
  const auto* s = v.scalar();
  if (!s) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint32_t> ||
                      std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, float> ||
                      std::is_same_v<T, double>)
          return static_cast<double>(x);
        else
          return std::nullopt;
      },
      *s);
}

DataValue aggregate_value(const NodeId& id, const std::vector<const DataValue*>& values, std::int64_t at) {
  DataValue out;
  out.source_timestamp = DateTime{at};
  const auto kind = aggregate_of(id);
  if (kind == Aggregate::Count) {
    out.value = Variant(ScalarValue(static_cast<std::int32_t>(values.size())));
    return out;
  }
  std::vector<double> numbers;
  numbers.reserve(4);
  for (const DataValue* v : values)
    if (auto d = processed_number(v->value)) numbers.push_back(*d);
  if (numbers.empty()) {
    out.status = kBadNoMatch;
    return out;
  }
  if (!kind) {
    out.status = kBadNotSupported;
    return out;
  }
  double result = 0;
  switch (*kind) {
    case Aggregate::Average:
      result = -0.0;
      for (double d : numbers) result += d;
      result /= static_cast<double>(numbers.size());
      break;
    case Aggregate::Minimum:
      result = std::numeric_limits<double>::infinity();
      for (double d : numbers)
        if (d < result) result = d;
      break;
    case Aggregate::Maximum:
      result = -std::numeric_limits<double>::infinity();
      for (double d : numbers)
        if (d > result) result = d;
      break;
    case Aggregate::Start:
      result = numbers.front();
      break;
    case Aggregate::End:
      result = numbers.back();
      break;
    case Aggregate::Count:
      break;
  }
  out.value = Variant(ScalarValue(result));
  return out;
}

}  // namespace

std::optional<std::vector<DataValue>> read_processed(const HistoryStore& store, const NodeId& node,
                                                     const ProcessedRequest& r) {
  const NodeValueHistory* h = store.node_values(node);
  if (!h) return std::nullopt;
  const double ticks = std::max(r.processing_interval, 1.0) * 10000.0;
  const std::int64_t length =
      ticks >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ticks);
  std::vector<DataValue> out;
  std::vector<const DataValue*> in_interval;
  std::int64_t s = r.start;
  for (std::uint64_t n = 0; n < kMaxProcessedValues; ++n) {
    std::int64_t e_prime;
    if (__builtin_add_overflow(s, length, &e_prime)) e_prime = std::numeric_limits<std::int64_t>::max();
    const std::int64_t e = std::min(r.end, e_prime);
    in_interval.clear();
    for (auto it = h->values.lower_bound(s); it != h->values.end() && it->first < e; ++it)
      for (const DataValue& v : it->second) in_interval.push_back(&v);
    for (const NodeId& id : r.aggregates) out.push_back(aggregate_value(id, in_interval, e));
    if (e_prime >= r.end) break;
    s = e;
  }
  return out;
}

}  // namespace velk::opcua::history
