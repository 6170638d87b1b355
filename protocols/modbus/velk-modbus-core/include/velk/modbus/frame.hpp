// The three Modbus ADU framings: MBAP (Modbus TCP), RTU (serial and RTU over TCP, CRC-16) and
// ASCII (serial, LRC). Each decoder takes exactly one whole, already delimited frame; finding frame
// boundaries in a byte stream is the servers' work. Pure, no I/O.
#pragma once

#include "velk/modbus/pdu.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace velk::modbus {

// How a request arrived, so that its answer (and the record of it) is framed the same way.
enum class Framing : std::uint8_t { Mbap, Rtu, Ascii };
std::string_view to_string(Framing f);  // "mbap", "rtu", "ascii"

constexpr std::size_t kMaxPduSize = 253;
constexpr std::uint8_t kMaxSerialUnit = 247;

struct MbapAdu {
  std::vector<std::uint8_t> pdu;  // 1 to 253 bytes
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  bool operator==(const MbapAdu&) const = default;
};

// A decoded RTU or ASCII frame.
struct RtuAdu {
  std::vector<std::uint8_t> pdu;  // 1 to 253 bytes
  std::uint8_t unit_id = 0;       // 0 to 247
  bool operator==(const RtuAdu&) const = default;
};

// Borrowed forms for hot paths: `pdu` points into the frame given to the decoder.
struct MbapView {
  std::span<const std::uint8_t> pdu;
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
};
struct RtuView {
  std::span<const std::uint8_t> pdu;
  std::uint8_t unit_id = 0;
};

namespace mbap {
constexpr std::size_t kHeaderSize = 7;
constexpr std::size_t kMinFrame = 8;    // length field 2
constexpr std::size_t kMaxFrame = 260;  // length field 254

std::expected<MbapView, ModbusError> parse_adu(std::span<const std::uint8_t> frame);
std::expected<MbapAdu, ModbusError> decode_adu(std::span<const std::uint8_t> frame);
// Transaction id, protocol id 0, length = PDU length + 1, unit id, PDU. Checks nothing.
std::vector<std::uint8_t> encode_adu(const MbapAdu& adu);
void encode_to(std::uint16_t transaction_id, std::uint8_t unit_id, std::span<const std::uint8_t> pdu,
               std::vector<std::uint8_t>& out);
}  // namespace mbap

namespace rtu {
constexpr std::size_t kMinFrame = 4;
constexpr std::size_t kMaxFrame = 256;

// CRC-16/MODBUS (init 0xFFFF, reflected polynomial 0xA001, no final XOR); sent low byte first.
std::uint16_t crc16(std::span<const std::uint8_t> bytes);

std::expected<RtuView, ModbusError> parse_adu(std::span<const std::uint8_t> frame);
std::expected<RtuAdu, ModbusError> decode_adu(std::span<const std::uint8_t> frame);
// Unit id, PDU, CRC low byte first. Checks nothing.
std::vector<std::uint8_t> encode_adu(const RtuAdu& adu);
void encode_to(std::uint8_t unit_id, std::span<const std::uint8_t> pdu, std::vector<std::uint8_t>& out);
}  // namespace rtu

namespace ascii {
constexpr std::size_t kMinFrame = 9;
constexpr std::size_t kMaxFrame = 513;

// Two's complement of the 8-bit sum, so that bytes + LRC sum to 0 modulo 256.
std::uint8_t lrc(std::span<const std::uint8_t> bytes);

// One whole frame including ':' and CR LF; lower-case hex digits are accepted.
std::expected<RtuAdu, ModbusError> decode_adu(std::span<const std::uint8_t> frame);
// ':' + upper-case hex of unit, PDU and LRC + CR LF. Checks nothing.
std::vector<std::uint8_t> encode_adu(std::uint8_t unit_id, std::span<const std::uint8_t> pdu);
void encode_to(std::uint8_t unit_id, std::span<const std::uint8_t> pdu, std::vector<std::uint8_t>& out);
}  // namespace ascii

using ascii::lrc;
using rtu::crc16;

// The checks a server runs on an encoded answer PDU before framing it, in order:
// MBAP: PDU 1..253 ("PDU length must be in 1..=253");
// RTU: unit <= 247, then PDU 1..253 ("RTU PDU length must be in 1..=253");
// ASCII: unit <= 247, then PDU 1..253 ("ASCII PDU length must be in 1..=253").
std::expected<void, ModbusError> check_answer(Framing framing, std::uint8_t unit_id, std::span<const std::uint8_t> pdu);

// check_answer, then the framing's encoder (appending to `out`).
std::expected<void, ModbusError> encode_frame_to(Framing framing, std::uint16_t transaction_id, std::uint8_t unit_id,
                                                 std::span<const std::uint8_t> pdu, std::vector<std::uint8_t>& out);

}  // namespace velk::modbus
