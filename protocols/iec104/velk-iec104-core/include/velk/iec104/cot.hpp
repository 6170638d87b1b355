// Causes of transmission: one table (value, the name code uses, the text the traffic view shows)
// from which the cot:: constants and the description lookup both come, so a cause is named and
// described in one place.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// X(value, name, text). A cause the records have always shown by its number keeps that text.
#define VELK_IEC104_CAUSES(X)                     \
  X(1, kPeriodic, "周期")                         \
  X(2, kBackground, "背景扫描")                   \
  X(3, kSpontaneous, "自发")                      \
  X(4, kInitialized, "初始化")                    \
  X(5, kRequest, "请求")                          \
  X(6, kActivation, "激活")                       \
  X(7, kActivationCon, "激活确认")                \
  X(8, kDeactivation, "停止激活")                 \
  X(9, kDeactivationCon, "cot-09")                \
  X(10, kActivationTerm, "激活终止")              \
  X(11, kReturnRemote, "遥控返回")                \
  X(12, kReturnLocal, "当地返回")                 \
  X(13, kFileTransfer, "文件传输")                \
  X(20, kInterrogated, "站总召响应")              \
  X(21, kInterrogatedGroup1, "组总召响应")        \
  X(22, kInterrogatedGroup2, "组总召响应")        \
  X(23, kInterrogatedGroup3, "组总召响应")        \
  X(24, kInterrogatedGroup4, "组总召响应")        \
  X(25, kInterrogatedGroup5, "组总召响应")        \
  X(26, kInterrogatedGroup6, "组总召响应")        \
  X(27, kInterrogatedGroup7, "组总召响应")        \
  X(28, kInterrogatedGroup8, "组总召响应")        \
  X(29, kInterrogatedGroup9, "组总召响应")        \
  X(30, kInterrogatedGroup10, "组总召响应")       \
  X(31, kInterrogatedGroup11, "组总召响应")       \
  X(32, kInterrogatedGroup12, "组总召响应")       \
  X(33, kInterrogatedGroup13, "组总召响应")       \
  X(34, kInterrogatedGroup14, "组总召响应")       \
  X(35, kInterrogatedGroup15, "组总召响应")       \
  X(36, kInterrogatedGroup16, "组总召响应")       \
  X(37, kCounterInterrogated, "电度全组响应")     \
  X(38, kCounterInterrogatedGroup1, "电度组响应") \
  X(39, kCounterInterrogatedGroup2, "电度组响应") \
  X(40, kCounterInterrogatedGroup3, "电度组响应") \
  X(41, kCounterInterrogatedGroup4, "电度组响应") \
  X(44, kUnknownType, "未知类型标识")             \
  X(45, kUnknownCause, "未知传输原因")            \
  X(46, kUnknownCommonAddr, "未知公共地址")       \
  X(47, kUnknownIoa, "未知信息对象地址")

namespace velk::iec104 {

namespace cot {
#define VELK_IEC104_CAUSE_CONSTANT(value, name, text) inline constexpr std::uint8_t name = value;
VELK_IEC104_CAUSES(VELK_IEC104_CAUSE_CONSTANT)
#undef VELK_IEC104_CAUSE_CONSTANT

// The cause octet of the ASDU header: the cause in its low six bits, then P/N (the negative
// confirmation) and T (test).
inline constexpr std::uint8_t kCauseMask = 0x3F;
inline constexpr std::uint8_t kNegativeBit = 0x40;
inline constexpr std::uint8_t kTestBit = 0x80;
inline constexpr std::size_t kCount = kCauseMask + 1;

constexpr std::uint8_t octet(std::uint8_t cause, bool negative, bool test) {
  return static_cast<std::uint8_t>((cause & kCauseMask) | (negative ? kNegativeBit : 0) | (test ? kTestBit : 0));
}

// The table's texts by cause; empty where the table has none.
inline constexpr std::array<std::string_view, kCount> kTexts = [] {
  std::array<std::string_view, kCount> texts{};
#define VELK_IEC104_CAUSE_TEXT(value, name, text) texts[value] = text;
  VELK_IEC104_CAUSES(VELK_IEC104_CAUSE_TEXT)
#undef VELK_IEC104_CAUSE_TEXT
  return texts;
}();

// The table's text of a cause; empty for a cause it does not list.
constexpr std::string_view text(std::uint8_t cause) { return cause < kCount ? kTexts[cause] : std::string_view{}; }
}  // namespace cot

}  // namespace velk::iec104
