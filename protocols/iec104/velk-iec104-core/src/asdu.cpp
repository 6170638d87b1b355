/*
 * Converts ASDUs between octets and typed objects, guided by one table of element lengths, SQ
 * permission, time tags and base types. Decoding settles the layout from the header and the
 * length, then splits the body into addresses, values and tags; an element that does not fit its
 * type is kept as raw octets, so it does not cost the whole ASDU. Encoding checks objects against
 * the same table and takes its output back on failure. A tagged type is handled as its untagged
 * base type plus a time, and both directions rely on that split.
 */
#include "velk/iec104/asdu.hpp"

#include "velk/iec104/apci.hpp"
#include "velk/iec104/cot.hpp"
#include "velk/iec104/qualifier.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace velk::iec104 {

namespace {

// Indexed by the raw type octet, so the 256 entries cover every value it can have; an octet with
// no call below keeps TypeInfo's defaults. The length is that of the element without its address
// but with its time tag: M_ME_TD_1 is 10, the 3 of its base M_ME_NA_1 plus 7 for the tag. The two
// must stay 7 apart, as decode cuts the tag off and hands the rest to the base type.
constexpr std::array<TypeInfo, 256> make_table() {
  std::array<TypeInfo, 256> t{};
  auto set = [&](std::uint8_t id, const char* m, std::uint8_t len, bool sq, std::uint8_t base) {
    // Tagged types are told by their range, 30 to 37. A tagged type added outside it, such as 58,
    // would count as untimed unless this condition changes too.
    t[id] = TypeInfo{true, m, len, sq, id >= M_SP_TB_1 && id <= M_IT_TB_1, base};
  };
  set(M_SP_NA_1, "M_SP_NA_1", 1, true, M_SP_NA_1);
  set(M_DP_NA_1, "M_DP_NA_1", 1, true, M_DP_NA_1);
  set(M_ST_NA_1, "M_ST_NA_1", 2, true, M_ST_NA_1);
  set(M_BO_NA_1, "M_BO_NA_1", 5, true, M_BO_NA_1);
  set(M_ME_NA_1, "M_ME_NA_1", 3, true, M_ME_NA_1);
  set(M_ME_NB_1, "M_ME_NB_1", 3, true, M_ME_NB_1);
  set(M_ME_NC_1, "M_ME_NC_1", 5, true, M_ME_NC_1);
  set(M_IT_NA_1, "M_IT_NA_1", 5, true, M_IT_NA_1);
  set(M_ME_ND_1, "M_ME_ND_1", 2, true, M_ME_ND_1);
  set(M_SP_TB_1, "M_SP_TB_1", 8, true, M_SP_NA_1);
  set(M_DP_TB_1, "M_DP_TB_1", 8, true, M_DP_NA_1);
  set(M_ST_TB_1, "M_ST_TB_1", 9, true, M_ST_NA_1);
  set(M_BO_TB_1, "M_BO_TB_1", 12, true, M_BO_NA_1);
  set(M_ME_TD_1, "M_ME_TD_1", 10, true, M_ME_NA_1);
  set(M_ME_TE_1, "M_ME_TE_1", 10, true, M_ME_NB_1);
  set(M_ME_TF_1, "M_ME_TF_1", 12, true, M_ME_NC_1);
  set(M_IT_TB_1, "M_IT_TB_1", 12, true, M_IT_NA_1);
  set(C_SC_NA_1, "C_SC_NA_1", 1, false, C_SC_NA_1);
  set(C_DC_NA_1, "C_DC_NA_1", 1, false, C_DC_NA_1);
  set(C_RC_NA_1, "C_RC_NA_1", 1, false, C_RC_NA_1);
  set(C_SE_NA_1, "C_SE_NA_1", 3, false, C_SE_NA_1);
  set(C_SE_NB_1, "C_SE_NB_1", 3, false, C_SE_NB_1);
  set(C_SE_NC_1, "C_SE_NC_1", 5, false, C_SE_NC_1);
  set(C_BO_NA_1, "C_BO_NA_1", 4, false, C_BO_NA_1);
  set(C_IC_NA_1, "C_IC_NA_1", 1, false, C_IC_NA_1);
  set(C_CI_NA_1, "C_CI_NA_1", 1, false, C_CI_NA_1);
  set(C_RD_NA_1, "C_RD_NA_1", 0, false, C_RD_NA_1);
  set(C_CS_NA_1, "C_CS_NA_1", 7, false, C_CS_NA_1);
  set(C_RP_NA_1, "C_RP_NA_1", 1, false, C_RP_NA_1);
  set(C_CD_NA_1, "C_CD_NA_1", 2, false, C_CD_NA_1);
  set(P_ME_NA_1, "P_ME_NA_1", 3, false, P_ME_NA_1);
  set(P_ME_NB_1, "P_ME_NB_1", 3, false, P_ME_NB_1);
  set(P_ME_NC_1, "P_ME_NC_1", 5, false, P_ME_NC_1);
  set(P_AC_NA_1, "P_AC_NA_1", 1, false, P_AC_NA_1);
  return t;
}
constexpr auto kTypes = make_table();
// Must name the same types as the calls in make_table. The size is fixed by hand: one name too
// many does not compile, one too few leaves a 0 at the end.
constexpr std::array<std::uint8_t, 34> kKnown{
    M_SP_NA_1, M_DP_NA_1, M_ST_NA_1, M_BO_NA_1, M_ME_NA_1, M_ME_NB_1, M_ME_NC_1, M_IT_NA_1, M_ME_ND_1,
    M_SP_TB_1, M_DP_TB_1, M_ST_TB_1, M_BO_TB_1, M_ME_TD_1, M_ME_TE_1, M_ME_TF_1, M_IT_TB_1, C_SC_NA_1,
    C_DC_NA_1, C_RC_NA_1, C_SE_NA_1, C_SE_NB_1, C_SE_NC_1, C_BO_NA_1, C_IC_NA_1, C_CI_NA_1, C_RD_NA_1,
    C_CS_NA_1, C_RP_NA_1, C_CD_NA_1, P_ME_NA_1, P_ME_NB_1, P_ME_NC_1, P_AC_NA_1};

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le24(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16); }
// Each octet is widened before its shift: as a plain int, a top octet of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Serves set-points and parameters alike, whose values share three forms. The default is the float
// form, which reads four octets, so only those six type ids may come here, with the length already
// checked.
SetPointValue read_value(std::uint8_t base, const std::uint8_t* p) {
  switch (base) {
    case C_SE_NA_1:
    case P_ME_NA_1:
      return SetPointValue::normalized(static_cast<std::int16_t>(le16(p)));
    case C_SE_NB_1:
    case P_ME_NB_1:
      return SetPointValue::scaled(static_cast<std::int16_t>(le16(p)));
    default:
      return SetPointValue::floating(std::bit_cast<float>(le32(p)));
  }
}
// A float goes out from value, the other two forms from raw, as two's complement: -2 is FE FF.
void write_value(const SetPointValue& v, std::vector<std::uint8_t>& o) {
  if (v.kind == SetPointValue::Kind::Float)
    put32(o, std::bit_cast<std::uint32_t>(v.value));
  else
    put16(o, static_cast<std::uint16_t>(v.raw));
}
// Must agree with the octets write_value puts out, for element_size adds them up without writing.
std::size_t value_size(const SetPointValue& v) { return v.kind == SetPointValue::Kind::Float ? 4 : 2; }

// Joins lambdas into one visitor for std::visit. There is no catch-all, so a new kind of element
// does not compile until each visitor here has a case for it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// The table has an entry for each octet value, so no range check is needed; callers look at known
// instead.
const TypeInfo& type_info(std::uint8_t type_id) { return kTypes[type_id]; }
std::span<const std::uint8_t> known_type_ids() { return kKnown; }

// Wants exactly the seven octets of the tag. Flags share octets with the numbers, so each number
// is masked before its range is tested.
std::expected<Cp56Time2a, Iec104Error> Cp56Time2a::decode(std::span<const std::uint8_t> p) {
  if (p.size() != kTimeSize) return std::unexpected(Iec104Error::element_length_mismatch(kTimeSize, p.size()));
  Cp56Time2a t;
  t.milliseconds = le16(p.data());
  t.minute = p[2] & 0x3F;
  t.invalid = p[2] & 0x80;
  t.hour = p[3] & 0x1F;
  t.summer_time = p[3] & 0x80;
  t.day = p[4] & 0x1F;
  t.day_of_week = static_cast<std::uint8_t>(p[4] >> 5);
  t.month = p[5] & 0x0F;
  // Seven bits of year counted from 2000: 24 is 2024, and the highest, 127, is 2127.
  t.year = static_cast<std::uint16_t>(2000 + (p[6] & 0x7F));
  // The field holds the seconds as well: 12345 is 12 s and 345 ms, and 59999 is the last
  // millisecond of a minute.
  if (t.milliseconds > 59999) return std::unexpected(Iec104Error::bad_time("毫秒>59999"));
  if (t.minute > 59) return std::unexpected(Iec104Error::bad_time("分钟>59"));
  if (t.hour > 23) return std::unexpected(Iec104Error::bad_time("小时>23"));
  // The mask has already held the day to 31, so 0 is the one value left to refuse.
  if (t.day == 0) return std::unexpected(Iec104Error::bad_time("日越界"));
  if (t.month < 1 || t.month > 12) return std::unexpected(Iec104Error::bad_time("月越界"));
  return t;
}

// Needs room for seven octets at o. Nothing is refused here: fields are masked to their width, so
// that an oversized number cannot spill into the flag beside it.
void Cp56Time2a::write(std::uint8_t* o) const {
  o[0] = static_cast<std::uint8_t>(milliseconds);
  o[1] = static_cast<std::uint8_t>(milliseconds >> 8);
  o[2] = static_cast<std::uint8_t>((minute & 0x3F) | (invalid ? 0x80 : 0));
  o[3] = static_cast<std::uint8_t>((hour & 0x1F) | (summer_time ? 0x80 : 0));
  o[4] = static_cast<std::uint8_t>((day & 0x1F) | (day_of_week & 0x07) << 5);
  o[5] = month & 0x0F;
  // A year before 2000 is written as 0; later ones wrap at seven bits, so 2127 is 127 and 2128 is
  // 0 again.
  o[6] = year < 2000 ? 0 : static_cast<std::uint8_t>((year - 2000) % 128);
}

// Narrows a double, refusing what a float cannot hold, such as 1e39 or an infinity.
std::expected<float, Iec104Error> to_single(double v) {
  // NaN must leave first: it fails every comparison, so the range test below would report it as
  // out of range.
  if (std::isnan(v)) return static_cast<float>(v);
  if (!(std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max())))
    return std::unexpected(Iec104Error::float_out_of_range());
  return static_cast<float>(v);
}

// Gives the untimed type of an element, or nothing for Raw, whose octets do not tell their type.
// For set-points and parameters the value's Kind is added to the first of three successive ids, so
// Kind must keep the order normalized, scaled, float: 48 + 2 is 50, C_SE_NC_1.
std::optional<std::uint8_t> element_type_id(const InformationElement& e) {
  using namespace element;
  return std::visit(
      Overload{
          [](const Single&) -> std::optional<std::uint8_t> { return M_SP_NA_1; },
          [](const Double&) -> std::optional<std::uint8_t> { return M_DP_NA_1; },
          [](const Step&) -> std::optional<std::uint8_t> { return M_ST_NA_1; },
          [](const Bitstring&) -> std::optional<std::uint8_t> { return M_BO_NA_1; },
          [](const Normalized&) -> std::optional<std::uint8_t> { return M_ME_NA_1; },
          [](const Scaled&) -> std::optional<std::uint8_t> { return M_ME_NB_1; },
          [](const Float&) -> std::optional<std::uint8_t> { return M_ME_NC_1; },
          [](const NormalizedNoQuality&) -> std::optional<std::uint8_t> { return M_ME_ND_1; },
          [](const IntegratedTotals&) -> std::optional<std::uint8_t> { return M_IT_NA_1; },
          [](const SingleCommand&) -> std::optional<std::uint8_t> { return C_SC_NA_1; },
          [](const DoubleCommand&) -> std::optional<std::uint8_t> { return C_DC_NA_1; },
          [](const RegulatingStep&) -> std::optional<std::uint8_t> { return C_RC_NA_1; },
          [](const SetPoint& s) -> std::optional<std::uint8_t> { return C_SE_NA_1 + static_cast<int>(s.value.kind); },
          [](const BitstringCommand&) -> std::optional<std::uint8_t> { return C_BO_NA_1; },
          [](const Interrogation&) -> std::optional<std::uint8_t> { return C_IC_NA_1; },
          [](const CounterInterrogation&) -> std::optional<std::uint8_t> { return C_CI_NA_1; },
          [](const Read&) -> std::optional<std::uint8_t> { return C_RD_NA_1; },
          [](const ClockSync&) -> std::optional<std::uint8_t> { return C_CS_NA_1; },
          [](const ResetProcess&) -> std::optional<std::uint8_t> { return C_RP_NA_1; },
          [](const DelayAcquisition&) -> std::optional<std::uint8_t> { return C_CD_NA_1; },
          [](const Parameter& p) -> std::optional<std::uint8_t> { return P_ME_NA_1 + static_cast<int>(p.value.kind); },
          [](const ParameterActivation&) -> std::optional<std::uint8_t> { return P_AC_NA_1; },
          [](const Raw&) -> std::optional<std::uint8_t> { return std::nullopt; },
      },
      e);
}

// Takes the time tag into account as well. The tagged ids lie at no fixed distance from their
// bases (1 goes to 30, but 9 to 34), hence the switch.
std::optional<std::uint8_t> object_type_id(const InformationObject& o) {
  auto t = element_type_id(o.element);
  if (!t || !o.time) return t;
  switch (*t) {
    case M_SP_NA_1:
      return M_SP_TB_1;
    case M_DP_NA_1:
      return M_DP_TB_1;
    case M_ST_NA_1:
      return M_ST_TB_1;
    case M_BO_NA_1:
      return M_BO_TB_1;
    case M_ME_NA_1:
      return M_ME_TD_1;
    case M_ME_NB_1:
      return M_ME_TE_1;
    case M_ME_NC_1:
      return M_ME_TF_1;
    case M_IT_NA_1:
      return M_IT_TB_1;
    // No tagged form in the table: the plain id is returned even though the object has a time, and
    // encode_to refuses that pairing for a typed element.
    default:
      return t;
  }
}

// The octets encode_element will write, without address or time tag. Raw must be handled before
// the last line, since it has no type id to dereference. Set-points and parameters add one octet
// for their qualifier.
std::size_t element_size(const InformationElement& e) {
  if (const auto* r = std::get_if<element::Raw>(&e)) return r->octets.size();
  if (const auto* s = std::get_if<element::SetPoint>(&e)) return value_size(s->value) + 1;
  if (const auto* p = std::get_if<element::Parameter>(&e)) return value_size(p->value) + 1;
  return type_info(*element_type_id(e)).element_len;
}

// Reads one element without address or tag. Tagged types are refused: the caller cuts the tag off
// and passes the base type.
std::expected<InformationElement, Iec104Error> decode_element(std::uint8_t type_id, std::span<const std::uint8_t> o) {
  using namespace element;
  const TypeInfo& ti = type_info(type_id);
  if (!ti.known || ti.timed) return std::unexpected(Iec104Error::unknown_type_id(type_id));
  // Every fixed index into p below rests on this check; a longer element is refused as well.
  if (o.size() != ti.element_len)
    return std::unexpected(Iec104Error::element_length_mismatch(ti.element_len, o.size()));
  const std::uint8_t* p = o.data();
  switch (type_id) {
    case M_SP_NA_1:
      return Single{(p[0] & 1) != 0, p[0]};
    case M_DP_NA_1: {
      const std::uint8_t dpi = p[0] & 0x03;
      // Both 0 and 3 become Indeterminate; dpi is passed on beside the state, so the two can still
      // be told apart.
      const auto st = dpi == 1   ? DoublePointState::Off
                      : dpi == 2 ? DoublePointState::On
                                 : DoublePointState::Indeterminate;
      return Double{st, dpi, p[0]};
    }
    case M_ST_NA_1: {
      // Seven bits of two's complement, bit 7 being a separate flag: 0x3F is 63, 0x40 is 64 - 128
      // = -64 and 0x7F is -1.
      const int v = p[0] & 0x7F;
      return Step{static_cast<std::int8_t>(v & 0x40 ? v - 128 : v), (p[0] & 0x80) != 0, p[1]};
    }
    case M_BO_NA_1:
      return Bitstring{le32(p), p[4]};
    case M_ME_NA_1:
      return Normalized{static_cast<std::int16_t>(le16(p)), p[2]};
    case M_ME_NB_1:
      return Scaled{static_cast<std::int16_t>(le16(p)), p[2]};
    case M_ME_NC_1:
      return Float{std::bit_cast<float>(le32(p)), p[4]};
    case M_IT_NA_1:
      // The fifth octet is shared: a number from 0 to 31 in the low five bits, then three flags.
      // 0x25 gives 5 with the first flag set.
      return IntegratedTotals{static_cast<std::int32_t>(le32(p)), static_cast<std::uint8_t>(p[4] & 0x1F),
                              (p[4] & 0x20) != 0, (p[4] & 0x40) != 0, (p[4] & 0x80) != 0};
    case M_ME_ND_1:
      return NormalizedNoQuality{static_cast<std::int16_t>(le16(p))};
    case C_SC_NA_1:
      // 0x85 reads as state on (low bits 01), short pulse (0x85 >> 2 = 0x21, masked to 1) and
      // select.
      return SingleCommand{(p[0] & 0x03) == 0x01, qoc::pulse(p[0]), (p[0] & qoc::kSelect) != 0};
    case C_DC_NA_1:
      return DoubleCommand{static_cast<std::uint8_t>(p[0] & 0x03), qoc::pulse(p[0]), (p[0] & qoc::kSelect) != 0};
    case C_RC_NA_1:
      return RegulatingStep{static_cast<std::uint8_t>(p[0] & 0x03), qoc::pulse(p[0]), (p[0] & qoc::kSelect) != 0};
    case C_SE_NA_1:
    case C_SE_NB_1:
    case C_SE_NC_1: {
      // The qualifier is the last octet, after two octets of value or four, so it is found from
      // the end.
      const std::uint8_t q = p[o.size() - 1];
      return SetPoint{read_value(type_id, p), static_cast<std::uint8_t>(q & qos::kQualifierMask),
                      (q & qos::kSelect) != 0};
    }
    case C_BO_NA_1:
      return BitstringCommand{le32(p)};
    case C_IC_NA_1:
      return Interrogation{p[0]};
    case C_CI_NA_1:
      return CounterInterrogation{p[0]};
    case C_RD_NA_1:
      return Read{};
    case C_CS_NA_1: {
      // A time that is out of range fails the element; Asdu::decode then keeps its octets as Raw.
      auto t = Cp56Time2a::decode(o);
      if (!t) return std::unexpected(t.error());
      return ClockSync{*t};
    }
    case C_RP_NA_1:
      return ResetProcess{p[0]};
    case C_CD_NA_1: {
      const std::uint16_t ms = le16(p);
      if (ms > 59999) return std::unexpected(Iec104Error::bad_time("CP16 毫秒>59999"));
      return DelayAcquisition{ms};
    }
    case P_ME_NA_1:
    case P_ME_NB_1:
    case P_ME_NC_1:
      return Parameter{read_value(type_id, p), p[o.size() - 1]};
    case P_AC_NA_1:
      return ParameterActivation{p[0]};
    // Reached only if a type is added to the table without a case here.
    default:
      return std::unexpected(Iec104Error::unknown_type_id(type_id));
  }
}

// Appends one element, without address or tag. The monitor kinds go through write_monitor_element,
// and a count of 0 sends the others on to the visitor. Lengths are not checked against a type
// here; encode_to measures what was appended.
void encode_element(const InformationElement& e, std::vector<std::uint8_t>& o) {
  using namespace element;
  std::uint8_t monitor[kMaxMonitorElement];
  if (const std::size_t n = write_monitor_element(e, monitor)) {
    o.insert(o.end(), monitor, monitor + n);
    return;
  }
  auto b = [](bool x, int bit) { return static_cast<std::uint8_t>(x ? 1 << bit : 0); };
  std::visit(
      Overload{
          [&](const Single&) {},  // the monitor kinds: written above
          [&](const Double&) {},
          [&](const Step&) {},
          [&](const Bitstring&) {},
          [&](const Normalized&) {},
          [&](const Scaled&) {},
          [&](const Float&) {},
          [&](const NormalizedNoQuality&) {},
          [&](const IntegratedTotals&) {},
          [&](const SingleCommand& x) {
            // The reverse of the decoding: state on, pulse 1 and select give 0x01 | 0x84 = 0x85.
            o.push_back(static_cast<std::uint8_t>(b(x.state, 0) | qoc::octet(x.qu, x.select)));
          },
          [&](const DoubleCommand& x) {
            o.push_back(static_cast<std::uint8_t>((x.dcs & 3) | qoc::octet(x.qu, x.select)));
          },
          [&](const RegulatingStep& x) {
            o.push_back(static_cast<std::uint8_t>((x.rcs & 3) | qoc::octet(x.qu, x.select)));
          },
          [&](const SetPoint& x) {
            write_value(x.value, o);
            // The mask keeps an oversized ql out of the select bit.
            o.push_back(static_cast<std::uint8_t>((x.ql & qos::kQualifierMask) | (x.select ? qos::kSelect : 0)));
          },
          [&](const BitstringCommand& x) { put32(o, x.bits); },
          [&](const Interrogation& x) { o.push_back(x.qoi); },
          [&](const CounterInterrogation& x) { o.push_back(x.qcc); },
          [&](const Read&) {},
          [&](const ClockSync& x) {
            std::uint8_t t[kTimeSize];
            x.time.write(t);
            o.insert(o.end(), t, t + kTimeSize);
          },
          [&](const ResetProcess& x) { o.push_back(x.qrp); },
          [&](const DelayAcquisition& x) { put16(o, x.milliseconds); },
          [&](const Parameter& x) {
            write_value(x.value, o);
            o.push_back(x.qpm);
          },
          [&](const ParameterActivation& x) { o.push_back(x.qpa); },
          [&](const Raw& x) { o.insert(o.end(), x.octets.begin(), x.octets.end()); },
      },
      e);
}

namespace {

// How decode reads the objects of an ASDU, settled by its header and length alone: how many, the
// octets of each element, and whether they have the type's own layout (else each is kept Raw).
struct Layout {
  std::size_t count = 0;
  std::size_t len = 0;
  // When false, len comes from dividing the body, not from the type table.
  bool exact = true;
};

// The one place that decides whether the lengths of an ASDU add up; shape and decode both start
// here and so accept the same input.
std::expected<Layout, Iec104Error> layout_of(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  // The header takes six octets. Exactly six pass, since an ASDU may declare no objects.
  if (n <= 5) return std::unexpected(Iec104Error::asdu_too_short(n));
  if (p[0] == 0) return std::unexpected(Iec104Error::unknown_type_id(0));
  const std::size_t body = n - kAsduHeaderSize;
  const TypeInfo& ti = type_info(p[0]);
  // With no element length to go by, the declared count cannot be used: the body is taken as one
  // object, an address and the rest. That needs 6 + 3 = 9 octets.
  if (!ti.known) {
    if (n < 9) return std::unexpected(Iec104Error::asdu_too_short(body));
    return Layout{1, body - kIoaSize, false};
  }
  const bool sq = (p[1] & vsq::kSequence) != 0;
  const std::size_t count = p[1] & vsq::kCountMask;
  const std::size_t e = ti.element_len;
  // A sequence carries one address, that of its first object: with no object it carries none.
  const std::size_t addr = sq && count > 0 ? kIoaSize : kIoaSize * count;
  // Three M_ME_NC_1 objects of 5 octets take 3 * 3 + 15 = 24 octets with their own addresses, but
  // 3 + 15 = 18 as a sequence.
  const std::size_t expected = addr + e * count;
  if (body == expected) return Layout{count, e, true};
  // A length that is wrong for the type but divides evenly is still accepted: two M_SP_NA_1 in 10
  // octets leave 4 after the addresses, so 2 for each. Testing the count first avoids a division
  // by zero.
  if (count > 0 && body >= addr && (body - addr) % count == 0) return Layout{count, (body - addr) / count, false};
  return std::unexpected(Iec104Error::length_mismatch(expected, body));
}

}  // namespace

// A cheap look at an ASDU: the number of objects and the first address, with no element decoded.
// Without objects first_ioa keeps its default, as there may be no octets to read it from.
std::expected<AsduShape, Iec104Error> Asdu::shape(std::span<const std::uint8_t> p) {
  auto layout = layout_of(p);
  if (!layout) return std::unexpected(layout.error());
  AsduShape s;
  s.objects = layout->count;
  if (s.objects > 0) s.first_ioa = le24(p.data() + kAsduHeaderSize);
  return s;
}

// Reads the header, then walks the objects with the sizes layout_of settled. Errors concern the
// layout as a whole; trouble inside one element turns that element into Raw and the walk goes on.
std::expected<Asdu, Iec104Error> Asdu::decode(std::span<const std::uint8_t> p) {
  auto layout = layout_of(p);
  if (!layout) return std::unexpected(layout.error());
  const std::size_t n = p.size();
  Asdu a;
  a.type_id = p[0];
  a.sq = (p[1] & vsq::kSequence) != 0;
  const std::size_t count = p[1] & vsq::kCountMask;
  a.cause = p[2] & cot::kCauseMask;
  a.negative = (p[2] & cot::kNegativeBit) != 0;
  a.test = (p[2] & cot::kTestBit) != 0;
  a.originator = p[3];
  a.common_addr = le16(p.data() + 4);
  const std::size_t body = n - kAsduHeaderSize;
  const std::uint8_t* b = p.data() + kAsduHeaderSize;
  const TypeInfo& ti = type_info(a.type_id);
  if (!ti.known) {
    // The octets after the first address are kept whole, whatever count the header declared.
    a.objects.push_back({le24(b), element::Raw{{b + 3, b + body}}, std::nullopt});
    return a;
  }
  const std::size_t len = layout->len;
  const bool exact = layout->exact;
  a.objects.reserve(count);
  std::size_t pos = 0;
  std::uint32_t first = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t ioa;
    // In a sequence only the first object has an address in the data; the others are counted on
    // from it: 100, then 101, 102.
    if (!a.sq || i == 0) {
      if (pos + kIoaSize > body) return std::unexpected(Iec104Error::asdu_too_short(body));
      ioa = le24(b + pos);
      pos += kIoaSize;
      if (i == 0) first = ioa;
    } else {
      ioa = first + static_cast<std::uint32_t>(i);
    }
    // layout_of has already made the sizes add up, so this and the like checks fail only if the
    // loop and layout_of fall out of step.
    if (pos + len > body) return std::unexpected(Iec104Error::asdu_too_short(body));
    const std::span<const std::uint8_t> el(b + pos, len);
    pos += len;
    InformationObject obj{ioa, element::Raw{}, std::nullopt};
    if (!exact) {
      // The whole element, any time tag included, since its place is unknown when the length is
      // not the type's own.
      obj.element = element::Raw{{el.begin(), el.end()}};
    } else if (!ti.timed) {
      auto d = decode_element(a.type_id, el);
      // The right length but a refused value, such as a clock time with hour 24, ends up as Raw
      // too.
      obj.element = d ? std::move(*d) : InformationElement{element::Raw{{el.begin(), el.end()}}};
    } else {
      // The tag is the last seven octets. The subtraction cannot go below zero, because an exact
      // layout has the table's length, which includes the tag.
      auto t = Cp56Time2a::decode(el.subspan(len - kTimeSize));
      if (!t) {
        // With a bad tag the value is not decoded either: all octets stay together and time stays
        // empty, so encoding the object again gives the same octets.
        obj.element = element::Raw{{el.begin(), el.end()}};
      } else {
        obj.time = *t;
        const auto value = el.first(len - kTimeSize);
        auto d = decode_element(ti.base, value);
        obj.element = d ? std::move(*d) : InformationElement{element::Raw{{value.begin(), value.end()}}};
      }
    }
    a.objects.push_back(std::move(obj));
  }
  if (pos != body) return std::unexpected(Iec104Error::length_mismatch(pos, body));
  return a;
}

// Appends to out, which may already hold data. With RawOctets::checked, Raw elements must meet the
// type's length and tag rules as typed ones do; otherwise they go out as they are.
std::expected<void, Iec104Error> Asdu::encode_to(std::vector<std::uint8_t>& out, RawOctets raw) const {
  const std::size_t start = out.size();
  // Cuts out back to its old length, so a failure halfway leaves no partial ASDU behind; every
  // error exit must go through it.
  auto fail = [&](Iec104Error e) -> std::expected<void, Iec104Error> {
    out.resize(start);
    return std::unexpected(e);
  };
  if (type_id == 0) return fail(Iec104Error::unknown_type_id(0));
  if (objects.size() > kMaxObjects)
    return fail(Iec104Error::object_count_out_of_range(static_cast<std::uint8_t>(objects.size())));
  const TypeInfo& ti = type_info(type_id);
  if (sq && !(ti.known && ti.sq_allowed)) return fail(Iec104Error::sq_not_allowed(type_id));
  out.push_back(type_id);
  // The count shares its octet with SQ: 3 objects as a sequence give 0x83. The object limit must
  // therefore not exceed 127.
  out.push_back(static_cast<std::uint8_t>(objects.size() | (sq ? vsq::kSequence : 0)));
  out.push_back(cot::octet(cause, negative, test));
  out.push_back(originator);
  out.push_back(static_cast<std::uint8_t>(common_addr));
  out.push_back(static_cast<std::uint8_t>(common_addr >> 8));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto& o = objects[i];
    if (o.ioa > kMaxIoa) return fail(Iec104Error::ioa_out_of_range(o.ioa));
    if (sq && i > 0) {
      // Only the first address is written, and the receiver counts on from it, so a gap here would
      // give later values the wrong address.
      if (o.ioa != objects[0].ioa + i) return fail(Iec104Error::sq_break(i));
    } else {
      out.push_back(static_cast<std::uint8_t>(o.ioa));
      out.push_back(static_cast<std::uint8_t>(o.ioa >> 8));
      out.push_back(static_cast<std::uint8_t>(o.ioa >> 16));
    }
    // Types missing from the table have no length to compare with, so their objects are not
    // checked.
    const bool checked = ti.known && (raw == RawOctets::checked || !std::holds_alternative<element::Raw>(o.element));
    // A tagged type needs a time in each object, an untagged one must have none; either slip would
    // shift all that follows.
    if (checked && (ti.timed != o.time.has_value()))
      return fail(Iec104Error::asdu_length_mismatch(type_id, static_cast<std::uint8_t>(objects.size())));
    const std::size_t before = out.size();
    encode_element(o.element, out);
    if (checked) {
      // The tag is written further down, so its seven octets are taken off first: 12 - 7 = 5 for
      // M_ME_TF_1.
      const std::size_t want = ti.element_len - (ti.timed ? kTimeSize : 0);
      if (out.size() - before != want) return fail(Iec104Error::element_length_mismatch(want, out.size() - before));
    }
    if (o.time) {
      const std::size_t at = out.size();
      // Room is made before the pointer is taken, as growing the vector may move its storage.
      out.resize(at + kTimeSize);
      o.time->write(out.data() + at);
    }
  }
  // Counts only what this call added, not what out held before.
  if (out.size() - start > kMaxAsduSize) return fail(Iec104Error::asdu_too_long(out.size() - start));
  return {};
}

// Writes the header and the bare addresses, with no values or tags. SQ is left clear whatever sq
// says, since every address is written out.
void Asdu::encode_addresses_to(std::vector<std::uint8_t>& out) const {
  // Objects beyond what fits are dropped, and the count octet gives the reduced number: with a
  // limit of 249 octets, (249 - 6) / 3 = 81.
  const std::size_t count = std::min(objects.size(), (kMaxAsduSize - kAsduHeaderSize) / kIoaSize);
  out.push_back(type_id);
  out.push_back(static_cast<std::uint8_t>(count));
  out.push_back(cot::octet(cause, negative, test));
  out.push_back(originator);
  out.push_back(static_cast<std::uint8_t>(common_addr));
  out.push_back(static_cast<std::uint8_t>(common_addr >> 8));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t ioa = objects[i].ioa;
    out.push_back(static_cast<std::uint8_t>(ioa));
    out.push_back(static_cast<std::uint8_t>(ioa >> 8));
    out.push_back(static_cast<std::uint8_t>(ioa >> 16));
  }
}

std::expected<std::vector<std::uint8_t>, Iec104Error> Asdu::encode() const {
  std::vector<std::uint8_t> out;
  // A first guess to save reallocations, not a limit.
  out.reserve(64);
  if (auto r = encode_to(out); !r) return std::unexpected(r.error());
  return out;
}

// Builds an ASDU from a packed cause octet and chooses SQ itself: at least two objects, a type
// that allows it, and addresses that rise by one. 10, 11, 12 become a sequence; 10, 12 do not.
Asdu Asdu::make(std::uint8_t type_id, std::uint16_t common_addr, std::uint8_t cot_octet, std::uint8_t originator,
                std::vector<InformationObject> objects) {
  Asdu a;
  a.type_id = type_id;
  a.cause = cot_octet & cot::kCauseMask;
  a.negative = (cot_octet & cot::kNegativeBit) != 0;
  a.test = (cot_octet & cot::kTestBit) != 0;
  a.originator = originator;
  a.common_addr = common_addr;
  const TypeInfo& ti = type_info(type_id);
  bool sq = objects.size() >= 2 && ti.known && ti.sq_allowed;
  for (std::size_t i = 0; sq && i < objects.size(); ++i) {
    // Raw has no type id and so never equals type_id: one such object is enough to keep SQ off.
    if (object_type_id(objects[i]) != std::optional<std::uint8_t>(type_id)) sq = false;
    if (i > 0 && objects[i].ioa != objects[i - 1].ioa + 1) sq = false;
  }
  a.sq = sq;
  // Moved only now, because the loop above still reads the objects.
  a.objects = std::move(objects);
  return a;
}

namespace {
// Builds the answer to a request from its type, address, test flag and objects, with a new cause
// and sign.
Asdu mirror(const Asdu& r, std::uint8_t cause, bool negative) {
  Asdu a;
  a.type_id = r.type_id;
  a.cause = cause & 0x3F;
  a.negative = negative;
  a.test = r.test;
  a.common_addr = r.common_addr;
  // Without SQ every object carries its address: keep only the objects that fit one APDU.
  std::size_t size = kAsduHeaderSize;
  for (const auto& o : r.objects) {
    size += kIoaSize + element_size(o.element) + (o.time ? kTimeSize : 0);
    // The size is tested before the object is added, so the last one kept still fits. A request
    // sent as a sequence may shrink: of 127 untagged single points at 3 + 1 octets each, 60 fit in
    // 249 (6 + 240 = 246) and the rest are dropped.
    if (size > kMaxAsduSize || a.objects.size() == kMaxObjects) break;
    a.objects.push_back(o);
  }
  return a;
}
}  // namespace

// Confirmation and rejection differ only in the negative flag; the cause is the caller's choice in
// both.
Asdu Asdu::confirm(const Asdu& request, std::uint8_t cause) { return mirror(request, cause, false); }
Asdu Asdu::reject(const Asdu& request, std::uint8_t cause) { return mirror(request, cause, true); }

}  // namespace velk::iec104
