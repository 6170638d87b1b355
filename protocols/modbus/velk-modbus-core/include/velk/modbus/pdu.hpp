// Modbus PDU codec: request decoding, answer encoding, exception codes and the
// error value of the Modbus core. Pure functions, no I/O, no state, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::modbus {

// The function codes the codec knows, as the Modbus application protocol names them; the value is
// the first PDU byte. Each request and answer kind below carries its own as `kFunction`: the
// request variant is the one list of them, and the decoder's table is derived from it.
enum class FunctionCode : std::uint8_t {
  ReadCoils = 0x01,
  ReadDiscreteInputs = 0x02,
  ReadHoldingRegisters = 0x03,
  ReadInputRegisters = 0x04,
  WriteSingleCoil = 0x05,
  WriteSingleRegister = 0x06,
  ReadExceptionStatus = 0x07,
  Diagnostics = 0x08,
  GetCommEventCounter = 0x0B,
  GetCommEventLog = 0x0C,
  WriteMultipleCoils = 0x0F,
  WriteMultipleRegisters = 0x10,
  ReportServerId = 0x11,
  ReadFileRecord = 0x14,
  WriteFileRecord = 0x15,
  MaskWriteRegister = 0x16,
  ReadWriteMultipleRegisters = 0x17,
  ReadFifoQueue = 0x18,
  // Encapsulated Interface Transport; with MEI type 0x0E, Read Device Identification.
  EncapsulatedInterfaceTransport = 0x2B,
};

// The bit an exception answer adds to the request's function code.
inline constexpr std::uint8_t kExceptionBit = 0x80;

// The Diagnostics (0x08) sub-functions a device answers; others are refused as IllegalFunction.
enum class DiagnosticsSubFunction : std::uint16_t {
  ReturnQueryData = 0x00,
  RestartCommunications = 0x01,
  ReturnDiagnosticRegister = 0x02,
  ClearCountersAndDiagnosticRegister = 0x0A,
};

// The value is the wire exception code; codes 7 and 9 have no variant.
enum class ModbusException : std::uint8_t {
  IllegalFunction = 1,
  IllegalDataAddress = 2,
  IllegalDataValue = 3,
  ServerDeviceFailure = 4,
  Acknowledge = 5,
  ServerDeviceBusy = 6,
  MemoryParityError = 8,
  GatewayPathUnavailable = 10,
  GatewayTargetFailedToRespond = 11,
};

// The variant name ("IllegalDataAddress"); "Unknown" for a value outside the table.
std::string_view to_string(ModbusException e);
// The variant for a wire code, none for 0, 7, 9 and 12..255.
std::optional<ModbusException> exception_from_code(std::uint8_t code);

class ModbusError {
 public:
  enum class Kind : std::uint8_t {
    Incomplete,
    InvalidFrame,
    ChecksumMismatch,
    UnsupportedFunction,
    InvalidRequest,
    Exception,
    TransactionMismatch,
    UnitMismatch,
  };

  static ModbusError incomplete(std::size_t needed, std::size_t got) { return {Kind::Incomplete, {}, needed, got}; }
  static ModbusError invalid_frame(std::string_view fixed_text) { return {Kind::InvalidFrame, fixed_text, 0, 0}; }
  static ModbusError checksum_mismatch() { return {Kind::ChecksumMismatch, {}, 0, 0}; }
  static ModbusError unsupported_function(std::uint8_t code) { return {Kind::UnsupportedFunction, {}, code, 0}; }
  static ModbusError invalid_request(std::string_view fixed_text) { return {Kind::InvalidRequest, fixed_text, 0, 0}; }
  static ModbusError exception(ModbusException e) { return {Kind::Exception, {}, static_cast<std::uint8_t>(e), 0}; }
  static ModbusError transaction_mismatch(std::uint16_t expected, std::uint16_t received) {
    return {Kind::TransactionMismatch, {}, expected, received};
  }
  static ModbusError unit_mismatch(std::uint8_t expected, std::uint8_t received) {
    return {Kind::UnitMismatch, {}, expected, received};
  }

  Kind kind() const { return kind_; }
  // The fixed text of InvalidFrame / InvalidRequest (static storage), empty otherwise.
  std::string_view detail() const { return detail_; }
  // Incomplete: needed/got; UnsupportedFunction: first() is the code; Exception: first() is the code;
  // TransactionMismatch / UnitMismatch: expected/received.
  std::size_t first() const { return a_; }
  std::size_t second() const { return b_; }

  // "incomplete Modbus frame: needed 7 bytes, got 5", "unsupported Modbus function 0x2C", ...
  std::string message() const;

  bool operator==(const ModbusError&) const = default;

 private:
  ModbusError(Kind k, std::string_view d, std::size_t a, std::size_t b) : kind_(k), detail_(d), a_(a), b_(b) {}
  Kind kind_;
  std::string_view detail_;
  std::size_t a_;
  std::size_t b_;
};

struct FileRecordRequest {
  std::uint16_t file_number = 0;
  std::uint16_t record_number = 0;
  std::uint16_t record_length = 0;  // in 16-bit words
  bool operator==(const FileRecordRequest&) const = default;
};

struct FileRecordWrite {
  std::uint16_t file_number = 0;
  std::uint16_t record_number = 0;
  std::vector<std::uint16_t> data;
  bool operator==(const FileRecordWrite&) const = default;
};

struct DeviceIdObject {
  std::uint8_t object_id = 0;
  std::vector<std::uint8_t> value;
  bool operator==(const DeviceIdObject&) const = default;
};

namespace request {
struct ReadCoils {
  static constexpr FunctionCode kFunction = FunctionCode::ReadCoils;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const ReadCoils&) const = default;
};
struct ReadDiscreteInputs {
  static constexpr FunctionCode kFunction = FunctionCode::ReadDiscreteInputs;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const ReadDiscreteInputs&) const = default;
};
struct ReadHoldingRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::ReadHoldingRegisters;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const ReadHoldingRegisters&) const = default;
};
struct ReadInputRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::ReadInputRegisters;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const ReadInputRegisters&) const = default;
};
struct WriteSingleCoil {
  static constexpr FunctionCode kFunction = FunctionCode::WriteSingleCoil;
  std::uint16_t address = 0;
  bool value = false;
  bool operator==(const WriteSingleCoil&) const = default;
};
struct WriteSingleRegister {
  static constexpr FunctionCode kFunction = FunctionCode::WriteSingleRegister;
  std::uint16_t address = 0;
  std::uint16_t value = 0;
  bool operator==(const WriteSingleRegister&) const = default;
};
struct WriteMultipleCoils {
  static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleCoils;
  std::uint16_t address = 0;
  std::vector<bool> values;
  bool operator==(const WriteMultipleCoils&) const = default;
};
struct WriteMultipleRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleRegisters;
  std::uint16_t address = 0;
  std::vector<std::uint16_t> values;
  bool operator==(const WriteMultipleRegisters&) const = default;
};
struct MaskWriteRegister {
  static constexpr FunctionCode kFunction = FunctionCode::MaskWriteRegister;
  std::uint16_t address = 0;
  std::uint16_t and_mask = 0;
  std::uint16_t or_mask = 0;
  bool operator==(const MaskWriteRegister&) const = default;
};
struct ReadWriteMultipleRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::ReadWriteMultipleRegisters;
  std::uint16_t read_address = 0;
  std::uint16_t read_quantity = 0;
  std::uint16_t write_address = 0;
  std::vector<std::uint16_t> values;
  bool operator==(const ReadWriteMultipleRegisters&) const = default;
};
struct ReadExceptionStatus {
  static constexpr FunctionCode kFunction = FunctionCode::ReadExceptionStatus;
  bool operator==(const ReadExceptionStatus&) const = default;
};
struct Diagnostics {
  static constexpr FunctionCode kFunction = FunctionCode::Diagnostics;
  std::uint16_t sub_function = 0;
  std::uint16_t data = 0;
  bool operator==(const Diagnostics&) const = default;
};
struct GetCommEventCounter {
  static constexpr FunctionCode kFunction = FunctionCode::GetCommEventCounter;
  bool operator==(const GetCommEventCounter&) const = default;
};
struct GetCommEventLog {
  static constexpr FunctionCode kFunction = FunctionCode::GetCommEventLog;
  bool operator==(const GetCommEventLog&) const = default;
};
struct ReportServerId {
  static constexpr FunctionCode kFunction = FunctionCode::ReportServerId;
  bool operator==(const ReportServerId&) const = default;
};
struct ReadFifoQueue {
  static constexpr FunctionCode kFunction = FunctionCode::ReadFifoQueue;
  std::uint16_t fifo_address = 0;
  bool operator==(const ReadFifoQueue&) const = default;
};
struct ReadDeviceIdentification {
  static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
  std::uint8_t read_code = 0;
  std::uint8_t object_id = 0;
  bool operator==(const ReadDeviceIdentification&) const = default;
};
struct ReadFileRecord {
  static constexpr FunctionCode kFunction = FunctionCode::ReadFileRecord;
  std::vector<FileRecordRequest> sub_requests;
  bool operator==(const ReadFileRecord&) const = default;
};
struct WriteFileRecord {
  static constexpr FunctionCode kFunction = FunctionCode::WriteFileRecord;
  std::vector<FileRecordWrite> records;
  bool operator==(const WriteFileRecord&) const = default;
};
}  // namespace request

struct ModbusRequest {
  // Every request kind the codec decodes, each with its `kFunction`.
  using Kind = std::variant<request::ReadCoils, request::ReadDiscreteInputs, request::ReadHoldingRegisters,
                            request::ReadInputRegisters, request::WriteSingleCoil, request::WriteSingleRegister,
                            request::WriteMultipleCoils, request::WriteMultipleRegisters, request::MaskWriteRegister,
                            request::ReadWriteMultipleRegisters, request::ReadExceptionStatus, request::Diagnostics,
                            request::GetCommEventCounter, request::GetCommEventLog, request::ReportServerId,
                            request::ReadFifoQueue, request::ReadDeviceIdentification, request::ReadFileRecord,
                            request::WriteFileRecord>;
  Kind kind;

  // Decodes exactly one request PDU (function code first); trailing bytes are a length error.
  // Reads allocate nothing; write kinds allocate their value sequence.
  static std::expected<ModbusRequest, ModbusError> decode(std::span<const std::uint8_t> pdu);

  // The function code of the kind (0x2B for ReadDeviceIdentification).
  std::uint8_t function_code() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(kind);
  }

  bool operator==(const ModbusRequest&) const = default;
};

namespace response {
struct ReadCoils {
  static constexpr FunctionCode kFunction = FunctionCode::ReadCoils;
  std::vector<bool> bits;
  bool operator==(const ReadCoils&) const = default;
};
struct ReadDiscreteInputs {
  static constexpr FunctionCode kFunction = FunctionCode::ReadDiscreteInputs;
  std::vector<bool> bits;
  bool operator==(const ReadDiscreteInputs&) const = default;
};
struct ReadHoldingRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::ReadHoldingRegisters;
  std::vector<std::uint16_t> values;
  bool operator==(const ReadHoldingRegisters&) const = default;
};
struct ReadInputRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::ReadInputRegisters;
  std::vector<std::uint16_t> values;
  bool operator==(const ReadInputRegisters&) const = default;
};
struct WriteSingleCoil {
  static constexpr FunctionCode kFunction = FunctionCode::WriteSingleCoil;
  std::uint16_t address = 0;
  bool value = false;
  bool operator==(const WriteSingleCoil&) const = default;
};
struct WriteSingleRegister {
  static constexpr FunctionCode kFunction = FunctionCode::WriteSingleRegister;
  std::uint16_t address = 0;
  std::uint16_t value = 0;
  bool operator==(const WriteSingleRegister&) const = default;
};
struct WriteMultipleCoils {
  static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleCoils;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const WriteMultipleCoils&) const = default;
};
struct WriteMultipleRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::WriteMultipleRegisters;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const WriteMultipleRegisters&) const = default;
};
struct MaskWriteRegister {
  static constexpr FunctionCode kFunction = FunctionCode::MaskWriteRegister;
  std::uint16_t address = 0;
  std::uint16_t and_mask = 0;
  std::uint16_t or_mask = 0;
  bool operator==(const MaskWriteRegister&) const = default;
};
struct ReadWriteMultipleRegisters {
  static constexpr FunctionCode kFunction = FunctionCode::ReadWriteMultipleRegisters;
  std::vector<std::uint16_t> values;
  bool operator==(const ReadWriteMultipleRegisters&) const = default;
};
struct ReadExceptionStatus {
  static constexpr FunctionCode kFunction = FunctionCode::ReadExceptionStatus;
  std::uint8_t status = 0;
  bool operator==(const ReadExceptionStatus&) const = default;
};
struct Diagnostics {
  static constexpr FunctionCode kFunction = FunctionCode::Diagnostics;
  std::uint16_t sub_function = 0;
  std::uint16_t data = 0;
  bool operator==(const Diagnostics&) const = default;
};
struct GetCommEventCounter {
  static constexpr FunctionCode kFunction = FunctionCode::GetCommEventCounter;
  std::uint16_t status = 0;
  std::uint16_t event_count = 0;
  bool operator==(const GetCommEventCounter&) const = default;
};
struct GetCommEventLog {
  static constexpr FunctionCode kFunction = FunctionCode::GetCommEventLog;
  std::uint16_t status = 0;
  std::uint16_t event_count = 0;
  std::uint16_t message_count = 0;
  std::vector<std::uint8_t> events;
  bool operator==(const GetCommEventLog&) const = default;
};
struct ReportServerId {
  static constexpr FunctionCode kFunction = FunctionCode::ReportServerId;
  std::vector<std::uint8_t> data;
  bool operator==(const ReportServerId&) const = default;
};
struct ReadFifoQueue {
  static constexpr FunctionCode kFunction = FunctionCode::ReadFifoQueue;
  std::vector<std::uint16_t> values;
  bool operator==(const ReadFifoQueue&) const = default;
};
struct ReadDeviceIdentification {
  static constexpr FunctionCode kFunction = FunctionCode::EncapsulatedInterfaceTransport;
  bool more_follows = false;
  std::uint8_t read_code = 0;
  std::uint8_t conformity_level = 0;
  std::uint8_t next_object_id = 0;
  std::vector<DeviceIdObject> objects;
  bool operator==(const ReadDeviceIdentification&) const = default;
};
struct ReadFileRecord {
  static constexpr FunctionCode kFunction = FunctionCode::ReadFileRecord;
  std::vector<std::vector<std::uint16_t>> records;
  bool operator==(const ReadFileRecord&) const = default;
};
struct WriteFileRecord {
  static constexpr FunctionCode kFunction = FunctionCode::WriteFileRecord;
  std::vector<FileRecordWrite> records;
  bool operator==(const WriteFileRecord&) const = default;
};
struct Exception {
  std::uint8_t function = 0;  // the request's function code, without the 0x80 bit
  ModbusException code = ModbusException::IllegalFunction;
  bool operator==(const Exception&) const = default;
};
}  // namespace response

struct ModbusResponse {
  // Alternatives 0..18 answer the request kind of the same index; 19 is the exception answer.
  using Kind = std::variant<response::ReadCoils, response::ReadDiscreteInputs, response::ReadHoldingRegisters,
                            response::ReadInputRegisters, response::WriteSingleCoil, response::WriteSingleRegister,
                            response::WriteMultipleCoils, response::WriteMultipleRegisters, response::MaskWriteRegister,
                            response::ReadWriteMultipleRegisters, response::ReadExceptionStatus, response::Diagnostics,
                            response::GetCommEventCounter, response::GetCommEventLog, response::ReportServerId,
                            response::ReadFifoQueue, response::ReadDeviceIdentification, response::ReadFileRecord,
                            response::WriteFileRecord, response::Exception>;
  Kind kind;

  static ModbusResponse exception(std::uint8_t function, ModbusException code) {
    return ModbusResponse{response::Exception{function, code}};
  }

  // Answer PDU bytes, function code first. Never fails and checks nothing: byte counts are the low
  // 8 bits of the computed count; callers check the encoded length (see frame.hpp).
  std::vector<std::uint8_t> encode() const;
  // Appends the PDU to `out`; a session that reuses its buffer encodes without allocating.
  void encode_to(std::vector<std::uint8_t>& out) const;

  // The first PDU byte: the kind's function code, or function | kExceptionBit for an exception.
  std::uint8_t function_code() const;
  bool is_exception() const { return std::holds_alternative<response::Exception>(kind); }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(kind);
  }

  bool operator==(const ModbusResponse&) const = default;
};

// Free-function spellings of the codec.
inline std::expected<ModbusRequest, ModbusError> decode_request(std::span<const std::uint8_t> pdu) {
  return ModbusRequest::decode(pdu);
}
inline std::vector<std::uint8_t> encode_response(const ModbusResponse& response) { return response.encode(); }

}  // namespace velk::modbus
