#include "velk/iec104/describe.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velk::iec104 {
namespace {

TEST(Describe, Names) {
  const std::pair<int, const char*> types[] = {
      {1, "M_SP_NA_1 单点"},
      {100, "C_IC_NA_1 总召唤"},
      {104, "C_TS_NA_1 时钟响应"},
      {2, "旧式时标族(104 禁用)"},
      {17, "旧式时标族(104 禁用)"},
      {39, "M_EP_*_1 事件计数"},
      {64, "命令扩展(带时标/脉冲)"},
      {125, "文件传输"},
      {0, "TI-0"},
      {22, "TI-22"},
      {200, "TI-200"},
      {255, "TI-255"},
  };
  for (auto [t, name] : types) EXPECT_EQ(type_name(static_cast<std::uint8_t>(t)), name) << t;
  const std::pair<int, const char*> causes[] = {
      {3, "自发"},
      {9, "cot-09"},
      {0, "cot-00"},
      {21, "组总召响应"},
      {36, "组总召响应"},
      {41, "电度组响应"},
      {47, "未知信息对象地址"},
      {63, "cot-63"},
  };
  for (auto [c, name] : causes) EXPECT_EQ(cause_name(static_cast<std::uint8_t>(c)), name) << c;
}

// A summary written over an older one (a ring slot's) must be the summary a fresh one gets, whatever
// frame the older one described: no field of the former frame may remain.
TEST(Describe, OverAnOlderSummary) {
  using B = std::vector<std::uint8_t>;
  const B frames[] = {
      {0x68, 0x04, 0x07, 0x00, 0x00, 0x00},                                     // STARTDT act
      {0x68, 0x04, 0x83, 0x00, 0x00, 0x00},                                     // TESTFR con
      {0x68, 0x04, 0x01, 0x00, 0x10, 0x00},                                     // S, N(R) 8
      {0x68, 0x04, 0x02, 0x00, 0x04, 0x00},                                     // I without an ASDU
      {0x68, 0x0E, 0x00, 0x00, 0x02, 0x00, 0x64, 0x01, 0x06, 0x00, 0x01, 0x00,  // GI activation
       0x00, 0x00, 0x00, 0x14},
      {0x68, 0x10, 0x04, 0x00, 0x02, 0x00, 0x01, 0x82, 0x14, 0x00, 0x01, 0x00,  // M_SP_NA_1, SQ, 2 points
       0x01, 0x00, 0x00, 0x01, 0x00},
      {0x68, 0x0D, 0x06, 0x00, 0x02, 0x00, 0xC8, 0x01, 0x47, 0x00, 0x01, 0x00,  // unknown type, negative
       0x05, 0x00, 0x00},
      {0x68, 0x05, 0x08, 0x00, 0x02, 0x00, 0x01},                               // ASDU of one octet
      {0x68, 0x0C, 0x0A, 0x00, 0x02, 0x00, 0x01, 0x01, 0x03, 0x00, 0x01, 0x00,  // objects that do not fit
       0x07, 0x00},
      {0x68, 0x04, 0x0F, 0x00, 0x00, 0x00},  // no U function
      {0x68, 0x05, 0x01, 0x00},              // shorter than its length
      {0x01, 0x02},                          // no APCI
  };
  for (const auto& older : frames) {
    for (const auto& frame : frames) {
      FrameSummary s = describe_apdu(older);
      describe_apdu(frame, s);
      EXPECT_EQ(s, describe_apdu(frame)) << "frame of " << frame.size() << " octets over one of " << older.size();
    }
  }
  const auto gi = describe_apdu(frames[4]);
  ASSERT_TRUE(gi.asdu);
  EXPECT_EQ(gi.format, "I");
  EXPECT_EQ(gi.asdu->type_name, "C_IC_NA_1 总召唤");
  EXPECT_EQ(gi.asdu->first_ioa, 0u);
  EXPECT_TRUE(gi.asdu->decoded);
  const auto unknown = describe_apdu(frames[6]);
  ASSERT_TRUE(unknown.asdu);
  EXPECT_EQ(unknown.asdu->type_name, "TI-200");
  EXPECT_TRUE(unknown.asdu->negative);
  EXPECT_EQ(describe_apdu(frames[9]).format, "BAD");
  EXPECT_TRUE(describe_apdu(frames[9]).error);
}

}  // namespace
}  // namespace velk::iec104
