// Reading, writing and checking the IEC 104 simulator project.
#include "velk/iec104sim/project.hpp"

#include "velk/iec104/type_id.hpp"
#include "velk/json/map.hpp"
#include "velk/json/text.hpp"
#include "velk/sim/curve_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace velk::iec104sim {

namespace {

// The three tables are indexed by the numeric value of a PointKind, so a new kind needs an entry
// at the same place in each of them. These texts are also the spellings of a kind in a project
// file, both read and written.
constexpr std::array<std::string_view, 8> kKindTexts{"single", "double", "step",      "normalized",
                                                     "scaled", "float",  "bitstring", "counter"};
// Spellings for the check messages only; a project file with "Single" is refused, because the
// reader compares with kKindTexts.
constexpr std::array<std::string_view, 8> kKindMessageNames{"Single", "Double", "Step",      "Normalized",
                                                            "Scaled", "Float",  "Bitstring", "Counter"};
// The monitoring types without a time tag, one for each kind.
constexpr std::array<std::uint8_t, 8> kKindTypeIds{iec104::M_SP_NA_1, iec104::M_DP_NA_1, iec104::M_ST_NA_1,
                                                   iec104::M_ME_NA_1, iec104::M_ME_NB_1, iec104::M_ME_NC_1,
                                                   iec104::M_BO_NA_1, iec104::M_IT_NA_1};

}  // namespace

std::string_view kind_text(PointKind k) { return kKindTexts[static_cast<std::size_t>(k)]; }
std::string_view kind_message_name(PointKind k) { return kKindMessageNames[static_cast<std::size_t>(k)]; }
std::uint8_t kind_type_id(PointKind k) { return kKindTypeIds[static_cast<std::size_t>(k)]; }

}  // namespace velk::iec104sim

namespace velk::json {

using namespace velk::iec104sim;

// A kind is a string or a one-member object {"single": null}; any other JSON type is refused as
// not being a variant identifier.
template <>
struct Codec<PointKind> {
  static Result<void> read(const Value& v, PointKind& out) {
    if (!v.is_string() && !v.is_object()) return std::unexpected(invalid_type(v, "variant identifier"));
    // The result is the position in kKindTexts, which the cast below turns back into a kind;
    // "double" is at position 1.
    auto i = read_enum(v, kKindTexts);
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<PointKind>(*i);
    return {};
  }
  static void write(Writer& w, PointKind k) { w.string(kind_text(k)); }
};

template <>
struct Codec<Iec104Simulation> {
  static Result<void> read(const Value& v, Iec104Simulation& out) {
    // The name appears in error messages, as in "struct variant Simulation::Ramp", and the camel
    // case key setting gives member names such as periodMs.
    return sim::read_curve(v, out.curve, {"Simulation", sim::KeyCase::Camel});
  }
  static void write(Writer& w, const Iec104Simulation& s) { sim::write_curve(w, s.curve, sim::KeyCase::Camel); }
};

template <>
struct Codec<Iec104SimPoint> {
  static Result<void> read(const Value& v, Iec104SimPoint& p) {
    // The order of these lines matters. An empty object is reported as missing `ioa`, not `kind`,
    // and a point may also be written as an array, whose elements are matched to the members by
    // position. An array of the wrong length is refused.
    return Fields("Iec104SimPoint")
        .required("ioa", p.ioa)
        .required("kind", p.kind)
        .optional("value", p.value)
        .optional("writable", p.writable)
        .optional("simulation", p.simulation)
        .read(v);
  }
  static void write(Writer& w, const Iec104SimPoint& p) {
    w.begin_object();
    put_field(w, "ioa", p.ioa);
    put_field(w, "kind", p.kind);
    put_field(w, "value", p.value);
    put_field(w, "writable", p.writable);
    // A point without a curve has no member at all, never null.
    if (p.simulation) put_field(w, "simulation", *p.simulation);
    w.end_object();
  }
};

template <>
struct Codec<Iec104SimDevice> {
  static Result<void> read(const Value& v, Iec104SimDevice& d) {
    // A member left out keeps the record's default, so {} reads without an error. Its empty id is
    // refused later by validate.
    return Fields("Iec104SimDevice")
        .optional("id", d.id)
        .optional("name", d.name)
        .optional("port", d.port)
        .optional("commonAddr", d.common_addr)
        .optional("points", d.points)
        .read(v);
  }
  static void write(Writer& w, const Iec104SimDevice& d) {
    w.begin_object();
    put_field(w, "id", d.id);
    put_field(w, "name", d.name);
    put_field(w, "port", d.port);
    put_field(w, "commonAddr", d.common_addr);
    put_field(w, "points", d.points);
    w.end_object();
  }
};

template <>
struct Codec<Iec104SimProject> {
  static Result<void> read(const Value& v, Iec104SimProject& p) {
    // In the array form the first element is the format version, which is why ["x"] fails with
    // "expected u32".
    return Fields("Iec104SimProject")
        .optional("formatVersion", p.format_version)
        .optional("name", p.name)
        .optional("tickIntervalMs", p.tick_interval_ms)
        .optional("devices", p.devices)
        .read(v);
  }
  static void write(Writer& w, const Iec104SimProject& p) {
    w.begin_object();
    put_field(w, "formatVersion", p.format_version);
    put_field(w, "name", p.name);
    put_field(w, "tickIntervalMs", p.tick_interval_ms);
    put_field(w, "devices", p.devices);
    w.end_object();
  }
};

}  // namespace velk::json

namespace velk::iec104sim {

namespace {

// The length is counted in bytes, which equals characters here because only ASCII passes. 64 is
// accepted and 65 is not.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Plain decimal, shortest round trip, no exponent, no fraction on whole numbers: 5, -3, 0.5.
std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest fixed texts belong to the tiniest values, with over 300 zeros after the point, and
  // stay below 340 characters. The buffer therefore always suffices and the error code of to_chars
  // needs no test.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// Both bounds are included. 0.5 fails because trunc makes it 0, while -64 and 63 both pass for a
// step position.
bool whole_in(double v, double lo, double hi) { return std::isfinite(v) && v == std::trunc(v) && v >= lo && v <= hi; }

}  // namespace

bool in_domain(PointKind kind, double v) {
  switch (kind) {
    case PointKind::Single:
      return v == 0.0 || v == 1.0;
    case PointKind::Double:
      // Only the two determined states are allowed, off (1) and on (2). A double point that leaves
      // out its value gets 0 and fails, so the project has to state one.
      return v == 1.0 || v == 2.0;
    case PointKind::Step:
      return whole_in(v, -64, 63);
    case PointKind::Normalized:
    case PointKind::Scaled:
      // A normalized point is given as its raw 16-bit integer, not as a fraction, so 0.5 is
      // refused.
      return whole_in(v, -32768, 32767);
    // The wire carries single precision: a larger value would reach masters as infinity.
    case PointKind::Float:
      // NaN fails too, since every ordered comparison with it is false. The largest float itself
      // passes, and 2^128 does not.
      return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
    case PointKind::Bitstring:
      // A bitstring is unsigned and a counter signed, both 32 bits wide; a double holds all these
      // integers exactly.
      return whole_in(v, 0, 4294967295.0);
    case PointKind::Counter:
      return whole_in(v, -2147483648.0, 2147483647.0);
  }
  // Reached only when the kind holds a number outside the enumeration.
  return false;
}

std::expected<void, std::string> Iec104Simulation::validate() const {
  // A constant curve matches none of the branches and passes with whatever value it has, infinity
  // included.
  return std::visit(
      [](const auto& c) -> std::expected<void, std::string> {
        using C = std::decay_t<decltype(c)>;
        auto fail = [](std::string_view text) { return std::unexpected(std::string(text)); };
        if constexpr (std::is_same_v<C, curve::Sine>) {
          if (c.period_ms == 0 || !std::isfinite(c.amplitude) || !std::isfinite(c.offset))
            return fail("正弦需要 period>0 且幅值/偏置有限");
        } else if constexpr (std::is_same_v<C, curve::Ramp>) {
          // The comparisons are negated rather than reversed so that NaN fails them. The step may
          // equal the whole span: 0 to 10 with step 10 passes, while 5 to 5 with step 1 fails.
          if (!(c.step <= c.max - c.min) || !(c.step > 0) || !(c.min < c.max) || c.period_ms == 0)
            return fail("锯齿需要 0<step≤max-min 且 period>0");
        } else if constexpr (std::is_same_v<C, curve::Pulse>) {
          // A duty of exactly 0 or 1 is allowed, which gives a pulse that never changes level.
          if (c.period_ms == 0 || !std::isfinite(c.on) || !std::isfinite(c.off) || !(c.duty >= 0.0 && c.duty <= 1.0))
            return fail("脉冲需要 0≤duty≤1、period>0");
        } else if constexpr (std::is_same_v<C, curve::Random>) {
          if (!(c.min < c.max) || !std::isfinite(c.min) || !std::isfinite(c.max)) return fail("随机域需要 max>min");
        } else if constexpr (std::is_same_v<C, curve::RandomWalk>) {
          if (!(c.min < c.max) || !(c.max_step > 0)) return fail("游走需要 max>min 且 max_step>0");
        }
        return {};
      },
      curve);
}

std::expected<void, std::string> Iec104SimPoint::validate() const {
  if (ioa > 0xFFFFFF) return std::unexpected(fmt::format("IOA {} 超出 24-bit 域", ioa));
  // The value is checked even if a curve is set, and before that curve. A double point with value
  // 0 and a faulty ramp is reported for its value.
  if (!in_domain(kind, value))
    return std::unexpected(
        fmt::format("IOA {} 的值 {} 不在 {} 类型合法域", ioa, plain_number(value), kind_message_name(kind)));
  if (simulation) {
    if (auto r = simulation->validate(); !r)
      return std::unexpected(fmt::format("IOA {} 仿真配置:仿真配置无效:{}", ioa, r.error()));
  }
  return {};
}

std::expected<void, std::string> Iec104SimDevice::validate() const {
  // The id comes first because the later messages print it bare. Here it is quoted and escaped, so
  // that a tab, a quote or an empty id stays visible.
  if (!valid_id(id))
    return std::unexpected(
        fmt::format("设备 id {} 不合法(仅字母数字 - _,1-64 字符)", json::quote(id, json::Quoting::DebugCodePoints)));
  if (json::is_blank(name)) return std::unexpected(fmt::format("设备 {} 名称不能为空", id));
  if (common_addr == 0) return std::unexpected(fmt::format("设备 {} 公共地址不能为 0", id));
  if (points.empty()) return std::unexpected(fmt::format("设备 {} 至少需要一个测量点", id));
  // The set lives for one device only, so two devices may use the same IOA.
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(points.size());
  for (const Iec104SimPoint& p : points) {
    // A point's own check precedes the test for duplicates: a second IOA 5 with a bad value is
    // reported for the value, not for the repeated address.
    if (auto r = p.validate(); !r) return r;
    if (!seen.insert(p.ioa).second) return std::unexpected(fmt::format("设备 {} IOA 重复:{}", id, p.ioa));
  }
  return {};
}

std::expected<void, std::string> Iec104SimProject::validate() const {
  // The version goes first, since the other rules are those of this format version.
  if (format_version != kFormatVersion)
    return std::unexpected(fmt::format("不支持的格式版本 {}(本工程构建为 v{})", format_version, kFormatVersion));
  if (json::is_blank(name)) return std::unexpected(std::string("工程名不能为空"));
  if (tick_interval_ms == 0) return std::unexpected(std::string("仿真周期不能为 0"));
  // The views point into the ids of `devices`, which this const method leaves unchanged, so no id
  // is copied.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::uint16_t> ports;
  ids.reserve(devices.size());
  for (const Iec104SimDevice& d : devices) {
    // Ids are compared case by case, so "dev" and "Dev" may coexist. A repeated id is reported
    // before the port or any other fault of the second device.
    if (!ids.insert(d.id).second) return std::unexpected(fmt::format("设备 id 重复:{}", d.id));
    // Port 0 lets the system choose: any number of devices may ask for it.
    if (d.port != 0 && !ports.insert(d.port).second) return std::unexpected(fmt::format("TCP 端口重复:{}", d.port));
    if (auto r = d.validate(); !r) return r;
  }
  return {};
}

std::expected<Iec104SimProject, json::Error> Iec104SimProject::from_json(std::string_view text) {
  // Only syntax, member names and JSON types are checked here. A value outside its domain reads
  // without error, so a caller has to run validate as well.
  return json::from_text<Iec104SimProject>(text);
}

std::string Iec104SimProject::to_json() const { return to_json_in(0); }

std::string Iec104SimProject::to_json_in(std::size_t room) const {
  std::string out = json::to_pretty_text(*this, json::FloatStyle::Shortest, room);
  // An empty text from the writer becomes "{}", which from_json reads as a project of defaults.
  return out.empty() ? std::string("{}") : out;
}

}  // namespace velk::iec104sim
