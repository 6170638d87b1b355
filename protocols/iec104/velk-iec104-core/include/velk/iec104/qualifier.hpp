// The qualifiers, named: the variable structure qualifier of every ASDU (VSQ), and those of the
// control direction: of interrogation (QOI), of counter interrogation (QCC), of command (QOC: the
// pulse qualifier QU and the select/execute bit) and of set-point (QOS).
#pragma once

#include <cstdint>

namespace velk::iec104 {

namespace vsq {
// SQ: the objects are one run of addresses, the first given; then their number, at most 127.
inline constexpr std::uint8_t kSequence = 0x80;
inline constexpr std::uint8_t kCountMask = 0x7F;
}  // namespace vsq

namespace qoi {
inline constexpr std::uint8_t kUnused = 0;
inline constexpr std::uint8_t kStation = 20;
// Groups 1 to 16 are 21 to 36.
inline constexpr std::uint8_t kGroup1 = 21;
inline constexpr std::uint8_t kGroup16 = 36;
}  // namespace qoi

namespace qcc {
// RQT, the request, in the low six bits.
inline constexpr std::uint8_t kRequestMask = 0x3F;
inline constexpr std::uint8_t kGroup1 = 1;
inline constexpr std::uint8_t kGroup4 = 4;
inline constexpr std::uint8_t kGeneral = 5;
// FRZ, what the counters do, in the top two bits.
inline constexpr std::uint8_t kFreezeShift = 6;
inline constexpr std::uint8_t kRead = 0;
inline constexpr std::uint8_t kFreeze = 1;
inline constexpr std::uint8_t kFreezeAndReset = 2;
inline constexpr std::uint8_t kReset = 3;
}  // namespace qcc

namespace qoc {
// S/E: set, the command selects; clear, it executes.
inline constexpr std::uint8_t kSelect = 0x80;
// QU, bits 2 to 6.
inline constexpr std::uint8_t kPulseShift = 2;
inline constexpr std::uint8_t kPulseMask = 0x1F;
inline constexpr std::uint8_t kNoPulse = 0;
inline constexpr std::uint8_t kShortPulse = 1;
inline constexpr std::uint8_t kLongPulse = 2;
inline constexpr std::uint8_t kPersistent = 3;

constexpr std::uint8_t pulse(std::uint8_t qoc) { return (qoc >> kPulseShift) & kPulseMask; }
// QU and S/E in place; the command's state goes in the low two bits.
constexpr std::uint8_t octet(std::uint8_t qu, bool select) {
  return static_cast<std::uint8_t>((qu & kPulseMask) << kPulseShift | (select ? kSelect : 0));
}
}  // namespace qoc

namespace qos {
// S/E as in a command; QL, the set-point's qualifier, in the low seven bits.
inline constexpr std::uint8_t kSelect = 0x80;
inline constexpr std::uint8_t kQualifierMask = 0x7F;
}  // namespace qos

}  // namespace velk::iec104
