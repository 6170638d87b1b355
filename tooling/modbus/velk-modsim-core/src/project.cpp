// Reading, checking and writing the Modbus project document.
#include "velk/modsim/project.hpp"

#include "velk/json/map.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"
#include "velk/sim/curve_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

namespace velk::modsim {

namespace {

// The position of a name is the value of its enumerator: read_case casts the index it finds
// straight to the enum, and the to_string functions for SerialMode and RegisterMode index these
// tables the other way. Reordering a table without its enum would make documents load with the
// wrong case and no error.
constexpr std::array<std::string_view, 4> kAreaNames{"coils", "discrete_inputs", "holding_registers",
                                                     "input_registers"};
constexpr std::array<std::string_view, 2> kRegisterModeNames{"full", "custom"};
constexpr std::array<std::string_view, 2> kSerialModeNames{"rtu", "ascii"};
// The order here is what Codec<SlaveConnection>::read tests by number: 0 is tcp, 1 is rtu_over_tcp
// and the rest is serial. The write side spells the same names out as literals, so a renamed case
// has to change in both places or saved projects stop loading.
constexpr std::array<std::string_view, 3> kConnectionNames{"tcp", "rtu_over_tcp", "serial"};
constexpr std::array<std::string_view, 2> kUnitModeNames{"any", "fixed"};
// The index of a kind is its case number in the switch of Codec<modbus::RegisterValue>::read, so
// F32 must stay at 5 and I64 at 6. Writing takes the name from modbus::kind_name, which has to
// spell the kinds the same way for a value to load again.
constexpr std::array<std::string_view, 10> kValueKinds{"Bool", "I16", "U16", "I32", "U32",
                                                       "F32",  "I64", "U64", "F64", "String"};
constexpr std::array<std::string_view, 2> kDelayNames{"fixed", "uniform"};

// The table is filled on the first call by asking modbus::to_string for each value from 0 up to
// kRegisterFormatCount - 1, so the enumerators must run from 0 without gaps. It keeps views for
// the life of the program, so the text behind them must live as long.
const std::array<std::string_view, modbus::kRegisterFormatCount>& format_names() {
  static const auto names = [] {
    std::array<std::string_view, modbus::kRegisterFormatCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = modbus::to_string(static_cast<modbus::RegisterFormat>(i));
    return out;
  }();
  return names;
}

}  // namespace

}  // namespace velk::modsim

// The project records on velk-json's mapping layer. Where this format's stored messages differ
// from the layer's own, the difference is kept here: found strings are quoted as JSON writes them
// (from_json maps with Quoting::Json), a plain enumeration case given a value other than null
// expects a "unit variant", a tag given twice is refused before either value is looked at, and a
// tag may name its case by index.
namespace velk::json {

using namespace velk::modsim;

namespace {

// One shape is caught before read_enum sees it: a single known key with a value that is not null.
// So {"coils": 5} is reported as a wrong type for the 5, while {"coils": null}, an unknown key or
// a plain string goes on to read_enum. On failure `out` is left as it was.
template <class E, std::size_t N>
Result<void> read_case(const Value& v, const std::array<std::string_view, N>& names, E& out) {
  if (const Object* o = v.as_object(); o && o->size() == 1 && !(*o)[0].value.is_null() &&
                                       std::find(names.begin(), names.end(), (*o)[0].key) != names.end())
    return std::unexpected(invalid_type((*o)[0].value, "unit variant"));
  auto i = read_enum(v, names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

// This must run before the caller uses t.fields(...).read(), which takes no value of its own and
// works on what the tag read left in `t`. Because of with_index, {"kind": 1} chooses the same case
// as {"kind": "uniform"}. A value that is not an object skips the duplicate count and goes
// straight to `t`.
Result<std::size_t> read_tag(Tagged& t, const Value& v, std::string_view tag) {
  if (const Object* o = v.as_object()) {
    if (std::count_if(o->begin(), o->end(), [&](const Member& m) { return m.key == tag; }) > 1)
      return std::unexpected(duplicate_field(tag));
  }
  return t.with_index().read(v);
}

// T must be exactly one of the types RegisterValue can hold, so that the assignment keeps the
// kind: a "U16" stays a std::uint16_t and is not widened. The value is read into a local first, so
// a failed read leaves `out` unchanged.
template <class T>
Result<void> read_as(const Value& v, modbus::RegisterValue& out) {
  T x{};
  if (auto r = Codec<T>::read(v, x); !r) return r;
  out = std::move(x);
  return {};
}

}  // namespace

// Names are read from kAreaNames but written by to_string(DataArea), so the two must agree for a
// saved project to load again.
template <>
struct Codec<DataArea> {
  static Result<void> read(const Value& v, DataArea& out) { return read_case(v, kAreaNames, out); }
  static void write(Writer& w, DataArea a) { w.string(to_string(a)); }
};
template <>
struct Codec<RegisterMode> {
  static Result<void> read(const Value& v, RegisterMode& out) { return read_case(v, kRegisterModeNames, out); }
  static void write(Writer& w, RegisterMode m) { w.string(to_string(m)); }
};
template <>
struct Codec<SerialMode> {
  static Result<void> read(const Value& v, SerialMode& out) { return read_case(v, kSerialModeNames, out); }
  static void write(Writer& w, SerialMode m) { w.string(to_string(m)); }
};
template <>
struct Codec<modbus::RegisterFormat> {
  static Result<void> read(const Value& v, modbus::RegisterFormat& out) { return read_case(v, format_names(), out); }
  static void write(Writer& w, modbus::RegisterFormat f) { w.string(modbus::to_string(f)); }
};

// A newtype variant: {"U16": 7}.
template <>
struct Codec<modbus::RegisterValue> {
  static Result<void> read(const Value& v, modbus::RegisterValue& out) {
    const Object* o = v.as_object();
    // A bare string such as "U16" names a kind but carries no value, so it gets its own message.
    // Other values that are not objects get the general type error.
    if (!o) {
      if (v.is_string()) return std::unexpected(custom("invalid type: unit variant, expected newtype variant"));
      return std::unexpected(invalid_type(v, "string or map"));
    }
    // The count is tested before the key is looked at, so {} and {"U16": 1, "I16": 2} are both
    // refused here, and taking the first member below is valid.
    if (o->size() != 1) return std::unexpected(invalid_value(v, "map with a single key"));
    const Member& m = (*o)[0];
    // An unknown key makes std::find return end(), which gives 10, one past the last case, and so
    // lands in the default branch.
    const auto kind = std::find(kValueKinds.begin(), kValueKinds.end(), m.key) - kValueKinds.begin();
    switch (kind) {
      case 0:
        return read_as<bool>(m.value, out);
      case 1:
        return read_as<std::int16_t>(m.value, out);
      case 2:
        return read_as<std::uint16_t>(m.value, out);
      case 3:
        return read_as<std::int32_t>(m.value, out);
      case 4:
        return read_as<std::uint32_t>(m.value, out);
      // F32 does not go through read_as because the number arrives as a double and narrow_f32 may
      // refuse it. Its error text is passed on as a custom error.
      case 5: {
        const auto d = m.value.as_f64();
        if (!d) return std::unexpected(invalid_type(m.value, "f32"));
        auto f = modbus::narrow_f32(*d);
        if (!f) return std::unexpected(custom(std::move(f.error())));
        out = *f;
        return {};
      }
      case 6:
        return read_as<std::int64_t>(m.value, out);
      case 7:
        return read_as<std::uint64_t>(m.value, out);
      case 8:
        return read_as<double>(m.value, out);
      case 9:
        return read_as<std::string>(m.value, out);
      default:
        return std::unexpected(unknown_variant(m.key, kValueKinds));
    }
  }
  static void write(Writer& w, const modbus::RegisterValue& rv) {
    w.begin_object();
    w.key(modbus::kind_name(rv));
    std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, float>) {
            // The shortest text of the single-precision value, so 0.1f is written 0.1.
            char buf[32];
            // Widening 0.1f directly to double would print as 0.10000000149011612. Printing the
            // float in its shortest form and parsing that text as a double gives the double
            // nearest 0.1 instead, which still narrows back to the same float.
            auto res = std::to_chars(buf, buf + sizeof buf, x);
            double d = 0;
            std::from_chars(buf, res.ptr, d);
            // JSON has no number for infinity or NaN, so those are written as null. The test is on
            // the float itself, not on the reparsed double.
            if (std::isfinite(x)) {
              w.number(d);
            } else {
              w.null();
            }
          } else if constexpr (std::is_same_v<X, bool>) {
            w.boolean(x);
          } else if constexpr (std::is_same_v<X, std::string>) {
            w.string(x);
          } else {
            w.number(x);
          }
        },
        rv);
    w.end_object();
  }
};

template <>
struct Codec<Simulation> {
  static Result<void> read(const Value& v, Simulation& out) {
    // The curve format belongs to velk-sim, and only the type name for messages and the key style
    // are chosen here. Read and write must both use KeyCase::Snake, or a saved curve could not be
    // read back.
    return sim::read_curve(v, out.kind, {"Simulation", sim::KeyCase::Snake, /*by_index=*/true});
  }
  static void write(Writer& w, const Simulation& s) { sim::write_curve(w, s.kind, sim::KeyCase::Snake); }
};

template <>
struct Codec<DelaySpec> {
  // The index follows kDelayNames, so {"kind": "uniform", "min_ms": 10, "max_ms": 50} gives 1 and
  // passes over the Fixed branch. The fields are read into a local delay, and `out` changes only
  // once they have all been read.
  static Result<void> read(const Value& v, DelaySpec& out) {
    Tagged t("DelaySpec", "kind", kDelayNames);
    auto which = read_tag(t, v, "kind");
    if (!which) return std::unexpected(std::move(which.error()));
    if (*which == 0) {
      delay::Fixed d;
      if (auto r = t.fields("Fixed").required("millis", d.millis).read(); !r) return r;
      out = d;
      return {};
    }
    delay::Uniform d;
    if (auto r = t.fields("Uniform").required("min_ms", d.min_ms).required("max_ms", d.max_ms).read(); !r) return r;
    out = d;
    return {};
  }
  static void write(Writer& w, const DelaySpec& d) {
    if (const auto* fixed = std::get_if<delay::Fixed>(&d)) {
      begin_tagged(w, "kind", "fixed");
      put_field(w, "millis", fixed->millis);
    } else {
      // What is not Fixed is taken to be Uniform. A third alternative would need a branch of its
      // own, since std::get throws std::bad_variant_access when the variant holds something else.
      const auto& u = std::get<delay::Uniform>(d);
      begin_tagged(w, "kind", "uniform");
      put_field(w, "min_ms", u.min_ms);
      put_field(w, "max_ms", u.max_ms);
    }
    w.end_object();
  }
};

template <>
struct Codec<ExceptionOverride> {
  static Result<void> read(const Value& v, ExceptionOverride& e) {
    return Fields("ExceptionOverride").required("function_code", e.function_code).required("code", e.code).read(v);
  }
  static void write(Writer& w, const ExceptionOverride& e) {
    w.begin_object();
    put_field(w, "function_code", e.function_code);
    put_field(w, "code", e.code);
    w.end_object();
  }
};

template <>
struct Codec<FaultProfile> {
  static Result<void> read(const Value& v, FaultProfile& f) {
    return Fields("FaultProfile")
        .optional("delay", f.delay)
        .optional("drop_rate", f.drop_rate)
        .optional("exception_overrides", f.exception_overrides)
        .optional("bit_flip_rate", f.bit_flip_rate)
        .read(v);
  }
  static void write(Writer& w, const FaultProfile& f) {
    w.begin_object();
    put_field(w, "delay", f.delay);
    put_field(w, "drop_rate", f.drop_rate);
    put_field(w, "exception_overrides", f.exception_overrides);
    put_field(w, "bit_flip_rate", f.bit_flip_rate);
    w.end_object();
  }
};

template <>
struct Codec<SlaveConnection> {
  // Each branch fills a local connection and stores it only after its fields were read, so an
  // error leaves `out` with its former kind. For rtu_over_tcp the port alone is enough: baud_rate
  // and gap_ms may be left out. Zero ports and rates pass here and are refused later by
  // check_device.
  static Result<void> read(const Value& v, SlaveConnection& out) {
    Tagged t("SlaveConnection", "type", kConnectionNames);
    auto which = read_tag(t, v, "type");
    if (!which) return std::unexpected(std::move(which.error()));
    if (*which == 0) {
      SlaveConnection::Tcp c;
      if (auto r = t.fields("Tcp").required("port", c.port).read(); !r) return r;
      out.kind = c;
    } else if (*which == 1) {
      SlaveConnection::RtuOverTcp c;
      auto r = t.fields("RtuOverTcp")
                   .required("port", c.port)
                   .optional("baud_rate", c.baud_rate)
                   .optional("gap_ms", c.gap_ms)
                   .read();
      if (!r) return r;
      out.kind = c;
    } else {
      SlaveConnection::Serial c;
      auto r =
          t.fields("Serial").required("uri", c.uri).required("mode", c.mode).required("baud_rate", c.baud_rate).read();
      if (!r) return r;
      out.kind = std::move(c);
    }
    return {};
  }
  static void write(Writer& w, const SlaveConnection& c) {
    if (const auto* tcp = std::get_if<SlaveConnection::Tcp>(&c.kind)) {
      begin_tagged(w, "type", "tcp");
      put_field(w, "port", tcp->port);
    } else if (const auto* rot = std::get_if<SlaveConnection::RtuOverTcp>(&c.kind)) {
      begin_tagged(w, "type", "rtu_over_tcp");
      put_field(w, "port", rot->port);
      put_field(w, "baud_rate", rot->baud_rate);
      put_field(w, "gap_ms", rot->gap_ms);
    } else {
      const auto& s = std::get<SlaveConnection::Serial>(c.kind);
      begin_tagged(w, "type", "serial");
      put_field(w, "uri", s.uri);
      put_field(w, "mode", s.mode);
      put_field(w, "baud_rate", s.baud_rate);
    }
    w.end_object();
  }
};

template <>
struct Codec<UnitMode> {
  // A document with {"mode": "any", "unit_id": 5} loads as Any, and the stray unit_id is gone at
  // the next save, since write puts only the mode for that case.
  static Result<void> read(const Value& v, UnitMode& out) {
    Tagged t("UnitMode", "mode", kUnitModeNames);
    auto which = read_tag(t, v, "mode");
    if (!which) return std::unexpected(std::move(which.error()));
    if (*which == 0) {
      out.kind = UnitMode::Any{};  // other members are skipped
      return {};
    }
    UnitMode::Fixed f;
    if (auto r = t.fields("Fixed").required("unit_id", f.unit_id).read(); !r) return r;
    out.kind = f;
    return {};
  }
  static void write(Writer& w, const UnitMode& u) {
    if (const auto* fixed = std::get_if<UnitMode::Fixed>(&u.kind)) {
      begin_tagged(w, "mode", "fixed");
      put_field(w, "unit_id", fixed->unit_id);
    } else {
      begin_tagged(w, "mode", "any");
    }
    w.end_object();
  }
};

template <>
struct Codec<WindowDef> {
  // Only the shape is settled here. A window with quantity 0, or one running past the end of its
  // area, reads without error and is refused by check_device.
  static Result<void> read(const Value& v, WindowDef& w) {
    return Fields("WindowDef")
        .required("id", w.id)
        .required("area", w.area)
        .optional_key("unit_id", w.unit_id)
        .required("address", w.address)
        .required("quantity", w.quantity)
        .read(v);
  }
  static void write(Writer& w, const WindowDef& x) {
    w.begin_object();
    put_field(w, "id", x.id);
    put_field(w, "area", x.area);
    put_field(w, "unit_id", x.unit_id);
    put_field(w, "address", x.address);
    put_field(w, "quantity", x.quantity);
    w.end_object();
  }
};

template <>
struct Codec<PointSimulation> {
  // A format is accepted beside any area at this point, because the members are read independently
  // of each other. The rule that bit areas carry none is kept by check_device.
  static Result<void> read(const Value& v, PointSimulation& p) {
    return Fields("PointSimulation")
        .required("area", p.area)
        .required("address", p.address)
        .optional_key("format", p.format)
        .required("sim", p.sim)
        .read(v);
  }
  static void write(Writer& w, const PointSimulation& p) {
    w.begin_object();
    put_field(w, "area", p.area);
    put_field(w, "address", p.address);
    // A bit-area point has no member at all, never null.
    if (p.format) put_field(w, "format", *p.format);
    put_field(w, "sim", p.sim);
    w.end_object();
  }
};

template <>
struct Codec<SimulationDevice> {
  static Result<void> read(const Value& v, SimulationDevice& d) {
    return Fields("SimulationDevice")
        .required("id", d.id)
        .required("name", d.name)
        .required("connection", d.connection)
        .required("unit", d.unit)
        .required("registers", d.registers)
        .optional("windows", d.windows)
        .optional("simulations", d.simulations)
        .optional("fault", d.fault)
        .read(v);
  }
  static void write(Writer& w, const SimulationDevice& d) {
    w.begin_object();
    put_field(w, "id", d.id);
    put_field(w, "name", d.name);
    put_field(w, "connection", d.connection);
    put_field(w, "unit", d.unit);
    put_field(w, "registers", d.registers);
    put_field(w, "windows", d.windows);
    put_field(w, "simulations", d.simulations);
    put_field(w, "fault", d.fault);
    w.end_object();
  }
};

template <>
struct Codec<ModsimProject> {
  // The version is only read as a number here. ModsimProject::validate compares it with the
  // current one, after the whole document has been mapped.
  static Result<void> read(const Value& v, ModsimProject& p) {
    return Fields("ModsimProject")
        .required("format_version", p.format_version)
        .required("name", p.name)
        .optional("tick_interval_ms", p.tick_interval_ms)
        .optional("devices", p.devices)
        .read(v);
  }
  static void write(Writer& w, const ModsimProject& p) {
    w.begin_object();
    put_field(w, "format_version", p.format_version);
    put_field(w, "name", p.name);
    put_field(w, "tick_interval_ms", p.tick_interval_ms);
    put_field(w, "devices", p.devices);
    w.end_object();
  }
};

}  // namespace velk::json

namespace velk::modsim {

namespace {

// The library's error is reduced to its text, so that check_device can put the device id in front
// of it.
std::expected<void, std::string> validate_simulation(const Simulation& s) {
  if (auto r = s.validate(); !r) return std::unexpected(r.error().message());
  return {};
}

std::expected<void, std::string> validate_fault(const FaultProfile& f) {
  if (auto r = f.validate(); !r) return std::unexpected(r.error().message());
  return {};
}

// ---- checks ----

using json::is_blank;

// Checks one device by itself and stops at the first broken rule. Clashes between devices are left
// to ModsimProject::validate, which also wraps the returned text as an invalid-project error. The
// connection is checked first because the allowed unit ids depend on whether it is serial.
std::expected<void, std::string> check_device(const SimulationDevice& d) {
  if (is_blank(d.id) || is_blank(d.name)) return std::unexpected("device id and name must not be empty");
  bool serial = false;
  if (const auto* tcp = std::get_if<SlaveConnection::Tcp>(&d.connection.kind)) {
    if (tcp->port == 0) return std::unexpected("TCP port must be non-zero");
  } else if (const auto* rot = std::get_if<SlaveConnection::RtuOverTcp>(&d.connection.kind)) {
    if (rot->port == 0) return std::unexpected("TCP port must be non-zero");
    if (rot->baud_rate && *rot->baud_rate == 0)
      return std::unexpected("RTU-over-TCP framing baud rate must be non-zero");
    if (rot->gap_ms == 0) return std::unexpected("RTU-over-TCP inter-frame gap must be non-zero");
  } else {
    const auto& s = std::get<SlaveConnection::Serial>(d.connection.kind);
    serial = true;
    if (is_blank(s.uri)) return std::unexpected("serial URI must not be empty");
    if (s.baud_rate == 0) return std::unexpected("serial baud rate must be non-zero");
  }
  if (const auto* fixed = std::get_if<UnitMode::Fixed>(&d.unit.kind)) {
    // Modbus serial lines address units 1 to 247, while the TCP kinds may use the whole byte
    // except 0. Fixed unit 250 therefore passes on a TCP device and is refused on a serial one
    // with "must be in 1..=247".
    const unsigned upper = serial ? 247 : 255;
    if (fixed->unit_id < 1 || fixed->unit_id > upper)
      return std::unexpected(fmt::format("device '{}' unit id {} must be in 1..={}", d.id, fixed->unit_id, upper));
  } else if (serial) {
    // On a serial device UnitMode::Any is refused, while both TCP kinds accept it.
    return std::unexpected(fmt::format("serial device '{}' must use a fixed unit id", d.id));
  }
  for (const WindowDef& w : d.windows) {
    std::string_view msg;
    // `msg` is only a view, so the formatted text needs an owner that outlives the branch that
    // builds it: `owned` lives until the error is put together below. An empty `msg` means the
    // window passed.
    std::string owned;
    if (is_blank(w.id)) {
      msg = "window id must not be empty";
    } else if (w.quantity == 0) {
      msg = "window quantity must be non-zero";
    } else if (std::uint32_t{w.address} + w.quantity > kAreaLimit) {
      // The sum is the first address after the window, so one that ends exactly at the limit is
      // allowed. Starting at kAreaLimit - 10, a quantity of 10 passes and 11 is refused.
      owned = fmt::format("window at {} exceeds the {}-point area limit", w.address, kAreaLimit);
      msg = owned;
    } else if (w.unit_id && *w.unit_id == 0) {
      msg = "window unit id must be in 1..=255";
    }
    if (!msg.empty()) return std::unexpected(fmt::format("device '{}': {}", d.id, msg));
  }
  for (const PointSimulation& p : d.simulations) {
    if (auto s = validate_simulation(p.sim); !s)
      return std::unexpected(fmt::format("device '{}': invalid simulation: {}", d.id, s.error()));
    const bool register_area = p.area == DataArea::HoldingRegisters || p.area == DataArea::InputRegisters;
    if (register_area) {
      // A point without a format counts as one register. A format of two registers fits at
      // kAreaLimit - 2 but not at kAreaLimit - 1, where its second register would lie outside the
      // area.
      std::size_t regs = p.format ? modbus::register_count(*p.format) : 1;
      if (regs == 0) regs = 1;  // a string point: its length is checked when it is written
      if (std::uint32_t{p.address} + regs > kAreaLimit)
        return std::unexpected(fmt::format("device '{}': simulation point at {} exceeds the {}-point area limit", d.id,
                                           p.address, kAreaLimit));
    } else if (p.format) {
      return std::unexpected(
          fmt::format("device '{}': bit-area simulation point at {} cannot carry a format", d.id, p.address));
    }
  }
  if (d.fault) {
    if (auto f = validate_fault(*d.fault); !f)
      return std::unexpected(fmt::format("invalid fault profile: {}", f.error()));
  }
  return {};
}

}  // namespace

// The table is indexed without a range check, so the value must be a real enumerator. The same
// holds for RegisterMode below.
std::string_view to_string(SerialMode m) { return kSerialModeNames[static_cast<std::size_t>(m)]; }
std::string_view to_string(RegisterMode m) { return kRegisterModeNames[static_cast<std::size_t>(m)]; }

// Answers for both kinds that listen on TCP, and with nullopt for a serial connection.
std::optional<std::uint16_t> SlaveConnection::tcp_port() const {
  if (const auto* t = std::get_if<Tcp>(&kind)) return t->port;
  if (const auto* r = std::get_if<RtuOverTcp>(&kind)) return r->port;
  return std::nullopt;
}

// 0 stands for any unit. It cannot be mistaken for a fixed id in a validated project, because
// check_device refuses a fixed id of 0.
std::uint8_t UnitMode::unit_id() const {
  if (const auto* f = std::get_if<Fixed>(&kind)) return f->unit_id;
  return 0;
}

ModsimProjectError ModsimProjectError::json(std::string message, std::size_t line, std::size_t column) {
  return ModsimProjectError(Kind::Json, std::move(message), line, column);
}
ModsimProjectError ModsimProjectError::invalid(std::string message) {
  return ModsimProjectError(Kind::Invalid, std::move(message), 0, 0);
}

std::string ModsimProjectError::message() const {
  if (kind_ == Kind::Invalid) return fmt::format("invalid project: {}", message_);
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

// Works in four steps: parse the text, turn away version 1, map the values onto the records, then
// validate. The first failure ends it, so a project that is returned has passed every check in
// validate.
std::expected<ModsimProject, ModsimProjectError> ModsimProject::from_json(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    const json::Error& e = parsed.error();
    return std::unexpected(ModsimProjectError::json(e.text(), e.line(), e.column()));
  }
  // This comes before the mapping so that a version 1 document gets this advice rather than a
  // complaint about some missing or mistyped field. Other unsupported versions that can be mapped
  // are refused by validate.
  if (const json::Value* fv = parsed->find("format_version");
      fv && fv->kind() == json::Value::Kind::UInt && fv->get_uint() == 1) {
    return std::unexpected(ModsimProjectError::invalid(
        fmt::format("project format version 1 is too old; please re-create it (current format version is {})",
                    kProjectFormatVersion)));
  }
  auto project = json::from_value<ModsimProject>(*parsed, json::Quoting::Json);
  if (!project) return std::unexpected(ModsimProjectError::json(project.error().text()));
  if (auto ok = project->validate(); !ok) return std::unexpected(std::move(ok.error()));
  // `project` is an expected with a different error type, so returning *project would copy all the
  // devices. The explicit move avoids that.
  return std::move(*project);
}

// Reports the first problem only, in the order version, name, tick interval, devices. Each device
// is checked alone before it is compared with the others.
std::expected<void, ModsimProjectError> ModsimProject::validate() const {
  if (format_version != kProjectFormatVersion)
    return std::unexpected(ModsimProjectError::invalid(fmt::format("unsupported format version {}", format_version)));
  if (is_blank(name)) return std::unexpected(ModsimProjectError::invalid("project name must not be empty"));
  if (tick_interval_ms == 0) return std::unexpected(ModsimProjectError::invalid("tick interval must be non-zero"));
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const SimulationDevice& d = devices[i];
    if (auto ok = check_device(d); !ok) return std::unexpected(ModsimProjectError::invalid(std::move(ok.error())));
    const auto port = std::get_if<SlaveConnection::Tcp>(&d.connection.kind);
    // Comparing only with earlier devices looks at each pair once and never at a device against
    // itself. With ids a, b, a the clash is found at i = 2, j = 0.
    for (std::size_t j = 0; j < i; ++j) {
      if (devices[j].id == d.id)
        return std::unexpected(ModsimProjectError::invalid(fmt::format("duplicate device id '{}'", d.id)));
    }
    if (port) {
      for (std::size_t j = 0; j < i; ++j) {
        const auto other = std::get_if<SlaveConnection::Tcp>(&devices[j].connection.kind);
        if (other && other->port == port->port)
          return std::unexpected(
              ModsimProjectError::invalid(fmt::format("TCP port {} is used by more than one device", port->port)));
      }
    }
  }
  return {};
}

// Validating first means that a project changed in memory is not written out in a state that
// from_json would refuse on the same checks.
std::expected<std::string, ModsimProjectError> ModsimProject::to_json() const {
  if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
  return json::to_pretty_text(*this);
}

// Gives the silence that separates two Modbus RTU frames, in microseconds. Above 19200 baud the
// standard uses a fixed 1750. A rate of 0 takes the same branch, which also keeps it away from the
// division below.
std::uint64_t rtu_gap_micros(std::uint32_t baud_rate) {
  if (baud_rate > 19200 || baud_rate == 0) return 1750;
  // The gap is 3.5 characters of 11 bits, or 38.5 bit times, hence 38,500,000 divided by the rate.
  // Adding baud_rate - 1 rounds up so the gap is never too short: 9600 baud gives 4010.4, returned
  // as 4011, and 19200 gives 2006.
  return (38'500'000ull + baud_rate - 1) / baud_rate;
}

}  // namespace velk::modsim
