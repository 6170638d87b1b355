#pragma once
// Small text helpers shared by the blackbox reader and the run-marker check.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <velk/json/text.hpp>

namespace velk::diag::text {

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);
// The Unicode White_Space property.
using json::is_white_space;
// Splits valid UTF-8 at runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);
bool is_blank(std::string_view s);
// Unsigned decimal with an optional leading '+', nothing else, no overflow.
template <class T>
bool parse_unsigned(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  T v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    T d = static_cast<T>(c - '0');
    if (v > (static_cast<T>(-1) - d) / 10) return false;
    v = static_cast<T>(v * 10 + d);
  }
  out = v;
  return true;
}

}  // namespace velk::diag::text
