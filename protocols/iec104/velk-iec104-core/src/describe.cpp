#include "velk/iec104/describe.hpp"

#include "velk/iec104/cot.hpp"
#include "velk/iec104/qualifier.hpp"

#include <fmt/format.h>

#include <iterator>

namespace velk::iec104 {

namespace {

// The fixed name of a type id; empty for the ranges and unknown ids, whose names are composed.
std::string_view fixed_type_name(std::uint8_t t) {
  switch (t) {
    case M_SP_NA_1:
      return "M_SP_NA_1 单点";
    case M_DP_NA_1:
      return "M_DP_NA_1 双点";
    case M_ST_NA_1:
      return "M_ST_NA_1 步位置";
    case M_BO_NA_1:
      return "M_BO_NA_1 比特串";
    case M_ME_NA_1:
      return "M_ME_NA_1 归一化测量";
    case M_ME_NB_1:
      return "M_ME_NB_1 标度化测量";
    case M_ME_NC_1:
      return "M_ME_NC_1 浮点测量";
    case M_IT_NA_1:
      return "M_IT_NA_1 电度";
    case M_PS_NA_1:
      return "M_PS_NA_1 打包单点";
    case M_ME_ND_1:
      return "M_ME_ND_1 归一化(无质量)";
    case M_SP_TB_1:
      return "M_SP_TB_1 单点+时标";
    case M_DP_TB_1:
      return "M_DP_TB_1 双点+时标";
    case M_ST_TB_1:
      return "M_ST_TB_1 步位置+时标";
    case M_BO_TB_1:
      return "M_BO_TB_1 比特串+时标";
    case M_ME_TD_1:
      return "M_ME_TD_1 归一化+时标";
    case M_ME_TE_1:
      return "M_ME_TE_1 标度化+时标";
    case M_ME_TF_1:
      return "M_ME_TF_1 浮点+时标";
    case M_IT_TB_1:
      return "M_IT_TB_1 电度+时标";
    case C_SC_NA_1:
      return "C_SC_NA_1 单命令";
    case C_DC_NA_1:
      return "C_DC_NA_1 双命令";
    case C_RC_NA_1:
      return "C_RC_NA_1 步命令";
    case C_SE_NA_1:
      return "C_SE_NA_1 设定(归一化)";
    case C_SE_NB_1:
      return "C_SE_NB_1 设定(标度化)";
    case C_SE_NC_1:
      return "C_SE_NC_1 设定(浮点)";
    case C_BO_NA_1:
      return "C_BO_NA_1 比特串命令";
    case C_IC_NA_1:
      return "C_IC_NA_1 总召唤";
    case C_CI_NA_1:
      return "C_CI_NA_1 电度召唤";
    case C_RD_NA_1:
      return "C_RD_NA_1 读进程";
    case C_CS_NA_1:
      return "C_CS_NA_1 时钟同步";
    case C_TS_NA_1:
      return "C_TS_NA_1 时钟响应";
    case C_RP_NA_1:
      return "C_RP_NA_1 进程重启";
    case C_CD_NA_1:
      return "C_CD_NA_1 时钟延迟";
    case P_ME_NA_1:
      return "P_ME_NA_1 参数(归一化)";
    case P_ME_NB_1:
      return "P_ME_NB_1 参数(标度化)";
    case P_ME_NC_1:
      return "P_ME_NC_1 参数(浮点)";
    case P_AC_NA_1:
      return "P_AC_NA_1 参数操作";
    default:
      break;
  }
  return {};
}

// The names are written over `out`, whose buffer a ring's older record lends: describing a frame
// then allocates nothing once the ring has gone round.
void assign_type_name(std::uint8_t t, std::string& out) {
  std::string_view name = fixed_type_name(t);
  if (name.empty()) {
    // The old time-tagged ids alternate with the untagged ones up to M_IT_TA_1, so only even ids
    // match there; from M_IT_TA_1 to M_EP_TC_1 they are consecutive. An id in no range, such as
    // 22, keeps an empty name and becomes "TI-22" below.
    if ((t >= M_SP_TA_1 && t <= M_IT_TA_1 && t % 2 == 0) || (t >= M_IT_TA_1 && t <= M_EP_TC_1))
      name = "旧式时标族(104 禁用)";
    else if (t >= M_EP_TD_1 && t <= M_EP_TF_1)
      name = "M_EP_*_1 事件计数";
    else if (t > C_BO_NA_1 && t <= C_BO_TA_1)
      name = "命令扩展(带时标/脉冲)";
    else if (t >= F_FR_NA_1 && t <= F_SC_NB_1)
      name = "文件传输";
  }
  if (!name.empty()) {
    out.assign(name);
    return;
  }
  out.clear();
  fmt::format_to(std::back_inserter(out), "TI-{}", t);
}

// The caller strips the P/N and test bits first: `c` is looked up as it comes. A cause without a
// text is padded to two digits, so 5 would read "cot-05".
void assign_cause_name(std::uint8_t c, std::string& out) {
  if (const auto text = cot::text(c); !text.empty()) {
    out.assign(text);
    return;
  }
  out.clear();
  fmt::format_to(std::back_inserter(out), "cot-{:02}", c);
}

}  // namespace

std::string type_name(std::uint8_t t) {
  std::string out;
  assign_type_name(t, out);
  return out;
}

std::string cause_name(std::uint8_t c) {
  std::string out;
  assign_cause_name(c, out);
  return out;
}

std::string_view u_command_name(UFunction f, bool con) {
  switch (f) {
    case UFunction::StartDt:
      return con ? "STARTDT-CON" : "STARTDT-ACT";
    case UFunction::StopDt:
      return con ? "STOPDT-CON" : "STOPDT-ACT";
    case UFunction::TestFr:
      return con ? "TESTFR-CON" : "TESTFR-ACT";
  }
  return {};
}

FrameSummary describe_apdu(std::span<const std::uint8_t> octets) {
  FrameSummary s;
  describe_apdu(octets, s);
  return s;
}

namespace {

// The U function of a control octet that names one.
std::optional<UControl> u_control(std::uint8_t c1) {
  // The whole octet must equal one of the six codes. Low bits 11 with any other pattern, such as
  // two functions at once, give nullopt, which describe_apdu reports as BAD.
  for (auto f : {UFunction::StartDt, UFunction::StopDt, UFunction::TestFr})
    for (bool con : {false, true})
      if (c1 == u_code(f, con)) return UControl{f, con};
  return std::nullopt;
}

}  // namespace

// Reads the octets where they are (Apci::decode would copy the ASDU out), and writes every field
// of `s`, reusing the buffers it holds.
void describe_apdu(std::span<const std::uint8_t> octets, FrameSummary& s) {
  const std::uint8_t* p = octets.data();
  const std::size_t n = octets.size();
  // The size test comes first, so nothing is read from an empty or short span. The length octet
  // does not count itself or the start octet: a length of 4 means exactly 6 octets, and a trailing
  // octet makes the frame BAD.
  const bool whole =
      n >= kApciSize && p[0] == kStartByte && p[1] >= kMinLength && p[1] <= kMaxLength && n == std::size_t{p[1]} + 2;
  const std::uint8_t c1 = whole ? p[2] : 0;
  const std::optional<UControl> u = whole && (c1 & 0x03) == 0x03 ? u_control(c1) : std::nullopt;
  s.send_seq.reset();
  s.recv_seq.reset();
  // Left in place for a U frame, so that its string's buffer is reused by the assign further down.
  if (!u) s.u_command.reset();
  if (!whole || ((c1 & 0x03) == 0x03 && !u)) {
    // Apci::decode tells what is wrong (it refuses these octets as this check does).
    auto apci = Apci::decode(octets);
    s.format = "BAD";
    // The error holds a value on this path even if decode accepts the octets; it is then an empty
    // string.
    s.error = apci ? std::string() : apci.error().message();
    s.asdu.reset();
    return;
  }
  s.error.reset();
  // Sequence numbers are 15 bits, low octet first, above a format bit that the shift drops: 0x02
  // 0x01 gives 0x0102 >> 1 = 129.
  const auto seq = [p](std::size_t i) { return static_cast<std::uint16_t>((p[i] | p[i + 1] << 8) >> 1); };
  if ((c1 & 0x03) == 0x01) {
    s.format = "S";
    s.recv_seq = seq(4);
    s.asdu.reset();
    return;
  }
  if (u) {
    s.format = "U";
    if (!s.u_command) s.u_command.emplace();
    s.u_command->assign(u_command_name(u->function, u->confirm));
    s.asdu.reset();
    return;
  }
  s.format = "I";
  s.send_seq = seq(2);
  s.recv_seq = seq(4);
  const auto a = octets.subspan(kApciSize);
  if (a.empty()) {
    s.asdu.reset();
    return;
  }
  // An ASDU summary from an earlier frame is kept for its strings' buffers and still holds that
  // frame's values, so each field needs assigning below, also when the ASDU is too short to supply
  // it.
  if (!s.asdu) s.asdu.emplace();
  AsduSummary& m = *s.asdu;
  m.type_id = a[0];
  assign_type_name(a[0], m.type_name);
  // A cause octet of 0x6C gives cause 44 with `negative` set and `test` clear. If the ASDU ends
  // before this octet, cause is 0 and both flags are false.
  m.cause = a.size() >= 3 ? a[2] & cot::kCauseMask : 0;
  assign_cause_name(m.cause, m.cause_name);
  m.negative = a.size() >= 3 && (a[2] & cot::kNegativeBit) != 0;
  m.test = a.size() >= 3 && (a[2] & cot::kTestBit) != 0;
  m.sq = a.size() >= 2 && (a[1] & vsq::kSequence) != 0;
  m.objects = a.size() >= 2 ? a[1] & vsq::kCountMask : 0;
  m.common_addr = a.size() >= 6 ? static_cast<std::uint16_t>(a[4] | a[5] << 8) : 0;
  m.first_ioa.reset();
  // Three octets, low first: 0x01 0x40 0x00 is address 16385. The address stays unset when the
  // ASDU ends before it.
  if (a.size() >= 9) m.first_ioa = static_cast<std::uint32_t>(a[6] | a[7] << 8 | a[8] << 16);
  m.decoded = false;
  // If the shape is refused, the count and address read from the raw header stand and `decoded`
  // stays false. If it is accepted, its count replaces the header's, and its address does so only
  // when it has one.
  if (auto d = Asdu::shape(a)) {
    m.decoded = true;
    m.objects = static_cast<std::uint32_t>(d->objects);
    if (d->first_ioa) m.first_ioa = d->first_ioa;
  }
}

// An element of a kind not tested here gives a default PointReading.
PointReading read_point(const InformationElement& e) {
  using namespace element;
  if (const auto* x = std::get_if<Single>(&e)) return {x->value ? 1.0 : 0.0, x->q};
  if (const auto* x = std::get_if<Double>(&e)) {
    // Off reads as 1 and On as 2, unlike a single point's 0 and 1; any other state passes its raw
    // value through.
    const double v = x->state == DoublePointState::Off ? 1 : x->state == DoublePointState::On ? 2 : x->raw;
    return {v, x->q};
  }
  if (const auto* x = std::get_if<Step>(&e)) return {static_cast<double>(x->value), 0};
  if (const auto* x = std::get_if<Bitstring>(&e)) return {static_cast<double>(x->bits), 0};
  if (const auto* x = std::get_if<Normalized>(&e)) return {static_cast<double>(x->value), x->q};
  if (const auto* x = std::get_if<Scaled>(&e)) return {static_cast<double>(x->value), x->q};
  if (const auto* x = std::get_if<Float>(&e)) return {static_cast<double>(x->value), x->q};
  // The quality octet carries the counter's sequence number in its low five bits, with carry as 32
  // and adjusted as 64: sequence 3 with both set gives 99. The sum keeps these apart only while
  // the sequence is below 32.
  if (const auto* x = std::get_if<IntegratedTotals>(&e))
    return {static_cast<double>(x->counter), static_cast<std::uint8_t>(x->seq + 32 * x->carry + 64 * x->adjusted)};
  return {};
}

}  // namespace velk::iec104
