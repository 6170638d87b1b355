/*
 * Checks the codecs for DataValue and DiagnosticInfo, whose leading mask octet says which fields
 * follow. Most cases read hex input and write the value back, so a difference between input and
 * output shows what the codec normalises. The helpers write and chain serve the nesting tests,
 * where the depth passed in decides how many levels still fit. The last test reads twice into one
 * value to show that old fields do not survive.
 */
#include "test_util.hpp"

#include "velk/opcua/variant.hpp"

using namespace velk::opcua;
using namespace velk::opcua::test;

namespace {

TEST(DataValueCodec, ReadTable) {
  struct Case {
    const char* name;
    Buffer input;
    std::string want;  // written back, or the error
  };
  // Bits above 0x3F are refused with the whole mask as the number, so 0x40 gives 64. Picoseconds
  // stop at 9999 (0F 27), and 10000 is an error. A good status equals an absent one, so its bit is
  // gone when written back. In the 3F case the source picoseconds come before the server
  // timestamp, although their bit is the higher one.
  const Case cases[] = {
      {"empty mask", hex("00"), "00"},
      {"mask 0x40", hex("40"), "InvalidLength(64)"},
      {"mask 0xFF", hex("FF"), "InvalidLength(255)"},
      {"good status bit dropped", hex("02 00000000"), "00"},
      {"source picoseconds 9999", hex("10 0F27"), "10 0F 27"},
      {"source picoseconds 10000", hex("10 1027"), "InvalidLength(10000)"},
      {"server picoseconds 10000", hex("20 1027"), "InvalidLength(10000)"},
      {"value then short timestamp", hex("05 06 01000000 00000000000000"), "Truncated"},
      {"field order", hex("3F 06 01000000 00000380 0100000000000000 0200 0300000000000000 0400"),
       "3F 06 01 00 00 00 00 00 03 80 01 00 00 00 00 00 00 00 02 00 03 00 00 00 00 00 00 00 04 00"},
      {"double with its source time", hex("05 0B 000000000000F83F 0100000000000000"),
       "05 0B 00 00 00 00 00 00 F8 3F 01 00 00 00 00 00 00 00"},
      {"double, status and server picoseconds", hex("23 0B 000000000000F83F 00000380 0200"),
       "23 0B 00 00 00 00 00 00 F8 3F 00 00 03 80 02 00"},
      {"int32 alone", hex("01 06 FFFFFFFF"), "01 06 FF FF FF FF"},
      {"float (no one-step form)", hex("05 0A 0000C03F 0100000000000000"),
       "05 0A 00 00 C0 3F 01 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    auto in = reader(c.input);
    auto dv = binary::read_data_value(in, kLimits);
    std::string got;
    if (dv) {
      Buffer out;
      auto s = binary::write_data_value(out, *dv, kLimits);
      got = s ? to_hex(out) : s.error().debug();
    } else {
      got = dv.error().debug();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DataValueCodec, WriteRefusesPicosecondsBeforeWriting) {
  Buffer out;
  DataValue dv;
  dv.server_picoseconds = 10'000;
  // Writing reports -2, unlike reading, which reports the refused number itself. The check runs
  // before the mask goes out, so the buffer stays empty.
  EXPECT_EQ(binary::write_data_value(out, dv, kLimits).error(), invalid(-2));
  EXPECT_TRUE(out.empty());
  dv.server_picoseconds.reset();
  // Presence decides, not the value: a zero that is set still gets its bit and two octets.
  dv.source_picoseconds = 0;
  ASSERT_TRUE(binary::write_data_value(out, dv, kLimits));
  EXPECT_EQ(to_hex(out), "10 00 00");
}

std::string write(const DiagnosticInfo& d, int depth = 0) {
  Buffer out;
  auto s = binary::write_diagnostic_info(out, d, depth);
  return s ? to_hex(out) : s.error().debug();
}

// Builds from the innermost level outwards and moves the chain so far into each new outer level.
// The result has the given number of levels, and 1 gives a single one.
DiagnosticInfo chain(int levels) {
  DiagnosticInfo d;
  d.symbolic_id = 1;
  for (int i = 1; i < levels; ++i) {
    DiagnosticInfo outer;
    outer.inner_diagnostic_info = Box<DiagnosticInfo>{std::move(d)};
    d = std::move(outer);
  }
  return d;
}

TEST(DiagnosticInfoCodec, Table) {
  auto empty = reader("");
  EXPECT_EQ(binary::read_diagnostic_info(empty, 16).error(), kTooLarge);
  auto high = reader("80");
  EXPECT_EQ(binary::read_diagnostic_info(high, 16).error(), invalid(128));

  DiagnosticInfo only_text;
  only_text.localized_text = 5;
  EXPECT_EQ(write(only_text), "08 05 00 00 00");
  DiagnosticInfo only_locale;
  only_locale.locale = 5;
  EXPECT_EQ(write(only_locale), "04 05 00 00 00");

  const Buffer full = hex("7F 01000000 02000000 03000000 04000000 02000000 6869 00000780 01 09000000");
  auto in = reader(full);
  auto d = binary::read_diagnostic_info(in, 16);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->locale, 3);
  EXPECT_EQ(write(*d), to_hex(full));

  // A null text that is marked as present is written back as absent, which leaves an empty mask.
  auto null_info = reader("10 FFFFFFFF");
  EXPECT_EQ(write(*binary::read_diagnostic_info(null_info, 16)), "00");
}

TEST(DiagnosticInfoCodec, ChainDepth) {
  EXPECT_NE(write(chain(33)), "TooLarge");
  // Levels count from depth 0 and 32 is the deepest allowed, so 33 levels fit and the 34th is
  // refused.
  EXPECT_EQ(write(chain(34)), "TooLarge");
  Buffer b33;
  ASSERT_TRUE(binary::write_diagnostic_info(b33, chain(33), 0));
  auto in33 = reader(b33);
  EXPECT_TRUE(binary::read_diagnostic_info(in33, 16));
  auto in34 = reader(cat({hex("40"), b33}));
  EXPECT_EQ(binary::read_diagnostic_info(in34, 16).error(), kTooLarge);

  // Inside a Variant at depth 30 the chain starts at 30: 3 levels fit, 4 do not.
  for (auto [levels, ok] : {std::pair{3, true}, std::pair{4, false}}) {
    Buffer out;
    ASSERT_TRUE(binary::write_diagnostic_info(out, chain(levels), 0));
    // 0x19 is type 25, DiagnosticInfo. Starting at 30, three levels use depths 30 to 32, and a
    // fourth would need 33.
    auto in = reader(cat({hex("19"), out}));
    EXPECT_EQ(binary::read_variant(in, kLimits, 30).has_value(), ok) << levels;
  }
}

}  // namespace

namespace {

TEST(DataValueCodec, ReadIntoReusedValueClearsAbsentFields) {
  DataValue dv{ScalarValue{1.0}, StatusCode{0x80340000}, DateTime{1}, 2, DateTime{3}, 4};
  // Two values follow each other in one input: an empty mask, then a source timestamp of 5 alone.
  auto in = reader("00  04 0500000000000000");
  ASSERT_TRUE(binary::read_data_value_into(in, dv, kLimits));
  EXPECT_EQ(dv, DataValue{});
  ASSERT_TRUE(binary::read_data_value_into(in, dv, kLimits));
  EXPECT_EQ(dv, (DataValue{{}, {}, DateTime{5}, {}, {}, {}}));
}

}  // namespace
