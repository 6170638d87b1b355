// velk-json: the typed mapping layer (JSON value <-> records) with a fixed error vocabulary:
//   "missing field `mode`", "duplicate field `id`",
//   "unknown variant `Custom`, expected `full` or `custom`",
//   "invalid type: string \"x\", expected u16", "invalid value: integer `-1`, expected u16",
//   "invalid length 2, expected struct WindowDef with 5 elements".
//
// Two flavours of the same rules:
//  * `from_value` (Positions::Omit): mapping errors carry no position (line 0, message alone).
//    A record array with too many values: "invalid length {n}, expected fewer elements in array".
//    A plain enumeration of a wrong JSON type: "invalid type: {}, expected string or map".
//  * `from_text` (Positions::Attach): every error renders "{} at line {} column {}", the position
//    being where a strict streaming reader stands when it detects the fault (after the offending
//    scalar; at the opening bracket of an offending array/object; at the closing brace for a
//    missing field; after the key for a duplicate). A record array with too many values is
//    "trailing characters" at the first extra value; a plain enumeration that is neither a string
//    nor an object is "expected value".
//
// Records are read with `Fields`; internally tagged enumerations with `Tagged`; plain
// enumerations by specialising `EnumNames`. Unknown keys are skipped. See the example at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velk/json/error.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/text.hpp"
#include "velk/json/value.hpp"
#include "velk/json/writer.hpp"

namespace velk::json {

// ---------------------------------------------------------------------------------------------
// Error vocabulary. `node` is the offending value (its span positions the error in text mode).

// "integer `5`", "integer `-1`", "floating point `1.5`", "boolean `true`", "null",
// "string \"x\"" (quoted as `current_quoting()` says), "sequence", "map".
std::string describe(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no variants" when empty).
std::string expected_one_of(std::span<const std::string_view> names);

Error invalid_type(const Value& node, std::string_view expected);
Error invalid_value(const Value& node, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view word, std::span<const std::string_view> names);
// Any other text as a mapping error (e.g. a format's own value check), positioned after `node`.
Error custom(std::string text, const Value* node = nullptr);

enum class Positions : std::uint8_t { Omit, Attach };
// The flavour of the mapping in progress on this thread (Omit outside from_text).
Positions current_positions();

// RAII: sets the flavour for the current thread (from_text/from_value do this).
class PositionsScope {
 public:
  explicit PositionsScope(Positions p);
  ~PositionsScope();
  PositionsScope(const PositionsScope&) = delete;
  PositionsScope& operator=(const PositionsScope&) = delete;

 private:
  Positions saved_;
};

// How `describe` quotes a found string on this thread: Quoting::Debug unless a format keeps
// another form (from_value takes it).
Quoting current_quoting();

class QuotingScope {
 public:
  explicit QuotingScope(Quoting q);
  ~QuotingScope();
  QuotingScope(const QuotingScope&) = delete;
  QuotingScope& operator=(const QuotingScope&) = delete;

 private:
  Quoting saved_;
};

// ---------------------------------------------------------------------------------------------
// Codec<T>: how T is read and written. Specialise it for records:
//   template <> struct velk::json::Codec<My> {
//     static Result<void> read(const Value& v, My& out);   // fill `out` (holds defaults already)
//     static void write(Writer& w, const My& x);
//   };
template <class T, class Enable = void>
struct Codec;

// Plain enumerations: specialise with the case names in the order of the enumerators, which
// must be 0..N-1:
//   template <> struct velk::json::EnumNames<RegisterMode> {
//     static constexpr std::array<std::string_view, 2> names{"full", "custom"};
//   };
// Read from a string naming the case or an object with one member {"case": null}; written as the
// name string.
template <class E>
struct EnumNames;

template <class T>
Result<void> read(const Value& v, T& out) {
  return Codec<T>::read(v, out);
}
template <class T>
void put(Writer& w, const T& x) {
  Codec<T>::write(w, x);
}

// Maps an already parsed value (no positions in errors).
template <class T>
Result<T> from_value(const Value& v, Quoting quoting = Quoting::Debug) {
  PositionsScope scope(Positions::Omit);
  QuotingScope quotes(quoting);
  T out{};
  if (auto r = Codec<T>::read(v, out); !r) return std::unexpected(std::move(r.error()).strip_position());
  return out;
}

// Parses and maps `text`. Syntax errors always carry their position; mapping errors carry one
// when `positions` is Attach, none when Omit (then the Omit flavour of the rules applies).
template <class T>
Result<T> from_text(std::string_view text, Positions positions = Positions::Attach) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (positions == Positions::Omit) return from_value<T>(*parsed);
  PositionsScope scope(Positions::Attach);
  T out{};
  if (auto r = Codec<T>::read(*parsed, out); !r) return std::unexpected(std::move(r.error().locate(text)));
  return out;
}

// Writes one object member: the key, then `x` through its Codec.
template <class T>
void put_field(Writer& w, std::string_view key, const T& x) {
  w.key(key);
  Codec<T>::write(w, x);
}
// Opens the object of an internally tagged case with its tag member first:
// begin_tagged(w, "type", "tcp") writes {"type":"tcp" ... (close with w.end_object()).
inline void begin_tagged(Writer& w, std::string_view tag, std::string_view case_name) {
  w.begin_object();
  w.key(tag);
  w.string(case_name);
}

// Writes `x` through its Codec.
template <class T>
// `room`: the size the text is expected to reach, made at once (0: grown as it is written).
std::string to_text(const T& x, WriteOptions options = {}, std::size_t room = 0) {
  Writer w(options);
  if (room > 0) w.reserve(room);
  Codec<T>::write(w, x);
  return w.take();
}
template <class T>
std::string to_pretty_text(const T& x, FloatStyle floats = FloatStyle::Shortest, std::size_t room = 0) {
  return to_text(x, WriteOptions{.pretty = true, .floats = floats}, room);
}

// ---------------------------------------------------------------------------------------------
// Records.
//
//   Result<void> Codec<WindowDef>::read(const Value& v, WindowDef& w) {
//     return Fields("WindowDef")
//         .required("id", w.id)
//         .required("area", w.area)
//         .optional("unit_id", w.unit_id)     // std::optional<uint8_t>: absent or null = nullopt
//         .required("address", w.address)
//         .required("quantity", w.quantity)
//         .read(v);
//   }
//
// Object form: members in text order; unknown keys skipped; a field seen twice (also via an alias)
// is "duplicate field `{main key}`" at once; a value is mapped as soon as it is met; when the
// object ends the first absent required field in field order is "missing field `{}`"; absent
// optional fields keep the value the target held (its default).
// Array form: values in field order; a missing value of a required (or optional_key) field is
// "invalid length {field index}, expected struct {Name} with {N} elements"; missing optional ones
// keep their defaults.
// Neither: "invalid type: {}, expected struct {Name}".
class Fields {
 public:
  static constexpr std::size_t max_fields = 32;

  // `record` is the record's name ("WindowDef" -> "struct WindowDef").
  explicit Fields(std::string_view record);

  template <class T>
  Fields& required(std::string_view key, T& target) {
    return add(key, &target, &read_slot<T>, true);
  }
  // Absent: the target keeps its value. For std::optional targets null also means nullopt.
  template <class T>
  Fields& optional(std::string_view key, T& target) {
    return add(key, &target, &read_slot<T>, false);
  }
  // May be left out of the object form (the target keeps its value; null is nullopt for
  // std::optional targets), but its value must be given in the array form.
  template <class T>
  Fields& optional_key(std::string_view key, T& target) {
    return add(key, &target, &read_slot<T>, false, true);
  }
  // Another key accepted for the field declared last; a repetition is reported under the main key.
  Fields& alias(std::string_view key);

  Result<void> read(const Value& v);
  // Only for Fields handed out by Tagged::fields: reads the rest of the tagged value.
  Result<void> read();

 private:
  friend class Tagged;
  using SlotReader = Result<void> (*)(const Value&, void*);
  struct Slot {
    std::string_view key;
    std::string_view alias;
    void* target = nullptr;
    SlotReader reader = nullptr;
    bool required = false;
    bool required_in_array = false;
  };

  template <class T>
  static Result<void> read_slot(const Value& v, void* target) {
    return Codec<T>::read(v, *static_cast<T*>(target));
  }
  Fields& add(std::string_view key, void* target, SlotReader reader, bool required, bool in_array = false);
  Result<void> read_object(const Object& obj, const Value& node, std::size_t skip_member);
  Result<void> read_array(const Array& arr, const Value& node, std::size_t first);
  int slot_of(std::string_view key) const;
  std::string with_elements() const;

  std::string_view record_;
  std::string_view enum_;  // non-empty for a tagged variant's fields
  std::array<Slot, max_fields> slots_{};
  std::size_t count_ = 0;
  bool overflow_ = false;
  // Set when bound to a tagged value by Tagged::fields.
  const Value* body_ = nullptr;
  std::size_t skip_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Internally tagged enumerations: an object whose member `tag` names the case (it may stand
// anywhere), the other members being the case's fields; or an array: the case name, then the
// case's values in field order.
//
//   Result<void> Codec<SlaveConnection>::read(const Value& v, SlaveConnection& out) {
//     Tagged t("SlaveConnection", "type", {"tcp", "rtu_over_tcp", "serial"});
//     auto which = t.read(v);
//     if (!which) return std::unexpected(which.error());
//     switch (*which) {
//       case 0: { Tcp c; if (auto r = t.fields("Tcp").required("port", c.port).read(); !r) return r;
//                 out = c; return {}; }
//       ...
//     }
//   }
//
// Errors: neither object nor array: "invalid type: {}, expected internally tagged enum {Enum}";
// no tag (or an empty array): "missing field `{tag}`"; a tag twice: "duplicate field `{tag}`";
// a tag that is not a string: "invalid type: {}, expected variant identifier"; an unknown name:
// "unknown variant `{}`, expected ...". Case fields as for records; an array too short is
// "invalid length {i}, expected struct variant {Enum}::{Case} with {N} elements", too long
// "invalid length {n}, expected {N} elements in sequence". A case without fields ignores every
// other member. Errors inside the case's fields are positioned just after the tagged value.
class Tagged {
 public:
  static constexpr std::size_t max_cases = 32;

  Tagged(std::string_view enum_name, std::string_view tag, std::initializer_list<std::string_view> cases);
  Tagged(std::string_view enum_name, std::string_view tag, std::span<const std::string_view> cases);

  // Also take a case by its index: a tag value that is an unsigned integer below the number of
  // cases; a larger one is "invalid value: integer `{}`, expected variant index 0 <= i < {N}".
  Tagged& with_index();

  // The index of the named case.
  Result<std::size_t> read(const Value& v);
  // The case's fields, bound to the rest of the value read by `read`. `case_name` is the case's
  // type name for messages ("Tcp" -> "struct variant SlaveConnection::Tcp with 1 element").
  Fields fields(std::string_view case_name) const;

 private:
  std::string_view enum_;
  std::string_view tag_;
  std::array<std::string_view, max_cases> cases_{};
  std::size_t count_ = 0;
  const Value* node_ = nullptr;
  std::size_t skip_ = 0;  // member index of the tag (objects) or 1 (arrays)
  bool index_ = false;
};

// Plain enumeration by names: a string naming the case, or an object whose only member's key
// names the case and whose value is null. Answers the case index.
Result<std::size_t> read_enum(const Value& v, std::span<const std::string_view> names);
// A case name given as a string only (how a tag is read): anything else is
// "invalid type: {}, expected variant identifier". Answers the case index.
Result<std::size_t> read_identifier(const Value& v, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Built-in codecs.

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_unsigned_v<T>)
    return sizeof(T) == 8 ? "u64" : "u32";
  else
    return sizeof(T) == 8 ? "i64" : "i32";
}
Result<void> read_unsigned(const Value& v, std::uint64_t max, std::string_view name, std::uint64_t& out);
Result<void> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out);

template <class T, class = void>
struct has_enum_names : std::false_type {};
template <class T>
struct has_enum_names<T, std::void_t<decltype(EnumNames<T>::names)>> : std::true_type {};
}  // namespace detail

Result<void> read_bool(const Value& v, bool& out);
Result<void> read_f64(const Value& v, double& out);
Result<void> read_string(const Value& v, std::string& out);

template <>
struct Codec<bool> {
  static Result<void> read(const Value& v, bool& out) { return read_bool(v, out); }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>>> {
  static Result<void> read(const Value& v, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t u = 0;
      auto r = detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>(), u);
      if (r) out = static_cast<T>(u);
      return r;
    } else {
      std::int64_t i = 0;
      auto r = detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::int_name<T>(), i);
      if (r) out = static_cast<T>(i);
      return r;
    }
  }
  static void write(Writer& w, T x) {
    if constexpr (std::is_unsigned_v<T>) {
      w.number(static_cast<std::uint64_t>(x));
    } else {
      w.number(static_cast<std::int64_t>(x));
    }
  }
};

// Any JSON number, integers converted to the nearest double ("f64" / "f32" otherwise).
template <>
struct Codec<double> {
  static Result<void> read(const Value& v, double& out) { return read_f64(v, out); }
  static void write(Writer& w, double d) { w.number(d); }
};
template <>
struct Codec<float> {
  static Result<void> read(const Value& v, float& out);
  static void write(Writer& w, float f) { w.number(static_cast<double>(f)); }
};

template <>
struct Codec<std::string> {
  static Result<void> read(const Value& v, std::string& out) { return read_string(v, out); }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
  static Result<void> read(const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// null -> nullopt; anything else -> the inner type's rules. Written as null when absent.
template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Codec<T>::read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& x) {
    if (x) {
      Codec<T>::write(w, *x);
    } else {
      w.null();
    }
  }
};

// A JSON array ("a sequence" otherwise).
template <class T>
struct Codec<std::vector<T>> {
  static Result<void> read(const Value& v, std::vector<T>& out) {
    const Array* arr = v.as_array();
    if (!arr) return std::unexpected(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(arr->size());
    for (const Value& e : *arr) {
      T item{};
      if (auto r = Codec<T>::read(e, item); !r) return r;
      out.push_back(std::move(item));
    }
    return {};
  }
  static void write(Writer& w, const std::vector<T>& xs) {
    w.begin_array();
    for (const T& x : xs) Codec<T>::write(w, x);
    w.end_array();
  }
};

// A JSON object with free keys ("a map" otherwise); a repeated key: the later value replaces the
// earlier one. Written in key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<void> read(const Value& v, std::map<std::string, T>& out) {
    const Object* obj = v.as_object();
    if (!obj) return std::unexpected(invalid_type(v, "a map"));
    out.clear();
    for (const Member& m : *obj) {
      T item{};
      if (auto r = Codec<T>::read(m.value, item); !r) return r;
      out.insert_or_assign(m.key, std::move(item));
    }
    return {};
  }
  static void write(Writer& w, const std::map<std::string, T>& xs) {
    w.begin_object();
    for (const auto& [k, x] : xs) {
      w.key(k);
      Codec<T>::write(w, x);
    }
    w.end_object();
  }
};

// Plain enumerations with EnumNames.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E> && detail::has_enum_names<E>::value>> {
  static Result<void> read(const Value& v, E& out) {
    static constexpr auto& names = EnumNames<E>::names;
    auto idx = read_enum(v, std::span<const std::string_view>(names.data(), names.size()));
    if (!idx) return std::unexpected(std::move(idx.error()));
    out = static_cast<E>(*idx);
    return {};
  }
  static void write(Writer& w, E e) { w.string(name_of(e)); }
  static std::string_view name_of(E e) {
    const auto i = static_cast<std::size_t>(e);
    return i < EnumNames<E>::names.size() ? EnumNames<E>::names[i] : std::string_view{};
  }
};

// The case name of a plain enumeration with EnumNames.
template <class E>
std::string_view enum_name(E e) {
  return Codec<E>::name_of(e);
}

}  // namespace velk::json
