/*
 * Pins the exact JSON text that to_json produces for an OpcuaDataEvent, using one table that pairs
 * a point value with its expected fragment. The loop puts each value into an otherwise identical
 * event and compares the whole payload, so member names, their order and the closing tsMs are
 * checked along with the value. Rows share no state and can be added or reordered freely.
 */
#include <velk/opcuasim/data_event.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velk::opcuasim {
namespace {

// The value JSON as the data payload carries it: one key naming the variant, Null as a string,
// 64-bit integers with all digits, floats in their own shortest form, non-finite numbers as null.
TEST(OpcuaDataPayload, ValueJsonPerVariant) {
  using A = OpcuaSimValue::Array;
  // Several rows sit where a detour through another number type would show: 18446744073709551615
  // exceeds what a double holds exactly, and 0.1f widened to double would print as
  // 0.10000000149011612 instead of 0.1.
  const struct {
    // The argument's exact C++ type picks the variant, hence the spelled-out casts: int8_t gives
    // sbyte, 0.1f gives float, 0.1 gives double.
    OpcuaSimValue value;
    // Just the text after "value":, where the Null variant is the quoted "null" but a non-finite
    // number is a bare null inside its key.
    std::string_view json;
  } cases[] = {
      {OpcuaSimValue{}, R"("null")"},
      {OpcuaSimValue{true}, R"({"boolean":true})"},
      {OpcuaSimValue{std::int8_t{-128}}, R"({"sbyte":-128})"},
      {OpcuaSimValue{std::uint8_t{255}}, R"({"byte":255})"},
      {OpcuaSimValue{std::int16_t{-32768}}, R"({"int16":-32768})"},
      {OpcuaSimValue{std::uint16_t{65535}}, R"({"uint16":65535})"},
      {OpcuaSimValue{std::int32_t{-7}}, R"({"int32":-7})"},
      {OpcuaSimValue{std::uint32_t{4294967295u}}, R"({"uint32":4294967295})"},
      {OpcuaSimValue{std::numeric_limits<std::int64_t>::min()}, R"({"int64":-9223372036854775808})"},
      {OpcuaSimValue{std::numeric_limits<std::uint64_t>::max()}, R"({"uint64":18446744073709551615})"},
      {OpcuaSimValue{0.1f}, R"({"float":0.1})"},
      {OpcuaSimValue{std::numeric_limits<float>::infinity()}, R"({"float":null})"},
      {OpcuaSimValue{std::numeric_limits<float>::quiet_NaN()}, R"({"float":null})"},
      {OpcuaSimValue{21.7f}, R"({"float":21.7})"},
      {OpcuaSimValue{-1.5f}, R"({"float":-1.5})"},
      {OpcuaSimValue{std::numeric_limits<float>::max()}, R"({"float":3.4028235e38})"},
      {OpcuaSimValue{0.1 + 0.2}, R"({"double":0.30000000000000004})"},
      {OpcuaSimValue{std::numeric_limits<double>::infinity()}, R"({"double":null})"},
      {OpcuaSimValue{0.1}, R"({"double":0.1})"},
      {OpcuaSimValue{std::nan("")}, R"({"double":null})"},
      {OpcuaSimValue{-std::numeric_limits<double>::infinity()}, R"({"double":null})"},
      {OpcuaSimValue{std::string("a\"b")}, R"({"string":"a\"b"})"},
      {OpcuaSimValue{SimDateTime{1700000000123}}, R"({"dateTime":1700000000123})"},
      {OpcuaSimValue{SimBytes{}}, R"({"bytes":[]})"},
      {OpcuaSimValue{SimBytes{{0, 255}}}, R"({"bytes":[0,255]})"},
      {OpcuaSimValue{A{}}, R"({"array":[]})"},
      {OpcuaSimValue{A{OpcuaSimValue{std::int32_t{1}}, OpcuaSimValue{std::int32_t{-2}}}},
       R"({"array":[{"int32":1},{"int32":-2}]})"},
      {OpcuaSimValue{A{OpcuaSimValue{A{OpcuaSimValue{}}}}}, R"({"array":[{"array":["null"]}]})"},
  };
  for (const auto& c : cases) {
    const OpcuaDataEvent e{"ua-1", "p", "ns=1;i=2001", c.value, 5};
    const std::string expected = std::string(R"({"deviceId":"ua-1","name":"p","nodeId":"ns=1;i=2001","value":)") +
                                 std::string(c.json) + R"(,"tsMs":5})";
    // The fragment identifies the failing row, and EXPECT lets the remaining rows still run.
    EXPECT_EQ(to_json(e), expected) << c.json;
  }
}

}  // namespace
}  // namespace velk::opcuasim
