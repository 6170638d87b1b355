// Hex helpers of the codec tests.
#pragma once

#include "velk/opcua/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velk::opcua::test {

// "01 00 77 02" or "01007702": blanks are ignored.
inline Buffer hex(std::string_view text) {
  Buffer out;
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
    if (hi < 0)
      hi = v;
    else
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v)), hi = -1;
  }
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s.push_back(' ');
    s.push_back(kDigits[b[i] >> 4]);
    s.push_back(kDigits[b[i] & 15]);
  }
  return s;
}

inline Reader reader(std::string_view text) { return Reader(Bytes::from_vector(hex(text))); }
inline Reader reader(Buffer bytes) { return Reader(Bytes::from_vector(std::move(bytes))); }

inline Buffer le32(std::int32_t v) {
  Buffer b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

inline Buffer cat(std::initializer_list<Buffer> parts) {
  Buffer out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A string as the codec writes it: its length, then its octets.
inline Buffer str(std::string_view s) {
  return cat({le32(static_cast<std::int32_t>(s.size())), Buffer(s.begin(), s.end())});
}

// The limits a server starts with, which the codec tests decode under.
inline const DecodeLimits kLimits = DecodeLimits::standard();

inline const CodecError kTruncated = CodecError::truncated();
inline const CodecError kTooLarge = CodecError::too_large();
inline CodecError invalid(std::int32_t n) { return CodecError::invalid_length(n); }

}  // namespace velk::opcua::test
