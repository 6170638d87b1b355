/*
 * Pins the exact text that debug rendering gives for protocol values, from whole variants and node
 * ids down to a single number or quoted string. One test builds values, renders them and compares
 * each result with a literal; the other calls the number and text writers directly to fix their
 * boundary cases. A changed separator, field name or escape therefore fails the row that shows it.
 */
#include "test_util.hpp"

#include "velk/opcua/debug.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

TEST(DebugRendering, Values) {
  // The tick count is the Unix epoch in 100 ns steps from 1601. A timestamp that is set renders as
  // Some(raw number), while the status left at its default prints StatusCode(0), not None.
  DataValue source_only{ScalarValue{1.0}, {}, DateTime{116444736000000000}, {}, {}, {}};
  DiagnosticInfo diag;
  diag.symbolic_id = 3;
  diag.inner_status_code = StatusCode{0x80000000};
  struct Case {
    std::string got;
    std::string_view want;
  };
  // Several rows keep apart values that are easy to confuse: a null String prints None but an
  // empty one Some(""), and an empty Int32 array keeps its element type while a null array prints
  // Null. In the opaque id, 41 0A FF 00 becomes a letter, a short escape, a hex escape and \0.
  const Case cases[] = {
      {debug::text(Variant{}), "Null"},
      {debug::text(Variant{ScalarValue{std::int32_t{-5}}}), "Scalar(Int32(-5))"},
      {debug::text(Variant{ScalarValue{String{}}}), "Scalar(String(None))"},
      {debug::text(Variant{ScalarValue{String{""}}}), "Scalar(String(Some(\"\")))"},
      {debug::text(Variant{ScalarValue{ByteString{}}}), "Scalar(ByteString(None))"},
      {debug::text(Variant{ArrayValue{std::vector<std::int32_t>{}}}), "Array(Int32([]))"},
      {debug::text(Variant{ArrayValue{std::vector<double>{1, 2.5}}}), "Array(Double([1.0, 2.5]))"},
      {debug::text(Variant{ArrayValue{NullArray{}}}), "Array(Null)"},
      {debug::text(Variant{ArrayValue{std::vector<bool>{true, false}}}), "Array(Boolean([true, false]))"},
      {debug::text(Variant{ArrayValue{std::vector<std::uint8_t>{1, 255}}}), "Array(Byte([1, 255]))"},
      {debug::text(Variant{Matrix{std::vector<std::int32_t>{1, 2, 3, 4}, {2, 2}}}),
       "Matrix(Matrix { values: Int32([1, 2, 3, 4]), dimensions: [2, 2] })"},
      {debug::text(Variant{ScalarValue{DateTime{116444736000000000}}}),
       "Scalar(DateTime(DateTime(116444736000000000)))"},
      {debug::text(Variant{ScalarValue{StatusCode{0x80340000}}}), "Scalar(StatusCode(StatusCode(2150891520)))"},
      {debug::text(Variant{ScalarValue{Box<Variant>{Variant{ScalarValue{std::uint8_t{255}}}}}}),
       "Scalar(Variant(Scalar(Byte(255))))"},
      {debug::text(Variant{ScalarValue{Guid{}}}), "Scalar(Guid([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]))"},
      {debug::text(NodeId::numeric(0, 2253)), "Numeric { namespace: 0, identifier: 2253 }"},
      {debug::text(NodeId::string(1, "")), "String { namespace: 1, identifier: \"\" }"},
      {debug::text(NodeId{2, Bytes::copy_of(hex("41 0A FF 00"))}),
       "ByteString { namespace: 2, identifier: b\"A\\n\\xff\\0\" }"},
      {debug::text(ExpandedNodeId{NodeId::numeric(0, 85)}),
       "ExpandedNodeId { node_id: Numeric { namespace: 0, identifier: 85 }, namespace_uri: None, server_index: 0 }"},
      {debug::text(Variant{ScalarValue{LocalizedText{}}}),
       "Scalar(LocalizedText(LocalizedText { locale: None, text: None }))"},
      {debug::text(ExtensionObject{}),
       "ExtensionObject { type_id: Numeric { namespace: 0, identifier: 0 }, encoding: None, body: None }"},
      {debug::text(source_only),
       "DataValue { value: Scalar(Double(1.0)), status: StatusCode(0), source_timestamp: Some(116444736000000000), "
       "source_picoseconds: None, server_timestamp: None, server_picoseconds: None }"},
      {debug::text(diag),
       "DiagnosticInfo { symbolic_id: Some(3), namespace_uri: None, locale: None, localized_text: None, "
       "additional_info: None, inner_status_code: Some(2147483648), inner_diagnostic_info: None }"},
      {fmt::format("{}", NodeId::string(1, "a\"b")), "String { namespace: 1, identifier: \"a\\\"b\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DebugRendering, Leaves) {
  auto dbl = [](double v) {
    std::string s;
    debug::fmt_double(s, v);
    return s;
  };
  // Floats need their own writer: 0.1f widened to double would show 0.10000000149011612 instead of
  // 0.1.
  auto flt = [](float v) {
    std::string s;
    debug::fmt_float(s, v);
    return s;
  };
  auto txt = [](std::string_view v) {
    std::string s;
    debug::fmt_text(s, v);
    return s;
  };
  // Plain notation still holds at 1e15, which keeps its .0, and at 0.0001; 1e16 and 0.00001 switch
  // to an exponent. In text, the combining accent CC 81 (U+0301) is escaped, while the precomposed
  // letter C3 A9 stays as it is.
  const std::pair<std::string, std::string_view> cases[] = {
      {dbl(1e16), "1e16"},
      {dbl(1e15), "1000000000000000.0"},
      {dbl(0.0001), "0.0001"},
      {dbl(0.00001), "1e-5"},
      {dbl(1.5e-5), "1.5e-5"},
      {dbl(-2.5e20), "-2.5e20"},
      {dbl(0.25), "0.25"},
      {dbl(-0.0), "-0.0"},
      {dbl(123.456), "123.456"},
      {dbl(std::nan("")), "NaN"},
      {dbl(-INFINITY), "-inf"},
      {flt(0.1f), "0.1"},
      {flt(1e16f), "1e16"},
      {txt("q\"b\\n\n'"), "\"q\\\"b\\\\n\\n'\""},
      {txt("t\tr\r\x01"), "\"t\\tr\\r\\u{1}\""},
      {txt("e\xCC\x81 caf\xC3\xA9"), "\"e\\u{301} caf\xC3\xA9\""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
