/*
 * Checks the IEC 104 codec in both directions: APCI frames, the ASDUs they carry, single
 * information elements and seven-octet time tags. Inputs are written as hex octets, go through
 * decode, and the result is compared with a value built by hand; encode tests run the other way
 * and compare octets. Several tests close the loop by decoding what was just encoded. Failures are
 * checked either by error kind or by the full message text, so rewording a message in the codec
 * breaks tests here.
 */
#include "hex.hpp"
#include "velk/iec104/apci.hpp"
#include "velk/iec104/asdu.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velk::iec104 {
namespace {

using testing::Bytes;
using testing::hex;
using testing::to_hex;

// ---- APCI ------------------------------------------------------------------------------------

struct ApciCase {
  const char* name;
  const char* wire;
  std::optional<Apci> expect;  // none: an error
  // Compared only when expect is empty, and then the whole message must match.
  const char* error = "";
};

// Sequence numbers have 15 bits and sit one bit up, low octet first: 0A 00 is 10, halved gives 5,
// and FE FF is 0xFFFE, halved gives 32767. The low bits of the first control octet choose the
// format: 0 in bit 0 is I, 01 is S, 11 is U.
TEST(Apci, DecodeTable) {
  const ApciCase cases[] = {
      {"five octets", "68 04 07 00 00", std::nullopt, "帧过短:需要 6 字节,实际 5"},
      {"bad start", "69 04 07 00 00 00", std::nullopt, "未知 APCI 帧格式,控制octet 1 = 69"},
      {"length 3", "68 03 07 00 00 00", std::nullopt, "APCI 长度字段越界:3"},
      {"length 254", "68 FE 07 00 00 00", std::nullopt, "APCI 长度字段越界:254"},
      {"length 253 short", "68 FD 00 00 00 00", std::nullopt, "帧过短:需要 255 字节,实际 6"},
      {"startdt act", "68 04 07 00 00 00", Apci{UControl{UFunction::StartDt, false}, {}}},
      {"startdt con", "68 04 0B 00 00 00", Apci{UControl{UFunction::StartDt, true}, {}}},
      {"stopdt act", "68 04 13 00 00 00", Apci{UControl{UFunction::StopDt, false}, {}}},
      {"stopdt con", "68 04 23 00 00 00", Apci{UControl{UFunction::StopDt, true}, {}}},
      {"testfr act", "68 04 43 00 00 00", Apci{UControl{UFunction::TestFr, false}, {}}},
      {"testfr con", "68 04 83 00 00 00", Apci{UControl{UFunction::TestFr, true}, {}}},
      {"unknown U", "68 04 33 00 00 00", std::nullopt, "未知 APCI 帧格式,控制octet 1 = 33"},
      {"S frame", "68 04 01 00 0A 00", Apci{SControl{5}, {}}},
      {"S ignores other bits", "68 04 FD FF 0A 00", Apci{SControl{5}, {}}},
      {"empty I", "68 04 00 00 00 00", Apci{IControl{0, 0}, {}}},
      {"I max seqs", "68 05 FE FF FE FF 64", Apci{IControl{32767, 32767}, {0x64}}},
      {"seven octets L=4", "68 04 00 00 00 00 00", std::nullopt, "长度字段与实际数据不符:L=6,实际=7"},
      {"S with extra octets", "68 06 01 00 02 00 AA BB", Apci{SControl{1}, {}}},
      {"U with extra octets", "68 05 43 00 00 00 AA", Apci{UControl{UFunction::TestFr, false}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Apci::decode(hex(c.wire));
    // The ASSERT macros return from the whole test, so a row that fails one of them also keeps the
    // later rows from running. It has to come first here because *r may only be read on success.
    if (c.expect) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.expect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Apci, EncodeTable) {
  // The first row traces both numbers: 300 doubled is 600 = 0x0258, sent as 58 02, and 32767
  // doubled is 0xFFFE, sent as FE FF.
  const std::pair<Apci, const char*> cases[] = {
      {Apci{IControl{300, 32767}, {}}, "68 04 58 02 FE FF"},
      {Apci{IControl{1, 2}, {0x64, 0x01}}, "68 06 02 00 04 00 64 01"},
      {Apci{SControl{5}, {}}, "68 04 01 00 0A 00"},
      {Apci{UControl{UFunction::StartDt, true}, {}}, "68 04 0B 00 00 00"},
      {Apci{UControl{UFunction::StopDt, true}, {}}, "68 04 23 00 00 00"},
      {Apci{UControl{UFunction::TestFr, true}, {}}, "68 04 83 00 00 00"},
  };
  for (const auto& [apci, wire] : cases) {
    auto r = apci.encode();
    ASSERT_TRUE(r);
    EXPECT_EQ(to_hex(*r), wire);
    EXPECT_EQ(Apci::decode(*r), apci);
  }
}

TEST(Apci, AsduThatTheLengthOctetCannotCarryIsRefused) {
  // The length octet counts four control octets plus the ASDU, so its limit of 253 leaves 249
  // octets for the ASDU. One more would need L=254, which decode rejects as well.
  Apci ok{IControl{0, 0}, Bytes(kMaxAsduSize, 1)};
  auto r = ok.encode();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1], 253);
  Apci long_one{IControl{0, 0}, Bytes(kMaxAsduSize + 1, 1)};
  EXPECT_EQ(long_one.encode().error().kind(), Iec104Error::Kind::AsduTooLong);
}

// ---- ASDU decode -----------------------------------------------------------------------------

TEST(Asdu, DecodeSingleAndSequence) {
  // Multi-octet fields arrive low octet first, so 0A 00 00 is address 10. The element octet 01
  // gives both the value true and the stored quality octet 1.
  auto a = Asdu::decode(hex("01 01 03 00 01 00 | 0A 00 00 | 01"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cause, 3);
  EXPECT_EQ(a->common_addr, 1);
  ASSERT_EQ(a->objects.size(), 1u);
  EXPECT_EQ(a->objects[0], (InformationObject{10, element::Single{true, 1}, std::nullopt}));

  // The second octet holds SQ in bit 7 and the object count in the lower seven: 82 is a sequence
  // of two. A sequence carries one address, and later objects get theirs by counting up from it,
  // here 10 and then 11.
  auto sq = Asdu::decode(hex("01 82 03 00 01 00 | 0A 00 00 | 01 00"));
  ASSERT_TRUE(sq);
  EXPECT_TRUE(sq->sq);
  ASSERT_EQ(sq->objects.size(), 2u);
  EXPECT_EQ(sq->objects[0].ioa, 10u);
  EXPECT_EQ(sq->objects[1].ioa, 11u);
  EXPECT_EQ(sq->objects[1].element, InformationElement(element::Single{false, 0}));
}

struct AsduErrorCase {
  const char* name;
  const char* wire;
  const char* error;
};

// The body length is checked against the count. Type 9 takes 3 address and 3 element octets, so
// two objects need 12 and the 9 present are refused. For an unknown type no element length is
// known, but the body must still hold a three-octet address, and the message reports the 2 octets
// left after the header.
TEST(Asdu, DecodeErrors) {
  const AsduErrorCase cases[] = {
      {"five octets", "01 01 03 00 01", "ASDU 过短:5 字节"},
      {"type 0", "00 01 03 00 01 00 0A 00 00 01", "未知类型标识 TI=0"},
      {"unknown type, 8 octets", "C8 01 03 00 01 00 0A 00", "ASDU 过短:2 字节"},
      {"count and body disagree", "09 02 03 00 01 00 | 01 00 00 AA BB CC | 02 00 00",
       "长度字段与实际数据不符:L=12,实际=9"},
      {"SQ without objects, with body", "01 80 03 00 01 00 | 0A 00 00", "长度字段与实际数据不符:L=0,实际=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Asdu::decode(hex(c.wire));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The page describes frames by shape() without decoding them: it must accept exactly what decode
// accepts, with the same count and first address.
TEST(Asdu, ShapeAgreesWithDecode) {
  const struct {
    const char* name;
    const char* wire;
    bool ok;
    bool encodes = true;  // a tolerated shape decodes, but is not written again
  } cases[] = {
      {"no objects", "01 00 03 00 01 00", true},
      {"sequence of no objects", "01 80 03 00 01 00", true},
      {"sequence of no objects, with an address", "01 80 03 00 01 00 | 0A 00 00", false},
      {"one object", "01 01 03 00 01 00 | 0A 00 00 | 01", true},
      {"sequence", "01 82 03 00 01 00 | 0A 00 00 | 01 00", true},
      {"count and body disagree", "09 02 03 00 01 00 | 01 00 00 AA BB CC | 02 00 00", false},
      {"tolerated length", "09 01 03 00 01 00 | 01 00 00 | 10 20", true, false},
      {"unknown type", "C8 01 03 00 01 00 | 07 00 00 | AA BB CC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = hex(c.wire);
    const auto shape = Asdu::shape(wire);
    const auto decoded = Asdu::decode(wire);
    ASSERT_EQ(decoded.has_value(), c.ok);
    ASSERT_EQ(shape.has_value(), c.ok);
    // On a refused row neither result holds a value, so nothing below may be dereferenced.
    if (!c.ok) continue;
    EXPECT_EQ(shape->objects, decoded->objects.size());
    // With no objects there is no first address to compare, and front() on an empty vector is
    // undefined.
    if (!decoded->objects.empty()) {
      EXPECT_EQ(shape->first_ioa, decoded->objects.front().ioa);
    }
    if (!c.encodes) continue;
    // What decodes encodes to the same octets.
    const auto again = decoded->encode();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(to_hex(*again), to_hex(wire));
  }
}

TEST(Asdu, ToleratedShapesBecomeRaw) {
  // A bitstring command with a qualifier octet the type does not have.
  auto bo = Asdu::decode(hex("33 01 06 00 01 00 | 01 00 00 | 01 02 03 04 05"));
  ASSERT_TRUE(bo);
  // Type 51 takes four octets and this body has five; Raw keeps all five instead of cutting the
  // last one off.
  EXPECT_EQ(bo->objects[0].element, InformationElement(element::Raw{{1, 2, 3, 4, 5}}));

  // Unknown type: one Raw object whatever the count says.
  auto unknown = Asdu::decode(hex("C8 05 03 00 01 00 | 07 00 00 | AA BB CC"));
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->objects.size(), 1u);
  EXPECT_EQ(unknown->objects[0].ioa, 7u);
  EXPECT_EQ(unknown->objects[0].element, InformationElement(element::Raw{{0xAA, 0xBB, 0xCC}}));

  // Normalized value of two octets instead of three.
  auto nv = Asdu::decode(hex("09 01 03 00 01 00 | 01 00 00 | 10 20"));
  ASSERT_TRUE(nv);
  EXPECT_EQ(nv->objects[0].element, InformationElement(element::Raw{{0x10, 0x20}}));

  // A time tag with minute 60: the whole element is raw and no time is kept.
  auto bad_time = Asdu::decode(hex("1E 01 03 00 01 00 | 01 00 00 | 01 | 00 00 3C 00 01 01 14"));
  ASSERT_TRUE(bad_time);
  // The third octet of the tag, 3C, is 60. Raw then holds eight octets, the element octet followed
  // by the seven of the tag, so nothing received is lost.
  EXPECT_FALSE(bad_time->objects[0].time);
  EXPECT_EQ(bad_time->objects[0].element, InformationElement(element::Raw{hex("01 00 00 3C 00 01 01 14")}));

  // A clock sync with month 13 keeps its octets.
  auto cs = Asdu::decode(hex("67 01 06 00 01 00 | 00 00 00 | 00 00 00 00 01 0D 14"));
  ASSERT_TRUE(cs);
  EXPECT_TRUE(std::holds_alternative<element::Raw>(cs->objects[0].element));
}

TEST(Asdu, ElementBitLayouts) {
  struct Case {
    std::uint8_t type;
    const char* element;
    InformationElement expect;
  };
  // Packed octets, traced: step C0 has bit 7 set and 0x40 in its lower seven bits, which is -64 in
  // seven-bit two's complement. Totals E3 gives 3 in the low five bits and three flags above.
  // Command 7E splits into 2 in bits 0-1, 31 in bits 2-6 and a clear bit 7. Double points 0 and 3
  // both read as Indeterminate, so the second field keeps the raw two bits to tell them apart.
  const Case cases[] = {
      {1, "F1", element::Single{true, 0xF1}},
      {3, "80", element::Double{DoublePointState::Indeterminate, 0, 0x80}},
      {3, "01", element::Double{DoublePointState::Off, 1, 0x01}},
      {3, "03", element::Double{DoublePointState::Indeterminate, 3, 0x03}},
      {5, "C0 00", element::Step{-64, true, 0}},
      {5, "3F 10", element::Step{63, false, 0x10}},
      {15, "FF FF FF FF E3", element::IntegratedTotals{-1, 3, true, true, true}},
      {45, "02", element::SingleCommand{false, 0, false}},  // bits 0-1 = 10 is not "on"
      {45, "85", element::SingleCommand{true, 1, true}},
      {46, "7E", element::DoubleCommand{2, 31, false}},
      {48, "00 80 FF", element::SetPoint{SetPointValue::normalized(-32768), 0x7F, true}},
      {51, "01 00 00 80", element::BitstringCommand{0x80000001u}},
      {106, "5F EA", element::DelayAcquisition{59999}},
      {112, "00 00 80 3F 41", element::Parameter{SetPointValue::floating(1.0f), 0x41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto e = decode_element(c.type, hex(c.element));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(*e, c.expect);
  }
  // 60 EA is 60000, one past the 59999 accepted in the table.
  EXPECT_EQ(decode_element(106, hex("60 EA")).error().message(), "时间字段非法:CP16 毫秒>59999");
  EXPECT_EQ(decode_element(7, hex("00 00 00 00")).error().message(), "信息元素长度不符:期望 5,实际 4");
}

TEST(Cp56Time2a, Checks) {
  // Each row is one step outside a limit: 60000 ms, minute 60, hour 24, day 0, month 0 and month
  // 13. A day above 31 cannot occur because the field has five bits.
  const std::pair<const char*, const char*> bad[] = {
      {"60 EA 00 00 01 01 14", "时间字段非法:毫秒>59999"}, {"00 00 3C 00 01 01 14", "时间字段非法:分钟>59"},
      {"00 00 00 18 01 01 14", "时间字段非法:小时>23"},    {"00 00 00 00 00 01 14", "时间字段非法:日越界"},
      {"00 00 00 00 01 00 14", "时间字段非法:月越界"},     {"00 00 00 00 01 0D 14", "时间字段非法:月越界"},
  };
  for (const auto& [wire, text] : bad) EXPECT_EQ(Cp56Time2a::decode(hex(wire)).error().message(), text) << wire;

  // Reserved bits are ignored; a day beyond the month's length is accepted.
  auto t = Cp56Time2a::decode(hex("5F EA FB 97 FF 42 FF"));
  ASSERT_TRUE(t);
  // FB gives minute 59 from its low six bits and a flag from bit 7; 97 gives hour 23 and another
  // flag. The fifth octet FF splits into day 31 and weekday 7, 42 gives month 2, and the low seven
  // bits of the last octet give 2000 + 127.
  EXPECT_EQ(*t, (Cp56Time2a{59999, 59, true, 23, true, 31, 7, 2, 2127}));

  // The year octet covers 2000 to 2127; a year outside that range is written as 0 rather than
  // wrapped.
  const std::pair<std::uint16_t, std::uint8_t> years[] = {{2127, 127}, {2128, 0}, {1999, 0}, {2026, 26}};
  for (auto [year, octet] : years) {
    Cp56Time2a c;
    c.year = year;
    std::uint8_t w[7];
    c.write(w);
    EXPECT_EQ(w[6], octet) << year;
  }
}

// ---- ASDU encode -----------------------------------------------------------------------------

InformationObject obj(std::uint32_t ioa, InformationElement e, std::optional<Cp56Time2a> t = std::nullopt) {
  return {ioa, std::move(e), t};
}

TEST(Asdu, EncodeErrors) {
  // The count has seven bits because the eighth is SQ, so 127 objects is the most one ASDU can
  // announce.
  Asdu many{1, false, 3, false, false, 0, 1, {}};
  for (std::uint32_t i = 0; i < 128; ++i) many.objects.push_back(obj(i, element::Single{}));
  EXPECT_EQ(many.encode().error().message(), "信息对象个数越界:128");

  Asdu sq_cmd{45, true, 6, false, false, 0, 1, {obj(1, element::SingleCommand{})}};
  EXPECT_EQ(sq_cmd.encode().error().message(), "类型 45 不允许 SQ=1");

  // A float element takes five octets, four of value and one of quality, where type 1 has room for
  // one.
  Asdu float_in_single{1, false, 3, false, false, 0, 1, {obj(1, element::Float{1.5f, 0})}};
  EXPECT_EQ(float_in_single.encode().error().message(), "信息元素长度不符:期望 1,实际 5");

  // Scaled and normalized elements are both three octets long, so this passes: encode compares
  // lengths, not which element alternative is held.
  Asdu scaled_in_normalized{9, false, 3, false, false, 0, 1, {obj(1, element::Scaled{5, 0})}};
  EXPECT_TRUE(scaled_in_normalized.encode());

  // 0x1000000 is the first address that does not fit in three octets.
  Asdu big_ioa{1, false, 3, false, false, 0, 1, {obj(0x1000000, element::Single{})}};
  EXPECT_EQ(big_ioa.encode().error().message(), "信息对象地址越界(24-bit):16777216");

  // Only the first address of a sequence is sent, so a receiver would read the second object as 6
  // instead of 7.
  Asdu sq_break{1, true, 3, false, false, 0, 1, {obj(5, element::Single{}), obj(7, element::Single{})}};
  EXPECT_EQ(sq_break.encode().error().message(), "SQ=1 要求信息对象地址连续,下标 1 处断裂");

  // A time tag is part of the length a type prescribes, so a missing or surplus one is reported as
  // a length mismatch.
  Asdu untimed_in_timed{30, false, 3, false, false, 0, 1, {obj(1, element::Single{})}};
  EXPECT_EQ(untimed_in_timed.encode().error().kind(), Iec104Error::Kind::AsduLengthMismatch);
  Asdu timed_in_untimed{1, false, 3, false, false, 0, 1, {obj(1, element::Single{}, Cp56Time2a{})}};
  EXPECT_EQ(timed_in_untimed.encode().error().kind(), Iec104Error::Kind::AsduLengthMismatch);

  Asdu zero{0, false, 3, false, false, 0, 1, {}};
  EXPECT_EQ(zero.encode().error().message(), "未知类型标识 TI=0");

  // 61 floats without SQ: 6 + 61 * 8 octets, more than an APDU carries.
  Asdu too_long{13, false, 3, false, false, 0, 1, {}};
  for (std::uint32_t i = 0; i < 61; ++i) too_long.objects.push_back(obj(i * 2, element::Float{}));
  // The buffer starts non-empty to show that a failed encode_to neither appends to it nor clears
  // it.
  std::vector<std::uint8_t> out{0xEE};
  EXPECT_EQ(too_long.encode_to(out).error().kind(), Iec104Error::Kind::AsduTooLong);
  EXPECT_EQ(out, Bytes{0xEE});  // left as it was
}

TEST(Asdu, HeaderOctets) {
  // The third octet packs the cause with both flags: 7 + 0x40 + 0x80 = C7. Then come originator
  // 09, common address 34 12 with the low octet first, the three-octet object address and 14,
  // which is 20.
  Asdu a{100, false, 7, true, true, 9, 0x1234, {obj(0, element::Interrogation{20})}};
  EXPECT_EQ(to_hex(*a.encode()), "64 01 C7 09 34 12 00 00 00 14");
}

// One object of every known type id survives encode and decode, alone and (where allowed) as a sequence.
TEST(Asdu, RoundTripEveryKnownType) {
  const Cp56Time2a t{12345, 7, false, 13, true, 28, 3, 11, 2026};
  auto sample = [&](std::uint8_t type) -> InformationElement {
    using namespace element;
    // Timed types share the sample of their base type, so type 30 needs no case of its own.
    switch (type_info(type).base) {
      case 1:
        return Single{true, 0x81};  // q is the whole octet, value bit included
      case 3:
        return Double{DoublePointState::On, 2, 0x42};
      // All three fields describe one octet and must agree, or the decoded copy would differ: 0x42
      // has 2 in its low two bits, which is On.
      case 5:
        return Step{-5, true, 0x01};
      case 7:
        return Bitstring{0xDEADBEEF, 0x10};
      case 9:
        return Normalized{-1234, 0x01};
      case 11:
        return Scaled{31000, 0x80};
      case 13:
        return Float{-2.5f, 0x00};
      case 15:
        return IntegratedTotals{-7, 31, true, false, true};
      case 21:
        return NormalizedNoQuality{77};
      case 45:
        return SingleCommand{true, 3, true};
      case 46:
        return DoubleCommand{1, 2, false};
      case 47:
        return RegulatingStep{2, 0, true};
      case 48:
        return SetPoint{SetPointValue::normalized(100), 0, true};
      case 49:
        return SetPoint{SetPointValue::scaled(-100), 5, false};
      case 50:
        return SetPoint{SetPointValue::floating(3.25f), 0, false};
      case 51:
        return BitstringCommand{0x01020304};
      case 100:
        return Interrogation{21};
      case 101:
        return CounterInterrogation{0x45};
      case 102:
        return Read{};
      case 103:
        return ClockSync{t};
      case 105:
        return ResetProcess{1};
      case 106:
        return DelayAcquisition{500};
      case 110:
        return Parameter{SetPointValue::normalized(1), 1};
      case 111:
        return Parameter{SetPointValue::scaled(2), 2};
      case 112:
        return Parameter{SetPointValue::floating(0.5f), 3};
      case 113:
        return ParameterActivation{1};
    }
    // A base id without a case above ends up here with no octets, and the loop below fails for it
    // wherever the type expects some.
    return Raw{};
  };
  for (std::uint8_t type : known_type_ids()) {
    SCOPED_TRACE(static_cast<int>(type));
    const auto& info = type_info(type);
    std::optional<Cp56Time2a> time = info.timed ? std::optional(t) : std::nullopt;
    std::vector<InformationObject> objects{obj(0xABCDEF, sample(type), time)};
    Asdu a{type, false, 6, false, false, 0, 0xFFFF, objects};
    // The function sees only the object, so the type id has to follow from the element it holds
    // and from whether a time is present.
    EXPECT_EQ(object_type_id(a.objects[0]), type);
    auto wire = a.encode();
    ASSERT_TRUE(wire) << wire.error().message();
    // element_len already includes the time tag: type 30 gives 6 + 3 + 8 = 17 octets.
    EXPECT_EQ(wire->size(), kAsduHeaderSize + kIoaSize + info.element_len);
    EXPECT_EQ(Asdu::decode(*wire), a);
    if (info.sq_allowed) {
      // The address must follow directly on the first one, otherwise make would not choose a
      // sequence.
      objects.push_back(obj(0xABCDEF + 1, sample(type), time));
      Asdu seq = Asdu::make(type, 1, 3, 0, objects);
      ASSERT_TRUE(seq.sq);
      auto w = seq.encode();
      ASSERT_TRUE(w);
      EXPECT_EQ(Asdu::decode(*w), seq);
    }
  }
}

// make sets SQ only for two or more objects with consecutive addresses and matching element types,
// and only for a type that allows it. The five cases break one condition at a time after the
// first, which meets them all.
TEST(Asdu, MakeDecidesSq) {
  auto singles = [](std::initializer_list<std::uint32_t> ioas) {
    std::vector<InformationObject> v;
    for (auto i : ioas) v.push_back(obj(i, element::Single{}));
    return v;
  };
  EXPECT_TRUE(Asdu::make(1, 1, 3, 0, singles({5, 6, 7})).sq);
  EXPECT_FALSE(Asdu::make(1, 1, 3, 0, singles({5, 7})).sq);
  EXPECT_FALSE(Asdu::make(1, 1, 3, 0, singles({5})).sq);
  EXPECT_FALSE(Asdu::make(45, 1, 6, 0, {obj(1, element::SingleCommand{}), obj(2, element::SingleCommand{})}).sq);
  EXPECT_FALSE(Asdu::make(1, 1, 3, 0, {obj(1, element::Single{}), obj(2, element::Double{})}).sq);
  // make takes the cause as the whole wire octet and splits it: 0xC3 is cause 3 with both flag
  // bits, 0x40 and 0x80, set.
  const auto a = Asdu::make(1, 1, 0xC3, 4, singles({1}));
  EXPECT_EQ(a.cause, 3);
  EXPECT_TRUE(a.negative);
  EXPECT_TRUE(a.test);
  EXPECT_EQ(a.originator, 4);
}

TEST(Asdu, MirroredReplyOfALongSequenceStaysEncodable) {
  // 127 floats in a sequence take 6 + 3 + 127 * 5 octets; mirrored without SQ each object needs
  // its own address, so only the first ones fit.
  std::vector<InformationObject> objects;
  for (std::uint32_t i = 0; i < 60; ++i) objects.push_back(obj(100 + i, element::Single{true, 0}));
  Asdu request = Asdu::make(1, 1, 6, 0, objects);
  ASSERT_TRUE(request.sq);
  const Asdu reply = Asdu::reject(request, cot::kUnknownType);
  EXPECT_FALSE(reply.sq);
  EXPECT_TRUE(reply.negative);
  auto wire = reply.encode();
  ASSERT_TRUE(wire) << wire.error().message();
  // Without SQ a single point takes 4 octets, 3 of address and 1 of element, so the 249 - 6 = 243
  // octets of body hold 60 objects.
  EXPECT_EQ(reply.objects.size(), (kMaxAsduSize - kAsduHeaderSize) / 4);
  // Objects stay in request order from address 100, so the last of 60 is 159.
  EXPECT_EQ(reply.objects.back().ioa, 100 + reply.objects.size() - 1);
}

TEST(Asdu, FloatsBeyondSinglePrecisionAreRefused) {
  EXPECT_EQ(*to_single(1.5), 1.5f);
  EXPECT_EQ(*to_single(-3.4e38), -3.4e38f);
  // The largest float is about 3.4028e38. Converting a double beyond it is undefined behaviour in
  // C++, so the range has to be checked before the cast.
  EXPECT_EQ(to_single(1e39).error().kind(), Iec104Error::Kind::FloatOutOfRange);
  EXPECT_FALSE(to_single(-std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace velk::iec104
