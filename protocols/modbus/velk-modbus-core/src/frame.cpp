#include "velk/modbus/frame.hpp"

#include <array>

namespace velk::modbus {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    table[i] = crc;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

constexpr std::string_view kSerialUnit = "serial unit identifier must be in 0..=247";
constexpr char kHexDigits[] = "0123456789ABCDEF";

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void put_hex(std::vector<std::uint8_t>& out, std::uint8_t b) {
  out.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
  out.push_back(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
}

}  // namespace

std::string_view to_string(Framing f) {
  switch (f) {
    case Framing::Mbap:
      return "mbap";
    case Framing::Rtu:
      return "rtu";
    case Framing::Ascii:
      return "ascii";
  }
  return "unknown";
}

namespace mbap {

std::expected<MbapView, ModbusError> parse_adu(std::span<const std::uint8_t> frame) {
  if (frame.size() < kHeaderSize) return std::unexpected(ModbusError::incomplete(kHeaderSize, frame.size()));
  if (frame[2] != 0 || frame[3] != 0) {
    return std::unexpected(ModbusError::invalid_frame("MBAP protocol identifier must be zero"));
  }
  const std::size_t length = (std::size_t{frame[4]} << 8) | frame[5];
  if (length < 2 || length > 254) return std::unexpected(ModbusError::invalid_frame("MBAP length must be in 2..=254"));
  if (frame.size() != length + 6) return std::unexpected(ModbusError::incomplete(length + 6, frame.size()));
  return MbapView{frame.subspan(kHeaderSize), static_cast<std::uint16_t>((frame[0] << 8) | frame[1]), frame[6]};
}

std::expected<MbapAdu, ModbusError> decode_adu(std::span<const std::uint8_t> frame) {
  auto v = parse_adu(frame);
  if (!v) return std::unexpected(v.error());
  return MbapAdu{{v->pdu.begin(), v->pdu.end()}, v->transaction_id, v->unit_id};
}

void encode_to(std::uint16_t transaction_id, std::uint8_t unit_id, std::span<const std::uint8_t> pdu,
               std::vector<std::uint8_t>& out) {
  const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
  const std::uint8_t header[kHeaderSize] = {
      static_cast<std::uint8_t>(transaction_id >> 8), static_cast<std::uint8_t>(transaction_id), 0,      0,
      static_cast<std::uint8_t>(length >> 8),         static_cast<std::uint8_t>(length),         unit_id};
  out.insert(out.end(), std::begin(header), std::end(header));
  out.insert(out.end(), pdu.begin(), pdu.end());
}

std::vector<std::uint8_t> encode_adu(const MbapAdu& adu) {
  std::vector<std::uint8_t> out;
  out.reserve(adu.pdu.size() + kHeaderSize);
  encode_to(adu.transaction_id, adu.unit_id, adu.pdu, out);
  return out;
}

}  // namespace mbap

namespace rtu {

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (auto b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

std::expected<RtuView, ModbusError> parse_adu(std::span<const std::uint8_t> frame) {
  if (frame.size() < kMinFrame || frame.size() > kMaxFrame) {
    return std::unexpected(ModbusError::invalid_frame("RTU ADU length must be in 4..=256"));
  }
  const auto body = frame.first(frame.size() - 2);
  const auto wire = static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
  if (crc16(body) != wire) return std::unexpected(ModbusError::checksum_mismatch());
  if (frame[0] > kMaxSerialUnit) return std::unexpected(ModbusError::invalid_request(kSerialUnit));
  return RtuView{body.subspan(1), frame[0]};
}

std::expected<RtuAdu, ModbusError> decode_adu(std::span<const std::uint8_t> frame) {
  auto v = parse_adu(frame);
  if (!v) return std::unexpected(v.error());
  return RtuAdu{{v->pdu.begin(), v->pdu.end()}, v->unit_id};
}

void encode_to(std::uint8_t unit_id, std::span<const std::uint8_t> pdu, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.push_back(unit_id);
  out.insert(out.end(), pdu.begin(), pdu.end());
  const auto crc = crc16(std::span<const std::uint8_t>(out).subspan(start));
  out.push_back(static_cast<std::uint8_t>(crc));
  out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::vector<std::uint8_t> encode_adu(const RtuAdu& adu) {
  std::vector<std::uint8_t> out;
  out.reserve(adu.pdu.size() + 3);
  encode_to(adu.unit_id, adu.pdu, out);
  return out;
}

}  // namespace rtu

namespace ascii {

std::uint8_t lrc(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return static_cast<std::uint8_t>(-sum);
}

std::expected<RtuAdu, ModbusError> decode_adu(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  if (n < kMinFrame || frame[0] != ':' || frame[n - 2] != '\r' || frame[n - 1] != '\n') {
    return std::unexpected(ModbusError::invalid_frame("ASCII ADU must use ':' and CRLF framing"));
  }
  if (n % 2 == 0) return std::unexpected(ModbusError::invalid_frame("ASCII ADU contains an odd number of hex digits"));
  // Decode in place into a fixed buffer: at most (513 - 3) / 2 bytes fit a valid frame, and a
  // longer one is refused by the payload rule below once its length is known.
  const std::size_t count = (n - 3) / 2;
  std::array<std::uint8_t, 256> bytes{};
  for (std::size_t i = 0; i < count; ++i) {
    const int hi = hex_value(frame[1 + 2 * i]);
    const int lo = hex_value(frame[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::unexpected(ModbusError::invalid_frame("ASCII ADU contains a non-hex character"));
    if (i < bytes.size()) bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  const std::size_t payload = count - 1;  // without the LRC
  if (payload < 2 || payload > 254) {
    return std::unexpected(ModbusError::invalid_frame("ASCII binary payload length is invalid"));
  }
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  if (sum != 0) return std::unexpected(ModbusError::checksum_mismatch());
  if (bytes[0] > kMaxSerialUnit) return std::unexpected(ModbusError::invalid_request(kSerialUnit));
  return RtuAdu{{bytes.begin() + 1, bytes.begin() + static_cast<std::ptrdiff_t>(payload)}, bytes[0]};
}

void encode_to(std::uint8_t unit_id, std::span<const std::uint8_t> pdu, std::vector<std::uint8_t>& out) {
  std::uint8_t sum = unit_id;
  for (auto b : pdu) sum = static_cast<std::uint8_t>(sum + b);
  out.push_back(':');
  put_hex(out, unit_id);
  for (auto b : pdu) put_hex(out, b);
  put_hex(out, static_cast<std::uint8_t>(-sum));
  out.push_back('\r');
  out.push_back('\n');
}

std::vector<std::uint8_t> encode_adu(std::uint8_t unit_id, std::span<const std::uint8_t> pdu) {
  std::vector<std::uint8_t> out;
  out.reserve(2 * (pdu.size() + 2) + 3);
  encode_to(unit_id, pdu, out);
  return out;
}

}  // namespace ascii

std::expected<void, ModbusError> check_answer(Framing framing, std::uint8_t unit_id,
                                              std::span<const std::uint8_t> pdu) {
  const bool pdu_ok = !pdu.empty() && pdu.size() <= kMaxPduSize;
  switch (framing) {
    case Framing::Mbap:
      if (!pdu_ok) return std::unexpected(ModbusError::invalid_frame("PDU length must be in 1..=253"));
      return {};
    case Framing::Rtu:
      if (unit_id > kMaxSerialUnit) return std::unexpected(ModbusError::invalid_request(kSerialUnit));
      if (!pdu_ok) return std::unexpected(ModbusError::invalid_frame("RTU PDU length must be in 1..=253"));
      return {};
    case Framing::Ascii:
      if (unit_id > kMaxSerialUnit) return std::unexpected(ModbusError::invalid_request(kSerialUnit));
      if (!pdu_ok) return std::unexpected(ModbusError::invalid_frame("ASCII PDU length must be in 1..=253"));
      return {};
  }
  return {};
}

std::expected<void, ModbusError> encode_frame_to(Framing framing, std::uint16_t transaction_id, std::uint8_t unit_id,
                                                 std::span<const std::uint8_t> pdu, std::vector<std::uint8_t>& out) {
  if (auto ok = check_answer(framing, unit_id, pdu); !ok) return ok;
  switch (framing) {
    case Framing::Mbap:
      mbap::encode_to(transaction_id, unit_id, pdu, out);
      break;
    case Framing::Rtu:
      rtu::encode_to(unit_id, pdu, out);
      break;
    case Framing::Ascii:
      ascii::encode_to(unit_id, pdu, out);
      break;
  }
  return {};
}

}  // namespace velk::modbus
