/*
 * Pins how request PDUs are decoded and response PDUs encoded, byte by byte, along with the texts
 * of errors and exception codes. Requests go from raw bytes through ModbusRequest::decode into a
 * typed request that is compared as a whole; responses go the other way, from a typed struct
 * through encode to bytes. Refusals are compared by their full message, so the tables also fix
 * which check wins when a request breaks several rules. Small helpers build coil lists and file
 * requests, and no test depends on state left by another.
 */
#include "velk/modbus/pdu.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

using namespace velk::modbus;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A refused request yields one message, that of the check which stopped it, so a row with several
// faults documents the order of the checks.
std::string decode_error(const Bytes& pdu) {
  auto r = ModbusRequest::decode(pdu);
  return r ? std::string("ok") : r.error().message();
}

// The first character is the first point, at the lowest address, so the string reads in address
// order and not as a binary number. Any character but '1' counts as false.
std::vector<bool> bits(std::string_view s) {
  std::vector<bool> out;
  for (char c : s) out.push_back(c == '1');
  return out;
}

// Builds a function 20 request: a byte count, then 7 bytes for each sub-request (reference type,
// file, record and length). Two sub-requests give a count of 14. The count is one byte, so at most
// 36 sub-requests (252) can be expressed. A reference type other than 6 produces the malformed
// variant.
Bytes file_read(std::initializer_list<std::array<std::uint16_t, 3>> subs, std::uint8_t ref = 6) {
  // The braces matter: they make a vector of two elements, the function code and the byte count.
  // Parentheses would make 20 copies of the count.
  Bytes pdu{20, static_cast<std::uint8_t>(7 * subs.size())};
  for (const auto& s : subs) {
    pdu.push_back(ref);
    for (auto v : s) {
      // Modbus sends the high byte first: record 9999 is 0x270F and becomes 27 0F.
      pdu.push_back(static_cast<std::uint8_t>(v >> 8));
      pdu.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return pdu;
}

}  // namespace

// A range may end exactly at 0xFFFF: address 0xFFFF with quantity 1 passes and with 2 fails, and
// 0xFF90 + 125 = 65549 runs past 65536. Quantity limits are tested on both sides, 2000 and 2001
// (0x07D0, 0x07D1) for coils, 125 and 126 for holding registers, and zero is refused as well. Ten
// coils need two data bytes, so a byte count of 1 is refused even though two bytes follow.
TEST(ModbusDecode, ErrorTable) {
  struct Case {
    Bytes pdu;
    std::string message;
  };
  // In the file rows, record 9999 with length 1 is the last one allowed, while 10000 as a start is
  // refused with a message of its own. Six reads of 20 registers carry only 240 data bytes, but
  // each part of the answer adds a length and a reference byte: 6 * 42 = 252, over 245. A write
  // count of 8 is refused although 8 bytes follow, since the shortest record takes 7 + 2 = 9.
  const std::vector<Case> cases = {
      {{}, "invalid Modbus frame: empty PDU"},
      {{1, 0xFF, 0xFF, 0, 1}, "ok"},
      {{1, 0xFF, 0xFF, 0, 2}, "invalid Modbus request: address range exceeds 0xFFFF"},
      {{1, 0, 0, 0, 0}, "invalid Modbus request: read coil"},
      {{1, 0, 0, 0x07, 0xD1}, "invalid Modbus request: read coil"},
      {{1, 0, 0, 0x07, 0xD0}, "ok"},
      {{1, 0, 0, 0, 0, 0}, "invalid Modbus frame: read request must be 5 bytes"},
      {{2, 0, 0, 0x07, 0xD1}, "invalid Modbus request: read discrete input"},
      {{3, 0, 0, 0, 126}, "invalid Modbus request: read holding register"},
      {{3, 0, 0, 0, 125}, "ok"},
      {{4, 0, 0, 0, 0}, "invalid Modbus request: read input register"},
      {{4, 0xFF, 0x90, 0, 125}, "invalid Modbus request: address range exceeds 0xFFFF"},
      {{5, 0, 1, 0x00, 0xFF}, "invalid Modbus request: single coil value must be 0x0000 or 0xFF00"},
      {{5, 0, 1, 0xFF}, "invalid Modbus frame: single write request must be 5 bytes"},
      {{6, 0, 1, 0xFF}, "invalid Modbus frame: single write request must be 5 bytes"},
      {{7, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{8, 0, 1, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{8, 0xAB, 0xCD, 0, 0}, "ok"},
      {{11, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{12, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{17, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{24, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{15, 0, 0, 0, 1, 1}, "invalid Modbus frame: multiple coil request too short"},
      {{15, 0, 0, 0, 10, 2, 0xFF, 0x03}, "ok"},
      {{15, 0, 0, 0, 10, 1, 0xFF, 0x03}, "invalid Modbus frame: invalid multiple coil byte count"},
      {{15, 0, 0, 0, 10, 2, 0xFF}, "invalid Modbus frame: invalid multiple coil byte count"},
      {{15, 0xFF, 0xFF, 0, 2, 1, 3}, "invalid Modbus request: address range exceeds 0xFFFF"},
      {{16, 0, 0, 0, 0, 0, 0, 0}, "invalid Modbus frame: invalid multiple register byte count"},
      {{16, 0, 0, 0, 1, 2, 0}, "invalid Modbus frame: multiple register request too short"},
      {{16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}, "invalid Modbus request: address range exceeds 0xFFFF"},
      {{22, 0, 1, 0, 2, 0, 3, 0}, "invalid Modbus frame: mask write request must be 7 bytes"},
      {{23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0}, "invalid Modbus frame: read/write request too short"},
      {{23, 0, 0, 0, 1, 0, 0, 0, 1, 4, 0, 1}, "invalid Modbus frame: invalid read/write byte count"},
      {{23, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 1}, "invalid Modbus request: read/write read"},
      {{23, 0xFF, 0xFF, 0, 2, 0, 0, 0, 1, 2, 0, 1}, "invalid Modbus request: address range exceeds 0xFFFF"},
      {{23, 0, 0, 0, 1, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}, "invalid Modbus request: address range exceeds 0xFFFF"},
      {{43, 0x0D, 1, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{43, 0x0E, 0, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{43, 0x0E, 5, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{43, 0x0E, 1, 0, 0}, "invalid Modbus frame: invalid diagnostic or extended request"},
      {{43, 0x0E, 4, 2}, "ok"},
      {file_read({{1, 9999, 1}}), "ok"},
      {file_read({{1, 9999, 2}}), "invalid Modbus request: file record range exceeds record 9999"},
      {file_read({{0, 1, 1}}), "invalid Modbus request: invalid file record range"},
      {file_read({{1, 10000, 1}}), "invalid Modbus request: invalid file record range"},
      {file_read({{1, 1, 0}}), "invalid Modbus request: invalid file record range"},
      {file_read({{1, 1, 1}}, 5), "invalid Modbus frame: file record reference type must be 0x06"},
      {file_read({{1, 0, 20}, {1, 0, 20}, {1, 0, 20}, {1, 0, 20}, {1, 0, 20}, {1, 0, 20}}),
       "invalid Modbus request: read file response exceeds 245 data bytes"},
      {{20, 7, 6, 0, 1, 0, 0, 0}, "invalid Modbus frame: invalid read file record byte count"},
      {{20, 8, 6, 0, 1, 0, 0, 0, 1, 0}, "invalid Modbus frame: invalid read file record byte count"},
      {{20, 14, 6, 0, 1, 0, 0, 0, 1}, "invalid Modbus frame: invalid read file record byte count"},
      {{21, 9, 6, 0, 1, 0, 2, 0, 1, 0, 7}, "ok"},
      {{21, 9, 6, 0, 1, 0, 2, 0, 2, 0, 7}, "invalid Modbus frame: truncated write file record data"},
      {{21, 9, 5, 0, 1, 0, 2, 0, 1, 0, 7}, "invalid Modbus frame: invalid write file sub-request"},
      {{21, 11, 6, 0, 1, 0, 2, 0, 1, 0, 7, 6, 0}, "invalid Modbus frame: invalid write file sub-request"},
      {{21, 9, 6, 0, 0, 0, 2, 0, 1, 0, 7}, "invalid Modbus request: invalid file record range"},
      {{21, 9, 6, 0, 1, 0x27, 0x0F, 0, 1, 0, 7}, "ok"},
      {{21, 11, 6, 0, 1, 0x27, 0x0F, 0, 2, 0, 7, 0, 8},
       "invalid Modbus request: file record range exceeds record 9999"},
      {{21, 9, 6, 0, 1, 0x27, 0x10, 0, 1, 0, 7}, "invalid Modbus request: invalid file record range"},
      {{21, 10, 6, 0, 1, 0, 2, 0, 1, 0, 7}, "invalid Modbus frame: invalid write file record byte count"},
      {{21, 8, 6, 0, 1, 0, 2, 0, 0, 0}, "invalid Modbus frame: invalid write file record byte count"},
  };
  for (const auto& c : cases) {
    // The PDU is printed in hex on failure, as the loop gives no other hint which row broke.
    EXPECT_EQ(decode_error(c.pdu), c.message) << fmt::format("{:02X}", fmt::join(c.pdu, " "));
  }
}

TEST(ModbusDecode, LongWriteRequestsFailOnTheirQuantity) {
  // quantity 1969, byte count 247, 253 bytes in all: the lengths agree, the quantity does not.
  Bytes coils{15, 0, 0, 0x07, 0xB1, 247};
  // 1968 coils fill 246 bytes exactly, so one coil more needs 247, and 6 + 247 = 253 bytes still
  // fit in a PDU. Only the quantity is left to refuse.
  coils.resize(253, 0);
  EXPECT_EQ(decode_error(coils), "invalid Modbus request: write coil");
  Bytes regs{16, 0, 0, 0, 124, 248};
  // 124 registers take 248 bytes, 254 with the header. That is one more than a PDU may hold, yet
  // the decoder reports the quantity and not the size.
  regs.resize(254, 0);
  EXPECT_EQ(decode_error(regs), "invalid Modbus request: write register");
  // read quantity 126 wins even though the write part is also wrong (122 values).
  Bytes rw{23, 0, 0, 0, 126, 0, 0, 0, 122, 244};
  // 10 header bytes plus 122 * 2 = 244 data bytes, so the byte count agrees with the data and
  // cannot be the reason for the refusal.
  rw.resize(254, 0);
  EXPECT_EQ(decode_error(rw), "invalid Modbus request: read/write read");
  // Byte 4 is the low byte of the read quantity. Lowering it from 126 to 1 makes the read part
  // valid and lets the fault in the write part show.
  rw[4] = 1;
  EXPECT_EQ(decode_error(rw), "invalid Modbus request: read/write write");
}

TEST(ModbusDecode, EveryFunctionCodeHasAKindOrIsUnsupported) {
  // Has to change together with the decoder: a function code added there makes the loop fail until
  // it is listed here too.
  const std::set<int> supported = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 20, 21, 22, 23, 24, 43};
  for (int code = 0; code < 256; ++code) {
    // The same five bytes for each code suit some functions and not others. For a supported code
    // the test therefore accepts a refusal, provided it is not of the unsupported kind.
    const Bytes pdu{static_cast<std::uint8_t>(code), 0, 0, 0, 1};
    auto r = ModbusRequest::decode(pdu);
    if (supported.contains(code)) {
      if (!r) {
        EXPECT_NE(r.error().kind(), ModbusError::Kind::UnsupportedFunction) << code;
      }
      continue;
    }
    // Must stop the test when decoding succeeds, because the lines below read the error, which
    // exists only on failure.
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().kind(), ModbusError::Kind::UnsupportedFunction);
    EXPECT_EQ(r.error().message(), fmt::format("unsupported Modbus function 0x{:02X}", code));
  }
  // A lone function byte gets the same error as a longer PDU, so the code is looked up before a
  // length is demanded. A code with the exception bit set, 0x81, is no request either.
  EXPECT_EQ(ModbusRequest::decode(Bytes{0x2C}).error().message(), "unsupported Modbus function 0x2C");
  EXPECT_EQ(ModbusRequest::decode(Bytes{0x81}).error().message(), "unsupported Modbus function 0x81");
}

TEST(ModbusDecode, Fields) {
  EXPECT_EQ(*ModbusRequest::decode(Bytes{3, 0x12, 0x34, 0, 10}),
            (ModbusRequest{request::ReadHoldingRegisters{0x1234, 10}}));
  EXPECT_EQ(*ModbusRequest::decode(Bytes{5, 0, 7, 0xFF, 0}), (ModbusRequest{request::WriteSingleCoil{7, true}}));
  // Coils least significant bit first; bits beyond the quantity ignored.
  EXPECT_EQ(*ModbusRequest::decode(Bytes{15, 0, 1, 0, 10, 2, 0b1000'0101, 0b1111'1110}),
            (ModbusRequest{request::WriteMultipleCoils{1, bits("1010000101")}}));
  EXPECT_EQ(*ModbusRequest::decode(Bytes{16, 0, 2, 0, 2, 4, 0xAB, 0xCD, 0, 1}),
            (ModbusRequest{request::WriteMultipleRegisters{2, {0xABCD, 1}}}));
  EXPECT_EQ(*ModbusRequest::decode(Bytes{22, 0, 4, 0, 0xF2, 0, 0x25}),
            (ModbusRequest{request::MaskWriteRegister{4, 0xF2, 0x25}}));
  // Reads 2 registers from address 1 and writes one at address 3. The write quantity is not a
  // field of its own; it survives as the size of the value list.
  EXPECT_EQ(*ModbusRequest::decode(Bytes{23, 0, 1, 0, 2, 0, 3, 0, 1, 2, 0, 9}),
            (ModbusRequest{request::ReadWriteMultipleRegisters{1, 2, 3, {9}}}));
  EXPECT_EQ(*ModbusRequest::decode(Bytes{24, 0x01, 0x02}), ModbusRequest{request::ReadFifoQueue{0x0102}});
  EXPECT_EQ(*ModbusRequest::decode(Bytes{43, 14, 4, 2}), (ModbusRequest{request::ReadDeviceIdentification{4, 2}}));
  EXPECT_EQ(*ModbusRequest::decode(file_read({{1, 2, 8}, {3, 4, 5}})),
            (ModbusRequest{request::ReadFileRecord{{{1, 2, 8}, {3, 4, 5}}}}));
  // The byte count covers both records: 7 + 2 for the first with one register and 7 + 4 for the
  // second with two, 20 in all. Each record's own length tells the decoder where the next one
  // starts.
  EXPECT_EQ(*ModbusRequest::decode(Bytes{21, 20, 6, 0, 1, 0, 2, 0, 1, 0, 7, 6, 0, 2, 0, 3, 0, 2, 0, 8, 0, 9}),
            (ModbusRequest{request::WriteFileRecord{{{1, 2, {7}}, {2, 3, {8, 9}}}}}));
  EXPECT_EQ(ModbusRequest::decode(Bytes{43, 14, 1, 0})->function_code(), 43);
  EXPECT_EQ(ModbusRequest::decode(Bytes{23, 0, 1, 0, 2, 0, 3, 0, 1, 2, 0, 9})->function_code(), 23);
}

// Byte counts are worked out by the encoder and not supplied by the caller. The FIFO answer has 6:
// two bytes for the number of entries and four of data. The event log has 8: status, event count
// and message count at two bytes each, plus two events. In the file read answer each part's length
// includes its reference byte, 1 + 4 = 5 and 1 + 2 = 3, and the total of 0x0A includes the two
// length bytes too.
TEST(ModbusEncode, Examples) {
  struct Case {
    ModbusResponse response;
    Bytes pdu;
  };
  // Coils are packed from the lowest bit up: "101" becomes 0x05, and a ninth coil opens a second
  // byte whose unused bits are zero. An empty list is still a valid answer with byte count 0.
  const std::vector<Case> cases = {
      {{response::ReadCoils{bits("101")}}, {0x01, 0x01, 0x05}},
      {{response::ReadDiscreteInputs{{}}}, {0x02, 0x00}},
      {{response::ReadCoils{bits("100000001")}}, {0x01, 0x02, 0x01, 0x01}},
      {ModbusResponse::exception(3, ModbusException::IllegalDataAddress), {0x83, 0x02}},
      {{response::ReadFifoQueue{{1, 2}}}, {0x18, 0x00, 0x06, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02}},
      {{response::ReadHoldingRegisters{{0x1234, 0x0001}}}, {0x03, 0x04, 0x12, 0x34, 0x00, 0x01}},
      {{response::ReadWriteMultipleRegisters{{7}}}, {0x17, 0x02, 0x00, 0x07}},
      {{response::WriteSingleCoil{0x00AC, true}}, {0x05, 0x00, 0xAC, 0xFF, 0x00}},
      {{response::WriteSingleRegister{1, 3}}, {0x06, 0x00, 0x01, 0x00, 0x03}},
      {{response::WriteMultipleCoils{0x13, 10}}, {0x0F, 0x00, 0x13, 0x00, 0x0A}},
      {{response::WriteMultipleRegisters{1, 2}}, {0x10, 0x00, 0x01, 0x00, 0x02}},
      {{response::MaskWriteRegister{4, 0xF2, 0x25}}, {0x16, 0x00, 0x04, 0x00, 0xF2, 0x00, 0x25}},
      {{response::ReadExceptionStatus{0x6D}}, {0x07, 0x6D}},
      {{response::Diagnostics{0, 0xA537}}, {0x08, 0x00, 0x00, 0xA5, 0x37}},
      {{response::GetCommEventCounter{0, 0x108}}, {0x0B, 0x00, 0x00, 0x01, 0x08}},
      {{response::GetCommEventLog{0, 1, 2, {4, 4}}}, {0x0C, 0x08, 0, 0, 0, 1, 0, 2, 4, 4}},
      {{response::ReportServerId{{'V', 0xFF, 0x11}}}, {0x11, 0x03, 'V', 0xFF, 0x11}},
      {{response::ReadDeviceIdentification{false, 1, 1, 0, {{0, {'V', 'e'}}, {1, {'M'}}}}},
       {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x02, 'V', 'e', 0x01, 0x01, 'M'}},
      {{response::ReadFileRecord{{{0x0DFE, 0x0020}, {0x33CD}}}},
       {0x14, 0x0A, 0x05, 0x06, 0x0D, 0xFE, 0x00, 0x20, 0x03, 0x06, 0x33, 0xCD}},
      {{response::WriteFileRecord{{{4, 7, {0x06AF, 0x04BE}}}}},
       {0x15, 0x0B, 0x06, 0x00, 0x04, 0x00, 0x07, 0x00, 0x02, 0x06, 0xAF, 0x04, 0xBE}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.encode(), c.pdu) << fmt::format("{:02X}", fmt::join(c.pdu, " "));
  }
}

TEST(ModbusEncode, ResponseFunctionCodes) {
  // function_code gives the code as it goes on the wire, with the exception bit: 0x2B | 0x80 =
  // 0xAB.
  EXPECT_EQ(ModbusResponse::exception(0x2B, ModbusException::IllegalDataValue).function_code(), 0xAB);
  EXPECT_TRUE(ModbusResponse::exception(1, ModbusException::IllegalFunction).is_exception());
  EXPECT_EQ((ModbusResponse{response::ReadDeviceIdentification{}}).function_code(), 43);
  // The 0xEE already in the buffer must survive: encode_to appends, so a caller can put a frame
  // header in first and the PDU behind it.
  std::vector<std::uint8_t> buf{0xEE};
  ModbusResponse{response::ReadExceptionStatus{1}}.encode_to(buf);
  EXPECT_EQ(buf, (Bytes{0xEE, 0x07, 0x01}));
}

TEST(ModbusErrorText, Messages) {
  // The arguments are the bytes needed and then the bytes received; both are plain numbers, so a
  // swap would compile and show only in the text.
  EXPECT_EQ(ModbusError::incomplete(7, 5).message(), "incomplete Modbus frame: needed 7 bytes, got 5");
  EXPECT_EQ(ModbusError::checksum_mismatch().message(), "Modbus frame checksum mismatch");
  EXPECT_EQ(ModbusError::exception(ModbusException::GatewayTargetFailedToRespond).message(),
            "Modbus exception response: GatewayTargetFailedToRespond");
  EXPECT_EQ(ModbusError::transaction_mismatch(1, 2).message(), "transaction mismatch: expected 1, received 2");
  EXPECT_EQ(ModbusError::unit_mismatch(3, 4).message(), "unit mismatch: expected 3, received 4");
  // The code is padded to two hex digits, so 9 reads 0x09.
  EXPECT_EQ(ModbusError::unsupported_function(9).message(), "unsupported Modbus function 0x09");
}

TEST(ModbusExceptionText, NamesAndCodes) {
  const std::vector<std::pair<int, std::string_view>> table = {{1, "IllegalFunction"},
                                                               {2, "IllegalDataAddress"},
                                                               {3, "IllegalDataValue"},
                                                               {4, "ServerDeviceFailure"},
                                                               {5, "Acknowledge"},
                                                               {6, "ServerDeviceBusy"},
                                                               {8, "MemoryParityError"},
                                                               {10, "GatewayPathUnavailable"},
                                                               {11, "GatewayTargetFailedToRespond"}};
  for (auto [code, name] : table) {
    auto e = exception_from_code(static_cast<std::uint8_t>(code));
    // Ends the test if the code is unknown, since the next line reads the value.
    ASSERT_TRUE(e) << code;
    EXPECT_EQ(to_string(*e), name);
  }
  // 7 and 9 are gaps inside the range of known codes, so a plain range check would not do; 0, 12
  // and 255 lie outside it.
  for (int code : {0, 7, 9, 12, 255}) EXPECT_FALSE(exception_from_code(static_cast<std::uint8_t>(code))) << code;
}
