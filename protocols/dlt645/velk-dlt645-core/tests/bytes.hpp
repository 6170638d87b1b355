// Hex text to octets and back for the test tables.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dlt645::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s += ' ';
    s += fmt::format("{:02X}", x);
  }
  return s;
}

// Appends checksum and end delimiter to a frame's head (start through DATA as on the wire).
inline Bytes seal(Bytes head) {
  unsigned sum = 0;
  for (auto b : head) sum += b;
  head.push_back(static_cast<std::uint8_t>(sum));
  head.push_back(0x16);
  return head;
}

}  // namespace velk::dlt645::testing
