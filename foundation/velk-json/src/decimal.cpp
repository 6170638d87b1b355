/*
 * Writes floating-point numbers as plain decimal text, with no exponent. A finite value is first
 * split into sign, digits and the position of the decimal point, and the text is then laid out
 * from those parts alone, so float and double share one layout step. NaN and the infinities become
 * words before that split.
 */
#include "velk/json/decimal.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace velk::json {

namespace {

template <class F>
ShortestDigits digits_of(F v) {
  ShortestDigits d;
  // Unlike `v < 0`, signbit also catches -0.0.
  d.negative = std::signbit(v);
  // Scientific notation gives the shortest round-trip digits with their exponent: d[.ddd]e±XX.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c != '.') d.digits[d.count++] = c;
  int exp = 0;
  // from_chars accepts no leading plus sign, so it is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // One digit stands before the point in scientific form: 1.5e+04 gives digits 15, exp 4 and point
  // 5.
  d.point = exp + 1;
  return d;
}

template <class F>
void append_value(std::string& out, F v, WholeNumber whole) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  append_plain_decimal(out, digits_of(v), whole);
}

}  // namespace

ShortestDigits shortest_digits(double v) { return digits_of(v); }
ShortestDigits shortest_digits(float v) { return digits_of(v); }

void append_plain_decimal(std::string& out, double v, WholeNumber whole) { append_value(out, v, whole); }
void append_plain_decimal(std::string& out, float v, WholeNumber whole) { append_value(out, v, whole); }

void append_plain_decimal(std::string& out, const ShortestDigits& d, WholeNumber whole) {
  const std::string_view digits(d.digits, d.count);
  if (d.negative) out.push_back('-');
  if (d.point <= 0) {
    out += "0.";
    // Digits 25 with point -3 give 0.00025.
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(d.point) >= digits.size()) {
    out += digits;
    // Digits 15 with point 5 give 15000, and 15000.0 under PointZero.
    out.append(static_cast<std::size_t>(d.point) - digits.size(), '0');
    if (whole == WholeNumber::PointZero) out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(d.point));
  }
}

}  // namespace velk::json
