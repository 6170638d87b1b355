#include "velk/opcua/numeric_range.hpp"

namespace velk::opcua {
namespace {

std::expected<std::uint32_t, NumericRangeError> parse_bound(std::string_view s) {
  if (s.empty()) return std::unexpected(NumericRangeError::Syntax);
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(NumericRangeError::Syntax);
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Leading zeros keep v small, so only a real excess of 32 bits trips this.
    if (v > 0xFFFF'FFFFull) {
      // The rest must still be digits for the error to be an overflow rather than a syntax error.
      for (char d : s)
        if (d < '0' || d > '9') return std::unexpected(NumericRangeError::Syntax);
      return std::unexpected(NumericRangeError::Overflow);
    }
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::expected<NumericRange, NumericRangeError> NumericRange::parse(std::string_view text) {
  NumericRange out;
  if (text.empty()) return out;
  while (true) {
    const auto comma = text.find(',');
    const auto dim = text.substr(0, comma);
    const auto colon = dim.find(':');
    auto low = parse_bound(dim.substr(0, colon));
    if (!low) return std::unexpected(low.error());
    std::uint32_t high = *low;
    if (colon != std::string_view::npos) {
      const auto second = dim.substr(colon + 1);
      if (second.find(':') != std::string_view::npos) return std::unexpected(NumericRangeError::Syntax);
      auto h = parse_bound(second);
      if (!h) return std::unexpected(h.error());
      high = *h;
    }
    if (high < *low) return std::unexpected(NumericRangeError::Reversed);
    if (out.dimensions.size() == kMaxDimensions) return std::unexpected(NumericRangeError::TooManyDimensions);
    out.dimensions.push_back({*low, high});
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

}  // namespace velk::opcua
