// Hex text to octets and back, for tables of wire bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velk::iec104::testing {

using Bytes = std::vector<std::uint8_t>;

// Characters that are not hex digits are skipped, even inside a pair, so spaces and '|' may group
// fields.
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
      // "68": hi is 6, v is 8, giving 0x68.
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  // An unpaired last digit is dropped silently.
  return out;
}

// Upper case with single spaces between octets; empty input gives "".
inline std::string to_hex(const Bytes& b) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? fmt::format(" {:02X}", b[i]) : fmt::format("{:02X}", b[i]));
  return s;
}

}  // namespace velk::iec104::testing
