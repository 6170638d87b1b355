// velk-json: the JSON document tree.
//
// velk-json is the strict reader/writer used wherever the exact text matters (project files,
// pairing metadata, update manifest, event records); nlohmann-json serves only places where no
// exact text or message is specified. Numbers keep the distinction between
// unsigned integers, negative integers and floats; objects keep their members in insertion
// order and, when read from text, keep repeated keys so that the mapping layer can refuse them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Members in insertion order. Lookup is linear: records have few members.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const Member& operator[](std::size_t i) const;

  // The value of the LAST member with this key (a repeated key overrides, as the general reading
  // rule for plain maps says); nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Appends without looking for an existing key (keeps duplicates; the reader uses this).
  Value& push_back(std::string key, Value value);
  // Replaces the value of an existing key in place, or appends.
  Value& insert_or_assign(std::string key, Value value);
  // Removes every member with this key; answers how many were removed.
  std::size_t erase(std::string_view key);
  void reserve(std::size_t n);
  void clear();

  // Keeps the last member of each key and orders the members by key bytes (the form of a plain
  // sorted map, used where a document carries free-form objects).
  void sort_and_dedup();

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  // Marks "not read from text" in `begin()`/`end()`.
  static constexpr std::uint32_t no_offset = 0xFFFFFFFFu;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers: non-negative values are held as unsigned, negative ones as signed.
  Value(int i) { set_int(i); }
  Value(long i) { set_int(i); }
  Value(long long i) { set_int(i); }
  Value(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const;
  // A number written without fraction or exponent (held as Int or UInt).
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Checked accessors: nullopt/nullptr when the value is not of that kind or out of range.
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  // Any number, integers converted to the nearest double.
  std::optional<double> as_f64() const;
  const std::string* as_string() const;
  const Array* as_array() const;
  Array* as_array();
  const Object* as_object() const;
  Object* as_object();

  // Unchecked accessors (the kind must match).
  bool get_bool() const { return std::get<bool>(v_); }
  std::int64_t get_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t get_uint() const { return std::get<std::uint64_t>(v_); }
  double get_float() const { return std::get<double>(v_); }
  const std::string& get_string() const { return std::get<std::string>(v_); }
  const Array& get_array() const { return std::get<Array>(v_); }
  Array& get_array() { return std::get<Array>(v_); }
  const Object& get_object() const { return std::get<Object>(v_); }
  Object& get_object() { return std::get<Object>(v_); }

  // Object member lookup (last of repeated keys); nullptr when not an object or absent.
  const Value* find(std::string_view key) const;

  // Byte offsets of this value in the text it was read from: [begin, end). no_offset otherwise.
  std::uint32_t begin() const { return begin_; }
  std::uint32_t end() const { return end_; }
  void set_span(std::uint32_t b, std::uint32_t e) {
    begin_ = b;
    end_ = e;
  }

  // Equality of content (spans ignored). An Int and a UInt never hold the same number, so
  // integer equality is exact; floats compare as doubles.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
  std::uint32_t begin_ = no_offset;
  std::uint32_t end_ = no_offset;

  // Negative values as Int, others as UInt, so that equal numbers compare equal.
  void set_int(long long i) {
    if (i < 0) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
};

struct Member {
  std::string key;
  Value value;
  // Byte offset just after the key's closing quote in the source text (no_offset otherwise).
  std::uint32_t key_end = Value::no_offset;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

// ---- inline Object members (need Member complete) ----
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline const Member& Object::operator[](std::size_t i) const { return members_[i]; }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
inline void Object::clear() { members_.clear(); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace velk::json
