// velk-json: the writer.
//
// Layout rules: compact has no white space at all; pretty indents by two spaces per level, one
// member or element per line, ": " after keys, "[]" and "{}" for empty containers, no final line
// feed. Strings: `"` and `\` escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx (lower-case
// hex); everything else, "/" and non-ASCII included, written as is. Floats: the shortest digits
// that read back to the same double; non-finite floats are written as null.
#pragma once

#include <cstdint>
#include <cstring>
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
// The escaped size of `s` as append_string writes it, quotes included.
std::size_t quoted_size(std::string_view s);
// Makes room for a text of `n` bytes. A text of many MiB (a large project, its answer) gets
// memory that the system may back with large pages: written into 4 KiB pages, such a text costs
// a page fault for every 4 KiB, which on a virtual machine is most of its writing time.
void reserve_text(std::string& out, std::size_t n);
// Appends the decimal digits of `v`.
void append_uint(std::string& out, std::uint64_t v);
// Appends the octets as an array of numbers ("[104,4,1]"): most of the text of a frame record,
// written at the rate of the traffic.
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

// Writes JSON text into room made beforehand, with none of std::string's checks per append: the
// frame records, written at the rate of the traffic, are mostly short pieces whose appends cost
// more than their characters. The caller makes room for the most the text can take (the `*_room`
// sizes below, and the literals' lengths). Every write is checked against it, in every build: a
// miscounted room ends the process with a message rather than writing past the text's block.
//
//   append_with_room(out, 64 + string_room(id.size()), [&](TextCursor& c) {
//     c.literal(R"({"id":)");
//     c.string(id);
//     c.literal("}");
//   });
class TextCursor {
 public:
  TextCursor(char* at, char* end) : p_(at), end_(end) {}

  void literal(std::string_view s) {
    check(s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void character(char c) {
    check(1);
    *p_++ = c;
  }
  // A text whose size is known only when running (kept digits, a word of a table): short ones are
  // copied without a call.
  void text(std::string_view s) {
    check(s.size());
    copy_text(p_, s);
    p_ += s.size();
  }
  void boolean(bool b) {
    if (b)
      literal("true");
    else
      literal("false");
  }
  void uint(std::uint64_t v);
  void int64(std::int64_t v);
  // Quoted and escaped as append_string does.
  void string(std::string_view s);
  // Quoted without a look for escapes: only for texts of the program's own tables (type names,
  // fixed words) that hold no quote, backslash or control character.
  void plain_string(std::string_view s) {
    check(s.size() + 2);
    *p_++ = '"';
    copy_text(p_, s);
    p_ += s.size();
    *p_++ = '"';
  }
  // As append_byte_array.
  void byte_array(std::span<const std::uint8_t> bytes);

  char* position() const { return p_; }

 private:
  void check(std::size_t n) const {
    if (n > static_cast<std::size_t>(end_ - p_)) [[unlikely]]
      overrun();
  }
  [[noreturn]] static void overrun();
  // Copies `s` to `to` as memcpy does. Up to 32 characters, two copies of a fixed width that may
  // overlap, from the text's start and to its end, where a libc call would cost more than the copy.
  static void copy_text(char* to, std::string_view s) {
    const char* from = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
      if (n > 32) {
        std::memcpy(to, from, n);
      } else if (n > 16) {
        char head[16], tail[16];
        std::memcpy(head, from, 16);
        std::memcpy(tail, from + n - 16, 16);
        std::memcpy(to, head, 16);
        std::memcpy(to + n - 16, tail, 16);
      } else {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
      }
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
      // 1 to 3: the first, the middle and the last, which overlap when fewer.
      const char first = from[0], middle = from[n / 2], last = from[n - 1];
      to[0] = first;
      to[n / 2] = middle;
      to[n - 1] = last;
    }
  }

  char* p_;
  char* end_;
};

// The most a TextCursor writes for each kind of value.
constexpr std::size_t string_room(std::size_t size) { return 2 + 6 * size; }
constexpr std::size_t byte_array_room(std::size_t size) { return 2 + 4 * size; }
inline constexpr std::size_t kNumberRoom = 20;

// Appends to `out` what `write(TextCursor&)` writes, which is at most `room` characters.
template <class F>
void append_with_room(std::string& out, std::size_t room, F&& write) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room, [&](char* text, std::size_t size) {
    TextCursor cursor(text + at, text + size);
    write(cursor);
    return static_cast<std::size_t>(cursor.position() - text);
  });
}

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
  // The same, with the text appended straight to the writer's own by `append(std::string&)` (a
  // record's hand-written writer), without a string of its own first.
  template <class F>
  void raw_appended(F&& append) {
    before_value();
    append(out_);
  }

  const std::string& view() const { return out_; }
  std::string take();
  void clear();
  void reserve(std::size_t n) { reserve_text(out_, n); }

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
