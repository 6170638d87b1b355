/*
 * Tests the binary codec of Variant and the value operations around it. Most codec cases are
 * tables of input and expected text: read() decodes bytes, write() turns a value into hex or an
 * error name, and chaining them shows both what is refused and what changes on a round trip. Both
 * directions run under the shared kLimits, including the nesting depth and the array length. The
 * remaining tests cover argument type matching, the independence of copies, and the two size
 * estimates measured against the real encoding.
 */
#include "test_util.hpp"

#include "velk/opcua/variant.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

// Bytes left after a successful decode are reported as a test failure, so a case cannot pass when
// the decoder stops early. The value is returned all the same.
Result<Variant> read(const Buffer& b) {
  auto in = reader(b);
  auto v = binary::read_variant(in, kLimits);
  if (v && in.remaining() != 0) ADD_FAILURE() << in.remaining() << " bytes left";
  return v;
}

// Returns the hex on success and the error's debug text on failure, so that one string column in a
// table can hold either outcome.
std::string write(const Variant& v) {
  Buffer out;
  auto s = binary::write_variant(out, v, kLimits);
  return s ? to_hex(out) : s.error().debug();
}

Buffer int32s(int n) {
  Buffer b;
  for (int i = 0; i < n; ++i) b = cat({b, le32(i)});
  return b;
}

TEST(VariantCodec, ReadTable) {
  struct Case {
    const char* name;
    Buffer input;
    std::string want;  // the value written back, or the error
  };
  // In the first byte 0x80 marks an array, 0x40 adds dimensions and the low six bits are the type,
  // so C6 is an Int32 matrix. Where the output differs from the input, the value was normalized:
  // 46 becomes 06, and a null array comes back as type 0. In the overflow case the product is 2 to
  // the 80th, which wraps to 0 in 64 bits and would match the element count of 0, so the
  // multiplication itself must detect it.
  const Case cases[] = {
      {"null", hex("00"), "00"},
      {"boolean 2", hex("01 02"), "InvalidLength(1)"},
      {"boolean array second element", hex("81 02000000 01 02"), "InvalidLength(1)"},
      {"0x40 ignored without 0x80", hex("46 2A000000"), "06 2A 00 00 00"},
      {"typed null array loses its type", hex("86 FFFFFFFF"), "80 FF FF FF FF"},
      {"type 0 empty array", hex("80 00000000"), "80 FF FF FF FF"},
      {"type 0 with elements", hex("80 01000000 00"), "InvalidLength(0)"},
      {"type 26 scalar", hex("1A"), "InvalidLength(26)"},
      {"fixed array short before any element", cat({hex("86"), le32(3), Buffer(8, 0)}), "Truncated"},
      {"count above limit", cat({hex("86"), le32(1'000'001)}), "InvalidLength(1000001)"},
      {"count minus two", cat({hex("86"), le32(-2)}), "InvalidLength(-2)"},
      {"matrix 2x3", cat({hex("C6"), le32(6), int32s(6), le32(2), le32(2), le32(3)}),
       to_hex(cat({hex("C6"), le32(6), int32s(6), le32(2), le32(2), le32(3)}))},
      {"matrix 2x2 over 6", cat({hex("C6"), le32(6), int32s(6), le32(2), le32(2), le32(2)}), "InvalidLength(4)"},
      {"matrix no dimensions", cat({hex("C6"), le32(6), int32s(6), le32(0)}), "InvalidLength(0)"},
      {"matrix negative dimension", cat({hex("C6"), le32(6), int32s(6), le32(1), le32(-1)}), "InvalidLength(-1)"},
      {"matrix product overflow",
       cat({hex("C6"), le32(0), le32(5), le32(65536), le32(65536), le32(65536), le32(65536), le32(65536)}), "TooLarge"},
      {"string array with null", hex("8C 02000000 FFFFFFFF 00000000"), "8C 02 00 00 00 FF FF FF FF 00 00 00 00"},
      {"extension object encoding 3", hex("16 00 00 03"), "InvalidLength(3)"},
      {"extension object null body", hex("16 00 00 01 FFFFFFFF"), "16 00 00 01 FF FF FF FF"},
      {"extension object no body", hex("16 00 00 00"), "16 00 00 00"},
      {"data value in variant", hex("17 03 06 05000000 00000080"), "17 03 06 05 00 00 00 00 00 00 80"},
  };
  for (const auto& c : cases) {
    // An input that fails to decode gives its decode error; otherwise the value is encoded again
    // and compared in canonical form.
    auto v = read(c.input);
    EXPECT_EQ(v ? write(*v) : v.error().debug(), c.want) << c.name;
  }
}

// Variant in Variant (or DataValue in Variant) n levels deep around an Int32.
Buffer nested(int levels, bool through_data_value) {
  // The Int32 is level 1, and each pass puts one more wrapper in front. 18 is a Variant holding a
  // Variant; 17 01 is a Variant holding a DataValue whose mask says that only the value follows.
  // For example, nested(3, true) gives 17 01 18 06 07 00 00 00.
  Buffer b = hex("06 07000000");
  for (int i = 1; i < levels; ++i) {
    if (through_data_value && i % 2 == 0)
      b = cat({hex("17 01"), b});
    else
      b = cat({hex("18"), b});
  }
  return b;
}

// The value form of nested(levels, false): the Int32 7 with levels - 1 Variants around it, each
// boxed because a Variant cannot contain itself directly.
Variant nested_value(int levels) {
  Variant v{ScalarValue{std::int32_t{7}}};
  for (int i = 1; i < levels; ++i) v = Variant{ScalarValue{Box<Variant>{std::move(v)}}};
  return v;
}

// 33 levels, the outermost Variant and 32 inside it, are accepted and 34 are refused. Going
// through a DataValue does not reset the count, and the writer stops at the same depth as the
// reader, so a value that was accepted can be written again.
TEST(VariantCodec, NestingLimit) {
  for (bool dv : {false, true}) {
    auto ok = read(nested(33, dv));
    ASSERT_TRUE(ok) << dv;
    EXPECT_EQ(write(*ok), to_hex(nested(33, dv)));
    EXPECT_EQ(read(nested(34, dv)).error(), kTooLarge) << dv;
  }
  EXPECT_EQ(write(nested_value(33)), to_hex(nested(33, false)));
  EXPECT_EQ(write(nested_value(34)), "TooLarge");
}

TEST(VariantCodec, WriteErrors) {
  struct Case {
    const char* name;
    Variant value;
    std::string want;
  };
  // These values can be built in memory although the reader would refuse their encoding, so the
  // writer has to check them itself. Its errors differ from the reader's: a dimension of 5 over 6
  // elements reports the element count 6, where the reader reports the product, and an array over
  // the limit is TooLarge rather than InvalidLength.
  const Case cases[] = {
      {"matrix without dimensions", Matrix{std::vector<std::int32_t>{1}, {}}, "TooLarge"},
      {"matrix 5 over 6", Matrix{std::vector<std::int32_t>(6), {5}}, "InvalidLength(6)"},
      {"matrix negative", Matrix{std::vector<std::int32_t>(6), {-1, 3}}, "InvalidLength(-1)"},
      {"matrix of null", Matrix{NullArray{}, {0}}, "InvalidLength(-1)"},
      {"array above limit", ArrayValue{std::vector<std::uint8_t>(1'000'001)}, "TooLarge"},
      {"extension object none with body",
       ScalarValue{ExtensionObject{NodeId{}, Bytes::copy_of(hex("01")), ExtensionObjectEncoding::None}},
       "InvalidLength(0)"},
      {"bytes", ScalarValue{ByteString{Bytes::copy_of(hex("0102"))}}, "0F 02 00 00 00 01 02"},
      {"null string", ScalarValue{String{}}, "0C FF FF FF FF"},
      {"boolean array", ArrayValue{std::vector<bool>{true, false}}, "81 02 00 00 00 01 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.want) << c.name;
}

TEST(VariantValue, MatchesArgument) {
  const Variant i32{ScalarValue{std::int32_t{1}}};
  const Variant arr{ArrayValue{std::vector<std::int32_t>{1}}};
  const Variant mat{Matrix{std::vector<std::int32_t>(6), {2, 3}}};
  struct Case {
    NodeId type;
    std::int32_t rank;
    // A reference, so the variants must outlive the table; that is why they are all declared
    // before it.
    const Variant& v;
    bool want;
  };
  const Variant null_value;
  const Variant null_array{ArrayValue{NullArray{}}};
  const Variant variants{ArrayValue{std::vector<Variant>{i32}}};
  // Rank -1 asks for a scalar, 1 for a plain array and 2 for a two-dimensional matrix, so the 2x3
  // matrix matches 2 but not 1. The type must match in both namespace and number: 6 in namespace 1
  // is not Int32. Null values do not match type 0, nor does an array of Variants match type 24.
  const Case cases[] = {
      {NodeId::numeric(0, 6), -1, i32, true},        {NodeId::numeric(0, 6), 1, i32, false},
      {NodeId::numeric(0, 26), -1, i32, false},      {NodeId::numeric(1, 6), -1, i32, false},
      {NodeId::numeric(0, 6), 1, arr, true},         {NodeId::numeric(0, 6), 2, mat, true},
      {NodeId::numeric(0, 6), 1, mat, false},        {NodeId::numeric(0, 0), -1, null_value, false},
      {NodeId::numeric(0, 0), 1, null_array, false}, {NodeId::numeric(0, 24), 1, variants, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Variant::matches_argument(c.type, c.rank, c.v), c.want) << fmt::format("{} {}", c.type, c.rank);
}

TEST(VariantValue, CopiesAreDeepAndBytesShared) {
  Variant inner{ScalarValue{String{"x"}}};
  Variant outer{ScalarValue{Box<Variant>{inner}}};
  Variant copy = outer;
  EXPECT_EQ(copy, outer);
  // A reference into the copy's own box. If copying shared the box, the assignment below would
  // change outer as well and the two would still be equal.
  auto& nested = *std::get<Box<Variant>>(std::get<ScalarValue>(copy.value));
  nested = Variant{ScalarValue{String{"y"}}};
  EXPECT_NE(copy, outer);
}

// Budgets count values without encoding them: the least size must never pass the real encoding (a
// refused answer could have been sent), and what a copy holds must never count below it.
TEST(VariantValue, SizesBoundTheEncoding) {
  const std::string big(1000, 'x');
  DiagnosticInfo diag;
  diag.additional_info = big;
  diag.inner_diagnostic_info = DiagnosticInfo{.additional_info = big};
  DataValue dv;
  dv.value = Variant{ScalarValue{String{big}}};
  // The least column is the payload that must be counted: the diagnostic chain has two texts of
  // 1000, 100 doubles take 800 bytes, and the matrix takes 6 * 4 for its elements plus 2 * 4 for
  // its dimensions, 32 in all.
  const struct {
    const char* name;
    Variant value;
    std::size_t least;  // at least this much of it is counted
  } cases[] = {
      {"null", Variant{}, 0},
      {"double", Variant{ScalarValue{2.5}}, 0},
      {"string", Variant{ScalarValue{String{big}}}, 1000},
      {"byte string", Variant{ScalarValue{ByteString{Bytes::copy_of(big)}}}, 1000},
      {"string node id", Variant{ScalarValue{NodeId::string(1, big)}}, 1000},
      {"expanded node id", Variant{ScalarValue{ExpandedNodeId{NodeId::string(1, big), big, 0}}}, 2000},
      {"qualified name", Variant{ScalarValue{QualifiedName{1, big}}}, 1000},
      {"localized text", Variant{ScalarValue{LocalizedText{big, big}}}, 2000},
      {"extension object", Variant{ScalarValue{ExtensionObject::binary(1, Bytes::copy_of(big))}}, 1000},
      {"diagnostic chain", Variant{ScalarValue{diag}}, 2000},
      {"data value", Variant{ScalarValue{Box<DataValue>{dv}}}, 1000},
      {"variant in a variant", Variant{ScalarValue{Box<Variant>{Variant{ScalarValue{String{big}}}}}}, 1000},
      {"doubles", Variant{ArrayValue{std::vector<double>(100, 1.0)}}, 800},
      {"strings", Variant{ArrayValue{std::vector<String>(10, big)}}, 10'000},
      {"empty strings", Variant{ArrayValue{std::vector<String>(100, String{})}}, 100},
      {"matrix", Variant{Matrix{ArrayValue{std::vector<std::int32_t>(6, 1)}, {2, 3}}}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer out;
    // Must succeed before the comparisons, since the size of this output is the upper bound for
    // the least size.
    ASSERT_TRUE(binary::write_variant(out, c.value, kLimits));
    EXPECT_GE(least_encoded_size(c.value), c.least);
    EXPECT_LE(least_encoded_size(c.value), out.size());
    EXPECT_GE(held_size(c.value), least_encoded_size(c.value));
  }
  // A list of texts holds a text object per element, counted though the texts are empty.
  EXPECT_GE(held_size(Variant{ArrayValue{std::vector<String>(100, String{})}}), 100 * sizeof(String));
}

TEST(VariantCodec, InflatedCountCostsNoMemory) {
  // A count of a million strings over 4 bytes of input fails after reserving at most 5 slots.
  auto v = read(cat({hex("8C"), le32(1'000'000), hex("00000000")}));
  EXPECT_EQ(v.error(), kTruncated);
}

}  // namespace
