/*
 * Maps parsed JSON values onto typed C++ targets and words the faults met on the way. Free
 * functions read scalars and plain enumerations; Fields fills registered targets from an object's
 * members by key or an array's elements by position. For an internally tagged value the order is
 * Tagged::read, Tagged::fields for the chosen case, adding that case's fields, then Fields::read
 * without arguments. Two per-thread settings, changed through scope objects, affect the quoting in
 * messages and the choice of some faults. Reading stops at the first fault, so targets filled
 * before it keep their new values.
 */
#include "velk/json/map.hpp"

#include "velk/json/text.hpp"

#include <fmt/format.h>

namespace velk::json {

namespace {

// Both settings are per thread: a scope opened on one thread does not change messages or checks on
// another.
thread_local Positions tl_positions = Positions::Omit;
thread_local Quoting tl_quoting = Quoting::Debug;

bool attach() { return tl_positions == Positions::Attach; }

// Where a strict streaming reader stands when it finds the value wrong: containers are judged
// before they are entered, scalars after they were read.
std::uint32_t judged_at(const Value& node) {
  if (node.begin() == Value::no_offset) return Error::no_offset;
  return (node.is_array() || node.is_object()) ? node.begin() : node.end();
}

// Callers may pass a missing offset unchecked: the error then stays without a position instead of
// getting a false one.
Error positioned(Error e, std::uint32_t offset, Error::Settle settle = Error::Settle::None) {
  if (offset != Error::no_offset) e.at_offset(offset, settle);
  return e;
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

Positions current_positions() { return tl_positions; }

// The old setting is saved in the initializer list, before the body overwrites it. Scopes may
// nest, but must end in reverse order of their creation, or an outer value is restored too early.
PositionsScope::PositionsScope(Positions p) : saved_(tl_positions) { tl_positions = p; }
PositionsScope::~PositionsScope() { tl_positions = saved_; }

Quoting current_quoting() { return tl_quoting; }

QuotingScope::QuotingScope(Quoting q) : saved_(tl_quoting) { tl_quoting = q; }
QuotingScope::~QuotingScope() { tl_quoting = saved_; }

// ---- vocabulary ----

std::string describe(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Int:
      return fmt::format("integer `{}`", v.get_int());
    case Value::Kind::UInt:
      return fmt::format("integer `{}`", v.get_uint());
    case Value::Kind::Float:
      out = "floating point `";
      append_double(out, v.get_float());
      out.push_back('`');
      return out;
    case Value::Kind::String:
      out = "string ";
      // The quoting setting matters only here; the other kinds read the same under either choice.
      append_quoted(out, v.get_string(), tl_quoting);
      return out;
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

// Words the list by its length: one name gives "`a`", two give "`a` or `b`", three give "one of
// `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Error invalid_type(const Value& node, std::string_view expected) {
  return positioned(Error(fmt::format("invalid type: {}, expected {}", describe(node), expected)), judged_at(node));
}

Error invalid_value(const Value& node, std::string_view expected) {
  return positioned(Error(fmt::format("invalid value: {}, expected {}", describe(node), expected)), judged_at(node));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }

Error unknown_variant(std::string_view word, std::span<const std::string_view> names) {
  return Error(fmt::format("unknown variant `{}`, expected {}", word, expected_one_of(names)));
}

// Unlike judged_at, this takes the end of the node for containers too. Without a node, or with one
// that has no span, the error stays unpositioned.
Error custom(std::string text, const Value* node) {
  Error e(std::move(text));
  if (node && node->end() != Value::no_offset) e.at_offset(node->end());
  return e;
}

// ---- scalars ----

namespace detail {

// The parser stores integers from zero up as UInt and keeps Int for those below zero, so an Int
// here has the right type but lies out of range. With max 255, 256 and -1 are invalid values,
// while "12" in quotes is an invalid type. On a fault `out` is untouched.
Result<void> read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out) {
  switch (v.kind()) {
    case Value::Kind::UInt:
      if (v.get_uint() > max) return std::unexpected(invalid_value(v, name));
      out = v.get_uint();
      return {};
    case Value::Kind::Int:
      return std::unexpected(invalid_value(v, name));
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

Result<void> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::UInt:
      // Compared as unsigned, so a number above INT64_MAX is refused before the cast below could
      // turn it negative. This needs `max` to be zero or more.
      if (v.get_uint() > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
      out = static_cast<std::int64_t>(v.get_uint());
      return {};
    case Value::Kind::Int:
      if (v.get_int() < min || v.get_int() > max) return std::unexpected(invalid_value(v, name));
      out = v.get_int();
      return {};
    default:
      return std::unexpected(invalid_type(v, name));
  }
}

}  // namespace detail

Result<void> read_bool(const Value& v, bool& out) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.get_bool();
  return {};
}

Result<void> read_f64(const Value& v, double& out) {
  const auto d = v.as_f64();
  if (!d) return std::unexpected(invalid_type(v, "f64"));
  out = *d;
  return {};
}

Result<void> Codec<float>::read(const Value& v, float& out) {
  const auto d = v.as_f64();
  if (!d) return std::unexpected(invalid_type(v, "f32"));
  // Narrowing rounds to float precision: 0.1 becomes the nearest float, so widening it again does
  // not give the double that was read.
  out = static_cast<float>(*d);
  return {};
}

Result<void> read_string(const Value& v, std::string& out) {
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(invalid_type(v, "a string"));
  out = *s;
  return {};
}

// ---- plain enumerations ----

namespace {
// The match is exact, case included, and the first of equal names wins. The position found is the
// result of the enumeration readers, so the order of `names` is part of their contract.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view word) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == word) return i;
  }
  return std::nullopt;
}

Error expected_value_at(std::uint32_t offset, Error::Settle settle = Error::Settle::None) {
  return positioned(Error(std::string(to_string(SyntaxCode::ExpectedSomeValue))), offset, settle);
}
}  // namespace

// Accepts a case as a string, "a", or as an object with one null member, {"a": null}; both give
// the index of "a" in `names`. With positions attached, wrong shapes are reported as a streaming
// reader would meet them; otherwise the message describes the whole value.
Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names) {
  if (const std::string* s = v.as_string()) {
    if (auto i = index_of(names, *s)) return *i;
    return std::unexpected(positioned(unknown_variant(*s, names), v.end()));
  }
  if (const Object* obj = v.as_object()) {
    // A streaming reader takes the first member before it sees whether more follow.
    if (obj->size() != 1 && !attach()) return std::unexpected(invalid_value(v, "map with a single key"));
    // Reached only with positions attached, since the check above has already refused an empty
    // object otherwise. It also protects the access to the first member below.
    if (obj->empty()) return std::unexpected(expected_value_at(v.end()));
    const Member& m = (*obj)[0];
    auto i = index_of(names, m.key);
    if (!i) return std::unexpected(positioned(unknown_variant(m.key, names), m.key_end));
    if (!m.value.is_null()) return std::unexpected(invalid_type(m.value, "unit"));
    // Again only with positions attached: {"a": null, "b": null} passes the name and null checks
    // for "a" and fails just after the first null. An unknown first key or a non-null first value
    // is therefore reported ahead of the surplus member.
    if (obj->size() != 1) return std::unexpected(expected_value_at(m.value.end(), Error::Settle::SkipSpace));
    return *i;
  }
  if (attach()) {
    const auto b = v.begin();
    // The extra one follows the reader's peek_error, which counts the byte looked at: a number
    // starting at index 7 is reported at 8. The sentinel must be tested first, since adding one
    // would make it look like a real offset.
    return std::unexpected(expected_value_at(b == Value::no_offset ? b : b + 1));
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Takes only the string form; the {"a": null} form that read_enum accepts is an invalid type here.
Result<std::size_t> read_identifier(const Value& v, std::span<const std::string_view> names) {
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(invalid_type(v, "variant identifier"));
  if (auto i = index_of(names, *s)) return *i;
  return std::unexpected(positioned(unknown_variant(*s, names), v.end()));
}

// ---- records ----

Fields::Fields(std::string_view record) : record_(record) {}

// Registers the next slot; the order of calls is the order of elements in the array form. A
// required field is required in both forms, while `in_array` alone lets an object omit it but not
// an array. `target` is kept as a bare pointer and must live until the read.
Fields& Fields::add(std::string_view key, void* target, SlotReader reader, bool required, bool in_array) {
  if (count_ == max_fields) {
    // The field is not stored, so the flag makes both public reads fail rather than leave its
    // target silently unset.
    overflow_ = true;
    return *this;
  }
  slots_[count_++] = Slot{key, {}, target, reader, required, required || in_array};
  return *this;
}

Fields& Fields::alias(std::string_view key) {
  // Applies to the field added last. A second call for the same field replaces its first alias,
  // and a call before any add does nothing.
  if (count_ > 0) slots_[count_ - 1].alias = key;
  return *this;
}

int Fields::slot_of(std::string_view key) const {
  for (std::size_t s = 0; s < count_; ++s) {
    // An empty alias means there is none; without that test, a member whose key is "" would match
    // every field lacking an alias.
    if (slots_[s].key == key || (!slots_[s].alias.empty() && slots_[s].alias == key)) return static_cast<int>(s);
  }
  return -1;
}

std::string Fields::with_elements() const {
  const std::string n = plural(count_, "element", "elements");
  if (!enum_.empty()) return fmt::format("struct variant {}::{} with {}", enum_, record_, n);
  return fmt::format("struct {} with {}", record_, n);
}

Result<void> Fields::read(const Value& v) {
  if (overflow_) return std::unexpected(Error(fmt::format("record {} has too many fields", record_)));
  // The largest size_t serves as an index no member reaches, so no member is skipped.
  if (const Object* obj = v.as_object()) return read_object(*obj, v, static_cast<std::size_t>(-1));
  if (const Array* arr = v.as_array()) return read_array(*arr, v, 0);
  return std::unexpected(invalid_type(v, fmt::format("struct {}", record_)));
}

// Reads the body handed over by Tagged::fields. `skip_` has two meanings: in an object it is the
// index of the tag member to pass over, in an array the number of leading elements taken by the
// tag.
Result<void> Fields::read() {
  if (!body_) return std::unexpected(Error(fmt::format("fields of {} are not bound to a value", record_)));
  if (overflow_) return std::unexpected(Error(fmt::format("record {} has too many fields", record_)));
  // Tagged::read succeeds only for an object or an array, so after a successful one exactly one of
  // the branches below runs.
  Result<void> r;
  if (const Object* obj = body_->as_object()) {
    r = read_object(*obj, *body_, skip_);
  } else if (const Array* arr = body_->as_array()) {
    r = read_array(*arr, *body_, skip_);
  }
  // The case's fields are mapped from a buffered copy: a streaming reader only knows where the
  // whole tagged value ended.
  if (!r && body_->end() != Value::no_offset)
    r.error().reposition(body_->end(), Error::Settle::AfterElement, body_->begin());
  return r;
}

Result<void> Fields::read_object(const Object& obj, const Value& node, std::size_t skip_member) {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < obj.size(); ++i) {
    if (i == skip_member) continue;
    const Member& m = obj[i];
    const int s = slot_of(m.key);
    // Unknown keys are ignored, even when repeated.
    if (s < 0) continue;
    // One bit per slot in 64 bits, so max_fields must not exceed 64: a larger shift would be
    // undefined.
    const std::uint64_t bit = std::uint64_t{1} << s;
    // A key and its alias share a slot, so giving both counts as a duplicate, reported under the
    // main key. The check comes before the reader so that the second value never overwrites the
    // first.
    if (seen & bit) return std::unexpected(positioned(duplicate_field(slots_[s].key), m.key_end));
    seen |= bit;
    if (auto r = slots_[s].reader(m.value, slots_[s].target); !r) return r;
  }
  // Absence is known only after all members were seen. The first missing required field in order
  // of registration is the one reported.
  for (std::size_t s = 0; s < count_; ++s) {
    if (slots_[s].required && !(seen & (std::uint64_t{1} << s)))
      return std::unexpected(positioned(missing_field(slots_[s].key), node.end()));
  }
  return {};
}

Result<void> Fields::read_array(const Array& arr, const Value& node, std::size_t first) {
  // Cannot wrap below zero: `first` is 0 for a plain record, and 1 only after Tagged::read has
  // found the array non-empty.
  const std::size_t n = arr.size() - first;
  for (std::size_t s = 0; s < count_; ++s) {
    if (s < n) {
      if (auto r = slots_[s].reader(arr[first + s], slots_[s].target); !r) return r;
    } else if (slots_[s].required_in_array) {
      // The length reported is the slot's index. For two required fields and [1], slot 1 has no
      // element and the text is "invalid length 1, expected struct P with 2 elements", with P as
      // the record name.
      return std::unexpected(positioned(invalid_length(s, with_elements()), node.end()));
    }
  }
  if (n > count_) {
    if (!enum_.empty()) {
      // A case without fields ignores whatever follows its name.
      if (count_ == 0) return {};
      // `n` leaves out the case name: ["c", 1, 2] for a case with one field gives "invalid length
      // 2, expected 1 element in sequence". No position is set, because Fields::read without
      // arguments places the faults of a case.
      return std::unexpected(invalid_length(n, plural(count_, "element in sequence", "elements in sequence")));
    }
    if (attach()) {
      // In range because n > count_: this is the first element no field took.
      const Value& extra = arr[first + count_];
      return std::unexpected(positioned(Error(std::string(to_string(SyntaxCode::TrailingCharacters))),
                                        extra.begin() == Value::no_offset ? extra.begin() : extra.begin() + 1));
    }
    return std::unexpected(positioned(invalid_length(n, "fewer elements in array"), node.end()));
  }
  return {};
}

// ---- internally tagged enumerations ----

Tagged::Tagged(std::string_view enum_name, std::string_view tag, std::initializer_list<std::string_view> cases)
    : Tagged(enum_name, tag, std::span<const std::string_view>(cases.begin(), cases.size())) {}

Tagged::Tagged(std::string_view enum_name, std::string_view tag, std::span<const std::string_view> cases)
    : enum_(enum_name), tag_(tag) {
  for (std::string_view c : cases) {
    if (count_ == max_cases) break;
    // Only views are stored, so the text of the names must outlive this object.
    cases_[count_++] = c;
  }
}

Tagged& Tagged::with_index() {
  index_ = true;
  return *this;
}

Result<std::size_t> Tagged::read(const Value& v) {
  const std::span<const std::string_view> names(cases_.data(), count_);
  auto identify = [&](const Value& t) -> Result<std::size_t> {
    // Only the UInt kind counts as an index. With three cases, 2 picks the last and 3 is an
    // invalid value; a negative number goes on to read_identifier and is an invalid type.
    if (index_ && t.kind() == Value::Kind::UInt) {
      if (t.get_uint() < count_) return static_cast<std::size_t>(t.get_uint());
      return std::unexpected(invalid_value(t, fmt::format("variant index 0 <= i < {}", count_)));
    }
    return read_identifier(t, names);
  };
  // Kept as a pointer for the Fields made later, so `v` must stay alive and in place until they
  // have been read.
  node_ = &v;
  if (const Object* obj = v.as_object()) {
    std::optional<std::size_t> found;
    std::size_t which = 0;
    // The tag may stand at any place among the members. The loop goes on after finding it so that
    // a second tag is caught, but a bad first tag is reported before a later duplicate is seen.
    for (std::size_t i = 0; i < obj->size(); ++i) {
      const Member& m = (*obj)[i];
      if (m.key != tag_) continue;
      if (found) return std::unexpected(positioned(duplicate_field(tag_), m.key_end));
      auto r = identify(m.value);
      if (!r) return r;
      found = i;
      which = *r;
    }
    if (!found) return std::unexpected(positioned(missing_field(tag_), v.end()));
    skip_ = *found;
    return which;
  }
  if (const Array* arr = v.as_array()) {
    if (arr->empty()) return std::unexpected(positioned(missing_field(tag_), v.end()));
    // Element 0 is the tag, so the case's fields start at element 1.
    skip_ = 1;
    return identify((*arr)[0]);
  }
  return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", enum_)));
}

Fields Tagged::fields(std::string_view case_name) const {
  Fields f(case_name);
  // A non-empty enum name also changes how Fields behaves: messages speak of a struct variant, and
  // surplus array elements follow the rules for cases.
  f.enum_ = enum_;
  f.body_ = node_;
  f.skip_ = skip_;
  return f;
}

}  // namespace velk::json
