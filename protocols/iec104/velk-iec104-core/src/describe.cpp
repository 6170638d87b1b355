#include "velk/iec104/describe.hpp"

#include "velk/iec104/cot.hpp"
#include "velk/iec104/qualifier.hpp"

#include <fmt/format.h>

namespace velk::iec104 {

std::string type_name(std::uint8_t t) {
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
  if ((t >= M_SP_TA_1 && t <= M_IT_TA_1 && t % 2 == 0) || (t >= M_IT_TA_1 && t <= M_EP_TC_1))
    return "旧式时标族(104 禁用)";
  if (t >= M_EP_TD_1 && t <= M_EP_TF_1) return "M_EP_*_1 事件计数";
  if (t > C_BO_NA_1 && t <= C_BO_TA_1) return "命令扩展(带时标/脉冲)";
  if (t >= F_FR_NA_1 && t <= F_SC_NB_1) return "文件传输";
  return fmt::format("TI-{}", t);
}

std::string cause_name(std::uint8_t c) {
  if (const auto text = cot::text(c); !text.empty()) return std::string(text);
  return fmt::format("cot-{:02}", c);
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
  auto apci = Apci::decode(octets);
  if (!apci) {
    s.format = "BAD";
    s.error = apci.error().message();
    return s;
  }
  if (const auto* sc = std::get_if<SControl>(&apci->control)) {
    s.format = "S";
    s.recv_seq = sc->recv_seq;
    return s;
  }
  if (const auto* u = std::get_if<UControl>(&apci->control)) {
    s.format = "U";
    s.u_command = std::string(u_command_name(u->function, u->confirm));
    return s;
  }
  const auto& i = std::get<IControl>(apci->control);
  s.format = "I";
  s.send_seq = i.send_seq;
  s.recv_seq = i.recv_seq;
  const auto& a = apci->asdu;
  if (a.empty()) return s;
  AsduSummary m;
  m.type_id = a[0];
  m.type_name = type_name(a[0]);
  m.cause = a.size() >= 3 ? a[2] & cot::kCauseMask : 0;
  m.cause_name = cause_name(m.cause);
  if (a.size() >= 3) {
    m.negative = (a[2] & cot::kNegativeBit) != 0;
    m.test = (a[2] & cot::kTestBit) != 0;
  }
  if (a.size() >= 2) {
    m.sq = (a[1] & vsq::kSequence) != 0;
    m.objects = a[1] & vsq::kCountMask;
  }
  if (a.size() >= 6) m.common_addr = static_cast<std::uint16_t>(a[4] | a[5] << 8);
  if (a.size() >= 9) m.first_ioa = static_cast<std::uint32_t>(a[6] | a[7] << 8 | a[8] << 16);
  if (auto d = Asdu::shape(a)) {
    m.decoded = true;
    m.objects = static_cast<std::uint32_t>(d->objects);
    if (d->first_ioa) m.first_ioa = d->first_ioa;
  }
  s.asdu = std::move(m);
  return s;
}

PointReading read_point(const InformationElement& e) {
  using namespace element;
  if (const auto* x = std::get_if<Single>(&e)) return {x->value ? 1.0 : 0.0, x->q};
  if (const auto* x = std::get_if<Double>(&e)) {
    const double v = x->state == DoublePointState::Off ? 1 : x->state == DoublePointState::On ? 2 : x->raw;
    return {v, x->q};
  }
  if (const auto* x = std::get_if<Step>(&e)) return {static_cast<double>(x->value), 0};
  if (const auto* x = std::get_if<Bitstring>(&e)) return {static_cast<double>(x->bits), 0};
  if (const auto* x = std::get_if<Normalized>(&e)) return {static_cast<double>(x->value), x->q};
  if (const auto* x = std::get_if<Scaled>(&e)) return {static_cast<double>(x->value), x->q};
  if (const auto* x = std::get_if<Float>(&e)) return {static_cast<double>(x->value), x->q};
  if (const auto* x = std::get_if<IntegratedTotals>(&e))
    return {static_cast<double>(x->counter), static_cast<std::uint8_t>(x->seq + 32 * x->carry + 64 * x->adjusted)};
  return {};
}

}  // namespace velk::iec104
