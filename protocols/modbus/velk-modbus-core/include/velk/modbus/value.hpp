// Register value formats: how a typed point value becomes the 16-bit words of a register area.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::modbus {

// Alternatives in kind order: Bool, I16, U16, I32, U32, F32, I64, U64, F64, String.
using RegisterValue = std::variant<bool, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t, float, std::int64_t,
                                   std::uint64_t, double, std::string>;

// "Bool", "I16", ..., "String": the member name of the value's JSON form.
std::string_view kind_name(const RegisterValue& v);
// The alternative index for a kind name, none for an unknown name.
std::optional<std::size_t> kind_index(std::string_view name);

// Narrowing a JSON number to F32. A value that is not finite in single precision is refused,
// because the project writer could not write it back (it would become null).
std::expected<float, std::string> narrow_f32(double v);

enum class RegisterFormat : std::uint8_t {
  Signed,
  Unsigned,
  Hex,
  Binary,
  Long,
  LongSwap,
  UnsignedLong,
  UnsignedLongSwap,
  Float,
  FloatSwap,
  Double,
  DoubleSwap,
  Int64,
  Int64Swap,
  Uint64,
  Uint64Swap,
  String,
};
constexpr std::size_t kRegisterFormatCount = 17;

std::string_view to_string(RegisterFormat f);  // JSON name: "signed", "long_swap", ...
std::optional<RegisterFormat> register_format_from_str(std::string_view name);
// Registers a value of the format occupies: 1, 2 or 4; 0 for string (one per two bytes of text).
std::size_t register_count(RegisterFormat f);

class RegisterFormatError {
 public:
  enum class Kind : std::uint8_t { Mismatch, Invalid };

  static RegisterFormatError mismatch(RegisterFormat f) { return {Kind::Mismatch, f, {}}; }
  static RegisterFormatError invalid(std::string_view fixed_text) {
    return {Kind::Invalid, RegisterFormat::String, fixed_text};
  }

  Kind kind() const { return kind_; }
  RegisterFormat format() const { return format_; }
  std::string_view detail() const { return detail_; }
  // Mismatch: "value does not fit register format {json name}"; Invalid: the fixed text.
  std::string message() const;

  bool operator==(const RegisterFormatError&) const = default;

 private:
  RegisterFormatError(Kind k, RegisterFormat f, std::string_view d) : kind_(k), format_(f), detail_(d) {}
  Kind kind_;
  RegisterFormat format_;
  std::string_view detail_;
};

// The words in bank order: the first goes to the point's address, the next to address + 1, ...
std::expected<std::vector<std::uint16_t>, RegisterFormatError> to_registers(RegisterFormat format,
                                                                            const RegisterValue& value);

}  // namespace velk::modbus
