/*
 * Checks the events a station reports and their JSON text. Octets written as hex go through
 * describe_frame and to_json, which also exercises the APDU decoder. Data events are built from an
 * ASDU in memory, and the smaller records are compared as whole texts.
 */
#include "velk/iec104sim/events.hpp"
#include "hex.hpp"

#include <gtest/gtest.h>

namespace velk::iec104sim {
namespace {

using namespace iec104;
using iec104::testing::hex;

TEST(Events, FrameJson) {
  struct Case {
    const char* wire;
    const char* summary;  // the JSON of the summary member
  };
  // Sequence numbers sit above the lowest bit: 0A 00 gives 5, and 02 00 04 00 gives 1 and 2. The
  // third frame announces 4 octets but carries 3. In the fifth, 85 means a sequence of 5 objects,
  // none of which follow, hence "decoded" is false.
  const Case cases[] = {
      {"68 04 43 00 00 00", R"({"format":"U","uCommand":"TESTFR-ACT"})"},
      {"68 04 01 00 0A 00", R"({"format":"S","recvSeq":5})"},
      {"68 04 07 00 00", R"({"format":"BAD","error":"帧过短:需要 6 字节,实际 5"})"},
      {"68 0E 02 00 04 00 64 01 06 00 01 00 00 00 00 14",
       R"({"format":"I","sendSeq":1,"recvSeq":2,"asdu":{"typeId":100,"typeName":"C_IC_NA_1 总召唤","cause":6,)"
       R"("causeName":"激活","negative":false,"test":false,"sq":false,"commonAddr":1,"objects":1,"firstIoa":0,"decoded":true}})"},
      {"68 06 00 00 00 00 01 85",
       R"({"format":"I","sendSeq":0,"recvSeq":0,"asdu":{"typeId":1,"typeName":"M_SP_NA_1 单点","cause":0,)"
       R"("causeName":"cot-00","negative":false,"test":false,"sq":true,"commonAddr":0,"objects":5,"decoded":false}})"},
      {"68 04 00 00 00 00", R"({"format":"I","sendSeq":0,"recvSeq":0})"},
  };
  for (const auto& c : cases) {
    LinkFrameRecord r{true, hex(c.wire), std::nullopt, WallTime{} + std::chrono::milliseconds(1234)};
    const auto json = to_json(describe_frame("d1", r));
    const auto at = json.find(R"("summary":)");
    ASSERT_NE(at, std::string::npos);
    // Skips the 10 characters of the key with its colon, then compares only as many characters as
    // the case gives.
    EXPECT_EQ(json.substr(at + 10, std::string(c.summary).size()), c.summary) << c.wire;
    EXPECT_TRUE(json.starts_with(R"({"deviceId":"d1","direction":"rx","raw":[)")) << json;
    EXPECT_TRUE(json.ends_with(R"("tsMs":1234})")) << json;
  }
  // The inner error comes from decoding the octets, the outer one from the link record. A time
  // before the epoch is written as 0.
  LinkFrameRecord skipped{true, hex("01 02"), "跳过垃圾 2/2 字节", WallTime{} - std::chrono::seconds(5)};
  EXPECT_EQ(
      to_json(describe_frame("d", skipped)),
      R"({"deviceId":"d","direction":"rx","raw":[1,2],"summary":{"format":"BAD","error":"帧过短:需要 6 字节,实际 2"},)"
      R"("error":"跳过垃圾 2/2 字节","tsMs":0})");
}

TEST(Events, DataEvents) {
  // The events report types 3, 15 and 45, because the type is taken from each object and that of
  // the ASDU is only the fallback.
  Asdu a = Asdu::make(3, 1, cot::kSpontaneous, 0,
                      {{5, element::Double{DoublePointState::Indeterminate, 3, 0x83}, std::nullopt},
                       {6, element::IntegratedTotals{-9, 4, true, true, false}, std::nullopt},
                       {7, element::SingleCommand{}, std::nullopt}});
  const auto ev = data_events("d", a);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (IecDataEvent{"d", 5, 3, 3.0, 0x83, 3}));
  // The quality of a counter is its sequence number 4 plus the two set flags, 32 and 64.
  EXPECT_EQ(ev[1], (IecDataEvent{"d", 6, 15, -9.0, 4 + 32 + 64, 3}));
  // A command has no point value, so the member is written as null.
  EXPECT_EQ(to_json(ev[2]), R"({"deviceId":"d","ioa":7,"ti":45,"value":null,"quality":0,"cot":3})");
  EXPECT_EQ(to_json(IecClientsEvent{"d", 2}), R"({"deviceId":"d","clients":2})");
}

TEST(Events, StatusJson) {
  EXPECT_EQ(to_json(ServerStatusEvent{"d", true, 2404, "监听中"}),
            R"({"deviceId":"d","running":true,"port":2404,"detail":"监听中"})");
}

}  // namespace
}  // namespace velk::iec104sim
