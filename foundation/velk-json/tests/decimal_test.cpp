// Plain decimal numbers: the shortest digits that read back as the value, never an exponent.
#include "velk/json/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velk::json {
namespace {

std::string plain(double v, WholeNumber whole = WholeNumber::AsIs) {
  std::string out;
  append_plain_decimal(out, v, whole);
  return out;
}

TEST(PlainDecimal, ShortestDigitsWithoutExponent) {
  struct Case {
    double v;
    std::string as_is;
    std::string point_zero;
  };
  const std::string big = "15" + std::string(299, '0');
  const Case cases[] = {
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1, "1", "1.0"},
      {-0.25, "-0.25", "-0.25"},
      {123.456, "123.456", "123.456"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e-7, "0.0000001", "0.0000001"},
      {1e21, "1000000000000000000000", "1000000000000000000000.0"},
      {1.5e300, big, big + ".0"},
      {std::nan(""), "NaN", "NaN"},
      {-INFINITY, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain(c.v), c.as_is) << c.v;
    EXPECT_EQ(plain(c.v, WholeNumber::PointZero), c.point_zero) << c.v;
  }
  // The smallest subnormal: 323 zeros after the point, then its digits.
  EXPECT_EQ(plain(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST(PlainDecimal, SinglePrecisionHasItsOwnShortestDigits) {
  std::string out;
  append_plain_decimal(out, 0.1f);
  EXPECT_EQ(out, "0.1");  // its double would be 0.10000000149011612
  const ShortestDigits d = shortest_digits(16777216.0f);
  EXPECT_EQ(std::string(d.digits, d.count), "16777216");
  EXPECT_EQ(d.point, 8);
  EXPECT_FALSE(d.negative);
}

}  // namespace
}  // namespace velk::json
