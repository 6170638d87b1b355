/*
 * Turns raw bytes into valid UTF-8 and splits or tests text by white space. The loops all step
 * through decode(), which reads one scalar and answers 0 on a bad sequence; each caller chooses
 * its own reaction to that 0. The pieces from split_white_space() are views, so the caller's bytes
 * must outlive them.
 */
#include "text.hpp"

namespace velk::diag::text {
namespace {

// Decodes one scalar at s[i]; answers its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  std::uint32_t v;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c >> 5) == 0x6) {
    n = 2;
    v = c & 0x1F;
  } else if ((c >> 4) == 0xE) {
    n = 3;
    v = c & 0x0F;
  } else if ((c >> 3) == 0x1E) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 has a sound shape but gives
  // v = 0 with n = 2.
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  cp = v;
  return n;
}

// Length of the maximal prefix of an invalid sequence (at least 1), as lossy decoders count it.
std::size_t invalid_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (need == 1 || c == 0xC0 || c == 0xC1 || c > 0xF4) return 1;
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    bool ok = (d & 0xC0) == 0x80;
    // Only the second byte has a narrower range after these leads. ED A0 80 stops at k = 1, so
    // each of its three bytes becomes its own U+FFFD, while a cut-off E2 82 counts as 2 and
    // becomes one.
    if (k == 1) {
      if (c == 0xE0) ok = ok && d >= 0xA0;
      if (c == 0xED) ok = ok && d <= 0x9F;
      if (c == 0xF0) ok = ok && d >= 0x90;
      if (c == 0xF4) ok = ok && d <= 0x8F;
    }
    if (!ok) break;
  }
  return k;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_len(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    // A bad byte counts as one non-white character, so it stays inside its piece and the loop
    // still advances.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Empty text is blank; an invalid sequence makes the text not blank.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0 || !is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

}  // namespace velk::diag::text
