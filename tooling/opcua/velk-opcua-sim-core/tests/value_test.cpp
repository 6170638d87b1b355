/*
 * Pins down how simulated point values move between their forms: JSON to OpcuaSimValue, coercion
 * to a point's data type as an OPC UA variant, variants back to plain values, and plain values to
 * the interface's JSON. Many tests are tables that pair an input with the wanted result, where an
 * empty optional means the conversion is refused. The rest evaluate sources at a given time and
 * check the texts of sources and node ids. The final test fixes the variant equality that decides
 * whether a point has changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velk/json/reader.hpp"
#include "velk/opcua/node_ids.hpp"
#include "velk/opcuasim/value.hpp"

namespace velk::opcuasim {
namespace {

using T = OpcuaPointDataType;
using opcua::ScalarValue;
using opcua::Variant;

// A parse error is recorded as a test failure and replaced by a default value, so the remaining
// rows of the calling test still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// Always makes a present string, even for "". A default opcua::String is a null string, which the
// tests below treat as something else.
Variant str(std::string s) { return ScalarValue(opcua::String(std::move(s))); }

TEST(SimValue, FromJson) {
  struct Case {
    const char* json;
    std::optional<OpcuaSimValue> want;
  };
  // A whole number takes int32 if it fits, then int64, then double: 2147483647 is the last int32,
  // so 2147483648 becomes int64, and 18446744073709551615 is past int64 and becomes a double.
  // "1.0" stays a double although it is whole. Objects are refused, and one object inside an array
  // refuses the whole array.
  const Case cases[] = {
      {"null", OpcuaSimValue()},
      {"true", OpcuaSimValue(true)},
      {"7", OpcuaSimValue(std::int32_t{7})},
      {"-2147483648", OpcuaSimValue(std::int32_t{-2147483647 - 1})},
      {"2147483648", OpcuaSimValue(std::int64_t{2147483648})},
      {"-2147483649", OpcuaSimValue(std::int64_t{-2147483649})},
      {"18446744073709551615", OpcuaSimValue(18446744073709551615.0)},
      {"1.0", OpcuaSimValue(1.0)},
      {"\"a\"", OpcuaSimValue(std::string("a"))},
      {"[1,\"a\"]",
       OpcuaSimValue(OpcuaSimValue::Array{OpcuaSimValue(std::int32_t{1}), OpcuaSimValue(std::string("a"))})},
      {"[1,{}]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OpcuaSimValue::from_json(parse(c.json)), c.want) << c.json;
}

// Each target type has its own rules for rounding, range and unusable input. Int64 has an exact
// path: 9007199254740993 is 2^53 + 1, which a double cannot hold, so integers and plain digit
// texts must not pass through one. The String target does show that loss and gives
// 9007199254740992 for the same number.
TEST(SimValue, CoercionTable) {
  // NaN is refused by Int32, counts as true for Boolean because it is not zero, and becomes the
  // text "NaN" for String.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Null is false for Boolean but has no Int32 or String form.
  const OpcuaSimValue null_value;
  // Even an empty array is refused, for Boolean as well as String.
  const OpcuaSimValue array_value(OpcuaSimValue::Array{});
  struct Case {
    OpcuaSimValue in;
    T type;
    // Empty when the coercion must fail, as opposed to giving zero or a null variant.
    std::optional<Variant> want;
  };
  // Range is checked after rounding: 2147483647.4 rounds to 2147483647 and passes, while
  // 2147483647.5 rounds to 2147483648 and fails. For UInt32, -0.4 rounds to zero but -0.5 rounds
  // to -1 and fails. The text "9223372036854775808" is one past the int64 maximum, so it leaves
  // the exact path, is read as 2^63 and saturates. For Float, 1e39 exceeds the largest finite
  // value and becomes infinity. Boolean accepts few texts: "yes" is refused, not taken as true.
  const Case cases[] = {
      // Int32: rounding half away from zero, range after rounding, texts read as numbers.
      {std::string("12"), T::Int32, ScalarValue(std::int32_t{12})},
      {std::string(" 12 "), T::Int32, ScalarValue(std::int32_t{12})},
      {std::string("\xE3\x80\x80"
                   "12\t"),
       T::Int32, ScalarValue(std::int32_t{12})},
      {std::string("TRUE"), T::Int32, ScalarValue(std::int32_t{1})},
      {std::string("1e2"), T::Int32, ScalarValue(std::int32_t{100})},
      {std::string("+.5"), T::Int32, ScalarValue(std::int32_t{1})},
      {2.5, T::Int32, ScalarValue(std::int32_t{3})},
      {-2.5, T::Int32, ScalarValue(std::int32_t{-3})},
      {2147483647.4, T::Int32, ScalarValue(std::int32_t{2147483647})},
      {2147483647.5, T::Int32, std::nullopt},
      {-2147483648.5, T::Int32, std::nullopt},
      {true, T::Int32, ScalarValue(std::int32_t{1})},
      {null_value, T::Int32, std::nullopt},
      {std::string("abc"), T::Int32, std::nullopt},
      {std::string("  "), T::Int32, std::nullopt},
      {std::string("inf"), T::Int32, std::nullopt},
      {nan, T::Int32, std::nullopt},
      {SimDateTime{1500}, T::Int32, ScalarValue(std::int32_t{1500})},
      // UInt32: negative zero passes.
      {-0.4, T::UInt32, ScalarValue(std::uint32_t{0})},
      {-0.5, T::UInt32, std::nullopt},
      {4294967295.0, T::UInt32, ScalarValue(std::uint32_t{4294967295u})},
      {4294967296.0, T::UInt32, std::nullopt},
      // Int64: exactly 2^63 saturates, beyond fails.
      {9223372036854775808.0, T::Int64, ScalarValue(std::numeric_limits<std::int64_t>::max())},
      {-9223372036854775808.0, T::Int64, ScalarValue(std::numeric_limits<std::int64_t>::min())},
      {18446744073709551616.0, T::Int64, std::nullopt},
      {std::int64_t{-5}, T::Int64, ScalarValue(std::int64_t{-5})},
      // Int64: whole numbers beyond 2^53 keep every digit, as values and as texts of digits.
      {std::int64_t{9007199254740993}, T::Int64, ScalarValue(std::int64_t{9007199254740993})},
      {std::numeric_limits<std::int64_t>::min(), T::Int64, ScalarValue(std::numeric_limits<std::int64_t>::min())},
      {std::uint64_t{9223372036854775807u}, T::Int64, ScalarValue(std::numeric_limits<std::int64_t>::max())},
      {std::string(" 9007199254740993 "), T::Int64, ScalarValue(std::int64_t{9007199254740993})},
      {std::string("+9007199254740993"), T::Int64, ScalarValue(std::int64_t{9007199254740993})},
      {std::string("-9223372036854775807"), T::Int64, ScalarValue(std::int64_t{-9223372036854775807})},
      // Beyond the range, or not plain digits: the rounding rules above.
      {std::string("9223372036854775808"), T::Int64, ScalarValue(std::numeric_limits<std::int64_t>::max())},
      {std::string("1e3"), T::Int64, ScalarValue(std::int64_t{1000})},
      {std::string("+-5"), T::Int64, std::nullopt},
      {true, T::Int64, ScalarValue(std::int64_t{1})},
      // Boolean.
      {null_value, T::Boolean, ScalarValue(false)},
      {0.0, T::Boolean, ScalarValue(false)},
      {std::string("0"), T::Boolean, ScalarValue(false)},
      {std::string("false"), T::Boolean, ScalarValue(false)},
      {std::string("yes"), T::Boolean, std::nullopt},
      {0.1, T::Boolean, ScalarValue(true)},
      {nan, T::Boolean, ScalarValue(true)},
      {array_value, T::Boolean, std::nullopt},
      // Float and Double: no range failure.
      {1e39, T::Float, ScalarValue(std::numeric_limits<float>::infinity())},
      {std::string("inf"), T::Double, ScalarValue(std::numeric_limits<double>::infinity())},
      {std::string("-Infinity"), T::Double, ScalarValue(-std::numeric_limits<double>::infinity())},
      {std::uint64_t{3}, T::Double, ScalarValue(3.0)},
      // String: whole numbers below 1e15 as integers, others plain decimal without exponent.
      {3.0, T::String, str("3")},
      {-3.0, T::String, str("-3")},
      {-0.0, T::String, str("0")},
      {2.5, T::String, str("2.5")},
      {1e15, T::String, str("1000000000000000")},
      {1e-7, T::String, str("0.0000001")},
      {-std::numeric_limits<double>::infinity(), T::String, str("-inf")},
      {nan, T::String, str("NaN")},
      {true, T::String, str("true")},
      {std::string("x y"), T::String, str("x y")},
      {std::int64_t{9007199254740993}, T::String, str("9007199254740992")},
      {null_value, T::String, std::nullopt},
      {array_value, T::String, std::nullopt},
      {SimBytes{{1}}, T::Double, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto got = coerce(c.in, c.type);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "case " << i << " " << c.in.to_json();
    // Both sides are empty here, since the assertion above compared them, so the row is done and
    // want must not be dereferenced.
    if (!got) continue;
    // NaN compares unequal to itself; compare the kind and the text instead.
    const auto* gs = got->scalar();
    const auto* ws = c.want->scalar();
    ASSERT_TRUE(gs && ws);
    // Comparing the held alternative catches a right number in the wrong type, such as an Int64 3
    // where Int32 was asked for.
    ASSERT_EQ(gs->index(), ws->index()) << "case " << i;
    EXPECT_EQ(OpcuaSimValue::from_variant(*got).to_json(), OpcuaSimValue::from_variant(*c.want).to_json())
        << "case " << i;
  }
  // -0.4 to Int32 rounds to negative zero, which is the integer 0.
  EXPECT_EQ(coerce(OpcuaSimValue(-0.4), T::Int32), Variant(ScalarValue(std::int32_t{0})));
}

// Either step can refuse. "2.5" is read as a double and rounds to 3. "{}" already fails as JSON
// input, whatever the target, while "[1]" is read as an array and fails only in the coercion to
// Double.
TEST(SimValue, InitialValueIsJsonThenCoercion) {
  EXPECT_EQ(initial_value(parse("2.5"), T::Int32), Variant(ScalarValue(std::int32_t{3})));
  EXPECT_EQ(initial_value(parse("null"), T::Boolean), Variant(ScalarValue(false)));
  EXPECT_FALSE(initial_value(parse("null"), T::Int32));
  EXPECT_FALSE(initial_value(parse("{}"), T::String));
  EXPECT_FALSE(initial_value(parse("[1]"), T::Double));
}

TEST(SimValue, FromVariant) {
  opcua::Guid g;
  // Sixteen different bytes, 0 to 15.
  for (std::uint8_t i = 0; i < 16; ++i) g.bytes[i] = i;
  struct Case {
    Variant in;
    OpcuaSimValue want;
  };
  // OPC UA times count 100 ns ticks from 1601 and the simulator counts milliseconds from 1970, so
  // tick 0 is -11644473600000. Division rounds down: tick -1 gives one millisecond earlier, and
  // 15000 ticks after the Unix epoch, 1.5 ms, give 1. A null string alone becomes null, but inside
  // an array it becomes an empty string, as does a localized text without text. A qualified name
  // loses its namespace index.
  const Case cases[] = {
      {Variant(), OpcuaSimValue()},
      {ScalarValue(std::uint16_t{7}), OpcuaSimValue(std::uint16_t{7})},
      {ScalarValue(opcua::String()), OpcuaSimValue()},
      {ScalarValue(opcua::DateTime{0}), OpcuaSimValue(SimDateTime{-11644473600000})},
      {ScalarValue(opcua::DateTime{-1}), OpcuaSimValue(SimDateTime{-11644473600001})},
      {ScalarValue(opcua::DateTime{opcua::DateTime::kUnixEpochTicks + 15'000}), OpcuaSimValue(SimDateTime{1})},
      {ScalarValue(opcua::ByteString(opcua::Bytes::copy_of(std::string_view("\x01\x02")))),
       OpcuaSimValue(SimBytes{{1, 2}})},
      {ScalarValue(opcua::NodeId::numeric(1, 2001)), OpcuaSimValue(std::string("ns=1;i=2001"))},
      {ScalarValue(opcua::QualifiedName{3, "Name"}), OpcuaSimValue(std::string("Name"))},
      {ScalarValue(opcua::LocalizedText{std::string("en"), std::nullopt}), OpcuaSimValue(std::string())},
      {opcua::ArrayValue(std::vector<opcua::String>{std::string("a"), std::nullopt}),
       OpcuaSimValue(OpcuaSimValue::Array{OpcuaSimValue(std::string("a")), OpcuaSimValue(std::string())})},
      {opcua::ArrayValue(std::vector<Variant>{Variant(opcua::ArrayValue(std::vector<std::int32_t>{1}))}),
       OpcuaSimValue(OpcuaSimValue::Array{OpcuaSimValue(OpcuaSimValue::Array{OpcuaSimValue(std::int32_t{1})})})},
  };
  for (const Case& c : cases) EXPECT_EQ(OpcuaSimValue::from_variant(c.in), c.want) << c.want.to_json();

  // Kinds without a plain form carry their diagnostic text.
  const auto guid_array = OpcuaSimValue::from_variant(opcua::ArrayValue(std::vector<opcua::Guid>{g}));
  // An array of GUIDs still converts to an array, with a text standing in for the value, so
  // callers get something to display instead of a failure.
  const auto* arr = std::get_if<OpcuaSimValue::Array>(&guid_array.v);
  ASSERT_TRUE(arr && arr->size() == 1);
  EXPECT_TRUE(std::get<std::string>((*arr)[0].v).starts_with("<array ")) << guid_array.to_json();
  // A matrix of one row and two columns becomes a single text, not a nested array.
  const auto matrix = OpcuaSimValue::from_variant(opcua::Matrix{std::vector<std::int32_t>{1, 2}, {1, 2}});
  EXPECT_TRUE(std::get<std::string>(matrix.v).starts_with("<matrix ")) << matrix.to_json();
}

TEST(SimValue, InterfaceJson) {
  struct Case {
    OpcuaSimValue in;
    const char* json;
  };
  // Null is the quoted string "null", while other kinds are an object whose one key names the
  // kind. A float is written with its own shortest digits, 0.1 and not the longer expansion it has
  // as a double. JSON has no NaN, so that value is written as null under its key, and 2.0 keeps
  // its fraction so that it still reads as a double.
  const Case cases[] = {
      {OpcuaSimValue(), R"("null")"},
      {true, R"({"boolean":true})"},
      {std::int8_t{-1}, R"({"sbyte":-1})"},
      {std::uint64_t{18446744073709551615u}, R"({"uint64":18446744073709551615})"},
      {0.1f, R"({"float":0.1})"},
      {std::numeric_limits<double>::quiet_NaN(), R"({"double":null})"},
      {2.0, R"({"double":2.0})"},
      {SimBytes{{0, 255}}, R"({"bytes":[0,255]})"},
      {SimDateTime{-5}, R"({"dateTime":-5})"},
      {OpcuaSimValue::Array{OpcuaSimValue(), OpcuaSimValue(std::string("x"))}, R"({"array":["null",{"string":"x"}]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.to_json(), c.json);
}

// Evaluation answers with a typed value even where the source's number does not fit the type: both
// misfits here give 0, whereas coerce refuses them.
TEST(ValueSource, TypedValues) {
  const SimSource half{source::Constant{2.5}};
  const SimSource three{source::Constant{3}};
  // 3e9 is above the Int32 maximum of 2147483647.
  const SimSource big{source::Constant{3e9}};
  // Swings from -10 to 10 over 4 seconds, so it peaks at 10 after 1 second and bottoms out at -10
  // after 3, which UInt32 cannot hold.
  const SimSource swing{source::Sine{-10, 10, 4}};
  // Starts at the midpoint of its range, 0.5 at time 0, and reaches 1 after 1 second.
  const SimSource unit{source::Sine{0, 1, 4}};
  EXPECT_EQ(evaluate(half, T::Int32, 0), Variant(ScalarValue(std::int32_t{3})));
  EXPECT_EQ(evaluate(half, T::String, 0), str("2.5"));
  EXPECT_EQ(evaluate(three, T::String, 0), str("3"));
  EXPECT_EQ(evaluate(big, T::Int32, 0), Variant(ScalarValue(std::int32_t{0})));
  EXPECT_EQ(evaluate(swing, T::UInt32, 3), Variant(ScalarValue(std::uint32_t{0})));
  EXPECT_EQ(evaluate(swing, T::UInt32, 1), Variant(ScalarValue(std::uint32_t{10})));
  EXPECT_EQ(evaluate(unit, T::Boolean, 1), Variant(ScalarValue(true)));
  EXPECT_EQ(evaluate(unit, T::Float, 0), Variant(ScalarValue(0.5f)));
}

// Whole numbers keep a ".0", and very large or small ones switch to an exponent: -0.0001 is still
// plain while 1.5e-5 is not. String coercion differs, as it writes 1e-7 without an exponent.
TEST(ValueSource, DiagnosticText) {
  EXPECT_EQ(describe(SimSource{source::Constant{5}}), "Constant { value: 5.0 }");
  EXPECT_EQ(describe(SimSource{source::Pulse{1, 0.5}}), "Pulse { on_s: 1.0, off_s: 0.5 }");
  EXPECT_EQ(describe(SimSource{source::Gradient{0, 10, 2.5}}), "Gradient { min: 0.0, max: 10.0, rate_per_s: 2.5 }");
  EXPECT_EQ(describe(SimSource{source::Noise{1e16, 1.5e-5, std::numeric_limits<double>::infinity()}}),
            "Noise { min: 1e16, max: 1.5e-5, period_s: inf }");
  EXPECT_EQ(describe(SimSource{source::Sine{-0.0001, 0.25, 60}}), "Sine { min: -0.0001, max: 0.25, period_s: 60.0 }");
}

// Namespace 0 is left out of the text, others are written first as "ns=". String ids are not
// escaped, so "a;b" keeps its semicolon, and a reader must take everything after "s=" as the id.
TEST(NodeIdText, Forms) {
  opcua::Guid g;
  // Distinct bytes make the expected text show that they are written in storage order, two
  // hexadecimal digits each.
  for (std::uint8_t i = 0; i < 16; ++i) g.bytes[i] = i;
  EXPECT_EQ(nodeid::format(opcua::NodeId::numeric(0, opcua::node_ids::Objects)), "i=85");
  EXPECT_EQ(nodeid::format(opcua::NodeId::numeric(1, 2001)), "ns=1;i=2001");
  EXPECT_EQ(nodeid::format(opcua::NodeId::string(3, "a;b")), "ns=3;s=a;b");
  EXPECT_EQ(nodeid::format(opcua::NodeId{0, g}), "g=000102030405060708090a0b0c0d0e0f");
  // An empty opaque id still writes its "b=" marker.
  EXPECT_EQ(nodeid::format(opcua::NodeId{2, opcua::Bytes{}}), "ns=2;b=");
  EXPECT_EQ(nodeid::format(opcua::NodeId{0, opcua::Bytes::copy_of(std::string_view("\xAB\x01"))}), "b=ab01");
}

TEST(ChangeTest, VariantEquality) {
  const Variant nan(ScalarValue(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(nan == nan);  // a point stuck at NaN is reported every tick
  // The sign of zero is not a change, so a source moving between 0.0 and -0.0 causes no report.
  EXPECT_TRUE(Variant(ScalarValue(0.0)) == Variant(ScalarValue(-0.0)));
  // The type is part of the comparison: equal numbers in Int32 and Int64 count as different.
  EXPECT_FALSE(Variant(ScalarValue(std::int32_t{5})) == Variant(ScalarValue(std::int64_t{5})));
  // A null string and an empty string are different values.
  EXPECT_FALSE(Variant(ScalarValue(opcua::String())) == str(""));
}

}  // namespace
}  // namespace velk::opcuasim
