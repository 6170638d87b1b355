/*
 * Text helpers working on UTF-8 bytes held in string views: a white space test, a decoder, a
 * validator, trimming, a blank check and quoting. The trimming, the blank check and one quoting
 * mode step through text with the decoder, which reports how many bytes it consumed so that the
 * caller can advance. The decoder is lenient and the validator strict, so text that must be well
 * formed goes through the validator first. Nothing here keeps state between calls.
 */
#include "velk/json/text.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "velk/json/writer.hpp"

namespace velk::json {

// The set is Unicode's White_Space property, so the zero width space U+200B does not count.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The index must lie inside `s`, as its byte is read unchecked. Continuation bytes are masked
// without a test of their top bits.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    // A stray continuation byte, an invalid lead or a cut-off sequence consumes one byte, so
    // callers' loops still advance.
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  // E2 82 AC goes 0x2, 0x82, 0x20AC: six payload bits per byte.
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Project texts are mostly ASCII: eight bytes at a time while no byte has its high bit set.
    for (std::uint64_t word; n - i >= 8; i += 8) {
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080u) break;
    }
    if (i == n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must precede the loop below, which reads up to `len` bytes without a bounds check.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0 in two bytes), surrogates and values past
    // U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last code point that is not white space
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (!is_white_space(code_point_at(s, i, len))) {
      // Zero means nothing kept yet, since any kept code point puts `end` at 1 or more.
      if (end == 0) begin = i;
      end = i + len;
    }
    i += len;
  }
  return end == 0 ? std::string_view{} : s.substr(begin, end - begin);
}

// Empty text counts as blank.
bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    if (!is_white_space(code_point_at(s, i, len))) return false;
    i += len;
  }
  return true;
}

namespace {

// On false nothing has been appended, so the caller must write the character itself.
bool escape_simple(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case 0:
      out += "\\0";
      return true;
    default:
      return false;
  }
}

void escape_hex(std::string& out, char32_t c) {
  fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0); }

}  // namespace

void append_quoted(std::string& out, std::string_view s, Quoting quoting) {
  if (quoting == Quoting::Json) {
    append_string(out, s);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t c = static_cast<unsigned char>(s[i]);
    if (quoting == Quoting::DebugCodePoints) {
      c = code_point_at(s, i, len);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
               static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      // Byte by byte, only a well-formed C1 control is read as a code point.
      c = static_cast<unsigned char>(s[i + 1]);
      len = 2;
    } else if (c >= 0x80) {
      // Other high bytes pass through unchanged, malformed ones included.
      out.push_back(s[i]);
      ++i;
      continue;
    }
    if (!escape_simple(out, c)) {
      // U+FFFD is escaped whether it came from malformed input or stood in the text itself.
      if (is_control(c) || (quoting == Quoting::DebugCodePoints && c == 0xFFFD)) {
        escape_hex(out, c);
      } else {
        out.append(s.substr(i, len));
      }
    }
    i += len;
  }
  out.push_back('"');
}

std::string quote(std::string_view s, Quoting quoting) {
  std::string out;
  append_quoted(out, s, quoting);
  return out;
}

}  // namespace velk::json
