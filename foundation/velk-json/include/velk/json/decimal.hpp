// Numbers as people write them: the shortest digits that read back as the same value, written out
// in plain decimal, never with an exponent ("1000000000000000000000", "0.0000001"). Fixed notation
// would print the exact binary expansion of a large or tiny value instead.
#pragma once

#include <cstddef>
#include <string>

namespace velk::json {

// How a whole number ends: as it is ("12", "0") or with ".0" ("12.0", "0.0"), for texts that tell a
// floating-point value from an integer.
enum class WholeNumber : bool { AsIs, PointZero };

// The shortest decimal digits of a finite value: |v| = 0.d1 d2 ... dn x 10^point, d1 not 0 (but for
// zero, one digit "0" and point 1). `negative` is the sign bit (-0.0 too).
struct ShortestDigits {
  char digits[24];
  std::size_t count = 0;
  int point = 0;
  bool negative = false;
};
ShortestDigits shortest_digits(double v);
// The shortest digits of the single-precision value, which are fewer than those of its double.
ShortestDigits shortest_digits(float v);

// Appends v in plain decimal; "NaN", "inf" and "-inf" for the values that have no digits.
void append_plain_decimal(std::string& out, double v, WholeNumber whole = WholeNumber::AsIs);
void append_plain_decimal(std::string& out, float v, WholeNumber whole = WholeNumber::AsIs);
// The digits alone, written out in plain decimal.
void append_plain_decimal(std::string& out, const ShortestDigits& d, WholeNumber whole = WholeNumber::AsIs);

}  // namespace velk::json
