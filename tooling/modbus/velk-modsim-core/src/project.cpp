// Reading, checking and writing the Modbus project document.
#include "velk/modsim/project.hpp"

#include "project_map.hpp"
#include "velk/json/reader.hpp"
#include "velk/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

#include <fmt/format.h>

namespace velk::modsim {

namespace {

using json::Value;
using jmap::Err;
using jmap::Field;
using jmap::R;
using Ok = std::expected<void, Err>;

constexpr std::array<std::string_view, 4> kAreaNames{"coils", "discrete_inputs", "holding_registers",
                                                     "input_registers"};
constexpr std::array<std::string_view, 2> kRegisterModeNames{"full", "custom"};
constexpr std::array<std::string_view, 2> kSerialModeNames{"rtu", "ascii"};
constexpr std::array<std::string_view, 3> kConnectionNames{"tcp", "rtu_over_tcp", "serial"};
constexpr std::array<std::string_view, 2> kUnitModeNames{"any", "fixed"};

std::array<std::string_view, modbus::kRegisterFormatCount> format_names() {
    std::array<std::string_view, modbus::kRegisterFormatCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = modbus::to_string(static_cast<modbus::RegisterFormat>(i));
    return out;
}

template <class T>
Ok store(T& slot, R<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    slot = std::move(*r);
    return {};
}

R<DataArea> read_area(const Value& v) {
    auto i = jmap::read_plain_enum(v, kAreaNames);
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<DataArea>(*i);
}


// ---- typed values and simulations ----

constexpr std::array<std::string_view, 10> kValueKinds{"Bool", "I16", "U16", "I32", "U32",
                                                       "F32",  "I64", "U64", "F64", "String"};

R<modbus::RegisterValue> read_register_value(const Value& v) {
    if (!v.is_object()) {
        if (v.is_string()) return std::unexpected(jmap::Err("invalid type: unit variant, expected newtype variant"));
        return std::unexpected(jmap::invalid_type(v, "string or map"));
    }
    const json::Object& o = v.get_object();
    if (o.size() != 1) return std::unexpected(jmap::invalid_value("map", "map with a single key"));
    const std::string& name = o[0].key;
    const Value& p = o[0].value;
    std::size_t kind = kValueKinds.size();
    for (std::size_t i = 0; i < kValueKinds.size(); ++i)
        if (kValueKinds[i] == name) kind = i;
    auto wrap = [](auto r) -> R<modbus::RegisterValue> {
        if (!r) return std::unexpected(std::move(r.error()));
        return modbus::RegisterValue(std::move(*r));
    };
    switch (kind) {
        case 0: return wrap(jmap::read_bool(p));
        case 1: return wrap(jmap::read_int<std::int16_t>(p));
        case 2: return wrap(jmap::read_int<std::uint16_t>(p));
        case 3: return wrap(jmap::read_int<std::int32_t>(p));
        case 4: return wrap(jmap::read_int<std::uint32_t>(p));
        case 5: {
            auto d = jmap::read_f64(p);
            if (!d) return std::unexpected(jmap::invalid_type(p, "f32"));
            auto f = modbus::narrow_f32(*d);
            if (!f) return std::unexpected(jmap::Err(f.error()));
            return modbus::RegisterValue(*f);
        }
        case 6: return wrap(jmap::read_int<std::int64_t>(p));
        case 7: return wrap(jmap::read_int<std::uint64_t>(p));
        case 8: return wrap(jmap::read_f64(p));
        case 9: return wrap(jmap::read_string(p));
        default: return std::unexpected(jmap::unknown_variant(name, kValueKinds));
    }
}

Value register_value_value(const modbus::RegisterValue& rv) {
    json::Object o;
    std::visit(
        [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            const std::string key(modbus::kind_name(rv));
            if constexpr (std::is_same_v<X, float>) {
                // The shortest text of the single-precision value, so 0.1f is written 0.1.
                char buf[32];
                auto res = std::to_chars(buf, buf + sizeof buf, x);
                double d = 0;
                std::from_chars(buf, res.ptr, d);
                o.push_back(key, std::isfinite(x) ? Value(d) : Value());
            } else if constexpr (std::is_same_v<X, double>) {
                o.push_back(key, std::isfinite(x) ? Value(x) : Value());
            } else if constexpr (std::is_same_v<X, bool>) {
                o.push_back(key, Value(x));
            } else if constexpr (std::is_same_v<X, std::string>) {
                o.push_back(key, Value(x));
            } else if constexpr (std::is_signed_v<X>) {
                o.push_back(key, Value(static_cast<long long>(x)));
            } else {
                o.push_back(key, Value(static_cast<unsigned long long>(x)));
            }
        },
        rv);
    return Value(std::move(o));
}

Value f64_value(double d) { return std::isfinite(d) ? Value(d) : Value(); }

template <class T>
Ok store_int(T& slot, const Value& v) {
    return store(slot, jmap::read_int<T>(v));
}

constexpr Field<simulation::Constant> kConstantFields[] = {
    {"value", true, [](simulation::Constant& r, const Value& v) { return store(r.value, read_register_value(v)); }},
};
constexpr Field<simulation::Sine> kSineFields[] = {
    {"period_ms", true, [](simulation::Sine& r, const Value& v) { return store_int(r.period_ms, v); }},
    {"amplitude", true, [](simulation::Sine& r, const Value& v) { return store(r.amplitude, jmap::read_f64(v)); }},
    {"offset", true, [](simulation::Sine& r, const Value& v) { return store(r.offset, jmap::read_f64(v)); }},
};
constexpr Field<simulation::Ramp> kRampFields[] = {
    {"min", true, [](simulation::Ramp& r, const Value& v) { return store_int(r.min, v); }},
    {"max", true, [](simulation::Ramp& r, const Value& v) { return store_int(r.max, v); }},
    {"step", true, [](simulation::Ramp& r, const Value& v) { return store_int(r.step, v); }},
    {"period_ms", true, [](simulation::Ramp& r, const Value& v) { return store_int(r.period_ms, v); }},
};
constexpr Field<simulation::Pulse> kPulseFields[] = {
    {"on", true, [](simulation::Pulse& r, const Value& v) { return store(r.on, read_register_value(v)); }},
    {"off", true, [](simulation::Pulse& r, const Value& v) { return store(r.off, read_register_value(v)); }},
    {"period_ms", true, [](simulation::Pulse& r, const Value& v) { return store_int(r.period_ms, v); }},
    {"duty", true, [](simulation::Pulse& r, const Value& v) { return store(r.duty, jmap::read_f64(v)); }},
};
constexpr Field<simulation::Random> kRandomFields[] = {
    {"seed", true, [](simulation::Random& r, const Value& v) { return store_int(r.seed, v); }},
    {"min", true, [](simulation::Random& r, const Value& v) { return store_int(r.min, v); }},
    {"max", true, [](simulation::Random& r, const Value& v) { return store_int(r.max, v); }},
};
constexpr Field<simulation::RandomWalk> kRandomWalkFields[] = {
    {"seed", true, [](simulation::RandomWalk& r, const Value& v) { return store_int(r.seed, v); }},
    {"min", true, [](simulation::RandomWalk& r, const Value& v) { return store_int(r.min, v); }},
    {"max", true, [](simulation::RandomWalk& r, const Value& v) { return store_int(r.max, v); }},
    {"max_step", true, [](simulation::RandomWalk& r, const Value& v) { return store_int(r.max_step, v); }},
};

constexpr std::array<std::string_view, 6> kSimulationNames{"constant", "sine",   "ramp",
                                                           "pulse",    "random", "random_walk"};

template <class Rec, std::size_t N>
R<Simulation> sim_body(const Value& v, const Field<Rec> (&fields)[N], std::string_view name, Rec rec = {}) {
    auto r = jmap::read_variant_body(v, v.is_array(), 1, fields, name, "kind", std::move(rec));
    if (!r) return std::unexpected(std::move(r.error()));
    return Simulation{std::move(*r)};
}

R<Simulation> read_simulation(const Value& v) {
    auto tag = jmap::read_tag(v, "kind", kSimulationNames, "internally tagged enum Simulation");
    if (!tag) return std::unexpected(std::move(tag.error()));
    switch (*tag) {
        case 0: return sim_body(v, kConstantFields, "Simulation::Constant", simulation::Constant{false});
        case 1: return sim_body(v, kSineFields, "Simulation::Sine");
        case 2: return sim_body(v, kRampFields, "Simulation::Ramp");
        case 3: return sim_body(v, kPulseFields, "Simulation::Pulse", simulation::Pulse{false, false, 0, 0.0});
        case 4: return sim_body(v, kRandomFields, "Simulation::Random");
        default: return sim_body(v, kRandomWalkFields, "Simulation::RandomWalk");
    }
}

Value simulation_value(const Simulation& s) {
    json::Object o;
    o.push_back("kind", s.kind_name());
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, simulation::Constant>) {
                o.push_back("value", register_value_value(k.value));
            } else if constexpr (std::is_same_v<K, simulation::Sine>) {
                o.push_back("period_ms", Value(static_cast<unsigned long long>(k.period_ms)));
                o.push_back("amplitude", f64_value(k.amplitude));
                o.push_back("offset", f64_value(k.offset));
            } else if constexpr (std::is_same_v<K, simulation::Ramp>) {
                o.push_back("min", Value(static_cast<long long>(k.min)));
                o.push_back("max", Value(static_cast<long long>(k.max)));
                o.push_back("step", Value(static_cast<long long>(k.step)));
                o.push_back("period_ms", Value(static_cast<unsigned long long>(k.period_ms)));
            } else if constexpr (std::is_same_v<K, simulation::Pulse>) {
                o.push_back("on", register_value_value(k.on));
                o.push_back("off", register_value_value(k.off));
                o.push_back("period_ms", Value(static_cast<unsigned long long>(k.period_ms)));
                o.push_back("duty", f64_value(k.duty));
            } else if constexpr (std::is_same_v<K, simulation::Random>) {
                o.push_back("seed", Value(static_cast<unsigned long long>(k.seed)));
                o.push_back("min", Value(static_cast<long long>(k.min)));
                o.push_back("max", Value(static_cast<long long>(k.max)));
            } else {
                o.push_back("seed", Value(static_cast<unsigned long long>(k.seed)));
                o.push_back("min", Value(static_cast<long long>(k.min)));
                o.push_back("max", Value(static_cast<long long>(k.max)));
                o.push_back("max_step", Value(static_cast<long long>(k.max_step)));
            }
        },
        s.kind);
    return Value(std::move(o));
}

std::expected<void, std::string> validate_simulation(const Simulation& s) {
    if (auto r = s.validate(); !r) return std::unexpected(r.error().message());
    return {};
}


// ---- fault profile ----

constexpr Field<delay::Fixed> kFixedDelayFields[] = {
    {"millis", true, [](delay::Fixed& r, const Value& v) { return store_int(r.millis, v); }},
};
constexpr Field<delay::Uniform> kUniformDelayFields[] = {
    {"min_ms", true, [](delay::Uniform& r, const Value& v) { return store_int(r.min_ms, v); }},
    {"max_ms", true, [](delay::Uniform& r, const Value& v) { return store_int(r.max_ms, v); }},
};
constexpr std::array<std::string_view, 2> kDelayNames{"fixed", "uniform"};

R<DelaySpec> read_delay(const Value& v) {
    auto tag = jmap::read_tag(v, "kind", kDelayNames, "internally tagged enum DelaySpec");
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) {
        auto r = jmap::read_variant_body(v, v.is_array(), 1, kFixedDelayFields, "DelaySpec::Fixed", "kind");
        if (!r) return std::unexpected(std::move(r.error()));
        return DelaySpec{*r};
    }
    auto r = jmap::read_variant_body(v, v.is_array(), 1, kUniformDelayFields, "DelaySpec::Uniform", "kind");
    if (!r) return std::unexpected(std::move(r.error()));
    return DelaySpec{*r};
}

constexpr Field<ExceptionOverride> kOverrideFields[] = {
    {"function_code", true, [](ExceptionOverride& r, const Value& v) { return store_int(r.function_code, v); }},
    {"code", true, [](ExceptionOverride& r, const Value& v) { return store_int(r.code, v); }},
};

constexpr Field<FaultProfile> kFaultFields[] = {
    {"delay", false,
     [](FaultProfile& r, const Value& v) -> Ok {
         if (v.is_null()) {
             r.delay.reset();
             return {};
         }
         auto d = read_delay(v);
         if (!d) return std::unexpected(std::move(d.error()));
         r.delay = *d;
         return {};
     }},
    {"drop_rate", false, [](FaultProfile& r, const Value& v) { return store(r.drop_rate, jmap::read_f64(v)); }},
    {"exception_overrides", false,
     [](FaultProfile& r, const Value& v) {
         return store(r.exception_overrides, jmap::read_seq<ExceptionOverride>(v, [](const Value& e) {
                          return jmap::read_record(e, kOverrideFields, "struct ExceptionOverride");
                      }));
     }},
    {"bit_flip_rate", false,
     [](FaultProfile& r, const Value& v) { return store(r.bit_flip_rate, jmap::read_f64(v)); }},
};

R<FaultProfile> read_fault_profile(const Value& v) {
    return jmap::read_record(v, kFaultFields, "struct FaultProfile");
}

Value fault_profile_value(const FaultProfile& f) {
    json::Object o;
    if (!f.delay) {
        o.push_back("delay", Value());
    } else if (const auto* fixed = std::get_if<delay::Fixed>(&*f.delay)) {
        json::Object d;
        d.push_back("kind", "fixed");
        d.push_back("millis", Value(static_cast<unsigned long long>(fixed->millis)));
        o.push_back("delay", Value(std::move(d)));
    } else {
        const auto& u = std::get<delay::Uniform>(*f.delay);
        json::Object d;
        d.push_back("kind", "uniform");
        d.push_back("min_ms", Value(static_cast<unsigned long long>(u.min_ms)));
        d.push_back("max_ms", Value(static_cast<unsigned long long>(u.max_ms)));
        o.push_back("delay", Value(std::move(d)));
    }
    o.push_back("drop_rate", f64_value(f.drop_rate));
    json::Array overrides;
    for (const ExceptionOverride& e : f.exception_overrides) {
        json::Object eo;
        eo.push_back("function_code", Value(unsigned{e.function_code}));
        eo.push_back("code", Value(unsigned{e.code}));
        overrides.push_back(Value(std::move(eo)));
    }
    o.push_back("exception_overrides", Value(std::move(overrides)));
    o.push_back("bit_flip_rate", f64_value(f.bit_flip_rate));
    return Value(std::move(o));
}

std::expected<void, std::string> validate_fault(const FaultProfile& f) {
    if (auto r = f.validate(); !r) return std::unexpected(r.error().message());
    return {};
}

// ---- connection ----

constexpr Field<SlaveConnection::Tcp> kTcpFields[] = {
    {"port", true, [](SlaveConnection::Tcp& r, const Value& v) { return store(r.port, jmap::read_int<std::uint16_t>(v)); }},
};
constexpr Field<SlaveConnection::RtuOverTcp> kRtuOverTcpFields[] = {
    {"port", true,
     [](SlaveConnection::RtuOverTcp& r, const Value& v) { return store(r.port, jmap::read_int<std::uint16_t>(v)); }},
    {"baud_rate", false,
     [](SlaveConnection::RtuOverTcp& r, const Value& v) -> Ok {
         if (v.is_null()) {
             r.baud_rate.reset();
             return {};
         }
         auto b = jmap::read_int<std::uint32_t>(v);
         if (!b) return std::unexpected(std::move(b.error()));
         r.baud_rate = *b;
         return {};
     }},
    {"gap_ms", false,
     [](SlaveConnection::RtuOverTcp& r, const Value& v) { return store(r.gap_ms, jmap::read_int<std::uint32_t>(v)); }},
};
constexpr Field<SlaveConnection::Serial> kSerialFields[] = {
    {"uri", true, [](SlaveConnection::Serial& r, const Value& v) { return store(r.uri, jmap::read_string(v)); }},
    {"mode", true,
     [](SlaveConnection::Serial& r, const Value& v) -> Ok {
         auto i = jmap::read_plain_enum(v, kSerialModeNames);
         if (!i) return std::unexpected(std::move(i.error()));
         r.mode = static_cast<SerialMode>(*i);
         return {};
     }},
    {"baud_rate", true,
     [](SlaveConnection::Serial& r, const Value& v) { return store(r.baud_rate, jmap::read_int<std::uint32_t>(v)); }},
};

R<SlaveConnection> read_connection(const Value& v) {
    auto tag = jmap::read_tag(v, "type", kConnectionNames, "internally tagged enum SlaveConnection");
    if (!tag) return std::unexpected(std::move(tag.error()));
    const bool seq = v.is_array();
    switch (*tag) {
        case 0: {
            auto r = jmap::read_variant_body(v, seq, 1, kTcpFields, "SlaveConnection::Tcp", "type");
            if (!r) return std::unexpected(std::move(r.error()));
            return SlaveConnection{*r};
        }
        case 1: {
            auto r = jmap::read_variant_body(v, seq, 1, kRtuOverTcpFields, "SlaveConnection::RtuOverTcp", "type");
            if (!r) return std::unexpected(std::move(r.error()));
            return SlaveConnection{*r};
        }
        default: {
            auto r = jmap::read_variant_body(v, seq, 1, kSerialFields, "SlaveConnection::Serial", "type");
            if (!r) return std::unexpected(std::move(r.error()));
            return SlaveConnection{std::move(*r)};
        }
    }
}

// ---- unit mode ----

constexpr Field<UnitMode::Fixed> kFixedFields[] = {
    {"unit_id", true,
     [](UnitMode::Fixed& r, const Value& v) { return store(r.unit_id, jmap::read_int<std::uint8_t>(v)); }},
};

R<UnitMode> read_unit(const Value& v) {
    auto tag = jmap::read_tag(v, "mode", kUnitModeNames, "internally tagged enum UnitMode");
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (*tag == 0) return UnitMode{UnitMode::Any{}};  // other members are skipped
    auto r = jmap::read_variant_body(v, v.is_array(), 1, kFixedFields, "UnitMode::Fixed", "mode");
    if (!r) return std::unexpected(std::move(r.error()));
    return UnitMode{*r};
}

// ---- window, point ----

constexpr Field<WindowDef> kWindowFields[] = {
    {"id", true, [](WindowDef& r, const Value& v) { return store(r.id, jmap::read_string(v)); }},
    {"area", true, [](WindowDef& r, const Value& v) { return store(r.area, read_area(v)); }},
    {"unit_id", false,
     [](WindowDef& r, const Value& v) -> Ok {
         if (v.is_null()) {
             r.unit_id.reset();
             return {};
         }
         auto u = jmap::read_int<std::uint8_t>(v);
         if (!u) return std::unexpected(std::move(u.error()));
         r.unit_id = *u;
         return {};
     }},
    {"address", true, [](WindowDef& r, const Value& v) { return store(r.address, jmap::read_int<std::uint16_t>(v)); }},
    {"quantity", true,
     [](WindowDef& r, const Value& v) { return store(r.quantity, jmap::read_int<std::uint16_t>(v)); }},
};

constexpr Field<PointSimulation> kPointFields[] = {
    {"area", true, [](PointSimulation& r, const Value& v) { return store(r.area, read_area(v)); }},
    {"address", true,
     [](PointSimulation& r, const Value& v) { return store(r.address, jmap::read_int<std::uint16_t>(v)); }},
    {"format", false,
     [](PointSimulation& r, const Value& v) -> Ok {
         if (v.is_null()) {
             r.format.reset();
             return {};
         }
         static const auto names = format_names();
         auto i = jmap::read_plain_enum(v, names);
         if (!i) return std::unexpected(std::move(i.error()));
         r.format = static_cast<modbus::RegisterFormat>(*i);
         return {};
     }},
    {"sim", true, [](PointSimulation& r, const Value& v) { return store(r.sim, read_simulation(v)); }},
};

// ---- device, project ----

constexpr Field<SimulationDevice> kDeviceFields[] = {
    {"id", true, [](SimulationDevice& r, const Value& v) { return store(r.id, jmap::read_string(v)); }},
    {"name", true, [](SimulationDevice& r, const Value& v) { return store(r.name, jmap::read_string(v)); }},
    {"connection", true,
     [](SimulationDevice& r, const Value& v) { return store(r.connection, read_connection(v)); }},
    {"unit", true, [](SimulationDevice& r, const Value& v) { return store(r.unit, read_unit(v)); }},
    {"registers", true,
     [](SimulationDevice& r, const Value& v) -> Ok {
         auto i = jmap::read_plain_enum(v, kRegisterModeNames);
         if (!i) return std::unexpected(std::move(i.error()));
         r.registers = static_cast<RegisterMode>(*i);
         return {};
     }},
    {"windows", false,
     [](SimulationDevice& r, const Value& v) {
         return store(r.windows, jmap::read_seq<WindowDef>(v, [](const Value& e) {
                          return jmap::read_record(e, kWindowFields, "struct WindowDef");
                      }));
     }},
    {"simulations", false,
     [](SimulationDevice& r, const Value& v) {
         return store(r.simulations, jmap::read_seq<PointSimulation>(v, [](const Value& e) {
                          return jmap::read_record(e, kPointFields, "struct PointSimulation");
                      }));
     }},
    {"fault", false,
     [](SimulationDevice& r, const Value& v) -> Ok {
         if (v.is_null()) {
             r.fault.reset();
             return {};
         }
         auto f = read_fault_profile(v);
         if (!f) return std::unexpected(std::move(f.error()));
         r.fault = std::move(*f);
         return {};
     }},
};

constexpr Field<ModsimProject> kProjectFields[] = {
    {"format_version", true,
     [](ModsimProject& r, const Value& v) { return store(r.format_version, jmap::read_int<std::uint32_t>(v)); }},
    {"name", true, [](ModsimProject& r, const Value& v) { return store(r.name, jmap::read_string(v)); }},
    {"tick_interval_ms", false,
     [](ModsimProject& r, const Value& v) { return store(r.tick_interval_ms, jmap::read_int<std::uint64_t>(v)); }},
    {"devices", false,
     [](ModsimProject& r, const Value& v) {
         return store(r.devices, jmap::read_seq<SimulationDevice>(v, [](const Value& e) {
                          return jmap::read_record(e, kDeviceFields, "struct SimulationDevice");
                      }));
     }},
};

// ---- checks ----

using json::is_blank;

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
        const unsigned upper = serial ? 247 : 255;
        if (fixed->unit_id < 1 || fixed->unit_id > upper)
            return std::unexpected(fmt::format("device '{}' unit id {} must be in 1..={}", d.id, fixed->unit_id, upper));
    } else if (serial) {
        return std::unexpected(fmt::format("serial device '{}' must use a fixed unit id", d.id));
    }
    for (const WindowDef& w : d.windows) {
        std::string_view msg;
        std::string owned;
        if (is_blank(w.id)) {
            msg = "window id must not be empty";
        } else if (w.quantity == 0) {
            msg = "window quantity must be non-zero";
        } else if (std::uint32_t{w.address} + w.quantity > kAreaLimit) {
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
            std::size_t regs = p.format ? modbus::register_count(*p.format) : 1;
            if (regs == 0) regs = 1;  // a string point: its length is checked when it is written
            if (std::uint32_t{p.address} + regs > kAreaLimit)
                return std::unexpected(fmt::format("device '{}': simulation point at {} exceeds the {}-point area limit",
                                                   d.id, p.address, kAreaLimit));
        } else if (p.format) {
            return std::unexpected(
                fmt::format("device '{}': bit-area simulation point at {} cannot carry a format", d.id, p.address));
        }
    }
    if (d.fault) {
        if (auto f = validate_fault(*d.fault); !f) return std::unexpected(fmt::format("invalid fault profile: {}", f.error()));
    }
    return {};
}

// ---- writing ----

Value connection_value(const SlaveConnection& c) {
    json::Object o;
    if (const auto* tcp = std::get_if<SlaveConnection::Tcp>(&c.kind)) {
        o.push_back("type", "tcp");
        o.push_back("port", Value(unsigned{tcp->port}));
    } else if (const auto* rot = std::get_if<SlaveConnection::RtuOverTcp>(&c.kind)) {
        o.push_back("type", "rtu_over_tcp");
        o.push_back("port", Value(unsigned{rot->port}));
        o.push_back("baud_rate", rot->baud_rate ? Value(unsigned{*rot->baud_rate}) : Value());
        o.push_back("gap_ms", Value(unsigned{rot->gap_ms}));
    } else {
        const auto& s = std::get<SlaveConnection::Serial>(c.kind);
        o.push_back("type", "serial");
        o.push_back("uri", s.uri);
        o.push_back("mode", to_string(s.mode));
        o.push_back("baud_rate", Value(unsigned{s.baud_rate}));
    }
    return Value(std::move(o));
}

Value unit_value(const UnitMode& u) {
    json::Object o;
    if (const auto* fixed = std::get_if<UnitMode::Fixed>(&u.kind)) {
        o.push_back("mode", "fixed");
        o.push_back("unit_id", Value(unsigned{fixed->unit_id}));
    } else {
        o.push_back("mode", "any");
    }
    return Value(std::move(o));
}

Value device_value(const SimulationDevice& d) {
    json::Object o;
    o.push_back("id", d.id);
    o.push_back("name", d.name);
    o.push_back("connection", connection_value(d.connection));
    o.push_back("unit", unit_value(d.unit));
    o.push_back("registers", to_string(d.registers));
    json::Array windows;
    for (const WindowDef& w : d.windows) {
        json::Object wo;
        wo.push_back("id", w.id);
        wo.push_back("area", to_string(w.area));
        wo.push_back("unit_id", w.unit_id ? Value(unsigned{*w.unit_id}) : Value());
        wo.push_back("address", Value(unsigned{w.address}));
        wo.push_back("quantity", Value(unsigned{w.quantity}));
        windows.push_back(Value(std::move(wo)));
    }
    o.push_back("windows", Value(std::move(windows)));
    json::Array points;
    for (const PointSimulation& p : d.simulations) {
        json::Object po;
        po.push_back("area", to_string(p.area));
        po.push_back("address", Value(unsigned{p.address}));
        if (p.format) po.push_back("format", modbus::to_string(*p.format));
        po.push_back("sim", simulation_value(p.sim));
        points.push_back(Value(std::move(po)));
    }
    o.push_back("simulations", Value(std::move(points)));
    o.push_back("fault", d.fault ? fault_profile_value(*d.fault) : Value());
    return Value(std::move(o));
}

}  // namespace

std::string_view to_string(SerialMode m) { return kSerialModeNames[static_cast<std::size_t>(m)]; }
std::string_view to_string(RegisterMode m) { return kRegisterModeNames[static_cast<std::size_t>(m)]; }

std::optional<std::uint16_t> SlaveConnection::tcp_port() const {
    if (const auto* t = std::get_if<Tcp>(&kind)) return t->port;
    if (const auto* r = std::get_if<RtuOverTcp>(&kind)) return r->port;
    return std::nullopt;
}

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

std::expected<ModsimProject, ModsimProjectError> ModsimProject::from_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        const json::Error& e = parsed.error();
        return std::unexpected(ModsimProjectError::json(e.text(), e.line(), e.column()));
    }
    if (const Value* fv = parsed->find("format_version"); fv && fv->kind() == Value::Kind::UInt && fv->get_uint() == 1) {
        return std::unexpected(ModsimProjectError::invalid(fmt::format(
            "project format version 1 is too old; please re-create it (current format version is {})",
            kProjectFormatVersion)));
    }
    auto project = jmap::read_record(*parsed, kProjectFields, "struct ModsimProject");
    if (!project) return std::unexpected(ModsimProjectError::json(project.error().text()));
    if (auto ok = project->validate(); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*project);
}

std::expected<void, ModsimProjectError> ModsimProject::validate() const {
    if (format_version != kProjectFormatVersion)
        return std::unexpected(ModsimProjectError::invalid(fmt::format("unsupported format version {}", format_version)));
    if (is_blank(name)) return std::unexpected(ModsimProjectError::invalid("project name must not be empty"));
    if (tick_interval_ms == 0) return std::unexpected(ModsimProjectError::invalid("tick interval must be non-zero"));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const SimulationDevice& d = devices[i];
        if (auto ok = check_device(d); !ok) return std::unexpected(ModsimProjectError::invalid(std::move(ok.error())));
        const auto port = std::get_if<SlaveConnection::Tcp>(&d.connection.kind);
        for (std::size_t j = 0; j < i; ++j) {
            if (devices[j].id == d.id)
                return std::unexpected(ModsimProjectError::invalid(fmt::format("duplicate device id '{}'", d.id)));
        }
        if (port) {
            for (std::size_t j = 0; j < i; ++j) {
                const auto other = std::get_if<SlaveConnection::Tcp>(&devices[j].connection.kind);
                if (other && other->port == port->port)
                    return std::unexpected(ModsimProjectError::invalid(
                        fmt::format("TCP port {} is used by more than one device", port->port)));
            }
        }
    }
    return {};
}

std::expected<std::string, ModsimProjectError> ModsimProject::to_json() const {
    if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
    json::Object o;
    o.push_back("format_version", Value(unsigned{format_version}));
    o.push_back("name", name);
    o.push_back("tick_interval_ms", Value(static_cast<unsigned long long>(tick_interval_ms)));
    json::Array devs;
    devs.reserve(devices.size());
    for (const SimulationDevice& d : devices) devs.push_back(device_value(d));
    o.push_back("devices", Value(std::move(devs)));
    return json::write_pretty(Value(std::move(o)));
}

std::uint64_t rtu_gap_micros(std::uint32_t baud_rate) {
    if (baud_rate > 19200 || baud_rate == 0) return 1750;
    return (38'500'000ull + baud_rate - 1) / baud_rate;
}

}  // namespace velk::modsim
