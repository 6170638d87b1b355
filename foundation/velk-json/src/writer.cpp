#include "velk/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velk::json {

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

// "0".."255" with their lengths.
struct ByteTexts {
  char text[256][4];
  std::uint8_t size[256];
  constexpr ByteTexts() : text{}, size{} {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      size[v] = static_cast<std::uint8_t>(n);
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

// Every frame the page shows passes here byte by byte: the text is written into room made once
// (at most three digits and a comma a byte) rather than appended a character at a time.
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  out.resize(at + 2 + 4 * bytes.size());
  char* p = out.data() + at;
  *p++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) *p++ = ',';
    std::memcpy(p, kByteTexts.text[bytes[i]], 3);
    p += kByteTexts.size[bytes[i]];
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

namespace {

// The characters a JSON string carries as they are (a table: the scan below is on every key).
struct PlainChars {
  bool plain[256];
  constexpr PlainChars() : plain{} {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainChars kPlain;

bool plain_char(unsigned char c) { return kPlain.plain[c]; }

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // Keys and most values need no escape: such a text goes in with one resize, quotes included.
  std::size_t plain = 0;
  while (plain < s.size() && plain_char(static_cast<unsigned char>(s[plain]))) ++plain;
  if (plain == s.size()) {
    const std::size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = plain; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_char(c)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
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
