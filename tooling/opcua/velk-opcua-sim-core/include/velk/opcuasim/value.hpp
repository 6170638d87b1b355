// A point's three value forms and the conversions between them: the scalar Variant of the point's
// data type (server and point state), OpcuaSimValue (what the interface sees) and JSON (initial
// values, written values); the value sources' evaluation; the NodeId text shown to the user.
// Pure functions: no locks, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velk/json/value.hpp"
#include "velk/json/writer.hpp"
#include "velk/opcua/variant.hpp"
#include "velk/opcuasim/project.hpp"

namespace velk::opcuasim {

struct SimNull {
  bool operator==(const SimNull&) const = default;
};
// Milliseconds since 1970-01-01 UTC.
struct SimDateTime {
  std::int64_t ms = 0;
  bool operator==(const SimDateTime&) const = default;
};
struct SimBytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const SimBytes&) const = default;
};

// A value as the interface sees it. The alternatives stand in tag order.
struct OpcuaSimValue {
  using Array = std::vector<OpcuaSimValue>;
  std::variant<SimNull, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
               std::int64_t, std::uint64_t, float, double, std::string, SimBytes, SimDateTime, Array>
      v{};

  OpcuaSimValue() = default;
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, OpcuaSimValue>) OpcuaSimValue(T&& x) : v(std::forward<T>(x)) {}

  bool is_null() const { return v.index() == 0; }
  bool operator==(const OpcuaSimValue& o) const;

  // Null and every finite/infinite number alike: no number for Null, Bytes and Array.
  std::optional<double> as_number() const;

  // No value for an object, or an array holding one.
  static std::optional<OpcuaSimValue> from_json(const json::Value& v);
  static OpcuaSimValue from_variant(const opcua::Variant& v);

  // The interface's JSON form: Null as the string "null", every other value as
  // {"<kind>": payload}; a non-finite float as null.
  void write_json(json::Writer& w) const;
  std::string to_json() const;
};

// The scalar Variant of the data type, or none when the value does not fit.
std::optional<opcua::Variant> coerce(const OpcuaSimValue& value, OpcuaPointDataType type);
// coerce(from_json(initial)); none when either step fails.
std::optional<opcua::Variant> initial_value(const json::Value& initial, OpcuaPointDataType type);
// Plain decimal with the fewest digits that read back to the same double, never an exponent,
// no fraction on whole numbers: 5, 0.25, -3, 1000000000000000000000; inf, -inf, NaN.
std::string plain_decimal(double v);
// The zero of the type: false, 0, 0.0 or the empty text.
opcua::Variant zero_value(OpcuaPointDataType type);

// The value of the source at `t_s` seconds as a scalar of `type`; a value that does not fit
// becomes the zero of the type.
opcua::Variant evaluate(const SimSource& source, OpcuaPointDataType type, double t_s);
// The raw value before typing.
double raw_value(const SimSource& source, double t_s);
// "Sine { min: 0.0, max: 1.0, period_s: 10.0 }".
std::string describe(const SimSource& source);

namespace nodeid {
// "i=85", "ns=1;i=2001", "ns=2;s=Line1", "g=<32 hex>", "b=<hex>".
std::string format(const opcua::NodeId& id);
}  // namespace nodeid

}  // namespace velk::opcuasim
