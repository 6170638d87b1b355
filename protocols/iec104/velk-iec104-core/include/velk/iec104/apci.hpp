// One APDU of octets to and from its decoded form. No stream handling: the link session cuts APDUs
// out of the byte stream and hands each one here whole.
#pragma once

#include "velk/iec104/error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

namespace velk::iec104 {

inline constexpr std::uint8_t kStartByte = 0x68;
inline constexpr std::size_t kApciSize = 6;
inline constexpr std::uint8_t kMinLength = 4;
inline constexpr std::uint8_t kMaxLength = 253;
inline constexpr std::size_t kMaxAsduSize = kMaxLength - 4;  // 249
inline constexpr std::size_t kMaxApduSize = kMaxLength + 2;  // 255
inline constexpr std::uint16_t kSeqModulo = 32768;

enum class UFunction : std::uint8_t { StartDt, StopDt, TestFr };

struct IControl {
  std::uint16_t send_seq = 0;
  std::uint16_t recv_seq = 0;
  bool operator==(const IControl&) const = default;
};
struct SControl {
  std::uint16_t recv_seq = 0;
  bool operator==(const SControl&) const = default;
};
struct UControl {
  UFunction function = UFunction::StartDt;
  bool confirm = false;  // false: act, true: con
  bool operator==(const UControl&) const = default;
};

struct Apci {
  std::variant<IControl, SControl, UControl> control;
  std::vector<std::uint8_t> asdu;  // I format only

  bool operator==(const Apci&) const = default;

  bool is_i() const { return control.index() == 0; }
  bool is_s() const { return control.index() == 1; }
  bool is_u() const { return control.index() == 2; }

  static std::expected<Apci, Iec104Error> decode(std::span<const std::uint8_t> apdu);
  // What decode would refuse, without building the result (an I frame's ASDU is not copied).
  static std::expected<void, Iec104Error> check(std::span<const std::uint8_t> apdu);
  // Fails only when the ASDU is longer than an APDU can carry (249 octets).
  std::expected<std::vector<std::uint8_t>, Iec104Error> encode() const;
};

// The codec's encoders without an intermediate vector: append one APDU to `out`.
void append_u_frame(std::vector<std::uint8_t>& out, UFunction f, bool confirm);
void append_s_frame(std::vector<std::uint8_t>& out, std::uint16_t recv_seq);
// Writes the six APCI octets of an I frame whose ASDU has `asdu_len` octets (at most 249). Inline:
// a window's headers are written between an acknowledgement and the write it releases.
inline void write_i_header(std::uint8_t* o, std::uint16_t ns, std::uint16_t nr, std::size_t asdu_len) {
  o[0] = kStartByte;
  o[1] = static_cast<std::uint8_t>(asdu_len + 4);
  o[2] = static_cast<std::uint8_t>((ns << 1) & 0xFE);
  o[3] = static_cast<std::uint8_t>(ns >> 7);
  o[4] = static_cast<std::uint8_t>((nr << 1) & 0xFE);
  o[5] = static_cast<std::uint8_t>(nr >> 7);
}

// The control octet of a U frame.
constexpr std::uint8_t u_code(UFunction f, bool confirm) {
  switch (f) {
    case UFunction::StartDt:
      return static_cast<std::uint8_t>(0x07 + 4 * confirm);
    case UFunction::StopDt:
      return static_cast<std::uint8_t>(0x13 + 16 * confirm);
    case UFunction::TestFr:
      return static_cast<std::uint8_t>(0x43 + 64 * confirm);
  }
  return 0;
}

}  // namespace velk::iec104
