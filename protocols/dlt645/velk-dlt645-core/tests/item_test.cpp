/*
 * Checks how item values turn into octets and back, and how the table of items keeps them. The
 * format tests run tables of cases in which one string column holds either the expected result or
 * the expected error text. The table tests build an ItemTable from definitions, then change it by
 * octets or by value and read it back through snapshot, find and revision. Error texts are
 * compared in full, so rewording a message breaks these tests.
 */
#include "velk/dlt645/item.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace velk::dlt645 {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto x : b) s += fmt::format("{}{:02X}", s.empty() ? "" : " ", x);
  return s;
}

// i and f are the digits before and after the decimal point, two digits to an octet; s makes the
// top bit of the last octet the sign.
ItemFormat bcd(std::uint8_t i, std::uint8_t f, bool s = false) { return BcdFormat{i, f, s}; }
// n is the length in octets and f the number of decimal places: with f = 1 the value -1.5 is
// stored as -15, which is F1 FF in two octets.
ItemFormat bin(std::uint8_t n, std::uint8_t f, bool s = false) { return BinFormat{n, f, s}; }

// A value is scaled by its decimal places, rounded, and written lowest octet first. With six and
// two digits 1234.56 becomes 123456, is padded to 00123456 and goes out as 56 34 12 00.
TEST(DltItemFormat, EncodeTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    // The digit limit has to be checked on a sum wider than eight bits: 200 + 60 is 260, which
    // would wrap to 4 and pass as a valid count.
    ItemFormat format;
    // The 8-octet rows sit on the edges of the integer range: -2^63 fits a signed field, while
    // 2^63 and 2^64 are each one past the largest value. -0.4 rounds to zero and is therefore
    // accepted by an unsigned field. 1e100 with 255 decimal places exceeds the range of a double
    // once scaled, and must still be refused with the unscaled value in the text.
    double value;
    std::string octets_or_error;
  } cases[] = {
      {bcd(6, 2), 1234.56, "56 34 12 00"},
      {bcd(6, 2), 1000000, "value 1000000 does not fit this data format"},
      {bcd(4, 0, true), -123, "23 81"},
      {bcd(4, 0), -1, "value -1 does not fit this data format"},
      {bcd(3, 0), 999, "99 09"},
      {bcd(3, 0), 1000, "value 1000 does not fit this data format"},
      {bcd(3, 0, true), -999, "99 89"},  // odd digit count: the sign bit is free
      {bcd(2, 0), 0.125 * 100, "12"},    // 12.5 rounds half to even
      {bcd(1, 2), 0.125, "12 00"},
      {bcd(1, 2), 0.135, "14 00"},
      // An even signed digit count leaves no room for 8 or 9 as the top digit.
      {bcd(4, 0, true), 7999, "99 79"},
      {bcd(4, 0, true), 8000, "value 8000 does not fit this data format"},
      {bcd(4, 0, true), -8000, "value -8000 does not fit this data format"},
      {bcd(12, 7), 1, "invalid DL/T 645 data format: BCD digit count exceeds 18"},
      {bcd(200, 60), 1, "invalid DL/T 645 data format: BCD digit count exceeds 18"},
      {bcd(0, 0), 1, "invalid DL/T 645 data format: BCD needs at least one digit"},
      {bcd(12, 6), 123456789012.5, "00 00 50 12 90 78 56 34 12"},
      {bcd(18, 0), 1e18, "value 1000000000000000000 does not fit this data format"},
      {bcd(6, 2), kNaN, "value NaN does not fit this data format"},
      {bcd(6, 2), -INFINITY, "value -inf does not fit this data format"},
      {bin(2, 1, true), -1.5, "F1 FF"},
      {bin(2, 0), 65535, "FF FF"},
      {bin(2, 0), 65536, "value 65536 does not fit this data format"},
      {bin(1, 0, true), -128, "80"},
      {bin(1, 0, true), 128, "value 128 does not fit this data format"},
      {bin(8, 0, true), -9223372036854775808.0, "00 00 00 00 00 00 00 80"},
      {bin(8, 0, true), 9223372036854775808.0, "value 9223372036854776000 does not fit this data format"},
      {bin(8, 0), 18446744073709551616.0, "value 18446744073709552000 does not fit this data format"},
      {bin(8, 0), -0.4, "00 00 00 00 00 00 00 00"},
      {bin(4, 255), 1e100, "value 1" + std::string(100, '0') + " does not fit this data format"},
      {bin(3, 0), 1, "invalid DL/T 645 data format: binary length must be 1, 2, 4 or 8 bytes"},
      {FloatFormat{}, 1.5, "00 00 C0 3F"},
      {FloatFormat{}, -3.4028234663852886e38, "FF FF 7F FF"},
      {FloatFormat{}, 1e300, "value 1" + std::string(300, '0') + " does not fit this data format"},
      {FloatFormat{}, kNaN, "value NaN does not fit this data format"},
  };
  for (const auto& c : cases) {
    auto r = c.format.encode(c.value);
    EXPECT_EQ(r ? hex(*r) : r.error().message(), c.octets_or_error) << plain_decimal(c.value);
  }
}

// The octets 23 81 read as -123 when signed, because the top bit is taken off before the digits
// are read, and as 8123 when unsigned. Eighteen nines have no exact double and come back as 1e18.
// Float infinity is passed through as a value, not reported as an error.
TEST(DltItemFormat, DecodeTable) {
  const struct {
    ItemFormat format;
    Bytes octets;
    std::string value_or_error;
  } cases[] = {
      {bcd(6, 2), {0x56, 0x34, 0x12, 0x00}, "1234.56"},
      {bcd(4, 0, true), {0x23, 0x81}, "-123"},
      {bcd(4, 0), {0x1A, 0x00}, "bad BCD digit 0x1A at byte 0"},
      {bcd(4, 0, true), {0x23, 0x8A}, "bad BCD digit 0x8A at byte 1"},  // reported as received
      {bcd(4, 0), {0x23, 0x81}, "8123"},
      {bcd(18, 0), Bytes(9, 0x99), "1000000000000000000"},  // the nearest double
      {bin(2, 1, true), {0xF1, 0xFF}, "-1.5"},
      {bin(2, 1), {0xF1, 0xFF}, "6552.1"},
      {bin(8, 0, true), {0, 0, 0, 0, 0, 0, 0, 0x80}, "-9223372036854776000"},
      {bin(1, 0, true), {0xFF}, "-1"},
      {FloatFormat{}, {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
      {FloatFormat{}, {0x00, 0x00, 0x80, 0x7F}, "inf"},
      {FloatFormat{}, {0x00, 0x00, 0xC0}, "data length mismatch: format needs 4 bytes, got 3"},
      {bin(3, 0), {1, 2, 3}, "invalid DL/T 645 data format: binary length must be 1, 2, 4 or 8 bytes"},
  };
  for (const auto& c : cases) {
    auto r = c.format.decode(c.octets);
    EXPECT_EQ(r ? plain_decimal(*r) : r.error().message(), c.value_or_error) << hex(c.octets);
  }
}

// The text never uses an exponent, however large or small the value is: 1e21 is written out with
// all its 22 digits.
TEST(DltItemFormat, PlainDecimal) {
  EXPECT_EQ(plain_decimal(1), "1");
  EXPECT_EQ(plain_decimal(1.5), "1.5");
  EXPECT_EQ(plain_decimal(0.0000001), "0.0000001");
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(-INFINITY), "-inf");
  EXPECT_EQ(plain_decimal(-0.25), "-0.25");
  EXPECT_EQ(plain_decimal(0), "0");
  EXPECT_EQ(plain_decimal(123.456), "123.456");
}

ItemTable table(std::initializer_list<ItemDef> items) {
  const std::vector<ItemDef> v(items);
  auto t = ItemTable::build(v);
  EXPECT_TRUE(t) << t.error();
  return std::move(*t);
}

TEST(DltItemTable, BuildErrorsNameTheItem) {
  const std::vector<ItemDef> bad_di{{"0001000G", {}, 0, false}};
  // The identifier does not parse, so the message quotes the text as given. In the next case it
  // does parse, and the message shows the full eight-digit form of 000100.
  EXPECT_EQ(ItemTable::build(bad_di).error(), "data item '0001000G': invalid DLT645 frame: di");
  const std::vector<ItemDef> bad_value{{"000100", bcd(2, 0), 100, false}};
  EXPECT_EQ(ItemTable::build(bad_value).error(), "00010000: value 100 does not fit this data format");
  EXPECT_EQ(ItemTable::build({})->size(), 0u);
}

// 000100 and 00010000 are the same identifier, so the third definition replaces the first. It
// takes over position 0 with its own format, value and writable flag, and building leaves the
// revision at 0.
TEST(DltItemTable, RepeatedIdentifierReplacesInPlace) {
  auto t =
      table({{"000100", bcd(6, 2), 1, false}, {"02010100", bin(2, 0), 2, false}, {"00010000", bin(4, 0), 3, true}});
  const auto views = t.snapshot();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].di, "00010000");
  EXPECT_EQ(views[0].value, 3);
  EXPECT_EQ(views[0].format, bin(4, 0));
  EXPECT_TRUE(views[0].writable);
  EXPECT_EQ(views[1].di, "02010100");
  EXPECT_EQ(t.revision(), 0u);
}

TEST(DltItemTable, WriteBytes) {
  auto t = table({{"00010000", bcd(6, 2), 1234.56, true}});
  const auto di = *DataIdentifier::parse("00010000");
  // A wrong length is refused before anything is stored: octets and revision stay as they were.
  EXPECT_EQ(t.write_bytes(di, Bytes{1, 2, 3}).error(), "data length mismatch: format needs 4 bytes, got 3");
  EXPECT_EQ(hex(t.find(di)->bytes), "56 34 12 00");
  EXPECT_EQ(t.revision(), 0u);
  // An unknown identifier is not an error: the call succeeds and returns false.
  EXPECT_FALSE(*t.write_bytes(*DataIdentifier::parse("00020000"), Bytes{1, 2, 3, 4}));

  // Not valid BCD, stored anyway: listed without a value.
  EXPECT_TRUE(*t.write_bytes(di, Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(t.revision(), 1u);
  const auto views = t.snapshot();
  EXPECT_FALSE(views[0].value);
  EXPECT_EQ(hex(views[0].bytes), "AA BB CC DD");

  EXPECT_TRUE(*t.write_value(di, 1.5));
  EXPECT_EQ(t.revision(), 2u);
  EXPECT_EQ(t.snapshot()[0].value, 1.5);
  // 1e7 needs eight digits before the decimal point and the format has six. The failed write must
  // not raise the revision, which counts stored changes only.
  EXPECT_EQ(t.write_value(di, 1e7).error().kind(), ItemFormatError::Kind::OutOfRange);
  EXPECT_EQ(t.revision(), 2u);
}

}  // namespace
}  // namespace velk::dlt645
