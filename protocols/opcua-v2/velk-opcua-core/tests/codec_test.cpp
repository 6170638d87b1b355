/*
 * Checks the binary codec for OPC UA primitives by reading hex input, writing values back and
 * comparing octets or errors. The cases centre on boundaries: null against empty, lengths at and
 * past a limit, input that ends early and counts beyond Int32. Several tests also look at what a
 * failed call leaves behind, in the reader or in the output buffer. The last two check who owns
 * the storage of a byte string, which depends on the kind of reader used.
 */
#include "test_util.hpp"

#include "velk/opcua/codec.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

struct StringCase {
  const char* name;
  Buffer input;
  std::uint64_t limit;
  Result<String> want;
};

TEST(Codec, ReadStringTable) {
  // A length of -1 is null and 0 is an empty string, and the two must stay distinct; -2 is
  // refused. The limit is tested before the octets are counted: a length of 4 with a limit of 3
  // gives kTooLarge although one octet follows.
  const StringCase cases[] = {
      {"empty is not null", hex("00000000"), 16, String{""}},
      {"null", hex("FFFFFFFF"), 16, String{}},
      {"minus two", hex("FEFFFFFF"), 16, std::unexpected(invalid(-2))},
      {"length at limit", hex("03000000 414243"), 3, String{"ABC"}},
      {"above limit even when short", hex("04000000 41"), 3, std::unexpected(kTooLarge)},
      {"bytes short", hex("05000000 4142"), 16, std::unexpected(kTruncated)},
      {"three bytes", hex("010000"), 16, std::unexpected(kTruncated)},
      {"not utf-8", hex("02000000 C328"), 16, std::unexpected(CodecError::invalid_utf8())},
      {"overlong", hex("02000000 C0AF"), 16, std::unexpected(CodecError::invalid_utf8())},
      {"surrogate", hex("03000000 EDA080"), 16, std::unexpected(CodecError::invalid_utf8())},
      {"four-byte", hex("04000000 F09F9880"), 16, String{"\xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    auto in = reader(c.input);
    EXPECT_EQ(binary::read_string(in, c.limit), c.want) << c.name;
  }
}

TEST(Codec, FixedWidthAndBooleanReads) {
  auto in = reader("010000");
  EXPECT_EQ(in.i32().error(), kTruncated);
  auto b = reader("02");
  EXPECT_EQ(binary::read_boolean(b).error(), invalid(2));
  auto g = reader("00112233445566778899AABBCCDDEEFF");
  Buffer out;
  binary::write_guid(out, *binary::read_guid(g));
  EXPECT_EQ(out, hex("00112233445566778899AABBCCDDEEFF"));
}

TEST(Codec, WriteStringForms) {
  Buffer out;
  ASSERT_TRUE(binary::write_string(out, String{}));
  ASSERT_TRUE(binary::write_string(out, String{""}));
  ASSERT_TRUE(binary::write_string(out, ByteString{Bytes::copy_of(hex("AB"))}));
  EXPECT_EQ(to_hex(out), "FF FF FF FF 00 00 00 00 01 00 00 00 AB");
}

TEST(Codec, StringArrays) {
  struct Case {
    const char* name;
    Buffer input;
    Result<std::vector<std::string>> want;
  };
  // A null array turns into an empty vector, but a null element is an error, since std::string has
  // no null state. A count over the limit is reported as an invalid length carrying the count, not
  // as kTooLarge.
  const Case cases[] = {
      {"minus one is empty", hex("FFFFFFFF"), std::vector<std::string>{}},
      {"zero", hex("00000000"), std::vector<std::string>{}},
      {"two", hex("02000000 01000000 61 00000000"), std::vector<std::string>{"a", ""}},
      {"null element", hex("01000000 FFFFFFFF"), std::unexpected(invalid(-1))},
      {"count above limit", le32(1'000'001), std::unexpected(invalid(1'000'001))},
      {"count minus two", hex("FEFFFFFF"), std::unexpected(invalid(-2))},
  };
  for (const auto& c : cases) {
    auto in = reader(c.input);
    EXPECT_EQ(binary::read_string_array(in, 16, 1'000'000), c.want) << c.name;
  }
}

TEST(Codec, U32Arrays) {
  // Three elements need 12 octets and 11 follow the count. The shortage is found before the first
  // element is read, so the count is consumed and the 11 octets stay.
  auto in = reader(cat({le32(3), Buffer(11, 0)}));
  EXPECT_EQ(binary::read_u32_array(in, 1'000'000).error(), kTruncated);
  EXPECT_EQ(in.remaining(), 11u) << "no element taken";
  auto ok = reader("02000000 01000000 02000000");
  EXPECT_EQ(*binary::read_u32_array(ok, 10), (std::vector<std::uint32_t>{1, 2}));

  Buffer out;
  std::vector<std::uint32_t> big(1'000'001);
  EXPECT_EQ(binary::write_u32_array(out, big).error(), kTooLarge);
  EXPECT_TRUE(out.empty());
  // A vector has no null state, so an empty one is written with count 0 and not -1.
  ASSERT_TRUE(binary::write_u32_array(out, std::vector<std::uint32_t>{}));
  EXPECT_EQ(to_hex(out), "00 00 00 00");
}

// A list's count appended after what the buffer holds, with and without room left in it: the
// same four little-endian octets either way; a null list read back is written as an empty one.
TEST(Codec, ArrayCountsAppendInPlace) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t held;   // bytes already in the buffer
    std::size_t spare;  // room left after them
    const char* want;   // the four octets appended
  };
  const Case cases[] = {
      {"empty list, empty buffer", 0, 0, 0, "00 00 00 00"},
      {"empty list, buffer full", 0, 5, 0, "00 00 00 00"},
      {"one, three bytes of room", 1, 5, 3, "01 00 00 00"},
      {"256, room to spare", 256, 7, 64, "00 01 00 00"},
      {"0x01020304, buffer full", 0x01020304, 16, 0, "04 03 02 01"},
      {"largest Int32", 2'147'483'647, 1, 0, "FF FF FF 7F"},
  };
  for (const auto& c : cases) {
    Buffer out(c.held, 0xAA);
    out.shrink_to_fit();
    // Sets the room after the held octets. With 5 held and 3 spare the four octets of the count do
    // not fit in the requested capacity, so the append has to cope with a buffer that may move.
    out.reserve(c.held + c.spare);
    ASSERT_TRUE(binary::write_array_count(out, c.count, 2'147'483'647)) << c.name;
    ASSERT_EQ(out.size(), c.held + 4) << c.name;
    EXPECT_EQ(Buffer(out.begin(), out.begin() + c.held), Buffer(c.held, 0xAA)) << c.name;
    EXPECT_EQ(to_hex(Buffer(out.begin() + c.held, out.end())), c.want) << c.name;
    auto in = reader(Buffer(out.begin() + c.held, out.end()));
    EXPECT_EQ(binary::read_array_count(in, 2'147'483'647), c.count) << c.name;
  }

  auto null_list = reader("FFFFFFFF");
  const auto read = binary::read_array_count(null_list, 10);
  ASSERT_TRUE(read);
  Buffer out;
  ASSERT_TRUE(binary::write_array_count(out, *read));
  EXPECT_EQ(to_hex(out), "00 00 00 00");

  Buffer kept = hex("0102");
  EXPECT_EQ(binary::write_array_count(kept, 11, 10).error(), kTooLarge);
  // The caller's cap here is the largest 64-bit value, yet 2^31 is still refused, because the
  // count is written as an Int32 whose maximum is 2,147,483,647.
  EXPECT_EQ(binary::write_array_count(kept, std::size_t{2'147'483'648}, ~std::uint64_t{0}).error(), kTooLarge);
  EXPECT_EQ(kept, hex("0102")) << "nothing written past the cap";
}

TEST(Codec, DateTimeFromUnix) {
  // Ticks are 100 ns steps counted from 1601, and the large constant is the Unix epoch on that
  // scale. 100 ns make one tick, while 99 ns are cut to none.
  EXPECT_EQ(DateTime::from_unix(0, 100).ticks, 116'444'736'000'000'001);
  EXPECT_EQ(DateTime::from_unix(0, 99).ticks, 116'444'736'000'000'000);
  EXPECT_EQ(DateTime::from_unix(-1, 0).ticks, 0);
  EXPECT_EQ(DateTime::from_unix(std::numeric_limits<std::int64_t>::max() / 1000, 0).ticks, 0);
  // The largest sum before the epoch offset that still fits.
  EXPECT_EQ(DateTime::from_unix(910'692'730'085, 477'580'700).ticks, std::numeric_limits<std::int64_t>::max());
  // 100 ns more than the case above is one tick past the Int64 maximum. The result is 0 and does
  // not wrap, the same answer as for a time before 1970.
  EXPECT_EQ(DateTime::from_unix(910'692'730'085, 477'580'800).ticks, 0);
  EXPECT_GT(DateTime::now().ticks, DateTime::from_unix(1'600'000'000, 0).ticks);
}

TEST(Codec, SignatureData) {
  Buffer out;
  // The empty algorithm is written with length 0 and the absent signature as null, with length -1.
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  ASSERT_TRUE((SignatureData{"", {}}.encode(out)));
  EXPECT_EQ(to_hex(out), "00 00 00 00 FF FF FF FF");
  auto in = reader(out);
  auto back = SignatureData::decode(in, 16, 16);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->signature.has_value());
}

TEST(Codec, ErrorTexts) {
  EXPECT_EQ(kTruncated.to_string(), "truncated binary value");
  EXPECT_EQ(invalid(-2).to_string(), "invalid length -2");
  EXPECT_EQ(kTooLarge.to_string(), "value exceeds limit");
  EXPECT_EQ(CodecError::invalid_utf8().to_string(), "invalid UTF-8");
  EXPECT_EQ(invalid(7).debug(), "InvalidLength(7)");
  EXPECT_EQ(fmt::format("{}", kTruncated), "truncated binary value");
}

TEST(Codec, ByteStringIsSharedSlice) {
  auto input = Bytes::from_vector(hex("03000000 AABBCC 99"));
  Reader in(input);
  auto b = binary::read_byte_string(in, 16);
  ASSERT_TRUE(b && *b);
  // The value points into the input just past the four length octets, so no copy was made.
  EXPECT_EQ((*b)->data(), input.data() + 4);
  EXPECT_EQ(in.remaining(), 1u);
}

// A copying reader reads the same values into storage of their own: nothing it gives keeps the
// input alive.
TEST(Codec, CopyingReaderKeepsNoPartOfItsInput) {
  auto box = std::make_shared<Buffer>(hex("03000000 AABBCC 99 42"));
  ByteString b;
  Bytes rest;
  {
    // The aliasing Bytes shares ownership of box, and the reader goes out of scope with this
    // block. A slice kept in b or rest would hold a second reference, and the use count at the end
    // would then not be 1.
    Reader in = Reader::copying(Bytes::aliasing(box, *box));
    b = binary::read_byte_string(in, 16).value();
    ASSERT_TRUE(in.skip(1));
    rest = in.rest();
  }
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Bytes::from_vector(hex("AABBCC")));
  EXPECT_EQ(rest, Bytes::from_vector(hex("42")));
  EXPECT_EQ(box.use_count(), 1);
}

}  // namespace
