#include "velk/json/writer.hpp"

#include "plain_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velk::json {

using detail::plain_char;
using detail::plain_word;

void append_double(std::string& out, double d, FloatStyle style) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits from to_chars, then laid out: positional for decimal exponents
  // -5..15, mantissa-exponent form otherwise.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  const int kk = exp + 1;  // 10^(kk-1) <= |d| < 10^kk
  if (n <= kk && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    if (exp >= 0 && style == FloatStyle::ShortestPlusExponent) out.push_back('+');
    char eb[8];
    const auto er = std::to_chars(eb, eb + sizeof eb, exp);
    out.append(eb, er.ptr);
  }
}

namespace {

// "0,".."255," with their lengths: a byte's number and the comma after it in the low four bytes of
// one word, its length in the high ones, so that a byte costs one look-up rather than two.
struct ByteTexts {
  std::uint64_t entry[256];
  constexpr ByteTexts() : entry{} {
    for (int v = 0; v < 256; ++v) {
      char text[4] = {};
      int n = 0;
      if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[n++] = static_cast<char>('0' + v / 10 % 10);
      text[n++] = static_cast<char>('0' + v % 10);
      text[n++] = ',';
      // The four characters in memory order, whatever the machine's byte order.
      std::uint32_t word = 0;
      if constexpr (std::endian::native == std::endian::little) {
        for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<std::uint8_t>(text[i]);
      } else {
        for (int i = 0; i < 4; ++i) word = word << 8 | static_cast<std::uint8_t>(text[i]);
      }
      entry[v] = static_cast<std::uint64_t>(n) << 32 | word;
    }
  }
};
constexpr ByteTexts kByteTexts;

}  // namespace

void append_uint(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  append_with_room(out, byte_array_room(bytes.size()), [bytes](TextCursor& c) { c.byte_array(bytes); });
}

void TextCursor::overrun() {
  std::fputs("json: text written past the room made for it\n", stderr);
  std::abort();
}

namespace {

// "00".."99": two digits per step from the right.
struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text{} {
    for (int v = 0; v < 100; ++v) {
      text[2 * v] = static_cast<char>('0' + v / 10);
      text[2 * v + 1] = static_cast<char>('0' + v % 10);
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Writes the `n` digits of `v` (v < 10^n, leading zeros written) ending at `end`.
void put_digits(char* end, std::uint32_t v, int n) {
  for (; n >= 2; n -= 2) {
    end -= 2;
    std::memcpy(end, kDigitPairs.text + 2 * (v % 100), 2);
    v /= 100;
  }
  if (n == 1) *--end = static_cast<char>('0' + v);
}

// Compared against each power of ten rather than counted up by a loop: a record's numbers are
// mostly short, and a loop's multiplications and branch per digit were most of their cost.
int digit_count(std::uint32_t v) {
  if (v < 100) return v < 10 ? 1 : 2;
  if (v < 10'000) return v < 1'000 ? 3 : 4;
  if (v < 1'000'000) return v < 100'000 ? 5 : 6;
  if (v < 100'000'000) return v < 10'000'000 ? 7 : 8;
  return v < 1'000'000'000 ? 9 : 10;
}

// The frame records' times (13 digits) and counters: below 10^16 the number is written as two
// halves of at most eight digits, each two digits a step; larger ones by to_chars.
char* put_uint(char* p, std::uint64_t v) {
  constexpr std::uint64_t kHalf = 100'000'000;
  if (v < 100) {
    // Ids, sizes and counters of a record: one or two digits, without the general path's loop.
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return p + 1;
    }
    std::memcpy(p, kDigitPairs.text + 2 * v, 2);
    return p + 2;
  }
  if (v < kHalf) {
    const int n = digit_count(static_cast<std::uint32_t>(v));
    put_digits(p + n, static_cast<std::uint32_t>(v), n);
    return p + n;
  }
  if (v < kHalf * kHalf) {
    const auto high = static_cast<std::uint32_t>(v / kHalf);
    const int n = digit_count(high);
    put_digits(p + n, high, n);
    put_digits(p + n + 8, static_cast<std::uint32_t>(v % kHalf), 8);
    return p + n + 8;
  }
  return std::to_chars(p, p + kNumberRoom, v).ptr;
}

}  // namespace

void TextCursor::uint(std::uint64_t v) {
  check(kNumberRoom);
  p_ = put_uint(p_, v);
}

void TextCursor::int64(std::int64_t v) {
  check(kNumberRoom);
  if (v < 0) {
    *p_++ = '-';
    // The magnitude in unsigned arithmetic: the smallest value has no positive counterpart.
    p_ = put_uint(p_, 0 - static_cast<std::uint64_t>(v));
    return;
  }
  p_ = put_uint(p_, static_cast<std::uint64_t>(v));
}

// Every frame the page shows passes here byte by byte: each byte is one four-character store (its
// number and a comma; no branch for the comma), the last comma then turned into the bracket.
void TextCursor::byte_array(std::span<const std::uint8_t> bytes) {
  check(byte_array_room(bytes.size()));
  char* p = p_;
  *p++ = '[';
  const auto put = [&p](std::uint8_t b) {
    const std::uint64_t e = kByteTexts.entry[b];
    const auto text = static_cast<std::uint32_t>(e);
    std::memcpy(p, &text, 4);
    p += e >> 32;
  };
  // Eight at a time: the loop's own count and branch were a third of a byte's instructions one at
  // a time, and still a sixth four at a time.
  const std::uint8_t* b = bytes.data();
  const std::uint8_t* const end = b + bytes.size();
  for (; end - b >= 8; b += 8) {
    put(b[0]);
    put(b[1]);
    put(b[2]);
    put(b[3]);
    put(b[4]);
    put(b[5]);
    put(b[6]);
    put(b[7]);
  }
  for (; b != end; ++b) put(*b);
  if (!bytes.empty()) --p;
  *p++ = ']';
  p_ = p;
}

// Room for exactly its text, so that a long string's buffer does not grow by the worst case of
// escapes it does not have. Whole words without an escape are passed over at once (a project's
// text of tens of MiB is measured so).
std::size_t quoted_size(std::string_view s) {
  std::size_t n = s.size() + 2;
  const std::size_t size = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // A pretty project's text has an escape every few bytes (its quotes, its line feeds), so words
  // rarely pass whole: sixteen bytes are counted at a time instead, their escapes included.
  const auto splat = [](char c) { return _mm_set1_epi8(c); };
  for (; size - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, splat(0x1f)), splat(0x1f));
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(v, splat('"')), _mm_cmpeq_epi8(v, splat('\\')));
    if (_mm_movemask_epi8(_mm_or_si128(control, quote)) == 0) continue;
    const __m128i short_control =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, splat('\b')), _mm_cmpeq_epi8(v, splat('\t'))),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, splat('\n')), _mm_cmpeq_epi8(v, splat('\f')))),
                     _mm_cmpeq_epi8(v, splat('\r')));
    const auto one = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote, short_control)));
    const auto five = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(short_control, control)));
    n += static_cast<std::size_t>(std::popcount(one) + 5 * std::popcount(five));
  }
#endif
  while (i < size) {
    for (std::uint64_t word; size - i >= 8; i += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if (!plain_word(word)) break;
    }
    const std::size_t stop = std::min(size, i + 8);
    for (; i < stop; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (plain_char(c)) continue;
      const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
      n += short_escape ? 1 : 5;
    }
  }
  return n;
}

namespace {

// Writes `s` quoted and escaped at `p`, which has room for quoted_size(s); answers the end.
char* write_quoted(char* p, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '"';
  // Keys and most values need no escape: their characters go in as they are looked at, eight at a
  // time while whole words remain (each word one load and one store), then one by one.
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (std::uint64_t word; n - i >= 8; i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (!plain_word(word)) break;
    std::memcpy(p + i, &word, 8);
  }
  for (; i < n && plain_char(static_cast<unsigned char>(s[i])); ++i) p[i] = s[i];
  p += i;
  if (i == n) {
    *p++ = '"';
    return p;
  }
  // From the first character that needs one: runs between escapes go in with one copy each.
  std::size_t start = i;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_char(c)) continue;
    std::memcpy(p, s.data() + start, i - start);
    p += i - start;
    start = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"':
      case '\\':
        *p++ = static_cast<char>(c);
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\r':
        *p++ = 'r';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xF];
    }
  }
  std::memcpy(p, s.data() + start, s.size() - start);
  p += s.size() - start;
  *p++ = '"';
  return p;
}

}  // namespace

void reserve_text(std::string& out, std::size_t n) {
  if (n <= out.capacity()) return;
  out.reserve(n);
#if defined(__linux__)
  // Below this a text's faults cost little; a large page is 2 MiB.
  constexpr std::size_t kLargeText = 8u << 20;
  if (n >= kLargeText) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(out.data()) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(out.data()) + out.capacity()) & ~(page - 1);
    // Advice only: where the system has no large pages the text is written as before.
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
}

// Room for exactly its text, made here: no second check.
void append_string(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + quoted_size(s), [&](char* text, std::size_t) {
    return static_cast<std::size_t>(write_quoted(text + at, s) - text);
  });
}

void TextCursor::string(std::string_view s) {
  // The worst case (every character escaped) is checked at once; only a string that may not fit
  // is measured exactly.
  if (string_room(s.size()) > static_cast<std::size_t>(end_ - p_)) check(quoted_size(s));
  p_ = write_quoted(p_, s);
}

// ---- Writer ----

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(open_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()) out_.push_back(',');
  open_.back() = 1;
  if (options_.pretty) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(0);
}

void Writer::end_object() {
  const bool had = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (options_.pretty && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(0);
}

void Writer::end_array() {
  const bool had = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (options_.pretty && had) newline_indent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  if (!open_.empty()) {
    if (open_.back()) out_.push_back(',');
    open_.back() = 1;
  }
  if (options_.pretty) newline_indent();
  append_string(out_, k);
  if (options_.pretty) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::number(std::int64_t i) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::number(std::uint64_t u) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  before_value();
  append_double(out_, d, options_.floats);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      break;
    case Value::Kind::Bool:
      boolean(v.get_bool());
      break;
    case Value::Kind::Int:
      number(v.get_int());
      break;
    case Value::Kind::UInt:
      number(v.get_uint());
      break;
    case Value::Kind::Float:
      number(v.get_float());
      break;
    case Value::Kind::String:
      string(v.get_string());
      break;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : v.get_array()) value(e);
      end_array();
      break;
    case Value::Kind::Object:
      begin_object();
      for (const Member& m : v.get_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string Writer::take() {
  std::string s = std::move(out_);
  clear();
  return s;
}

void Writer::clear() {
  out_.clear();
  open_.clear();
  after_key_ = false;
}

// ---- one-shot ----

void write_to(std::string& out, const Value& value, WriteOptions options) {
  Writer w(options);
  w.reserve(256);
  w.value(value);
  out += w.view();
}

std::string write(const Value& value, WriteOptions options) {
  Writer w(options);
  w.value(value);
  return w.take();
}

std::string write_pretty(const Value& value, FloatStyle floats) {
  return write(value, WriteOptions{.pretty = true, .floats = floats});
}

}  // namespace velk::json
