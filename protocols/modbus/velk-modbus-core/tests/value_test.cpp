/*
 * Checks how typed values become 16-bit register words, and how formats and value kinds are named.
 * Each table row passes through result, which turns the answer of to_registers, words or refusal,
 * into one string to compare. The remaining tests cover name lookup and the narrowing of doubles
 * to single precision.
 */
#include "velk/modbus/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velk::modbus;
using Words = std::vector<std::uint16_t>;

namespace {

// Words are joined in decimal with single spaces, so both their order and their number are
// compared.
std::string result(RegisterFormat f, const RegisterValue& v) {
  auto r = to_registers(f, v);
  if (!r) return r.error().message();
  std::string out;
  for (auto w : *r) out += (out.empty() ? "" : " ") + std::to_string(w);
  return out;
}

}  // namespace

TEST(RegisterFormats, ConversionTable) {
  using enum RegisterFormat;
  struct Case {
    RegisterFormat format;
    RegisterValue value;
    std::string words;
  };
  // Integers are judged by value, not by type: an int64 of -32768 fits Signed, a uint16 of 40000
  // does not. The high word comes first, 65538 = 0x00010002 giving "1 2", and the swap formats
  // reverse the whole word order. Float turns 1e40 into infinity, 0x7F80 = 32640, instead of
  // refusing it. "ABC" gives 0x4142 and 0x4300, the odd last byte being padded with zero.
  const std::vector<Case> cases = {
      {Signed, std::int32_t{-1}, "65535"},
      {Signed, std::uint16_t{40000}, "value does not fit register format signed"},
      {Signed, std::int64_t{-32768}, "32768"},
      {Signed, std::int64_t{32767}, "32767"},
      {Unsigned, std::int16_t{-1}, "value does not fit register format unsigned"},
      {Unsigned, std::uint32_t{65535}, "65535"},
      {Unsigned, std::uint32_t{65536}, "value does not fit register format unsigned"},
      {Unsigned, true, "1"},
      {Unsigned, 1.0f, "value does not fit register format unsigned"},
      {Hex, std::uint64_t{0xBEEF}, "48879"},
      {Binary, std::string("1"), "value does not fit register format binary"},
      {Long, std::int32_t{65538}, "1 2"},
      {LongSwap, std::int32_t{65538}, "2 1"},
      {Long, std::int32_t{-2}, "65535 65534"},
      {Long, std::uint32_t{2147483648u}, "value does not fit register format long"},
      {UnsignedLong, std::uint32_t{2147483648u}, "32768 0"},
      {UnsignedLongSwap, std::uint32_t{0x00010002}, "2 1"},
      {UnsignedLong, std::int64_t{-1}, "value does not fit register format unsigned_long"},
      {Float, 1.0f, "16256 0"},
      {FloatSwap, 1.0f, "0 16256"},
      {Float, 1e40, "32640 0"},
      {Float, -1e40, "65408 0"},
      {Float, std::uint16_t{1}, "16256 0"},
      {Float, std::string("x"), "value does not fit register format float"},
      {Double, 1.0, "16368 0 0 0"},
      {DoubleSwap, 1.0, "0 0 0 16368"},
      {Double, true, "16368 0 0 0"},
      {Int64, std::uint64_t{1} << 63, "value does not fit register format int64"},
      {Int64, std::int16_t{-2}, "65535 65535 65535 65534"},
      {Int64Swap, std::int64_t{0x0001000200030004}, "4 3 2 1"},
      {Int64, 1.0, "value does not fit register format int64"},
      {Uint64, std::int64_t{-1}, "value does not fit register format uint64"},
      {Uint64, std::numeric_limits<std::uint64_t>::max(), "65535 65535 65535 65535"},
      {Uint64Swap, std::uint64_t{0x0001000200030004}, "4 3 2 1"},
      {String, std::string("ABC"), "16706 17152"},
      {String, std::string("AB"), "16706"},
      {String, std::string(""), "string value must not be empty"},
      {String, std::uint16_t{5}, "expected a string scalar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result(c.format, c.value), c.words) << to_string(c.format) << " " << kind_name(c.value);
  }
}

TEST(RegisterFormats, NamesRoundTrip) {
  // Relies on the formats being numbered from 0 without gaps; one whose name does not convert back
  // fails here.
  for (std::size_t i = 0; i < kRegisterFormatCount; ++i) {
    const auto f = static_cast<RegisterFormat>(i);
    EXPECT_EQ(register_format_from_str(to_string(f)), f);
  }
  EXPECT_FALSE(register_format_from_str("Signed"));
  EXPECT_EQ(to_string(RegisterFormat::UnsignedLongSwap), "unsigned_long_swap");
  EXPECT_EQ(register_count(RegisterFormat::Uint64Swap), 4u);
  EXPECT_EQ(kind_index("F64"), 8u);
  EXPECT_FALSE(kind_index("f64"));
}

TEST(RegisterValues, NarrowF32RefusesWhatSinglePrecisionCannotHold) {
  EXPECT_EQ(narrow_f32(1.5), 1.5f);
  // The largest float itself is still accepted; the limit is inclusive.
  EXPECT_EQ(*narrow_f32(std::numeric_limits<float>::max()), std::numeric_limits<float>::max());
  EXPECT_FALSE(narrow_f32(1e40));
  EXPECT_FALSE(narrow_f32(-1e40));
  EXPECT_FALSE(narrow_f32(std::nan("")));
  // Unlike the Float register format, which stores infinity for 1e40, narrow_f32 refuses it and
  // quotes the value.
  EXPECT_EQ(narrow_f32(1e40).error(), "F32 value 1e+40 is not finite in single precision");
}
