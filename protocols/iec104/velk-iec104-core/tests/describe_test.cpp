#include "velk/iec104/describe.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velk::iec104
