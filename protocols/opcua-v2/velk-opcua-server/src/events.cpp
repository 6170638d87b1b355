// Event queue, monitoring-filter validation and where-clause evaluation.
#include "velk/opcua/events.hpp"

#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"
#include "velk/security/crypto.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace velk::opcua::events {
namespace {

// Checked against the raw element count before the clause is decoded, which also bounds the memo
// table of an evaluation.
constexpr std::int32_t kMaxWhereElements = 256;

// Shared by validation and matching, so a clause accepted when the item is made is decoded under
// the same limits for each event.
const DecodeLimits kEventLimits{kStandardMaxString, kStandardMaxByteString, kStandardMaxArray};

Variant localized(std::optional<std::string_view> text) {
  LocalizedText t;
  if (text) t.text = std::string(*text);
  return Variant(ScalarValue(std::move(t)));
}

// Absent text becomes a String without a value, not an empty one; text_of then gives nothing for
// it, so Like has no result.
Variant string_value(std::optional<std::string_view> text) {
  return Variant(ScalarValue(text ? String(std::string(*text)) : String()));
}

Variant boolean(bool b) { return Variant(ScalarValue(b)); }

// An entry whose node ids cannot be encoded is left out, so the array may be shorter than the
// record's list. A record without changes gives an empty Variant instead of an empty array.
Variant changes_of(const EventRecord& record) {
  if (!record.changes) return {};
  std::vector<ExtensionObject> out;
  out.reserve(record.changes->size());
  for (const ModelChange& c : *record.changes) {
    Buffer body;
    if (!binary::write_node_id(body, c.affected) || !binary::write_node_id(body, c.affected_type)) continue;
    body.push_back(c.verb);
    Bytes encoded = Bytes::from_vector(std::move(body));
    out.push_back(ExtensionObject::binary(type_ids::ModelChangeStructureDataType, std::move(encoded)));
  }
  return Variant(ArrayValue(std::move(out)));
}

// A state variable's Id names the state's Boolean, the way clients select it.
std::optional<bool> state_of(const EventRecord& record, std::string_view state) {
  // A record that does not carry the state still answers: enabled, not acknowledged, not
  // confirmed. Only an unknown state name gives no value.
  if (state == "EnabledState") return record.enabled_state.value_or(true);
  if (state == "AckedState" || state == "AcknowledgedState") return record.acked_state.value_or(false);
  if (state == "ConfirmedState") return record.confirmed_state.value_or(false);
  return std::nullopt;
}

using Result_ = std::optional<Variant>;  // no value: the operand or element has no result

// Evaluates one where clause for one record. It holds references only, so the record, the elements
// and the type test must outlive it; matches_where keeps it on its stack.
struct WhereEvaluation {
  const EventRecord& record;
  const std::vector<ContentFilterElement>& elements;
  const TypeTest& is_subtype;
  // Each (element, depth) is evaluated once per record, so elements that are referred to many times do
  // not multiply the work done on the server's owner.
  std::vector<std::optional<Result_>> memo;

  WhereEvaluation(const EventRecord& r, const std::vector<ContentFilterElement>& e, const TypeTest& t)
      : record(r), elements(e), is_subtype(t), memo(e.size() * (kMaxWhereDepth + 1)) {}

  // The slot has two layers: an empty outer optional means not computed yet, an empty inner one
  // means computed without a result. Were the maximum depth 4, element 2 at depth 1 would use slot
  // 2 * 5 + 1 = 11. The reference stays valid through the recursion because memo never grows after
  // construction.
  Result_ element(std::size_t index, int depth) {
    if (depth > kMaxWhereDepth || index >= elements.size()) return std::nullopt;
    auto& slot = memo[index * (kMaxWhereDepth + 1) + static_cast<std::size_t>(depth)];
    if (!slot) slot = compute(index, depth);
    return *slot;
  }

  // Resolves operand k of element holder. A missing operand, an unknown operand type, a failed
  // decode or bytes left over all give no result, which is different from a result that is a null
  // Variant.
  Result_ operand(std::size_t holder, std::size_t k, int depth) {
    const auto& ops = elements[holder].filter_operands;
    if (k >= ops.size()) return std::nullopt;
    const ExtensionObject& op = ops[k];
    const auto id = op.type_id.ns0_numeric();
    if (!id || op.encoding == ExtensionObjectEncoding::None) return std::nullopt;
    Reader in(op.body.value_or(Bytes{}));
    switch (*id) {
      case type_ids::LiteralOperand: {
        auto v = binary::read_variant(in, kEventLimits, 0);
        if (!v || in.remaining() != 0) return std::nullopt;
        return std::move(*v);
      }
      case type_ids::SimpleAttributeOperand: {
        auto s = SimpleAttributeOperand::decode(in, kEventLimits);
        if (!s || in.remaining() != 0 || s->browse_path.empty()) return std::nullopt;
        return select_field(record, s->browse_path);
      }
      case type_ids::ElementOperand: {
        // The load takes its four bytes unchecked here, so the exact length is tested first.
        if (in.remaining() != 4) return std::nullopt;
        const std::uint32_t j = in.load<std::uint32_t>();
        // A reference may only point to an element with a smaller index than its holder. Each step
        // therefore goes down and no cycle can form; matches_where starts from the last element
        // for the same reason.
        if (j >= holder) return std::nullopt;
        return element(j, depth);
      }
      default:
        return std::nullopt;
    }
  }

  std::optional<double> number(std::size_t i, std::size_t k, int depth) {
    auto v = operand(i, k, depth);
    if (!v || !v->scalar()) return std::nullopt;
    return as_number(*v->scalar());
  }

  // Anything but a Boolean true counts as false, including null and numbers. And, Or and the final
  // verdict rely on this; Not does not.
  static bool is_true(const Variant& v) {
    const auto* s = v.scalar();
    const bool* b = s ? std::get_if<bool>(s) : nullptr;
    return b && *b;
  }

  // Computes one element without looking at the memo; callers go through element(). Operands are
  // resolved one level deeper, and one that is needed but has no result leaves the element without
  // a result too.
  Result_ compute(std::size_t i, int depth) {
    const int d = depth + 1;
    const std::size_t n = elements[i].filter_operands.size();
    switch (elements[i].filter_operator) {
      case 0: {  // Equals
        auto a = operand(i, 0, d);
        if (!a) return std::nullopt;
        auto b = operand(i, 1, d);
        if (!b) return std::nullopt;
        // Whole Variants are compared, without the conversion to double that the ordering
        // operators make.
        return boolean(*a == *b);
      }
      case 1: {  // IsNull
        // An operand that cannot be resolved has no result here, while one that resolves to a null
        // Variant, such as an unknown field name, answers true.
        auto a = operand(i, 0, d);
        if (!a) return std::nullopt;
        return boolean(a->is_null());
      }
      case 2:
      case 3:
      case 4:
      case 5: {  // GreaterThan, LessThan, GreaterThanOrEqual, LessThanOrEqual
        auto x = number(i, 0, d);
        if (!x) return std::nullopt;
        auto y = number(i, 1, d);
        if (!y) return std::nullopt;
        switch (elements[i].filter_operator) {
          case 2:
            return boolean(*x > *y);
          case 3:
            return boolean(*x < *y);
          case 4:
            return boolean(*x >= *y);
          default:
            return boolean(*x <= *y);
        }
      }
      case 6: {  // Like
        auto v = operand(i, 0, d);
        if (!v || !v->scalar()) return std::nullopt;
        auto value = text_of(*v->scalar());
        if (!value) return std::nullopt;
        auto p = operand(i, 1, d);
        if (!p || !p->scalar()) return std::nullopt;
        auto pattern = text_of(*p->scalar());
        if (!pattern) return std::nullopt;
        return boolean(like_match(*value, *pattern));
      }
      case 7: {  // Not
        // Needs a real Boolean: negating a missing or non-Boolean operand has no result, so it
        // cannot turn into true.
        auto a = operand(i, 0, d);
        const auto* s = a ? a->scalar() : nullptr;
        const bool* b = s ? std::get_if<bool>(s) : nullptr;
        if (!b) return std::nullopt;
        return boolean(!*b);
      }
      case 8: {  // Between
        auto x = number(i, 0, d);
        if (!x) return std::nullopt;
        auto lo = number(i, 1, d);
        if (!lo) return std::nullopt;
        auto hi = number(i, 2, d);
        if (!hi) return std::nullopt;
        // Both ends are included: 5 lies between 5 and 10.
        return boolean(*lo <= *x && *x <= *hi);
      }
      case 9: {  // InList
        auto a = operand(i, 0, d);
        if (!a) return std::nullopt;
        // The search stops at the first match, so the order of the list matters. For the value 3,
        // the list 1, 3, unresolvable answers true, but 1, unresolvable, 3 has no result. An
        // element with only the value answers false.
        for (std::size_t k = 1; k < n; ++k) {
          auto b = operand(i, k, d);
          if (!b) return std::nullopt;
          if (*a == *b) return boolean(true);
        }
        return boolean(false);
      }
      case 10:
      case 11: {  // And, Or
        if (n < 2) return std::nullopt;
        // Both sides are resolved before either is judged, so true Or an unresolvable operand has
        // no result instead of true.
        auto a = operand(i, 0, d);
        auto b = operand(i, 1, d);
        if (!a || !b) return std::nullopt;
        const bool x = is_true(*a), y = is_true(*b);
        return boolean(elements[i].filter_operator == 10 ? (x && y) : (x || y));
      }
      case 14: {  // OfType
        auto a = operand(i, 0, d);
        const auto* s = a ? a->scalar() : nullptr;
        const NodeId* type = s ? std::get_if<NodeId>(s) : nullptr;
        if (!type) return std::nullopt;
        // Without a type test the answer is false; an operand that is not a NodeId has no result
        // at all.
        return boolean(is_subtype && is_subtype(record.event_type, *type));
      }
      default:
        return std::nullopt;
    }
  }
};

}  // namespace

// Ids are cut from a per-thread block of the secure generator's bytes: one draw (with its locks and
// fork check) serves 256 ids. With the call log on, every request raises an audit event, and a draw
// per id was a large share of serving a Read. The process never forks without exec, so no two
// processes hand out the same block.
Bytes fresh_event_id() {
  constexpr std::size_t kIdSize = 16;
  constexpr std::size_t kBlockSize = 256 * kIdSize;
  thread_local std::array<std::uint8_t, kBlockSize> block{};
  // Starting at the block size marks the block as used up, so the first call on each thread draws
  // fresh bytes.
  thread_local std::size_t used = kBlockSize;
  if (used == kBlockSize) {
    // A failing secure source is a broken platform; the id then stays zero rather than predictable,
    // and the next id asks the source again.
    if (!security::crypto::random_bytes(block)) return Bytes::copy_of(std::array<std::uint8_t, kIdSize>{});
    // Reached only after a successful draw. A failed one leaves used at the block size, which is
    // what makes the next call try again.
    used = 0;
  }
  auto id = Bytes::copy_of(std::span(block).subspan(used, kIdSize));
  // Bytes handed out are not kept.
  std::memset(block.data() + used, 0, kIdSize);
  // The refill test is an equality, so the block size must stay a multiple of the id size: after
  // 256 ids of 16 bytes, used is exactly 4096.
  used += kIdSize;
  return id;
}

// Zero is never handed out: when the counter wraps, it is stepped once more and gives 1.
std::uint64_t EventQueue::next_serial() {
  if (++last_serial_ == 0) ++last_serial_;
  return last_serial_;
}

EventRecord overflow_record() {
  EventRecord overflow;
  overflow.source_name = "Server";
  overflow.message = "Event queue overflow";
  overflow.event_type = NodeId::numeric(0, node_ids::EventQueueOverflowEventType);
  overflow.source_node = NodeId::numeric(0, node_ids::Server);
  overflow.event_id = fresh_event_id();
  overflow.time = DateTime::now();
  overflow.receive_time = DateTime::now();
  overflow.severity = 1;
  return overflow;
}

// Any serial the caller set is replaced. The id is copied first because the record is moved into
// the queue. Beyond the capacity the oldest records go, so the serials still held rise but need
// not start at 1.
Bytes EventQueue::push(EventRecord record) {
  record.serial = next_serial();
  Bytes id = record.event_id;
  records_.push_back(std::move(record));
  while (records_.size() > kEventQueueCapacity) records_.pop_front();
  return id;
}

// Sorts a filter into three outcomes: a data change filter, an event filter, or an empty
// MonitoringFilter when there is nothing to apply. Everything matches_where later needs to decode
// is tried here, so that a bad clause is refused with a status instead of silently matching no
// event.
std::expected<MonitoringFilter, StatusCode> validate_event_filter(const ExtensionObject& filter) {
  if (filter.type_id != NodeId::numeric(0, type_ids::EventFilter) || filter.encoding == ExtensionObjectEncoding::None) {
    auto dc = DataChangeFilter::from_extension_object(filter);
    if (!dc) return std::unexpected(kBadFilterNotAllowed);
    if (!*dc) return MonitoringFilter{};
    return MonitoringFilter{**dc};
  }
  const auto bad = std::unexpected(kBadMonitoredItemFilterInvalid);
  if (filter.encoding != ExtensionObjectEncoding::Binary || !filter.body || filter.body->size() < 4) return bad;
  auto parsed = EventFilter::from_body(*filter.body, kEventLimits);
  if (!parsed) return bad;
  StoredEventFilter out{std::move(parsed->select_clauses), std::nullopt};
  if (parsed->where_clause) {
    const Bytes& rest = *parsed->where_clause;
    if (rest.size() < 4) return bad;
    std::int32_t count;
    std::memcpy(&count, rest.data(), 4);
    // The clause starts with its element count, where -1 is a null array and 0 an empty one.
    // Either must be the whole clause and leaves where_clause unset, so every event passes; 257 is
    // refused before anything is decoded.
    if (count < -1 || count > kMaxWhereElements) return bad;
    if (count <= 0) {
      if (rest.size() != 4) return bad;
    } else {
      // Kept in encoded form; matches_where decodes it again for each record.
      out.where_clause = rest;
    }
  }
  if (out.select_clauses.empty() || out.select_clauses.size() > kMaxSelectClauses) return bad;
  if (out.where_clause && !ContentFilter::decode(out.where_clause, kEventLimits)) return bad;
  for (const auto& clause : out.select_clauses)
    if (clause.browse_path.empty()) return bad;
  return MonitoringFilter{std::move(out)};
}

// AckedState/Id gives the state's Boolean. In other paths only the last name counts, and
// namespaces are not compared: a path X/Severity gives the severity.
Variant select_field(const EventRecord& record, std::span<const QualifiedName> path) {
  if (path.empty()) return {};
  if (path.size() == 2 && path[1].name == "Id")
    if (auto state = state_of(record, path[0].name)) return boolean(*state);
  return select_field(record, path.back().name);
}

// An unknown name gives an empty Variant, not an error, so a select clause still has a value in
// its place.
Variant select_field(const EventRecord& record, std::string_view name) {
  if (name == "Time") return Variant(ScalarValue(record.time));
  if (name == "ReceiveTime") return Variant(ScalarValue(record.receive_time));
  if (name == "EventId") return Variant(ScalarValue(ByteString(record.event_id)));
  if (name == "EventType") return Variant(ScalarValue(record.event_type));
  if (name == "SourceNode") return Variant(ScalarValue(record.source_node));
  if (name == "SourceName") return string_value(record.source_name);
  if (name == "Message") return localized(record.message);
  if (name == "Severity") return Variant(ScalarValue(record.severity));
  if (name == "ConditionName") {
    if (!record.condition_name) return string_value(std::nullopt);
    return string_value(*record.condition_name);
  }
  if (auto state = state_of(record, name)) return boolean(*state);
  if (name == "Changes") return changes_of(record);
  if (name == "LocalTime") {
    // Three zero bytes encode a 16-bit offset of 0 minutes and a daylight saving flag of false.
    std::vector<std::uint8_t> body(3, 0);
    // Typed by the TimeZoneDataType node itself rather than by an encoding.
    auto zone = ExtensionObject::binary(node_ids::TimeZoneDataType, Bytes::from_vector(std::move(body)));
    return Variant(ScalarValue(std::move(zone)));
  }
  return {};
}

namespace {

// UTF-8 text as code points; invalid bytes stand for themselves so that matching stays total.
std::vector<char32_t> code_points(std::string_view s) {
  // Matching by code point lets "_" stand for one character instead of one byte.
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below from running past the end.
    if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
    // The mask keeps the payload bits of the lead byte, 0x1F for two bytes. For C3 A9 that is 3,
    // then 3 * 64 + 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace

// Walks both texts once and goes back only to the latest "%". For "abcbc" and "a%bc", the first
// "bc" uses up the pattern with text left, so "%" takes "b", then "bc", and the last "bc" matches.
bool like_match(std::string_view value_text, std::string_view pattern_text) {
  const auto value = code_points(value_text);
  const auto pattern = code_points(pattern_text);
  std::size_t v = 0, p = 0;
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (v < value.size()) {
    // A wildcard in the pattern is a wildcard first: "%" must not be eaten as a literal "%".
    if (p < pattern.size() && pattern[p] == U'%') {
      star = {p, v};
      ++p;
    } else if (p < pattern.size() && (pattern[p] == U'_' || pattern[p] == value[v])) {
      ++v;
      ++p;
    } else if (star) {
      // The "%" swallows one more character and the pattern resumes just behind it. Earlier
      // wildcards need no retry, since the latest one can absorb whatever they would have.
      v = ++star->second;
      p = star->first + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'%') ++p;
  // The whole pattern must be consumed: "abc%" matches "abc", but "abc_" does not.
  return p == pattern.size();
}

std::optional<double> as_number(const ScalarValue& value) {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        // bool is an arithmetic type in C++, so it has to be excluded before the next test or it
        // would compare as 0 or 1.
        if constexpr (std::is_same_v<T, bool>)
          return std::nullopt;
        else if constexpr (std::is_arithmetic_v<T>)
          return static_cast<double>(x);
        else
          return std::nullopt;
      },
      value);
}

// The view points into the given value, which must stay alive while the text is used.
std::optional<std::string_view> text_of(const ScalarValue& value) {
  if (const auto* s = std::get_if<String>(&value); s && *s) return std::string_view(**s);
  if (const auto* t = std::get_if<LocalizedText>(&value); t && t->text) return std::string_view(*t->text);
  return std::nullopt;
}

// No clause, or an empty one, lets every event through. A clause that fails to decode, or whose
// last element has no result or is not true, rejects the event.
bool matches_where(const EventRecord& record, const StoredEventFilter& filter, const TypeTest& is_subtype) {
  if (!filter.where_clause) return true;
  auto elements = ContentFilter::decode(filter.where_clause, kEventLimits);
  if (!elements) return false;
  if (!*elements || (*elements)->empty()) return true;
  WhereEvaluation eval(record, **elements, is_subtype);
  auto result = eval.element((*elements)->size() - 1, 0);
  return result && WhereEvaluation::is_true(*result);
}

// Root, Objects and Server receive events from every source; any other node receives only those
// naming it as their source, without regard to nodes below it.
bool source_matches(const EventRecord& record, const NodeId& monitored) {
  const auto n = monitored.ns0_numeric();
  if (n && (*n == node_ids::Root || *n == node_ids::Objects || *n == node_ids::Server)) return true;
  return monitored == record.source_node;
}

}  // namespace velk::opcua::events
