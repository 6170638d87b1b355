#include "velk/modbus/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

namespace velk::modbus {

namespace {

constexpr std::array<std::string_view, 10> kKindNames = {"Bool", "I16", "U16", "I32", "U32",
                                                         "F32",  "I64", "U64", "F64", "String"};

constexpr std::array<std::string_view, kRegisterFormatCount> kFormatNames = {
    "signed",        "unsigned",           "hex",    "binary",      "long",   "long_swap",
    "unsigned_long", "unsigned_long_swap", "float",  "float_swap",  "double", "double_swap",
    "int64",         "int64_swap",         "uint64", "uint64_swap", "string",
};

// A value taken as a mathematical integer: 128 bits hold every i64 and u64 exactly.
std::optional<__int128> as_integer(const RegisterValue& v) {
  return std::visit(
      []<class T>(const T& x) -> std::optional<__int128> {
        if constexpr (std::is_same_v<T, bool>)
          return x ? 1 : 0;
        else if constexpr (std::is_integral_v<T>)
          return static_cast<__int128>(x);
        else
          return std::nullopt;
      },
      v);
}

std::optional<double> as_double(const RegisterValue& v) {
  return std::visit(
      []<class T>(const T& x) -> std::optional<double> {
        if constexpr (std::is_same_v<T, bool>)
          return x ? 1.0 : 0.0;
        else if constexpr (std::is_same_v<T, std::string>)
          return std::nullopt;
        else
          return static_cast<double>(x);
      },
      v);
}

// Most significant word first; `swap` reverses the whole sequence.
std::vector<std::uint16_t> split(std::uint64_t bits, std::size_t words, bool swap) {
  std::vector<std::uint16_t> out(words);
  for (std::size_t i = 0; i < words; ++i) out[i] = static_cast<std::uint16_t>(bits >> (16 * (words - 1 - i)));
  if (swap) std::reverse(out.begin(), out.end());
  return out;
}

// Round to single precision as IEEE 754 does (overflow gives an infinity) without the undefined
// behaviour of a C++ cast from an out-of-range double.
float to_f32(double d) {
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

std::string_view kind_name(const RegisterValue& v) { return kKindNames[v.index()]; }

std::optional<std::size_t> kind_index(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return i;
  }
  return std::nullopt;
}

std::expected<float, std::string> narrow_f32(double v) {
  const auto f = to_f32(v);
  if (!std::isfinite(f)) return std::unexpected(fmt::format("F32 value {} is not finite in single precision", v));
  return f;
}

std::string_view to_string(RegisterFormat f) { return kFormatNames[static_cast<std::size_t>(f)]; }

std::optional<RegisterFormat> register_format_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kFormatNames.size(); ++i) {
    if (kFormatNames[i] == name) return static_cast<RegisterFormat>(i);
  }
  return std::nullopt;
}

std::size_t register_count(RegisterFormat f) {
  using enum RegisterFormat;
  switch (f) {
    case Signed:
    case Unsigned:
    case Hex:
    case Binary:
      return 1;
    case Long:
    case LongSwap:
    case UnsignedLong:
    case UnsignedLongSwap:
    case Float:
    case FloatSwap:
      return 2;
    case Double:
    case DoubleSwap:
    case Int64:
    case Int64Swap:
    case Uint64:
    case Uint64Swap:
      return 4;
    case String:
      return 0;
  }
  return 0;
}

std::string RegisterFormatError::message() const {
  if (kind_ == Kind::Invalid) return std::string(detail_);
  return fmt::format("value does not fit register format {}", to_string(format_));
}

std::expected<std::vector<std::uint16_t>, RegisterFormatError> to_registers(RegisterFormat format,
                                                                            const RegisterValue& value) {
  using enum RegisterFormat;
  const auto mismatch = [format] { return std::unexpected(RegisterFormatError::mismatch(format)); };
  const auto integer_in = [&](__int128 lo, __int128 hi, std::size_t words,
                              bool swap) -> std::expected<std::vector<std::uint16_t>, RegisterFormatError> {
    const auto n = as_integer(value);
    if (!n || *n < lo || *n > hi) return mismatch();
    return split(static_cast<std::uint64_t>(*n), words, swap);
  };
  constexpr __int128 kI64Min = INT64_MIN;
  constexpr __int128 kI64Max = INT64_MAX;
  constexpr __int128 kU64Max = UINT64_MAX;
  switch (format) {
    case Signed:
      return integer_in(-32768, 32767, 1, false);
    case Unsigned:
    case Hex:
    case Binary:
      return integer_in(0, 65535, 1, false);
    case Long:
      return integer_in(INT32_MIN, INT32_MAX, 2, false);
    case LongSwap:
      return integer_in(INT32_MIN, INT32_MAX, 2, true);
    case UnsignedLong:
      return integer_in(0, UINT32_MAX, 2, false);
    case UnsignedLongSwap:
      return integer_in(0, UINT32_MAX, 2, true);
    case Int64:
      return integer_in(kI64Min, kI64Max, 4, false);
    case Int64Swap:
      return integer_in(kI64Min, kI64Max, 4, true);
    case Uint64:
      return integer_in(0, kU64Max, 4, false);
    case Uint64Swap:
      return integer_in(0, kU64Max, 4, true);
    case Float:
    case FloatSwap: {
      const auto d = as_double(value);
      if (!d) return mismatch();
      return split(std::bit_cast<std::uint32_t>(to_f32(*d)), 2, format == FloatSwap);
    }
    case Double:
    case DoubleSwap: {
      const auto d = as_double(value);
      if (!d) return mismatch();
      return split(std::bit_cast<std::uint64_t>(*d), 4, format == DoubleSwap);
    }
    case String: {
      const auto* text = std::get_if<std::string>(&value);
      if (!text) return std::unexpected(RegisterFormatError::invalid("expected a string scalar"));
      if (text->empty()) return std::unexpected(RegisterFormatError::invalid("string value must not be empty"));
      std::vector<std::uint16_t> out((text->size() + 1) / 2, 0);
      for (std::size_t i = 0; i < text->size(); ++i) {
        const auto byte = static_cast<std::uint8_t>((*text)[i]);
        out[i / 2] |= static_cast<std::uint16_t>(i % 2 == 0 ? byte << 8 : byte);
      }
      return out;
    }
  }
  return mismatch();
}

}  // namespace velk::modbus
