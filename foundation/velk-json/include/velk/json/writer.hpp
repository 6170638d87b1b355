// velk-json: the writer.
//
// Layout rules: compact has no white space at all; pretty indents by two spaces per level, one
// member or element per line, ": " after keys, "[]" and "{}" for empty containers, no final line
// feed. Strings: `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case
// hex); everything else, "/" and non-ASCII included, written as is. Floats: the shortest digits
// that read back to the same double; non-finite floats are written as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velk/json/value.hpp"

namespace velk::json {

enum class FloatStyle : std::uint8_t {
  // Positional for decimal exponents -5..15 with ".0" on whole values; otherwise
  // mantissa "e" exponent without plus sign: 60.0, 0.00001, 1e-6, 1e16, 1.5e-7, -0.0.
  Shortest,
  // As Shortest, but a positive exponent carries a plus sign: 1e+16, 2.5e+20.
  ShortestPlusExponent,
};

struct WriteOptions {
  bool pretty = false;
  FloatStyle floats = FloatStyle::Shortest;
};

std::string write(const Value& value, WriteOptions options = {});
std::string write_pretty(const Value& value, FloatStyle floats = FloatStyle::Shortest);
void write_to(std::string& out, const Value& value, WriteOptions options = {});

// Appends the float form of `d` ("null" when not finite).
void append_double(std::string& out, double d, FloatStyle style = FloatStyle::Shortest);
// Appends `s` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);
// Appends the decimal digits of `v`.
void append_uint(std::string& out, std::uint64_t v);
// Appends the octets as an array of numbers ("[104,4,1]"): most of the text of a frame record,
// written at the rate of the traffic.
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// Streaming writer for hot paths (event records) and for writing records field by field.
// Commas, colons and (in pretty mode) line breaks are inserted automatically. The caller keeps
// the calls balanced; `take()` hands over the text and resets the writer.
class Writer {
 public:
  Writer() = default;
  explicit Writer(WriteOptions options) : options_(options) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void number(std::int64_t i);
  void number(std::uint64_t u);
  void number(int i) { number(static_cast<std::int64_t>(i)); }
  void number(unsigned u) { number(static_cast<std::uint64_t>(u)); }
  void number(long long i) { number(static_cast<std::int64_t>(i)); }
  void number(unsigned long long u) { number(static_cast<std::uint64_t>(u)); }
  void number(double d);
  void number(float f) { number(static_cast<double>(f)); }
  void boolean(bool b);
  void null();
  // Writes a whole document tree at the current place (nested in pretty mode correctly).
  void value(const Value& v);
  // Inserts already-written JSON text as one value (trusted: it is not checked).
  void raw(std::string_view json);

  const std::string& view() const { return out_; }
  std::string take();
  void clear();
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  WriteOptions options_{};
  // One byte per open container: 0 while it is empty, 1 once it holds an element.
  std::string open_;
  bool after_key_ = false;
};

}  // namespace velk::json
