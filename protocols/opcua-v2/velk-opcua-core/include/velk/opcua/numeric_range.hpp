// Index ranges ("3", "2:5", "0:1,4:7"): one inclusive range per dimension.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace velk::opcua {

enum class NumericRangeError : std::uint8_t { Syntax, Overflow, Reversed, TooManyDimensions };

struct DimensionRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  bool operator==(const DimensionRange&) const = default;
};

struct NumericRange {
  static constexpr std::size_t kMaxDimensions = 100;

  // Empty when no range was given.
  std::vector<DimensionRange> dimensions;

  // Digits only (no sign, no blank), each bound within 32 bits, low <= high, at most 100 dimensions.
  static std::expected<NumericRange, NumericRangeError> parse(std::string_view text);
  bool operator==(const NumericRange&) const = default;
};

}  // namespace velk::opcua
