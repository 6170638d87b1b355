// The ASDU an I frame carries: header, information objects, their elements and time tags.
// Decoding is tolerant (objects that do not fit their type keep their octets as `Raw`), encoding is
// strict (it refuses what would put a malformed ASDU on the wire).
#pragma once

#include "velk/iec104/cot.hpp"
#include "velk/iec104/error.hpp"
#include "velk/iec104/qualifier.hpp"
#include "velk/iec104/type_id.hpp"

#include <bit>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

namespace velk::iec104 {

inline constexpr std::uint32_t kMaxIoa = 0xFFFFFF;
inline constexpr std::size_t kAsduHeaderSize = 6;
inline constexpr std::size_t kIoaSize = 3;
inline constexpr std::size_t kTimeSize = 7;
inline constexpr std::size_t kMaxObjects = 127;

struct Cp56Time2a {
  std::uint16_t milliseconds = 0;  // within the minute, 0..59999
  std::uint8_t minute = 0;
  bool invalid = false;
  std::uint8_t hour = 0;
  bool summer_time = false;
  std::uint8_t day = 1;
  std::uint8_t day_of_week = 0;
  std::uint8_t month = 1;
  std::uint16_t year = 2000;
  bool operator==(const Cp56Time2a&) const = default;

  static std::expected<Cp56Time2a, Iec104Error> decode(std::span<const std::uint8_t> seven);
  void write(std::uint8_t* seven) const;
};

enum class DoublePointState : std::uint8_t { Off, On, Indeterminate };

struct SetPointValue {
  enum class Kind : std::uint8_t { Normalized, Scaled, Float };
  Kind kind = Kind::Normalized;
  std::int16_t raw = 0;  // Normalized and Scaled
  float value = 0;       // Float
  bool operator==(const SetPointValue&) const = default;

  static SetPointValue normalized(std::int16_t v) { return {Kind::Normalized, v, 0}; }
  static SetPointValue scaled(std::int16_t v) { return {Kind::Scaled, v, 0}; }
  static SetPointValue floating(float v) { return {Kind::Float, 0, v}; }
};

// Element kinds; `q` is the quality descriptor octet as on the wire, kept whole.
namespace element {
struct Single {
  bool value = false;
  std::uint8_t q = 0;
  bool operator==(const Single&) const = default;
};
struct Double {
  DoublePointState state = DoublePointState::Indeterminate;
  std::uint8_t raw = 0;
  std::uint8_t q = 0;
  bool operator==(const Double&) const = default;
};
struct Step {
  std::int8_t value = 0;
  bool transient = false;
  std::uint8_t q = 0;
  bool operator==(const Step&) const = default;
};
struct Bitstring {
  std::uint32_t bits = 0;
  std::uint8_t q = 0;
  bool operator==(const Bitstring&) const = default;
};
struct Normalized {
  std::int16_t value = 0;
  std::uint8_t q = 0;
  bool operator==(const Normalized&) const = default;
};
struct Scaled {
  std::int16_t value = 0;
  std::uint8_t q = 0;
  bool operator==(const Scaled&) const = default;
};
struct Float {
  float value = 0;
  std::uint8_t q = 0;
  bool operator==(const Float&) const = default;
};
struct NormalizedNoQuality {
  std::int16_t value = 0;
  bool operator==(const NormalizedNoQuality&) const = default;
};
struct IntegratedTotals {
  std::int32_t counter = 0;
  std::uint8_t seq = 0;
  bool carry = false;
  bool adjusted = false;
  bool invalid = false;
  bool operator==(const IntegratedTotals&) const = default;
};
struct SingleCommand {
  bool state = false;
  std::uint8_t qu = 0;
  bool select = false;
  bool operator==(const SingleCommand&) const = default;
};
struct DoubleCommand {
  std::uint8_t dcs = 0;
  std::uint8_t qu = 0;
  bool select = false;
  bool operator==(const DoubleCommand&) const = default;
};
struct RegulatingStep {
  std::uint8_t rcs = 0;
  std::uint8_t qu = 0;
  bool select = false;
  bool operator==(const RegulatingStep&) const = default;
};
struct SetPoint {
  SetPointValue value;
  std::uint8_t ql = 0;
  bool select = false;
  bool operator==(const SetPoint&) const = default;
};
// A bare bitstring of 32 bits: the type has no qualifier, so no select either.
struct BitstringCommand {
  std::uint32_t bits = 0;
  bool operator==(const BitstringCommand&) const = default;
};
struct Interrogation {
  std::uint8_t qoi = 20;
  bool operator==(const Interrogation&) const = default;
};
struct CounterInterrogation {
  std::uint8_t qcc = 5;
  bool operator==(const CounterInterrogation&) const = default;
};
struct Read {
  bool operator==(const Read&) const = default;
};
struct ClockSync {
  Cp56Time2a time;
  bool operator==(const ClockSync&) const = default;
};
struct ResetProcess {
  std::uint8_t qrp = 1;
  bool operator==(const ResetProcess&) const = default;
};
// The delay as two octets of milliseconds (0..59999).
struct DelayAcquisition {
  std::uint16_t milliseconds = 0;
  bool operator==(const DelayAcquisition&) const = default;
};
struct Parameter {
  SetPointValue value;
  std::uint8_t qpm = 0;
  bool operator==(const Parameter&) const = default;
};
struct ParameterActivation {
  std::uint8_t qpa = 0;
  bool operator==(const ParameterActivation&) const = default;
};
struct Raw {
  std::vector<std::uint8_t> octets;
  bool operator==(const Raw&) const = default;
};
}  // namespace element

using InformationElement =
    std::variant<element::Single, element::Double, element::Step, element::Bitstring, element::Normalized,
                 element::Scaled, element::Float, element::NormalizedNoQuality, element::IntegratedTotals,
                 element::SingleCommand, element::DoubleCommand, element::RegulatingStep, element::SetPoint,
                 element::BitstringCommand, element::Interrogation, element::CounterInterrogation, element::Read,
                 element::ClockSync, element::ResetProcess, element::DelayAcquisition, element::Parameter,
                 element::ParameterActivation, element::Raw>;

// The type id of an element; none for `Raw`.
std::optional<std::uint8_t> element_type_id(const InformationElement& e);
// The type id of a monitor element (the kinds a station's points hold), by its alternative alone;
// 0 for any other element. Inline: an interrogation asks it of every point.
inline std::uint8_t monitor_type_id(const InformationElement& e) {
  using namespace element;
  // The first alternatives are the monitor kinds, in this order (write_monitor_element relies on it too).
  static_assert(std::is_same_v<std::variant_alternative_t<0, InformationElement>, Single> &&
                std::is_same_v<std::variant_alternative_t<1, InformationElement>, Double> &&
                std::is_same_v<std::variant_alternative_t<2, InformationElement>, Step> &&
                std::is_same_v<std::variant_alternative_t<3, InformationElement>, Bitstring> &&
                std::is_same_v<std::variant_alternative_t<4, InformationElement>, Normalized> &&
                std::is_same_v<std::variant_alternative_t<5, InformationElement>, Scaled> &&
                std::is_same_v<std::variant_alternative_t<6, InformationElement>, Float> &&
                std::is_same_v<std::variant_alternative_t<7, InformationElement>, NormalizedNoQuality> &&
                std::is_same_v<std::variant_alternative_t<8, InformationElement>, IntegratedTotals>);
  static constexpr std::uint8_t kByAlternative[] = {M_SP_NA_1, M_DP_NA_1, M_ST_NA_1, M_BO_NA_1, M_ME_NA_1,
                                                    M_ME_NB_1, M_ME_NC_1, M_ME_ND_1, M_IT_NA_1};
  const std::size_t i = e.index();
  return i < std::size(kByAlternative) ? kByAlternative[i] : 0;
}

// The most octets a monitor element takes.
inline constexpr std::size_t kMaxMonitorElement = 5;
// Writes one monitor element's octets at `out` (room for kMaxMonitorElement) and returns how many:
// the one layout of these kinds (write_monitor_element and encode_element write them through
// these). Inline, because an interrogation writes every point of a station; a caller that knows
// the kind of a run of elements calls these directly rather than dispatching per element.
namespace monitor_layout {
inline std::uint8_t bit(bool x, int n) { return static_cast<std::uint8_t>(x ? 1 << n : 0); }
inline void le16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace monitor_layout

inline std::size_t write_monitor(const element::Single& x, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((x.q & 0xFE) | monitor_layout::bit(x.value, 0));
  return 1;
}
inline std::size_t write_monitor(const element::Double& x, std::uint8_t* out) {
  const std::uint8_t dpi = x.state == DoublePointState::Off ? 1 : x.state == DoublePointState::On ? 2 : (x.raw & 0x03);
  out[0] = static_cast<std::uint8_t>((x.q & 0xFC) | dpi);
  return 1;
}
inline std::size_t write_monitor(const element::Step& x, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((x.value & 0x7F) | monitor_layout::bit(x.transient, 7));
  out[1] = x.q;
  return 2;
}
inline std::size_t write_monitor(const element::Bitstring& x, std::uint8_t* out) {
  monitor_layout::le32(out, x.bits);
  out[4] = x.q;
  return 5;
}
inline std::size_t write_monitor(const element::Normalized& x, std::uint8_t* out) {
  monitor_layout::le16(out, static_cast<std::uint16_t>(x.value));
  out[2] = x.q;
  return 3;
}
inline std::size_t write_monitor(const element::Scaled& x, std::uint8_t* out) {
  monitor_layout::le16(out, static_cast<std::uint16_t>(x.value));
  out[2] = x.q;
  return 3;
}
inline std::size_t write_monitor(const element::Float& x, std::uint8_t* out) {
  monitor_layout::le32(out, std::bit_cast<std::uint32_t>(x.value));
  out[4] = x.q;
  return 5;
}
inline std::size_t write_monitor(const element::NormalizedNoQuality& x, std::uint8_t* out) {
  monitor_layout::le16(out, static_cast<std::uint16_t>(x.value));
  return 2;
}
inline std::size_t write_monitor(const element::IntegratedTotals& x, std::uint8_t* out) {
  using monitor_layout::bit;
  monitor_layout::le32(out, static_cast<std::uint32_t>(x.counter));
  out[4] = static_cast<std::uint8_t>((x.seq & 0x1F) | bit(x.carry, 5) | bit(x.adjusted, 6) | bit(x.invalid, 7));
  return 5;
}

// write_monitor of any element: 0, nothing written, for an element of another kind.
inline std::size_t write_monitor_element(const InformationElement& e, std::uint8_t* out) {
  // The monitor kinds are the first alternatives (see monitor_type_id).
  switch (e.index()) {
    case 0:
      return write_monitor(*std::get_if<0>(&e), out);
    case 1:
      return write_monitor(*std::get_if<1>(&e), out);
    case 2:
      return write_monitor(*std::get_if<2>(&e), out);
    case 3:
      return write_monitor(*std::get_if<3>(&e), out);
    case 4:
      return write_monitor(*std::get_if<4>(&e), out);
    case 5:
      return write_monitor(*std::get_if<5>(&e), out);
    case 6:
      return write_monitor(*std::get_if<6>(&e), out);
    case 7:
      return write_monitor(*std::get_if<7>(&e), out);
    case 8:
      return write_monitor(*std::get_if<8>(&e), out);
    default:
      return 0;
  }
}
// Octets the element takes on the wire.
std::size_t element_size(const InformationElement& e);
// Decodes one element of a (non time-tagged) known type id from exactly its octets.
std::expected<InformationElement, Iec104Error> decode_element(std::uint8_t type_id,
                                                              std::span<const std::uint8_t> octets);
// Appends the element's octets.
void encode_element(const InformationElement& e, std::vector<std::uint8_t>& out);
// A value for a Float element or set-point: refused beyond single precision instead of becoming infinity.
std::expected<float, Iec104Error> to_single(double v);

struct InformationObject {
  std::uint32_t ioa = 0;
  InformationElement element;
  std::optional<Cp56Time2a> time;
  bool operator==(const InformationObject&) const = default;
};

// The object's type id: its element's, mapped to the time-tagged form when it carries a time tag.
std::optional<std::uint8_t> object_type_id(const InformationObject& o);

struct TypeInfo {
  bool known = false;
  const char* mnemonic = "";
  std::uint8_t element_len = 0;  // with the time tag for 30..37
  bool sq_allowed = false;
  bool timed = false;
  std::uint8_t base = 0;  // the type id of the value part (30..37 map to 1..15)
};
const TypeInfo& type_info(std::uint8_t type_id);
// Every type id the codec knows, ascending.
std::span<const std::uint8_t> known_type_ids();

// What decoding an ASDU gives, without building its objects.
struct AsduShape {
  std::size_t objects = 0;
  std::optional<std::uint32_t> first_ioa;  // with at least one object
};

struct Asdu {
  std::uint8_t type_id = 0;
  bool sq = false;
  std::uint8_t cause = 0;  // 0..63
  bool negative = false;
  bool test = false;
  std::uint8_t originator = 0;
  std::uint16_t common_addr = 0;
  std::vector<InformationObject> objects;

  bool operator==(const Asdu&) const = default;

  static std::expected<Asdu, Iec104Error> decode(std::span<const std::uint8_t> octets);
  // The number of objects decode gives and the first one's address, or decode's error; cheap
  // enough for every frame the traffic view describes.
  static std::expected<AsduShape, Iec104Error> shape(std::span<const std::uint8_t> octets);
  std::expected<std::vector<std::uint8_t>, Iec104Error> encode() const;
  // What encode_to makes of Raw elements (octets that did not decode for their type): checked
  // against the type like any element, or written as received whatever the type's length and time
  // tag, for a reply that mirrors a request (its master is owed its own octets back, even
  // malformed ones).
  enum class RawOctets : std::uint8_t { checked, as_received };
  // Appends the encoded ASDU to `out`; on failure `out` is left as it was.
  std::expected<void, Iec104Error> encode_to(std::vector<std::uint8_t>& out,
                                             RawOctets raw = RawOctets::checked) const;
  // Appends the header and the object addresses only (SQ 0, as many addresses as fit 249
  // octets): the answer to a request whose reply cannot be built from the request's objects.
  void encode_addresses_to(std::vector<std::uint8_t>& out) const;

  // Decides SQ: set only for two or more objects of one SQ-able type at consecutive addresses.
  // `cot_octet` is header octet 2 (cause with P/N and T).
  static Asdu make(std::uint8_t type_id, std::uint16_t common_addr, std::uint8_t cot_octet, std::uint8_t originator,
                   std::vector<InformationObject> objects);
  // A reply mirroring a request: same type id, common address, T bit and objects (addresses and
  // time tags kept), SQ 0, originator 0. Objects that would take it past 249 octets are left out.
  static Asdu confirm(const Asdu& request, std::uint8_t cause);
  static Asdu reject(const Asdu& request, std::uint8_t cause);
};

}  // namespace velk::iec104
