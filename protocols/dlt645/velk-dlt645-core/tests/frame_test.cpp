/*
 * Checks the frame codec on literal wire octets, without a reader or a link. Frames are written as
 * hex, completed by seal with checksum and terminator, and passed to decode_frame; the two
 * pinned-width tests also encode the result again and expect the same octets. The text tests cover
 * how addresses and identifiers turn into wire order, and the last test covers the reply builders.
 */
#include "velk/dlt645/frame.hpp"
#include "bytes.hpp"

#include <gtest/gtest.h>

namespace velk::dlt645 {
namespace {

using testing::Bytes;
using testing::hex;
using testing::seal;
using testing::to_hex;

// The four address octets 12 34 56 78 fill the front of the six-octet address and the last two
// stay zero. DATA is taken as it stands on the wire.
TEST(Dlt645Decode, NarrowFormHasNoOffset) {
  const auto wire = seal(hex("68 12 34 56 78 68 01 03 01 02 03"));
  auto f = decode_frame(wire, AddressWidth::V1997);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(to_hex(f->address.octets), "12 34 56 78 00 00");
  EXPECT_EQ(f->control, 0x01);
  EXPECT_EQ(to_hex(f->data()), "01 02 03");
  EXPECT_FALSE(f->wide);
  EXPECT_EQ(encode_frame(*f), wire);
}

// In the wide form each DATA octet travels with 0x33 added: 33 34 34 35 on the wire is 00 01 01 02
// once decoded. Encoding has to add it again, or the last comparison fails.
TEST(Dlt645Decode, WideFormRemovesOffset) {
  const auto wire = seal(hex("68 01 00 00 00 00 00 68 11 04 33 34 34 35"));
  auto f = decode_frame(wire, AddressWidth::V2007);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(to_hex(f->data()), "00 01 01 02");
  EXPECT_TRUE(f->wide);
  EXPECT_EQ(encode_frame(*f), wire);
}

TEST(Dlt645Decode, UnpinnedDetectsForm) {
  // This is the shortest wide frame: L is 0, so 10 octets of head plus checksum and terminator
  // make 12.
  auto wide = decode_frame(seal(hex("68 01 02 03 04 05 06 68 11 00")), AddressWidth::Unpinned);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->wide);
  // 0x68 at 5 and not at 7; 12 octets with two DATA octets.
  auto narrow = decode_frame(seal(hex("68 01 02 03 04 68 01 02 AA BB")), AddressWidth::Unpinned);
  ASSERT_TRUE(narrow) << narrow.error().message();
  EXPECT_FALSE(narrow->wide);
  EXPECT_EQ(to_hex(narrow->data()), "AA BB");
}

// Several rows break more than one rule, and the expected text tells which check comes first. For
// example "no second" also has a wrong checksum, yet the delimiter is what gets reported.
// Reordering the checks in decode_frame changes these messages.
TEST(Dlt645Decode, ErrorsInCheckOrder) {
  Bytes l201 = hex("68 01 00 00 00 00 00 68 11 C9");
  l201.resize(l201.size() + 201, 0x33);
  Bytes l200 = hex("68 01 00 00 00 00 00 68 11 C8");
  l200.resize(l200.size() + 200, 0x33);
  Bytes bad_sum = seal(hex("68 12 34 56 78 68 76 00"));
  // The head adds up to 602, and 602 - 512 = 90 = 0x5A. Raising the octet by one gives the 0x5B
  // that the checksum row expects as received.
  ASSERT_EQ(bad_sum[8], 0x5A);
  ++bad_sum[8];
  Bytes bad_end = seal(hex("68 12 34 56 78 68 01 00"));
  bad_end.back() = 0x17;
  const struct {
    const char* name;
    Bytes wire;
    AddressWidth width;
    std::string message;
  } cases[] = {
      {"unpinned short", hex("68 01 02 03 04 68 01 00 00 16"), AddressWidth::Unpinned,
       "invalid DLT645 frame: bad 0x68 delimiters"},
      {"unpinned no delimiter", hex("68 01 02 03 04 05 06 07 08 09 0A 0B"), AddressWidth::Unpinned,
       "invalid DLT645 frame: bad 0x68 delimiters"},
      {"short", hex("68 01 02 03 04 68 01 00 00"), AddressWidth::V1997,
       "invalid DLT645 frame: too short or missing 0x68 start"},
      {"no start", hex("69 01 02 03 04 68 01 00 00 16"), AddressWidth::V1997,
       "invalid DLT645 frame: too short or missing 0x68 start"},
      {"no second", hex("68 01 02 03 04 69 01 00 00 16"), AddressWidth::V1997,
       "invalid DLT645 frame: missing second 0x68"},
      {"L 201", seal(l201), AddressWidth::V2007, "invalid DLT645 frame: L exceeds max DATA length"},
      {"truncated", hex("68 01 02 03 04 68 01 02 00 00 16"), AddressWidth::V1997,
       "invalid DLT645 frame: frame truncated"},
      {"terminator", bad_end, AddressWidth::V1997, "invalid DLT645 frame: missing 0x16 terminator"},
      {"checksum", bad_sum, AddressWidth::V1997, "DLT645 frame checksum mismatch: expected 0x5A, got 0x5B"},
      {"L 200", seal(l200), AddressWidth::V2007, ""},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.wire, c.width);
    // Success is mapped to an empty string, so the row with L = 200 expects a decoded frame at the
    // very limit.
    EXPECT_EQ(f ? std::string() : f.error().message(), c.message) << c.name;
  }
}

// Digit pairs are stored last pair first, so 12345678 becomes 78 56 34 12, and an eight-digit
// address leaves the two highest octets zero. Surrounding blanks are dropped, the ideographic
// space U+3000 included. The last row ends in a character that takes two octets in UTF-8, and must
// still give the digit error rather than the length error.
TEST(Dlt645Text, AddressParse) {
  const struct {
    std::string_view text;
    std::string octets_or_error;
  } cases[] = {
      {" 12345678 ", "78 56 34 12 00 00"},
      {"\t12345678\u3000", "78 56 34 12 00 00"},
      {"000000000001", "01 00 00 00 00 00"},
      {"123456789012", "12 90 78 56 34 12"},
      {"1234567", "invalid DLT645 request: meter address must be 8 or 12 digits"},
      {"1234567A", "DLT645 bad address digit (BCD nibble out of 0..9)"},
      {"1234567\u00e9", "DLT645 bad address digit (BCD nibble out of 0..9)"},
  };
  for (const auto& c : cases) {
    auto a = MeterAddress::parse(c.text);
    EXPECT_EQ(a ? to_hex(a->octets) : a.error().message(), c.octets_or_error) << c.text;
  }
}

TEST(Dlt645Text, IdentifierParseRenderAndWire) {
  auto di = DataIdentifier::parse("02010100");
  ASSERT_TRUE(di);
  EXPECT_EQ(di->to_text(), "02010100");
  std::array<std::uint8_t, 4> wire;
  // to_wire returns the number of octets it wrote, four in the wide form and three in the narrow
  // one, so the span shows just those.
  EXPECT_EQ(to_hex(std::span(wire.data(), di->to_wire(true, wire))), "00 01 01 02");
  EXPECT_EQ(DataIdentifier::from_wire(true, wire), *di);

  auto short_di = DataIdentifier::parse("010203");
  ASSERT_TRUE(short_di);
  // Six digits stand for an identifier whose last octet is zero, which makes 010203 and 01020300
  // equal. The narrow wire form leaves that octet out.
  EXPECT_EQ(short_di->to_text(), "01020300");
  EXPECT_EQ(to_hex(std::span(wire.data(), short_di->to_wire(false, wire))), "03 02 01");
  EXPECT_EQ(DataIdentifier::from_wire(false, wire), *short_di);
  EXPECT_EQ(*DataIdentifier::parse("01020300"), *short_di);
  EXPECT_EQ(DataIdentifier::parse(" abcdef ")->to_text(), "ABCDEF00");

  EXPECT_EQ(DataIdentifier::parse("0102030").error().message(),
            "invalid DLT645 request: data identifier must be 6 or 8 hex digits");
  EXPECT_EQ(DataIdentifier::parse("0102030G").error().message(), "invalid DLT645 frame: di");
}

TEST(Dlt645Reply, BuildersSetControlDataAndForm) {
  const MeterAddress addr = *MeterAddress::parse("000000000001");
  const auto di = *DataIdentifier::parse("00010000");
  const Bytes value = hex("56 34 12 00");

  auto read = encode_read_reply(true, addr, di, value);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->control, 0x91);
  EXPECT_EQ(to_hex(read->data()), "00 00 01 00 56 34 12 00");
  // The narrow control code lacks the 0x10 bit of the wide one (0x81 against 0x91), and the
  // identifier shrinks from four octets to three in front of the same value.
  EXPECT_EQ(encode_read_reply(false, addr, di, value)->control, 0x81);
  EXPECT_EQ(to_hex(encode_read_reply(false, addr, di, value)->data()), "00 01 00 56 34 12 00");

  const auto ack = encode_write_ack(false, addr, di);
  EXPECT_EQ(ack.control, 0x84);
  EXPECT_FALSE(ack.wide);
  EXPECT_EQ(to_hex(ack.data()), "00 01 00");
  EXPECT_EQ(encode_write_ack(true, addr, di).control, 0x94);

  auto err = encode_error_reply(true, addr, 0x51, 0x40, di);
  ASSERT_TRUE(err);
  // The reply carries the request's control code with 0x80 set: 0x51 becomes 0xD1. DATA starts
  // with the error octet, followed by the identifier if one is given.
  EXPECT_EQ(err->control, 0xD1);
  EXPECT_EQ(to_hex(err->data()), "40 00 00 01 00");
  EXPECT_EQ(to_hex(encode_error_reply(true, addr, 0x13, 0x02, std::nullopt)->data()), "02");

  // Identifier and value together may fill DATA, not exceed it.
  EXPECT_TRUE(encode_read_reply(true, addr, di, Bytes(196)));
  // The wide identifier takes 4 octets, so 196 more reach exactly 200 and 197 make 201.
  EXPECT_EQ(encode_read_reply(true, addr, di, Bytes(197)).error().message(),
            "invalid DLT645 frame: DATA exceeds 200 bytes");
}

}  // namespace
}  // namespace velk::dlt645
