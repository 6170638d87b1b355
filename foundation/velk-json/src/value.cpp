/*
 * Implements a JSON value as a variant and its object as a sequence of members in insertion order,
 * where a key may repeat. Lookups scan linearly from the back, so the last of repeated keys wins,
 * and sorting with deduplication keeps that same member. Typed accessors answer null or an empty
 * optional on a kind mismatch instead of throwing.
 */
#include "velk/json/value.hpp"

#include <algorithm>

namespace velk::json {

namespace {
// Index of the last member with `key`, or npos.
template <class Members>
std::size_t last_index(const Members& members, std::string_view key) {
  // Testing before decrementing lets the unsigned index stop at zero without wrapping, and an
  // empty list skips the loop.
  for (std::size_t i = members.size(); i-- > 0;) {
    if (members[i].key == key) return i;
  }
  return static_cast<std::size_t>(-1);
}
}  // namespace

// The pointer refers into the member storage, so adding, erasing or sorting members can invalidate
// it.
const Value* Object::find(std::string_view key) const {
  const std::size_t i = last_index(members_, key);
  return i == static_cast<std::size_t>(-1) ? nullptr : &members_[i].value;
}

Value* Object::find(std::string_view key) {
  const std::size_t i = last_index(members_, key);
  return i == static_cast<std::size_t>(-1) ? nullptr : &members_[i].value;
}

// Does not look for an existing key, so repeats are kept. The reference holds only until the
// members next change.
Value& Object::push_back(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

// Only the last member with the key is overwritten, in its place; earlier repeats stay.
Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return push_back(std::move(key), std::move(value));
}

// Removes every repeat of the key, not just the one `find` answers, and returns how many went.
std::size_t Object::erase(std::string_view key) {
  const auto before = members_.size();
  std::erase_if(members_, [&](const Member& m) { return m.key == key; });
  return before - members_.size();
}

void Object::sort_and_dedup() {
  // Stable sort keeps repeated keys in text order, so the last of a run is the one that survives.
  std::stable_sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> out;
  out.reserve(members_.size());
  for (auto& m : members_) {
    // Equal keys are adjacent after the sort: b:1, a:2, b:3 becomes a:2, b:1, b:3, and then b:3
    // replaces b:1.
    if (!out.empty() && out.back().key == m.key) {
      out.back() = std::move(m);
    } else {
      out.push_back(std::move(m));
    }
  }
  members_ = std::move(out);
}

// The case numbers follow the order of the variant's alternatives, so reordering those means
// changing this switch too.
Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0:
      return Kind::Null;
    case 1:
      return Kind::Bool;
    case 2:
      return Kind::Int;
    case 3:
      return Kind::UInt;
    case 4:
      return Kind::Float;
    case 5:
      return Kind::String;
    case 6:
      return Kind::Array;
    default:
      return Kind::Object;
  }
}

bool Value::is_number() const {
  const auto k = kind();
  return k == Kind::Int || k == Kind::UInt || k == Kind::Float;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // An unsigned value converts only up to INT64_MAX; a larger one gives an empty result rather
    // than a wrapped negative.
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// Signed integers are not converted, even when they are positive.
std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded, as a double has 53 bits of precision.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
const Array* Value::as_array() const { return std::get_if<Array>(&v_); }
Array* Value::as_array() { return std::get_if<Array>(&v_); }
const Object* Value::as_object() const { return std::get_if<Object>(&v_); }
Object* Value::as_object() { return std::get_if<Object>(&v_); }

// Null means either that this value is not an object or that the key is absent.
const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace velk::json
