// The reader mirrors one strict streaming reader's exact behaviour (messages, and the byte index at
// which each fault is reported) because project formats quote its texts with their positions.
// Two kinds of position: `error` reports at the current index (after what has been consumed),
// `peek_error` at index + 1 (the byte looked at, counted inclusively).
#include "velk/json/reader.hpp"

#include "velk/json/text.hpp"
#include "velk/json/writer.hpp"

#include "plain_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk::json {

Position position_of(std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The index of the quote that closes a string whose text goes on at `k` (`n` when none does).
// 64 bytes are looked at a time where that many remain: a document sent as a string has an escape
// every few bytes, and a byte at a time this scan cost a third of the string's read.
std::size_t closing_quote(const char* d, std::size_t k, std::size_t n) {
  bool escaped = false;  // the byte at k follows a backslash that escapes it
#if defined(__SSE2__)
  std::uint64_t carry = 0;
  for (; n - k >= 64; k += 64) {
    std::uint64_t backslashes = 0, quotes = 0;
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k + 16 * part));
      const auto b = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      const auto q = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
      backslashes |= static_cast<std::uint64_t>(b) << (16 * part);
      quotes |= static_cast<std::uint64_t>(q) << (16 * part);
    }
    // A byte is escaped when the run of backslashes before it is odd. Runs are told apart by
    // the parity of the place they start at: adding a run's start bit to the run carries past
    // its end, and the place the carry lands on says whether the run was odd.
    constexpr std::uint64_t kEven = 0x5555555555555555u;
    backslashes &= ~carry;
    const std::uint64_t follows = (backslashes << 1) | carry;
    const std::uint64_t odd_starts = backslashes & ~kEven & ~follows;
    std::uint64_t even_ends = 0;
    carry = __builtin_add_overflow(odd_starts, backslashes, &even_ends) ? 1 : 0;
    const std::uint64_t escapes = (kEven ^ (even_ends << 1)) & follows;
    if (const std::uint64_t closing = quotes & ~escapes) return k + static_cast<std::size_t>(std::countr_zero(closing));
  }
  escaped = carry != 0;
#endif
  if (escaped) ++k;
  while (k < n && d[k] != '"') k += d[k] == '\\' ? 2 : 1;
  return k;
}

// A string's text after its opening quote, escapes decoded, appended to `out`; `i` ends just past
// the closing quote, or, on a fault, where the strict reader reports it (after what it consumed).
// Both the document reader and `read_string` read strings here.
class StringText {
 public:
  StringText(std::string_view s, std::size_t i, std::string& out) : d_(s.data()), n_(s.size()), i_(i), out_(out) {}

  std::size_t index() const { return i_; }

  std::optional<SyntaxCode> read() {
    std::size_t start = i_;
    // The bits of a run's bytes: only a run with a byte above ASCII needs the UTF-8 check. Runs
    // are checked apart, which is the same as checking the whole text: an escape writes whole
    // code points, so a sequence cut by one is cut in its run too. A fault in the text is
    // reported at its closing quote, after any fault of syntax before it.
    std::uint64_t high = 0;
    bool utf8 = true;
    bool room = false;
    for (;;) {
      i_ = detail::plain_end(d_, i_, n_, high);
      if (i_ == n_) return SyntaxCode::EofWhileParsingString;
      const char c = d_[i_];
      if (c != '"' && c != '\\') {
        ++i_;
        return SyntaxCode::ControlCharacterWhileParsingString;
      }
      if (!room) {
        // Room once for the most the text can take, its escaped length (a decoded text is never
        // longer): a long text (a document sent as a string) would otherwise grow a doubling at a
        // time, and each doubling touches fresh memory, which is most of a large read's time.
        const std::size_t end = c == '"' ? i_ : std::min(closing_quote(d_, i_, n_), n_);
        reserve_text(out_, out_.size() + (end - start));
        room = true;
      }
      const std::string_view run(d_ + start, i_ - start);
      if (high & 0x8080808080808080u) utf8 = utf8 && valid_utf8(run);
      high = 0;
      out_.append(run);
      ++i_;
      if (c == '"') {
        if (!utf8) return SyntaxCode::InvalidUnicodeCodePoint;
        return std::nullopt;
      }
      if (auto fault = escape()) return fault;
      start = i_;
    }
  }

 private:
  // After the backslash.
  std::optional<SyntaxCode> escape() {
    if (i_ >= n_) return SyntaxCode::EofWhileParsingString;
    switch (d_[i_++]) {
      case '"':
        out_.push_back('"');
        return std::nullopt;
      case '\\':
        out_.push_back('\\');
        return std::nullopt;
      case '/':
        out_.push_back('/');
        return std::nullopt;
      case 'b':
        out_.push_back('\b');
        return std::nullopt;
      case 'f':
        out_.push_back('\f');
        return std::nullopt;
      case 'n':
        out_.push_back('\n');
        return std::nullopt;
      case 'r':
        out_.push_back('\r');
        return std::nullopt;
      case 't':
        out_.push_back('\t');
        return std::nullopt;
      case 'u':
        return unicode_escape();
      default:
        return SyntaxCode::InvalidEscape;
    }
  }

  // Four hex digits; all four are consumed before a fault among them is reported.
  std::optional<SyntaxCode> hex4(std::uint32_t& v) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return SyntaxCode::EofWhileParsingString;
    }
    v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit(d_[i_ + k]);
      if (h < 0) ok = false;
      v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return SyntaxCode::InvalidEscape;
    return std::nullopt;
  }

  std::optional<SyntaxCode> unicode_escape() {
    std::uint32_t n = 0;
    if (auto fault = hex4(n)) return fault;
    if (n >= 0xDC00 && n <= 0xDFFF) return SyntaxCode::LoneLeadingSurrogateInHexEscape;
    if (n < 0xD800 || n > 0xDBFF) {
      push_utf8(out_, n);
      return std::nullopt;
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (char expect : {'\\', 'u'}) {
      if (i_ >= n_) return SyntaxCode::EofWhileParsingString;
      if (d_[i_++] != expect) return SyntaxCode::UnexpectedEndOfHexEscape;
    }
    std::uint32_t n2 = 0;
    if (auto fault = hex4(n2)) return fault;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return SyntaxCode::LoneLeadingSurrogateInHexEscape;
    push_utf8(out_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return std::nullopt;
  }

  const char* d_;
  std::size_t n_;
  std::size_t i_;
  std::string& out_;
};

std::optional<SyntaxCode> read_text(std::string_view s, std::size_t& i, std::string& out) {
  StringText text(s, i, out);
  const auto fault = text.read();
  i = text.index();
  return fault;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> document() {
    Value v;
    if (auto r = value(v); !r) return std::unexpected(std::move(r.error()));
    if (skip_space()) return std::unexpected(peek_error(SyntaxCode::TrailingCharacters));
    return v;
  }

 private:
  using Status = Result<void>;

  Error error(SyntaxCode code) const { return at(code, i_); }
  Error peek_error(SyntaxCode code) const { return at(code, std::min(s_.size(), i_ + 1)); }
  Error at(SyntaxCode code, std::size_t index) const {
    const Position p = position_of(s_, index);
    return Error::syntax(code, p.line, p.column);
  }

  // Skips white space; answers whether a byte follows.
  bool skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    return i_ < s_.size();
  }
  char peek() const { return s_[i_]; }
  // The next byte, or 0 at the end (0 never starts or continues a token).
  char peek_or_null() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  Status value(Value& out) {
    if (!skip_space()) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
    const std::size_t begin = i_;
    Status r;
    switch (peek()) {
      case 'n':
        ++i_;
        r = ident("ull");
        if (r) out = Value(nullptr);
        break;
      case 't':
        ++i_;
        r = ident("rue");
        if (r) out = Value(true);
        break;
      case 'f':
        ++i_;
        r = ident("alse");
        if (r) out = Value(false);
        break;
      case '-':
        ++i_;
        r = number(false, begin, out);
        break;
      case '"': {
        ++i_;
        std::string str;
        r = string(str);
        if (r) out = Value(std::move(str));
        break;
      }
      case '[':
        r = array(out);
        break;
      case '{':
        r = object(out);
        break;
      default:
        if (peek() >= '0' && peek() <= '9') {
          r = number(true, begin, out);
        } else {
          return std::unexpected(peek_error(SyntaxCode::ExpectedSomeValue));
        }
    }
    if (r) out.set_span(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i_));
    return r;
  }

  Status ident(const char* rest) {
    for (; *rest; ++rest) {
      if (i_ >= s_.size()) return std::unexpected(error(SyntaxCode::EofWhileParsingValue));
      if (s_[i_++] != *rest) return std::unexpected(error(SyntaxCode::ExpectedSomeIdent));
    }
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Called after an optional '-' has been consumed; `begin` is the lexeme's first byte.
  Status number(bool positive, std::size_t begin, Value& out) {
    if (i_ >= s_.size()) return std::unexpected(error(SyntaxCode::EofWhileParsingValue));
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflowed = false;  // more digits than u64 holds: the number becomes a float
    if (first == '0') {
      if (digit(peek_or_null())) return std::unexpected(peek_error(SyntaxCode::InvalidNumber));
    } else if (digit(first)) {
      significand = static_cast<std::uint64_t>(first - '0');
      while (digit(peek_or_null())) {
        const auto d = static_cast<std::uint64_t>(peek_or_null() - '0');
        if (!overflowed && (significand > (UINT64_MAX - d) / 10)) overflowed = true;
        if (!overflowed) significand = significand * 10 + d;
        ++i_;
      }
    } else {
      return std::unexpected(error(SyntaxCode::InvalidNumber));
    }
    bool is_float = overflowed;
    if (peek_or_null() == '.') {
      is_float = true;
      ++i_;
      if (!digit(peek_or_null())) {
        return std::unexpected(
            peek_error(i_ < s_.size() ? SyntaxCode::InvalidNumber : SyntaxCode::EofWhileParsingValue));
      }
      while (digit(peek_or_null())) ++i_;
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      ++i_;
      bool positive_exp = true;
      if (peek_or_null() == '+') {
        ++i_;
      } else if (peek_or_null() == '-') {
        positive_exp = false;
        ++i_;
      }
      if (i_ >= s_.size()) return std::unexpected(error(SyntaxCode::EofWhileParsingValue));
      if (!digit(s_[i_++])) return std::unexpected(error(SyntaxCode::InvalidNumber));
      std::int64_t exp = s_[i_ - 1] - '0';
      while (digit(peek_or_null())) {
        exp = exp * 10 + (peek_or_null() - '0');
        ++i_;
        // An exponent beyond i32: a huge positive one on a non-zero significand is out of range
        // right here; otherwise the value is zero and the remaining digits are skipped.
        if (exp > INT32_MAX) {
          if (positive_exp && !mantissa_is_zero(begin)) return std::unexpected(error(SyntaxCode::NumberOutOfRange));
          while (digit(peek_or_null())) ++i_;
          out = Value(positive ? 0.0 : -0.0);
          return {};
        }
      }
    }
    if (!is_float) {
      if (positive) {
        out = Value(significand);
        return {};
      }
      // "-0" is a float (-0.0); anything below i64's range too.
      if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        out = Value(static_cast<long long>(0ULL - significand));
        return {};
      }
    }
    double d = 0.0;
    const char* b = s_.data() + begin;
    const char* e = s_.data() + i_;
    auto [ptr, ec] = std::from_chars(b, e, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow to zero is fine; overflow is not.
      if (!underflows(b, e)) return std::unexpected(error(SyntaxCode::NumberOutOfRange));
      d = positive ? 0.0 : -0.0;
    } else if (ec != std::errc() || ptr != e) {
      return std::unexpected(error(SyntaxCode::InvalidNumber));
    }
    if (std::isinf(d)) return std::unexpected(error(SyntaxCode::NumberOutOfRange));
    out = Value(d);
    return {};
  }

  bool mantissa_is_zero(std::size_t begin) const {
    for (std::size_t k = begin; k < s_.size(); ++k) {
      const char c = s_[k];
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
    return true;
  }

  // Whether an out-of-range lexeme is tiny (negative exponent) rather than huge.
  static bool underflows(const char* b, const char* e) {
    const char* x = b;
    while (x < e && *x != 'e' && *x != 'E') ++x;
    if (x == e) return false;
    ++x;
    return x < e && *x == '-';
  }

  // Called after the opening quote has been consumed.
  Status string(std::string& out) {
    const auto fault = read_text(s_, i_, out);
    if (fault) return std::unexpected(error(*fault));
    return {};
  }

  Status enter() {
    if (++depth_ >= max_depth) return std::unexpected(peek_error(SyntaxCode::RecursionLimitExceeded));
    return {};
  }

  Status array(Value& out) {
    if (auto r = enter(); !r) return r;
    ++i_;
    Array arr;
    bool first = true;
    for (;;) {
      if (!skip_space()) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingList));
      char c = peek();
      if (c == ']') break;
      if (!first) {
        if (c != ',') return std::unexpected(peek_error(SyntaxCode::ExpectedListCommaOrEnd));
        ++i_;
        if (!skip_space()) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
        if (peek() == ']') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
      }
      first = false;
      arr.emplace_back();
      if (auto r = value(arr.back()); !r) return r;
    }
    ++i_;
    --depth_;
    out = Value(std::move(arr));
    return {};
  }

  Status object(Value& out) {
    if (auto r = enter(); !r) return r;
    ++i_;
    // Members gather on a stack shared by all objects and move into one allocation of their
    // exact count: a document of many small records would otherwise grow each record's list
    // several times.
    const std::size_t base = members_.size();
    bool first = true;
    for (;;) {
      if (!skip_space()) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
      char c = peek();
      if (c == '}') break;
      if (!first) {
        if (c != ',') return std::unexpected(peek_error(SyntaxCode::ExpectedObjectCommaOrEnd));
        ++i_;
        if (!skip_space()) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingValue));
        c = peek();
        if (c == '}') return std::unexpected(peek_error(SyntaxCode::TrailingComma));
      }
      first = false;
      if (c != '"') return std::unexpected(peek_error(SyntaxCode::KeyMustBeAString));
      ++i_;
      std::string key;
      if (auto r = string(key); !r) return r;
      const auto key_end = static_cast<std::uint32_t>(i_);
      if (!skip_space()) return std::unexpected(peek_error(SyntaxCode::EofWhileParsingObject));
      if (peek() != ':') return std::unexpected(peek_error(SyntaxCode::ExpectedColon));
      ++i_;
      Value v;
      if (auto r = value(v); !r) return r;
      members_.push_back(Member{std::move(key), std::move(v), key_end});
    }
    ++i_;
    --depth_;
    Object obj;
    obj.reserve(members_.size() - base);
    for (auto m = members_.begin() + static_cast<std::ptrdiff_t>(base); m != members_.end(); ++m) {
      obj.push_back(std::move(m->key), std::move(m->value));
      (obj.end() - 1)->key_end = m->key_end;
    }
    members_.resize(base);
    out = Value(std::move(obj));
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::vector<Member> members_;
};

}  // namespace

Result<std::size_t> read_string(std::string_view text, std::size_t at, std::string& out) {
  if (at > text.size()) at = text.size();
  if (const auto fault = read_text(text, at, out)) {
    const Position p = position_of(text, at);
    return std::unexpected(Error::syntax(*fault, p.line, p.column));
  }
  return at;
}

Result<Value> parse(std::string_view text) {
  if (text.size() >= Value::no_offset) {
    // Spans are 32-bit; such a text is no configuration document.
    return std::unexpected(Error::syntax(SyntaxCode::NumberOutOfRange, 1, 0));
  }
  return Parser(text).document();
}

}  // namespace velk::json
