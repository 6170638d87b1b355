// Point values: conversions between JSON, OpcuaSimValue and Variant; value sources; NodeId texts.
#include "velk/opcuasim/value.hpp"

#include "velk/sim/curve_json.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "velk/opcua/debug.hpp"

namespace velk::opcuasim {

namespace {

// 2^63, which a double holds exactly. INT64_MAX is 2^63 - 1 and has no double of its own, so range
// checks on doubles compare with this value instead.
constexpr double kTwo63 = 9223372036854775808.0;
// Milliseconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDeltaMs = 11644473600000;

// Changes A to Z only and does not depend on the locale; bytes outside ASCII pass through
// unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal floating-point number as a number reader of the usual strict kind takes it: optional
// sign, digits with optional fraction (at least one digit in all), optional exponent; the words
// inf, infinity and nan in any letter case.
std::optional<double> parse_decimal(std::string_view s) {
  // The sign is cut off first, so the words and the digits below are matched without it and a
  // second sign, as in "+-5", fails for want of a digit.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = lower_ascii(body);
  if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  // Counts digits on both sides of the point together: "5." and ".5" pass, while "." alone has
  // none and is refused.
  std::size_t digits = 0;
  auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused and not
    // read as 1.
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  // The whole text must be used up. This refuses "12abc" and also "0x10", which strtod below would
  // otherwise read as hexadecimal.
  if (i != body.size()) return std::nullopt;
  // strtod gives the correctly rounded value, and infinity or zero beyond the range.
  const std::string text(body);
  const double v = std::strtod(text.c_str(), nullptr);
  return negative ? -v : v;
}

// A whole number that an Int64 point holds as it is: an integer value, or a text of plain integer
// digits, in the signed 64-bit range. Through a double, a value above 2^53 would lose its last
// digits (9007199254740993 would be stored as ...992).
std::optional<std::int64_t> exact_int64(const OpcuaSimValue& value) {
  return std::visit(
      [](const auto& x) -> std::optional<std::int64_t> {
        using X = std::decay_t<decltype(x)>;
        // bool counts as an integral type, so it must be caught before the integral branch. The
        // caller then converts it through as_number to 1 or 0.
        if constexpr (std::is_same_v<X, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          // Too large for the signed type. In coerce the value then goes through its double, where
          // 2^63 saturates and clearly larger values are refused.
          if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_integral_v<X>) {
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          std::string_view t = x;
          while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
          while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
          // from_chars accepts no leading plus. It is dropped only when a digit follows, so "+-5"
          // stays invalid and does not turn into -5.
          if (t.size() > 1 && t.front() == '+' && t[1] >= '0' && t[1] <= '9') t.remove_prefix(1);
          std::int64_t out = 0;
          const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
          // Empty text, overflow and leftover characters all give no exact value. "12.0" stops at
          // the point, and coerce then reads it as the double 12.
          if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
          return out;
        } else {
          return std::nullopt;
        }
      },
      value.v);
}

std::string number_text(double n) {
  // The size test comes first and keeps the cast in range; NaN and the infinities fail it and go
  // to plain_decimal. So 5.0 becomes "5" and -0.0 becomes "0", while 2.5 keeps its fraction.
  if (std::fabs(n) < 1e15 && n == std::trunc(n)) return fmt::format("{}", static_cast<std::int64_t>(n));
  return plain_decimal(n);
}

// Two lowercase digits for each byte with the leading zero kept, so 0x0a gives "0a" and the length
// is twice the byte count.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// The flag decides what an absent string turns into. from_variant passes false for a lone scalar,
// which becomes null, and true for the elements of a plain array, which become empty strings.
OpcuaSimValue from_scalar(const opcua::ScalarValue& s, bool absent_string_is_empty) {
  return std::visit(
      [&](const auto& x) -> OpcuaSimValue {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<X>) {
          return OpcuaSimValue(x);
        } else if constexpr (std::is_same_v<X, opcua::String>) {
          if (x) return OpcuaSimValue(*x);
          return absent_string_is_empty ? OpcuaSimValue(std::string{}) : OpcuaSimValue();
        } else if constexpr (std::is_same_v<X, opcua::DateTime>) {
          // Floor division, also before 1601.
          std::int64_t q = x.ticks / 10000;
          // Integer division rounds towards zero, so a negative remainder needs one step down:
          // -15000 ticks divide to -1 and become -2 ms.
          if (x.ticks % 10000 != 0 && x.ticks < 0) --q;
          // Ticks are 100 ns counted from 1601, so 10000 of them make a millisecond; the
          // subtraction moves the start to 1970.
          return OpcuaSimValue(SimDateTime{q - kEpochDeltaMs});
        } else if constexpr (std::is_same_v<X, opcua::ByteString>) {
          if (!x) return OpcuaSimValue();
          return OpcuaSimValue(SimBytes{std::vector<std::uint8_t>(x->begin(), x->end())});
        } else if constexpr (std::is_same_v<X, opcua::NodeId>) {
          return OpcuaSimValue(nodeid::format(x));
        } else if constexpr (std::is_same_v<X, opcua::QualifiedName>) {
          return OpcuaSimValue(x.name);
        } else if constexpr (std::is_same_v<X, opcua::LocalizedText>) {
          return OpcuaSimValue(x.text.value_or(std::string{}));
        } else {
          // Kinds without a counterpart in OpcuaSimValue become their debug text, so this
          // conversion cannot be reversed for them.
          return OpcuaSimValue(opcua::debug::text(s));
        }
      },
      s);
}

// Element kinds that convert one by one: Boolean to Double, String and DateTime (ids 1-13).
constexpr std::size_t kLastPlainArrayKind = 13;

}  // namespace

// Writes the shortest digits that read back as the same double, without an exponent: 1e21 becomes
// a 1 and 21 zeros. The buffer has room for the longest cases, about 310 characters for the
// largest doubles and under 330 for the smallest ones. NaN and the infinities are answered first,
// in fixed spellings.
std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// Compares the held type as well as the value: an Int32 1 differs from a Double 1.0, and a NaN
// differs from itself.
bool OpcuaSimValue::operator==(const OpcuaSimValue& o) const { return v == o.v; }

// Gives the number behind a value, or nothing for null, bytes and arrays. coerce builds on this,
// so what counts as a number here decides what most point types accept. Booleans count as 1 and 0,
// and a date counts as its milliseconds since 1970.
std::optional<double> OpcuaSimValue::as_number() const {
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_arithmetic_v<X>) {
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<X, SimDateTime>) {
          return static_cast<double>(x.ms);
        } else if constexpr (std::is_same_v<X, std::string>) {
          const std::string_view t = trim_white_space(x);
          // Numbers are tried before the words, after trimming: " 1e3 " gives 1000 and " TRUE "
          // gives 1.
          if (auto n = parse_decimal(t)) return n;
          if (t.empty()) return std::nullopt;
          const std::string w = lower_ascii(t);
          if (w == "true") return 1.0;
          if (w == "false") return 0.0;
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      v);
}

// An empty optional means the JSON cannot be represented, which differs from JSON null: that gives
// a valid null value.
std::optional<OpcuaSimValue> OpcuaSimValue::from_json(const json::Value& j) {
  switch (j.kind()) {
    case json::Value::Kind::Null:
      return OpcuaSimValue();
    case json::Value::Kind::Bool:
      return OpcuaSimValue(j.get_bool());
    // Picks the narrowest of Int32, Int64 and double that holds the number: 5 becomes Int32 and
    // 3000000000 becomes Int64. Above INT64_MAX it becomes a double and may lose its last digits.
    case json::Value::Kind::UInt: {
      const std::uint64_t u = j.get_uint();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return OpcuaSimValue(static_cast<std::int32_t>(u));
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return OpcuaSimValue(static_cast<std::int64_t>(u));
      return OpcuaSimValue(static_cast<double>(u));
    }
    case json::Value::Kind::Int: {
      const std::int64_t i = j.get_int();
      // Only the lower bound is tested, which relies on the Int kind carrying no number above the
      // Int32 range.
      if (i >= std::numeric_limits<std::int32_t>::min()) return OpcuaSimValue(static_cast<std::int32_t>(i));
      return OpcuaSimValue(i);
    }
    case json::Value::Kind::Float:
      return OpcuaSimValue(j.get_float());
    case json::Value::Kind::String:
      return OpcuaSimValue(j.get_string());
    case json::Value::Kind::Array: {
      Array out;
      out.reserve(j.get_array().size());
      for (const json::Value& e : j.get_array()) {
        auto x = from_json(e);
        // One object at any depth makes the whole array fail; no element is skipped.
        if (!x) return std::nullopt;
        out.push_back(std::move(*x));
      }
      return OpcuaSimValue(std::move(out));
    }
    case json::Value::Kind::Object:
      return std::nullopt;
  }
  return std::nullopt;
}

OpcuaSimValue OpcuaSimValue::from_variant(const opcua::Variant& var) {
  // A scalar string that is absent stays distinct from an empty one and becomes null.
  if (const auto* s = var.scalar()) return from_scalar(*s, false);
  if (const auto* a = var.array()) {
    const std::uint8_t kind = opcua::type_id_of(*a);
    if (kind == 0) return OpcuaSimValue(Array{});
    if (kind <= kLastPlainArrayKind) {
      return std::visit(
          [](const auto& list) -> OpcuaSimValue {
            using L = std::decay_t<decltype(list)>;
            Array out;
            // visit compiles this body for every alternative, and NullArray has no elements to
            // loop over, so the loop must be left out for it at compile time.
            if constexpr (!std::is_same_v<L, opcua::NullArray>) {
              out.reserve(list.size());
              for (const auto& e : list) out.push_back(from_scalar(opcua::ScalarValue(e), true));
            }
            return OpcuaSimValue(std::move(out));
          },
          *a);
    }
    // Elements that are Variants go through from_variant again, so nested arrays keep their shape,
    // and an absent string in one becomes null and not an empty string.
    if (const auto* vars = std::get_if<std::vector<opcua::Variant>>(a)) {
      Array out;
      out.reserve(vars->size());
      for (const opcua::Variant& e : *vars) out.push_back(from_variant(e));
      return OpcuaSimValue(std::move(out));
    }
    // Other element kinds give an array with a single text that describes the whole list, so its
    // length says nothing about the original count.
    return OpcuaSimValue(Array{OpcuaSimValue(fmt::format("<array {}>", opcua::debug::text(*a)))});
  }
  if (const auto* m = var.matrix()) return OpcuaSimValue(fmt::format("<matrix {}>", opcua::debug::text(*m)));
  return OpcuaSimValue();
}

// Writes an object with one key that names the type, so the reader can tell an Int32 5,
// {"int32":5}, from a Double. Null is the exception and is written as the bare string "null".
void OpcuaSimValue::write_json(json::Writer& w) const {
  if (is_null()) {
    w.string("null");
    return;
  }
  // Indexed by the position of the held alternative, so the order must match the variant's
  // declaration exactly. The first entry belongs to null, which has returned above.
  static constexpr std::array<std::string_view, 16> kKeys{"",       "boolean", "sbyte",    "byte",   "int16", "uint16",
                                                          "int32",  "uint32",  "int64",    "uint64", "float", "double",
                                                          "string", "bytes",   "dateTime", "array"};
  w.begin_object();
  w.key(kKeys[v.index()]);
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, SimNull>) {
          w.null();
        } else if constexpr (std::is_same_v<X, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<X, float>) {
          // JSON has no NaN or infinity, so these are written as null under their type key; the
          // reader still sees that the point was a float.
          if (!std::isfinite(x)) {
            w.null();
            return;
          }
          // The float's own shortest digits, not those of its widened double (0.1, not 0.10000000149).
          std::array<char, 64> buf{};
          const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x);
          w.number(std::strtod(std::string(buf.data(), r.ptr).c_str(), nullptr));
        } else if constexpr (std::is_same_v<X, double>) {
          if (std::isfinite(x))
            w.number(x);
          else
            w.null();
        } else if constexpr (std::is_signed_v<X> && std::is_integral_v<X>) {
          w.number(static_cast<std::int64_t>(x));
        } else if constexpr (std::is_integral_v<X>) {
          w.number(static_cast<std::uint64_t>(x));
        } else if constexpr (std::is_same_v<X, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<X, SimBytes>) {
          w.begin_array();
          for (std::uint8_t b : x.bytes) w.number(static_cast<std::uint64_t>(b));
          w.end_array();
        } else if constexpr (std::is_same_v<X, SimDateTime>) {
          w.number(x.ms);
        } else {
          w.begin_array();
          // Elements carry their own type keys: an array of Int32 1 and null gives
          // {"array":[{"int32":1},"null"]}.
          for (const OpcuaSimValue& e : x) e.write_json(w);
          w.end_array();
        }
      },
      v);
  w.end_object();
}

std::string OpcuaSimValue::to_json() const {
  json::Writer w;
  write_json(w);
  return w.take();
}

// Converts to exactly the type of the point, or gives nothing when the value does not fit.
// Integers are rounded and range-checked, never wrapped or clamped, apart from 2^63 for Int64.
// Null is accepted for Boolean only, because it has no number.
std::optional<opcua::Variant> coerce(const OpcuaSimValue& value, OpcuaPointDataType type) {
  using T = OpcuaPointDataType;
  const auto number = value.as_number();
  switch (type) {
    case T::Boolean:
      if (value.is_null()) return opcua::Variant(opcua::ScalarValue(false));
      if (const bool* b = std::get_if<bool>(&value.v)) return opcua::Variant(opcua::ScalarValue(*b));
      if (!number) return std::nullopt;
      // NaN is not equal to zero, so it counts as true here.
      return opcua::Variant(opcua::ScalarValue(*number != 0.0));
    case T::Int32: {
      // NaN and the infinities must be refused before the cast, whose result would be undefined
      // for them.
      if (!number || !std::isfinite(*number)) return std::nullopt;
      // Halves round away from zero, and the range is tested after rounding: 2147483647.4 is
      // stored as 2147483647, but 2147483647.5 rounds to 2147483648 and is refused.
      const double r = std::round(*number);
      if (r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
      return opcua::Variant(opcua::ScalarValue(static_cast<std::int32_t>(r)));
    }
    case T::UInt32: {
      if (!number || !std::isfinite(*number)) return std::nullopt;
      const double r = std::round(*number);
      // -0.4 rounds to negative zero, which is not below 0.0, and is stored as 0; -0.5 rounds to
      // -1 and is refused.
      if (r < 0.0 || r > 4294967295.0) return std::nullopt;
      return opcua::Variant(opcua::ScalarValue(static_cast<std::uint32_t>(r)));
    }
    case T::Int64: {
      // Must come before the path through the double, which cannot hold every whole number above
      // 2^53.
      if (const auto exact = exact_int64(value)) return opcua::Variant(opcua::ScalarValue(*exact));
      if (!number || !std::isfinite(*number)) return std::nullopt;
      const double r = std::round(*number);
      if (std::fabs(r) > kTwo63) return std::nullopt;
      // 2^63 itself saturates: the double just above INT64_MAX.
      std::int64_t i = r >= kTwo63    ? std::numeric_limits<std::int64_t>::max()
                       : r <= -kTwo63 ? std::numeric_limits<std::int64_t>::min()
                                      : static_cast<std::int64_t>(r);
      return opcua::Variant(opcua::ScalarValue(i));
    }
    // Float and Double have no finiteness test, so the texts "nan" and "inf" are accepted here
    // although the integer types refuse them.
    case T::Float:
      if (!number) return std::nullopt;
      return opcua::Variant(opcua::ScalarValue(static_cast<float>(*number)));
    case T::Double:
      if (!number) return std::nullopt;
      return opcua::Variant(opcua::ScalarValue(*number));
    case T::String:
      // Booleans and texts are handled before the number: true would otherwise become "1", and the
      // text "007" would become "7".
      if (const bool* b = std::get_if<bool>(&value.v))
        return opcua::Variant(opcua::ScalarValue(opcua::String(std::string(*b ? "true" : "false"))));
      if (const std::string* s = std::get_if<std::string>(&value.v))
        return opcua::Variant(opcua::ScalarValue(opcua::String(*s)));
      if (!number) return std::nullopt;
      return opcua::Variant(opcua::ScalarValue(opcua::String(number_text(*number))));
  }
  return std::nullopt;
}

// Gives nothing both for JSON that has no value form and for a value that does not fit the type,
// such as -1 for UInt32. A caller cannot tell the two apart.
std::optional<opcua::Variant> initial_value(const json::Value& initial, OpcuaPointDataType type) {
  auto v = OpcuaSimValue::from_json(initial);
  if (!v) return std::nullopt;
  return coerce(*v, type);
}

// The result carries the exact type of the point, so it can stand in wherever a converted value is
// expected, as in evaluate.
opcua::Variant zero_value(OpcuaPointDataType type) {
  using T = OpcuaPointDataType;
  switch (type) {
    case T::Boolean:
      return opcua::ScalarValue(false);
    case T::Int32:
      return opcua::ScalarValue(std::int32_t{0});
    case T::UInt32:
      return opcua::ScalarValue(std::uint32_t{0});
    case T::Int64:
      return opcua::ScalarValue(std::int64_t{0});
    case T::Float:
      return opcua::ScalarValue(0.0f);
    case T::Double:
      return opcua::ScalarValue(0.0);
    case T::String:
      return opcua::ScalarValue(opcua::String(std::string{}));
  }
  return {};
}

double raw_value(const SimSource& source, double t) { return sim::value_at(source.kind, t); }

// Always gives a value of the point's type. Where the source's number does not fit, for example -1
// or NaN on a UInt32 point, the point shows zero and no error is raised.
opcua::Variant evaluate(const SimSource& source, OpcuaPointDataType type, double t_s) {
  const double v = raw_value(source, t_s);
  if (type == OpcuaPointDataType::Boolean) return opcua::ScalarValue(v != 0.0);
  if (auto typed = coerce(OpcuaSimValue(v), type)) return std::move(*typed);
  return zero_value(type);
}

// Builds a text such as "Constant { value: 5.0 }": the kind's name, then each parameter by its
// snake name. Tests compare node descriptions with this form, so spacing and number format matter.
std::string describe(const SimSource& source) {
  std::string out;
  std::visit(
      [&out]<class C>(const C& c) {
        out += sim::kind_type_name(C::kKind);
        out += " {";
        bool first = true;
        sim::for_each_param(c, [&](const auto& p, double v) {
          out += first ? " " : ", ";
          first = false;
          out += p.snake;
          out += ": ";
          opcua::debug::fmt_double(out, v);
        });
      },
      source.kind);
  out += " }";
  return out;
}

namespace nodeid {

// Namespace 0 is left out, so id 85 there gives "i=85" and id 2001 in namespace 1 gives
// "ns=1;i=2001". Guids are written as hex without dashes, and byte strings as hex and not Base64,
// so a reader of these texts must expect the same.
std::string format(const opcua::NodeId& id) {
  std::string out = id.namespace_index != 0 ? fmt::format("ns={};", id.namespace_index) : std::string{};
  std::visit(
      [&out](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::uint32_t>) {
          fmt::format_to(std::back_inserter(out), "i={}", x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          out += "s=";
          out += x;
        } else if constexpr (std::is_same_v<X, opcua::Guid>) {
          out += "g=" + hex(x.bytes);
        } else {
          out += "b=" + hex(x.span());
        }
      },
      id.identifier);
  return out;
}

}  // namespace nodeid

}  // namespace velk::opcuasim
