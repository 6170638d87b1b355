#include "velk/modbus/pdu.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <utility>

namespace velk::modbus {

namespace {

constexpr std::array<std::string_view, 11> kExceptionNames = {
    "IllegalFunction",
    "IllegalDataAddress",
    "IllegalDataValue",
    "ServerDeviceFailure",
    "Acknowledge",
    "ServerDeviceBusy",
    "",
    "MemoryParityError",
    "",
    "GatewayPathUnavailable",
    "GatewayTargetFailedToRespond",
};

constexpr std::uint8_t kMeiDeviceIdentification = 0x0E;
constexpr std::uint8_t kFileReferenceType = 0x06;
constexpr std::uint32_t kMaxRecordNumber = 9999;
constexpr std::uint32_t kRecordLimit = 10000;
constexpr std::uint32_t kMaxReadFileAnswerBytes = 245;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

using Result = std::expected<ModbusRequest, ModbusError>;

Result invalid_frame(std::string_view t) { return std::unexpected(ModbusError::invalid_frame(t)); }
Result invalid_request(std::string_view t) { return std::unexpected(ModbusError::invalid_request(t)); }

// The last address of the range must be at most 0xFFFF.
bool range_ok(std::uint16_t address, std::size_t quantity) { return address + quantity <= 0x10000; }

constexpr std::string_view kRange = "address range exceeds 0xFFFF";
constexpr std::string_view kShortForm = "invalid diagnostic or extended request";

// The four reads share one layout: address, quantity.
template <class Read>
Result decode_read(std::span<const std::uint8_t> pdu, std::uint16_t max, std::string_view what) {
  if (pdu.size() != 5) return invalid_frame("read request must be 5 bytes");
  const auto address = be16(pdu, 1);
  const auto quantity = be16(pdu, 3);
  if (quantity < 1 || quantity > max) return invalid_request(what);
  if (!range_ok(address, quantity)) return invalid_request(kRange);
  return ModbusRequest{Read{address, quantity}};
}

Result decode_write_coils(std::span<const std::uint8_t> pdu) {
  if (pdu.size() < 7) return invalid_frame("multiple coil request too short");
  const auto address = be16(pdu, 1);
  const std::size_t quantity = be16(pdu, 3);
  const std::size_t byte_count = pdu[5];
  if (byte_count != (quantity + 7) / 8 || pdu.size() != 6 + byte_count) {
    return invalid_frame("invalid multiple coil byte count");
  }
  if (quantity == 0 || quantity > 1968) return invalid_request("write coil");
  if (!range_ok(address, quantity)) return invalid_request(kRange);
  std::vector<bool> values(quantity);
  for (std::size_t i = 0; i < quantity; ++i) values[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
  return ModbusRequest{request::WriteMultipleCoils{address, std::move(values)}};
}

Result decode_write_registers(std::span<const std::uint8_t> pdu) {
  if (pdu.size() < 8) return invalid_frame("multiple register request too short");
  const auto address = be16(pdu, 1);
  const std::size_t quantity = be16(pdu, 3);
  const std::size_t byte_count = pdu[5];
  if (byte_count != 2 * quantity || pdu.size() != 6 + 2 * quantity) {
    return invalid_frame("invalid multiple register byte count");
  }
  if (quantity < 1 || quantity > 123) return invalid_request("write register");
  if (!range_ok(address, quantity)) return invalid_request(kRange);
  std::vector<std::uint16_t> values(quantity);
  for (std::size_t i = 0; i < quantity; ++i) values[i] = be16(pdu, 6 + 2 * i);
  return ModbusRequest{request::WriteMultipleRegisters{address, std::move(values)}};
}

Result decode_read_write(std::span<const std::uint8_t> pdu) {
  if (pdu.size() < 12) return invalid_frame("read/write request too short");
  const auto read_address = be16(pdu, 1);
  const auto read_quantity = be16(pdu, 3);
  const auto write_address = be16(pdu, 5);
  const std::size_t write_quantity = be16(pdu, 7);
  const std::size_t byte_count = pdu[9];
  if (byte_count != 2 * write_quantity || pdu.size() != 10 + byte_count) {
    return invalid_frame("invalid read/write byte count");
  }
  if (read_quantity < 1 || read_quantity > 125) return invalid_request("read/write read");
  if (!range_ok(read_address, read_quantity)) return invalid_request(kRange);
  // The values kept are every pair after the byte count; the check above makes that write_quantity.
  const std::size_t n = (pdu.size() - 10) / 2;
  if (n < 1 || n > 121) return invalid_request("read/write write");
  if (!range_ok(write_address, n)) return invalid_request(kRange);
  std::vector<std::uint16_t> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = be16(pdu, 10 + 2 * i);
  return ModbusRequest{
      request::ReadWriteMultipleRegisters{read_address, read_quantity, write_address, std::move(values)}};
}

Result decode_read_file(std::span<const std::uint8_t> pdu) {
  constexpr std::string_view kCount = "invalid read file record byte count";
  if (pdu.size() < 9) return invalid_frame(kCount);
  const std::size_t byte_count = pdu[1];
  if (byte_count < 7 || byte_count > 245 || byte_count % 7 != 0 || pdu.size() != byte_count + 2) {
    return invalid_frame(kCount);
  }
  std::vector<FileRecordRequest> subs;
  subs.reserve(byte_count / 7);
  std::uint32_t answer_bytes = 0;
  for (std::size_t at = 2; at < pdu.size(); at += 7) {
    if (pdu[at] != kFileReferenceType) return invalid_frame("file record reference type must be 0x06");
    FileRecordRequest sub{be16(pdu, at + 1), be16(pdu, at + 3), be16(pdu, at + 5)};
    if (sub.record_number > kMaxRecordNumber || sub.file_number == 0 || sub.record_length == 0) {
      return invalid_request("invalid file record range");
    }
    if (std::uint32_t{sub.record_number} + sub.record_length > kRecordLimit) {
      return invalid_request("file record range exceeds record 9999");
    }
    answer_bytes += 2u * sub.record_length + 2u;
    subs.push_back(sub);
  }
  if (answer_bytes > kMaxReadFileAnswerBytes) return invalid_request("read file response exceeds 245 data bytes");
  return ModbusRequest{request::ReadFileRecord{std::move(subs)}};
}

Result decode_write_file(std::span<const std::uint8_t> pdu) {
  constexpr std::string_view kCount = "invalid write file record byte count";
  if (pdu.size() < 11) return invalid_frame(kCount);
  const std::size_t byte_count = pdu[1];
  if (byte_count < 9 || byte_count > 251 || pdu.size() != byte_count + 2) return invalid_frame(kCount);
  std::vector<FileRecordWrite> records;
  std::size_t at = 2;
  while (at < pdu.size()) {
    if (pdu.size() - at < 7 || pdu[at] != kFileReferenceType) return invalid_frame("invalid write file sub-request");
    const auto file_number = be16(pdu, at + 1);
    const auto record_number = be16(pdu, at + 3);
    const std::size_t words = be16(pdu, at + 5);
    at += 7;
    if (pdu.size() - at < 2 * words) return invalid_frame("truncated write file record data");
    if (words == 0 || file_number == 0 || record_number > kMaxRecordNumber) {
      return invalid_request("invalid file record range");
    }
    if (record_number + words > kRecordLimit) return invalid_request("file record range exceeds record 9999");
    FileRecordWrite record{file_number, record_number, std::vector<std::uint16_t>(words)};
    for (std::size_t i = 0; i < words; ++i) record.data[i] = be16(pdu, at + 2 * i);
    at += 2 * words;
    records.push_back(std::move(record));
  }
  return ModbusRequest{request::WriteFileRecord{std::move(records)}};
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_bits(std::vector<std::uint8_t>& out, const std::vector<bool>& bits) {
  const std::size_t bytes = (bits.size() + 7) / 8;
  out.push_back(static_cast<std::uint8_t>(bytes));
  const std::size_t base = out.size();
  out.resize(base + bytes, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) out[base + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
}

void put_words(std::vector<std::uint8_t>& out, const std::vector<std::uint16_t>& values) {
  const std::size_t base = out.size();
  out.resize(base + 2 * values.size());
  std::uint8_t* p = out.data() + base;
  for (auto v : values) {
    *p++ = static_cast<std::uint8_t>(v >> 8);
    *p++ = static_cast<std::uint8_t>(v);
  }
}

void put_registers(std::vector<std::uint8_t>& out, const std::vector<std::uint16_t>& values) {
  out.push_back(static_cast<std::uint8_t>(2 * values.size()));
  put_words(out, values);
}

// The body of one request kind, its function code already matched.
template <class Request>
Result decode_as(std::span<const std::uint8_t> pdu);

template <>
Result decode_as<request::ReadCoils>(std::span<const std::uint8_t> pdu) {
  return decode_read<request::ReadCoils>(pdu, 2000, "read coil");
}
template <>
Result decode_as<request::ReadDiscreteInputs>(std::span<const std::uint8_t> pdu) {
  return decode_read<request::ReadDiscreteInputs>(pdu, 2000, "read discrete input");
}
template <>
Result decode_as<request::ReadHoldingRegisters>(std::span<const std::uint8_t> pdu) {
  return decode_read<request::ReadHoldingRegisters>(pdu, 125, "read holding register");
}
template <>
Result decode_as<request::ReadInputRegisters>(std::span<const std::uint8_t> pdu) {
  return decode_read<request::ReadInputRegisters>(pdu, 125, "read input register");
}
template <>
Result decode_as<request::WriteSingleCoil>(std::span<const std::uint8_t> pdu) {
  if (pdu.size() != 5) return invalid_frame("single write request must be 5 bytes");
  const auto value = be16(pdu, 3);
  if (value != 0xFF00 && value != 0x0000) return invalid_request("single coil value must be 0x0000 or 0xFF00");
  return ModbusRequest{request::WriteSingleCoil{be16(pdu, 1), value == 0xFF00}};
}
template <>
Result decode_as<request::WriteSingleRegister>(std::span<const std::uint8_t> pdu) {
  if (pdu.size() != 5) return invalid_frame("single write request must be 5 bytes");
  return ModbusRequest{request::WriteSingleRegister{be16(pdu, 1), be16(pdu, 3)}};
}
template <>
Result decode_as<request::WriteMultipleCoils>(std::span<const std::uint8_t> pdu) {
  return decode_write_coils(pdu);
}
template <>
Result decode_as<request::WriteMultipleRegisters>(std::span<const std::uint8_t> pdu) {
  return decode_write_registers(pdu);
}
template <>
Result decode_as<request::MaskWriteRegister>(std::span<const std::uint8_t> pdu) {
  if (pdu.size() != 7) return invalid_frame("mask write request must be 7 bytes");
  return ModbusRequest{request::MaskWriteRegister{be16(pdu, 1), be16(pdu, 3), be16(pdu, 5)}};
}
template <>
Result decode_as<request::ReadWriteMultipleRegisters>(std::span<const std::uint8_t> pdu) {
  return decode_read_write(pdu);
}
// The requests that are the function code alone.
template <class Request>
Result decode_bare(std::span<const std::uint8_t> pdu) {
  if (pdu.size() != 1) return invalid_frame(kShortForm);
  return ModbusRequest{Request{}};
}
template <>
Result decode_as<request::ReadExceptionStatus>(std::span<const std::uint8_t> pdu) {
  return decode_bare<request::ReadExceptionStatus>(pdu);
}
template <>
Result decode_as<request::Diagnostics>(std::span<const std::uint8_t> pdu) {
  if (pdu.size() != 5) return invalid_frame(kShortForm);
  return ModbusRequest{request::Diagnostics{be16(pdu, 1), be16(pdu, 3)}};
}
template <>
Result decode_as<request::GetCommEventCounter>(std::span<const std::uint8_t> pdu) {
  return decode_bare<request::GetCommEventCounter>(pdu);
}
template <>
Result decode_as<request::GetCommEventLog>(std::span<const std::uint8_t> pdu) {
  return decode_bare<request::GetCommEventLog>(pdu);
}
template <>
Result decode_as<request::ReportServerId>(std::span<const std::uint8_t> pdu) {
  return decode_bare<request::ReportServerId>(pdu);
}
template <>
Result decode_as<request::ReadFifoQueue>(std::span<const std::uint8_t> pdu) {
  if (pdu.size() != 3) return invalid_frame(kShortForm);
  return ModbusRequest{request::ReadFifoQueue{be16(pdu, 1)}};
}
template <>
Result decode_as<request::ReadDeviceIdentification>(std::span<const std::uint8_t> pdu) {
  if (pdu.size() != 4 || pdu[1] != kMeiDeviceIdentification || pdu[2] < 1 || pdu[2] > 4) {
    return invalid_frame(kShortForm);
  }
  return ModbusRequest{request::ReadDeviceIdentification{pdu[2], pdu[3]}};
}
template <>
Result decode_as<request::ReadFileRecord>(std::span<const std::uint8_t> pdu) {
  return decode_read_file(pdu);
}
template <>
Result decode_as<request::WriteFileRecord>(std::span<const std::uint8_t> pdu) {
  return decode_write_file(pdu);
}

// The tables below are derived from the request variant, the one list of the kinds: by function
// code, the decoder of its kind; by alternative, its function code.
using Decoder = Result (*)(std::span<const std::uint8_t>);

constexpr std::array<Decoder, 256> kDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  std::array<Decoder, 256> table{};
  bool unique = true;
  auto put = [&]<class R>(std::type_identity<R>) {
    auto& slot = table[static_cast<std::uint8_t>(R::kFunction)];
    unique = unique && slot == nullptr;
    slot = &decode_as<R>;
  };
  (put(std::type_identity<std::variant_alternative_t<I, ModbusRequest::Kind>>{}), ...);
  if (!unique) throw "two request kinds share a function code";
  return table;
}
(std::make_index_sequence<std::variant_size_v<ModbusRequest::Kind>>{});

constexpr auto kFunctionCodes = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::uint8_t, sizeof...(I)>{
      static_cast<std::uint8_t>(std::variant_alternative_t<I, ModbusRequest::Kind>::kFunction)...};
}
(std::make_index_sequence<std::variant_size_v<ModbusRequest::Kind>>{});

// An answer kind stands at the index of the request it answers; the exception answer comes last.
static_assert(std::variant_size_v<ModbusResponse::Kind> == kFunctionCodes.size() + 1);
static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, ModbusResponse::Kind>::kFunction ==
           std::variant_alternative_t<I, ModbusRequest::Kind>::kFunction) &&
          ...);
}(std::make_index_sequence<kFunctionCodes.size()>{}));
static_assert(
    std::is_same_v<std::variant_alternative_t<kFunctionCodes.size(), ModbusResponse::Kind>, response::Exception>);

}  // namespace

std::string_view to_string(ModbusException e) {
  const auto code = static_cast<std::size_t>(e);
  if (code == 0 || code > kExceptionNames.size() || kExceptionNames[code - 1].empty()) return "Unknown";
  return kExceptionNames[code - 1];
}

std::optional<ModbusException> exception_from_code(std::uint8_t code) {
  if (code == 0 || code > kExceptionNames.size() || kExceptionNames[code - 1].empty()) return std::nullopt;
  return static_cast<ModbusException>(code);
}

std::string ModbusError::message() const {
  switch (kind_) {
    case Kind::Incomplete:
      return fmt::format("incomplete Modbus frame: needed {} bytes, got {}", a_, b_);
    case Kind::InvalidFrame:
      return fmt::format("invalid Modbus frame: {}", detail_);
    case Kind::ChecksumMismatch:
      return "Modbus frame checksum mismatch";
    case Kind::UnsupportedFunction:
      return fmt::format("unsupported Modbus function 0x{:02X}", a_);
    case Kind::InvalidRequest:
      return fmt::format("invalid Modbus request: {}", detail_);
    case Kind::Exception:
      return fmt::format("Modbus exception response: {}", to_string(static_cast<ModbusException>(a_)));
    case Kind::TransactionMismatch:
      return fmt::format("transaction mismatch: expected {}, received {}", a_, b_);
    case Kind::UnitMismatch:
      return fmt::format("unit mismatch: expected {}, received {}", a_, b_);
  }
  return {};
}

std::expected<ModbusRequest, ModbusError> ModbusRequest::decode(std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return invalid_frame("empty PDU");
  if (const Decoder decode = kDecoders[pdu[0]]) return decode(pdu);
  return std::unexpected(ModbusError::unsupported_function(pdu[0]));
}

std::uint8_t ModbusRequest::function_code() const { return kFunctionCodes[kind.index()]; }

std::uint8_t ModbusResponse::function_code() const {
  if (const auto* e = std::get_if<response::Exception>(&kind))
    return static_cast<std::uint8_t>(e->function | kExceptionBit);
  return kFunctionCodes[kind.index()];
}

std::vector<std::uint8_t> ModbusResponse::encode() const {
  std::vector<std::uint8_t> out;
  out.reserve(16);
  encode_to(out);
  return out;
}

void ModbusResponse::encode_to(std::vector<std::uint8_t>& out) const {
  out.push_back(function_code());
  std::visit(
      [&out]<class T>(const T& r) {
        using namespace response;
        if constexpr (std::is_same_v<T, ReadCoils> || std::is_same_v<T, ReadDiscreteInputs>) {
          put_bits(out, r.bits);
        } else if constexpr (std::is_same_v<T, ReadHoldingRegisters> || std::is_same_v<T, ReadInputRegisters> ||
                             std::is_same_v<T, ReadWriteMultipleRegisters>) {
          put_registers(out, r.values);
        } else if constexpr (std::is_same_v<T, WriteSingleCoil>) {
          put16(out, r.address);
          put16(out, r.value ? 0xFF00 : 0x0000);
        } else if constexpr (std::is_same_v<T, WriteSingleRegister>) {
          put16(out, r.address);
          put16(out, r.value);
        } else if constexpr (std::is_same_v<T, WriteMultipleCoils> || std::is_same_v<T, WriteMultipleRegisters>) {
          put16(out, r.address);
          put16(out, r.quantity);
        } else if constexpr (std::is_same_v<T, MaskWriteRegister>) {
          put16(out, r.address);
          put16(out, r.and_mask);
          put16(out, r.or_mask);
        } else if constexpr (std::is_same_v<T, ReadExceptionStatus>) {
          out.push_back(r.status);
        } else if constexpr (std::is_same_v<T, Diagnostics>) {
          put16(out, r.sub_function);
          put16(out, r.data);
        } else if constexpr (std::is_same_v<T, GetCommEventCounter>) {
          put16(out, r.status);
          put16(out, r.event_count);
        } else if constexpr (std::is_same_v<T, GetCommEventLog>) {
          out.push_back(static_cast<std::uint8_t>(r.events.size() + 6));
          put16(out, r.status);
          put16(out, r.event_count);
          put16(out, r.message_count);
          out.insert(out.end(), r.events.begin(), r.events.end());
        } else if constexpr (std::is_same_v<T, ReportServerId>) {
          out.push_back(static_cast<std::uint8_t>(r.data.size()));
          out.insert(out.end(), r.data.begin(), r.data.end());
        } else if constexpr (std::is_same_v<T, ReadFifoQueue>) {
          put16(out, static_cast<std::uint16_t>(2 * r.values.size() + 2));
          put16(out, static_cast<std::uint16_t>(r.values.size()));
          put_words(out, r.values);
        } else if constexpr (std::is_same_v<T, ReadDeviceIdentification>) {
          out.push_back(kMeiDeviceIdentification);
          out.push_back(r.read_code);
          out.push_back(r.conformity_level);
          out.push_back(r.more_follows ? 0xFF : 0x00);
          out.push_back(r.next_object_id);
          out.push_back(static_cast<std::uint8_t>(r.objects.size()));
          for (const auto& o : r.objects) {
            out.push_back(o.object_id);
            out.push_back(static_cast<std::uint8_t>(o.value.size()));
            out.insert(out.end(), o.value.begin(), o.value.end());
          }
        } else if constexpr (std::is_same_v<T, ReadFileRecord>) {
          std::size_t total = 0;
          for (const auto& rec : r.records) total += 2 * rec.size() + 2;
          out.push_back(static_cast<std::uint8_t>(total));
          for (const auto& rec : r.records) {
            out.push_back(static_cast<std::uint8_t>(2 * rec.size() + 1));
            out.push_back(kFileReferenceType);
            put_words(out, rec);
          }
        } else if constexpr (std::is_same_v<T, WriteFileRecord>) {
          std::size_t total = 0;
          for (const auto& rec : r.records) total += 7 + 2 * rec.data.size();
          out.push_back(static_cast<std::uint8_t>(total));
          for (const auto& rec : r.records) {
            out.push_back(kFileReferenceType);
            put16(out, rec.file_number);
            put16(out, rec.record_number);
            put16(out, static_cast<std::uint16_t>(rec.data.size()));
            put_words(out, rec.data);
          }
        } else if constexpr (std::is_same_v<T, Exception>) {
          out.push_back(static_cast<std::uint8_t>(r.code));
        }
      },
      kind);
}

}  // namespace velk::modbus
