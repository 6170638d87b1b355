/*
 * Exercises the three Modbus framings, MBAP, RTU and ASCII, with known byte strings, tables of
 * malformed frames and PDUs at the size limit. The decode tables turn each result into text
 * through error_of and compare it with an exact message, so the wording of an error and the order
 * of the checks are both pinned. kReadPdu is the common payload wrapped by each framing. The
 * checksum test also runs the system's Python as a child process, so it needs a writable temporary
 * directory and pymodbus; the other tests need nothing outside the library.
 */
#include "velk/modbus/frame.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

using namespace velk::modbus;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Folds success into "ok", so one string column of a table can hold both outcomes. The decoded
// value itself is dropped here and has to be compared separately.
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message(); }

// Function 3, start address 0, quantity 10, without unit or checksum: those belong to the framing
// around it.
const Bytes kReadPdu = {0x03, 0x00, 0x00, 0x00, 0x0A};

}  // namespace

TEST(Crc16, KnownFrame) {
  const Bytes body = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  const auto crc = rtu::crc16(body);
  // The CRC value is 0xCDC5 and RTU sends its low byte first, so the frame ends C5 CD.
  EXPECT_EQ(crc & 0xFF, 0xC5);
  EXPECT_EQ(crc >> 8, 0xCD);
  EXPECT_EQ(rtu::encode_adu({kReadPdu, 1}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
}

TEST(Ascii, KnownFrame) {
  EXPECT_EQ(ascii::encode_adu(1, kReadPdu), text(":01030000000AF2\r\n"));
  // The LRC is the two's complement of the byte sum, taken over the binary unit and PDU and not
  // over the hex characters: 01 + 03 + 0A = 0E, and 100 - 0E = F2.
  EXPECT_EQ(ascii::lrc(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xF2);
}

// Cross-check CRC and LRC against pymodbus from the system's Python, an implementation of its own.
TEST(Checksums, AgreeWithPymodbus) {
  // A fixed seed gives the same samples on each run, so a mismatch can be reproduced.
  std::mt19937 rng(12345);
  std::vector<Bytes> samples;
  for (int n = 1; n <= 64; ++n) {
    // Lengths run 1, 5, 9 and so on up to 64 * 4 - 3 = 253, so no sample is empty.
    Bytes b(static_cast<std::size_t>(n * 4 - 3));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    samples.push_back(std::move(b));
  }
  std::ostringstream script;
  script << "from pymodbus.utilities import computeCRC, computeLRC\n";
  for (const auto& s : samples) {
    // One Python line per sample, printing two decimal numbers. The output order is the sample
    // order, which the comparison loop at the end relies on.
    script << "b=bytes.fromhex('" << fmt::format("{:02x}", fmt::join(s, ""))
           << "'); print(computeCRC(b), computeLRC(b))\n";
  }
  const std::string path = ::testing::TempDir() + "velk_modbus_checksums.py";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const auto body = script.str();
    std::fwrite(body.data(), 1, body.size(), f);
    // Closing flushes the script to disk; Python, started next, could otherwise read an incomplete
    // file.
    std::fclose(f);
  }
  // The absolute path picks the system's interpreter whatever PATH says. Its error text is
  // discarded, so a failure shows only through the exit status and the missing output.
  std::FILE* p = ::popen(("/usr/bin/python3 " + path + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The pipe has been read to its end by now, so the child is not cut off while printing; pclose
  // then waits for it and yields its exit status.
  const int status = ::pclose(p);
  // Removed before the assertion below, which leaves the test on failure and would otherwise leave
  // the script behind.
  std::remove(path.c_str());
  // scripts/bootstrap installs pymodbus: without it the set-up is broken, which must show.
  ASSERT_TRUE(status == 0 && !out.empty()) << "pymodbus did not run: install python3-pymodbus (scripts/bootstrap)";
  std::istringstream lines(out);
  for (const auto& s : samples) {
    unsigned crc = 0, lrc = 0;
    // Once an extraction fails the stream stays failed, so the test stops here instead of
    // reporting each later sample as a mismatch.
    ASSERT_TRUE(lines >> crc >> lrc);
    // pymodbus gives the CRC as the two wire bytes read big-endian.
    const auto ours = rtu::crc16(s);
    EXPECT_EQ(crc, static_cast<unsigned>(((ours & 0xFF) << 8) | (ours >> 8)));
    EXPECT_EQ(lrc, ascii::lrc(s));
  }
}

// The length field counts the unit byte and the PDU, so a whole frame is 6 + length bytes: length
// 6 needs 12. The size must match exactly, and 13 bytes are refused just as 11 are. The row with
// both protocol 1 and length 1 reports the protocol, so that check comes first.
TEST(Mbap, DecodeTable) {
  struct Case {
    Bytes frame;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{0, 1, 0, 0, 0}, "incomplete Modbus frame: needed 7 bytes, got 5"},
      {{0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}, "invalid Modbus frame: MBAP protocol identifier must be zero"},
      {{0, 1, 0, 1, 0, 1, 1}, "invalid Modbus frame: MBAP protocol identifier must be zero"},
      {{0, 1, 0, 0, 0, 1, 1}, "invalid Modbus frame: MBAP length must be in 2..=254"},
      {{0, 1, 0, 0, 0, 255, 1}, "invalid Modbus frame: MBAP length must be in 2..=254"},
      {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1, 9}, "incomplete Modbus frame: needed 12 bytes, got 13"},
      {{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0}, "incomplete Modbus frame: needed 12 bytes, got 11"},
      {{0, 1, 0, 0, 0, 2, 1, 7}, "ok"},
      {{0x12, 0x34, 0, 0, 0, 6, 0x11, 3, 0, 0, 0, 1}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(mbap::decode_adu(c.frame)), c.result);
  // Reuses the last row for the field check and the round trip, so a new row must be added above
  // it.
  const auto adu = mbap::decode_adu(cases.back().frame);
  EXPECT_EQ(*adu, (MbapAdu{{3, 0, 0, 0, 1}, 0x1234, 0x11}));
  EXPECT_EQ(mbap::encode_adu(*adu), cases.back().frame);
  EXPECT_EQ(mbap::decode_adu(Bytes{0, 1, 0, 0, 0, 2, 1, 7})->pdu.size(), 1u);  // the 8-byte minimum
}

TEST(Rtu, DecodeTable) {
  auto good = rtu::encode_adu({kReadPdu, 1});
  auto swapped = good;
  // Bytes 6 and 7 of the 8-byte frame are the CRC. They differ (C5 and CD), so swapping them is
  // enough to break it.
  std::swap(swapped[6], swapped[7]);
  // The encoder accepts unit 248, which yields a frame whose checksum is right and whose unit
  // alone is wrong.
  auto unit248 = rtu::encode_adu({kReadPdu, 248});
  auto unit248_bad = unit248;
  // With both the CRC and the unit wrong, the table expects the checksum error: the unit is judged
  // only after the CRC has matched.
  unit248_bad.back() ^= 1;
  Bytes too_long(257, 0);
  struct Case {
    Bytes frame;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, "invalid Modbus frame: RTU ADU length must be in 4..=256"},
      {too_long, "invalid Modbus frame: RTU ADU length must be in 4..=256"},
      {swapped, "Modbus frame checksum mismatch"},
      {unit248, "invalid Modbus request: serial unit identifier must be in 0..=247"},
      {unit248_bad, "Modbus frame checksum mismatch"},
      {good, "ok"},
      {rtu::encode_adu({{7}, 3}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(rtu::decode_adu(c.frame)), c.result);
  EXPECT_EQ(*rtu::decode_adu(good), (RtuAdu{kReadPdu, 1}));
  // The smallest RTU frame: unit, a one-byte PDU and two CRC bytes make 4.
  EXPECT_EQ(*rtu::decode_adu(rtu::encode_adu({{7}, 3})), (RtuAdu{{7}, 3}));
}

TEST(Ascii, DecodeTable) {
  struct Case {
    std::string frame;
    std::string result;
  };
  // Hex digits are accepted in either case. ":0107F8" with CRLF is 9 characters and decodes; one
  // digit fewer reports the framing, whereas the longer frame with 15 digits reports the odd
  // count. In the last row F8 + 07 + 01 = 0x100, so the LRC is 00 and matches, which leaves unit
  // 248 as the only fault.
  const std::vector<Case> cases = {
      {":01030000000AF2\r\n", "ok"},
      {":01030000000af2\r\n", "ok"},
      {":0107F8\r\n", "ok"},
      {"01030000000AF2\r\n", "invalid Modbus frame: ASCII ADU must use ':' and CRLF framing"},
      {":01030000000AF2\n\r", "invalid Modbus frame: ASCII ADU must use ':' and CRLF framing"},
      {":0107F\r\n", "invalid Modbus frame: ASCII ADU must use ':' and CRLF framing"},
      {":010300000000AF2\r\n", "invalid Modbus frame: ASCII ADU contains an odd number of hex digits"},
      {":01030000000AG2\r\n", "invalid Modbus frame: ASCII ADU contains a non-hex character"},
      {":01030000000AF3\r\n", "Modbus frame checksum mismatch"},
      {":F8070100\r\n", "invalid Modbus request: serial unit identifier must be in 0..=247"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(ascii::decode_adu(text(c.frame))), c.result) << c.frame;
  EXPECT_EQ(*ascii::decode_adu(text(":01030000000af2\r\n")), (RtuAdu{kReadPdu, 1}));
  // A payload of 255 bytes (unit + 254 PDU bytes) is one too many.
  Bytes big(255, 0);
  big[0] = 1;
  // The first byte is skipped because the unit is passed on its own; the 254 zeros left form the
  // PDU. The encoder does not limit the size, so the refusal comes from the decoder.
  auto frame = ascii::encode_adu(1, std::span(big).subspan(1));
  EXPECT_EQ(error_of(ascii::decode_adu(frame)), "invalid Modbus frame: ASCII binary payload length is invalid");
  auto fits = ascii::encode_adu(1, std::span(big).subspan(1, 253));
  EXPECT_EQ(error_of(ascii::decode_adu(fits)), "ok");
}

// 253 is the largest PDU. MBAP adds 7 bytes (260), and its length field holds 1 + 253 = 254. RTU
// adds the unit and two CRC bytes (256). ASCII doubles unit, PDU and LRC and adds the colon and
// CRLF: 1 + 2 * 255 + 2 = 513.
TEST(Frames, LargestPdu) {
  const Bytes pdu(253, 0x42);
  const auto m = mbap::encode_adu({pdu, 7, 1});
  EXPECT_EQ(m.size(), 260u);
  EXPECT_EQ((m[4] << 8) | m[5], 254);
  EXPECT_EQ(rtu::encode_adu({pdu, 1}).size(), 256u);
  EXPECT_EQ(ascii::encode_adu(1, pdu).size(), 513u);
  EXPECT_TRUE(mbap::decode_adu(m));
  EXPECT_TRUE(rtu::decode_adu(rtu::encode_adu({pdu, 1})));
  EXPECT_TRUE(ascii::decode_adu(ascii::encode_adu(1, pdu)));
}

TEST(Frames, AnswerChecks) {
  const Bytes empty;
  const Bytes big(254, 1);
  struct Case {
    Framing framing;
    std::uint8_t unit;
    const Bytes* pdu;
    std::string result;
  };
  // MBAP accepts unit 255, while the serial framings stop at 247. For RTU the unit is judged
  // before the length: 248 with an oversized PDU reports the unit, 247 reports the length. The
  // rows hold pointers, so the PDUs must outlive the table.
  const std::vector<Case> cases = {
      {Framing::Mbap, 255, &kReadPdu, "ok"},
      {Framing::Mbap, 1, &empty, "invalid Modbus frame: PDU length must be in 1..=253"},
      {Framing::Mbap, 1, &big, "invalid Modbus frame: PDU length must be in 1..=253"},
      {Framing::Rtu, 248, &big, "invalid Modbus request: serial unit identifier must be in 0..=247"},
      {Framing::Rtu, 247, &big, "invalid Modbus frame: RTU PDU length must be in 1..=253"},
      {Framing::Ascii, 248, &kReadPdu, "invalid Modbus request: serial unit identifier must be in 0..=247"},
      {Framing::Ascii, 1, &empty, "invalid Modbus frame: ASCII PDU length must be in 1..=253"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(check_answer(c.framing, c.unit, *c.pdu)), c.result);

  Bytes out;
  // The 9 is the transaction number. RTU and ASCII have no place for it and give the same bytes as
  // without it; only the MBAP frame below carries it.
  ASSERT_TRUE(encode_frame_to(Framing::Rtu, 9, 1, kReadPdu, out));
  EXPECT_EQ(out, rtu::encode_adu({kReadPdu, 1}));
  out.clear();
  ASSERT_TRUE(encode_frame_to(Framing::Ascii, 9, 1, kReadPdu, out));
  EXPECT_EQ(out, text(":01030000000AF2\r\n"));
  out.clear();
  ASSERT_TRUE(encode_frame_to(Framing::Mbap, 9, 1, kReadPdu, out));
  EXPECT_EQ(out, mbap::encode_adu({kReadPdu, 9, 1}));
  out.clear();
  // Unit 250 is out of range for RTU. The refusal must leave the buffer empty, so that no part of
  // a frame is there to be sent.
  EXPECT_FALSE(encode_frame_to(Framing::Rtu, 9, 250, kReadPdu, out));
  EXPECT_TRUE(out.empty());
}

TEST(Frames, FreeFunctionSpellings) {
  EXPECT_EQ(crc16(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);
  EXPECT_EQ(lrc(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xF2);
  EXPECT_EQ(decode_request(kReadPdu)->function_code(), 3);
  // An exception answer is the function code with its high bit set, 0x03 to 0x83, followed by the
  // exception code.
  EXPECT_EQ(encode_response(ModbusResponse::exception(3, ModbusException::IllegalDataAddress)), (Bytes{0x83, 0x02}));
}
