// velk-json: the bytes a JSON string carries as they are, neither escaped by the writer nor ending
// a run for the reader (none below 0x20, no '"', no '\\'). One test for both sides, so that what
// the writer leaves alone is exactly what the reader copies through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk::json::detail {

// A table: the test is on every byte of every key.
struct PlainChars {
  bool plain[256];
  constexpr PlainChars() : plain{} {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
inline constexpr PlainChars kPlain;

inline bool plain_char(unsigned char c) { return kPlain.plain[c]; }

// No byte of the eight in `v` ends a plain run.
inline bool plain_word(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
  const std::uint64_t control = (v - kOnes * 0x20) & ~v;
  const std::uint64_t zero = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return ((control | zero) & kHigh) == 0;
}

// The index of the first byte at or after `i` that is not plain (`n` when none is); `high` gathers
// the bits of the bytes passed over, so that a run of ASCII needs no UTF-8 check. Whole words
// while they are plain: long texts are mostly plain runs.
inline std::size_t plain_end(const char* d, std::size_t i, std::size_t n, std::uint64_t& high) {
  for (std::uint64_t word; n - i >= 8; i += 8) {
    std::memcpy(&word, d + i, 8);
    if (!plain_word(word)) break;
    high |= word;
  }
  for (; i < n && plain_char(static_cast<unsigned char>(d[i])); ++i) high |= static_cast<unsigned char>(d[i]);
  return i;
}

}  // namespace velk::json::detail
