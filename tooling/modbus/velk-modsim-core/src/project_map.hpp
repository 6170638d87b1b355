// Mapping parsed JSON values onto the project records, with the reader's own messages
// ("missing field `mode`", "invalid type: string \"x\", expected u16", ...). Private to the module:
// the project, simulation and fault readers share it. The texts that name no found value come from
// velk-json's mapping layer; the value descriptions stay here, since this reader quotes a string
// with control characters as JSON does (the layer writes them the other way) and its stored
// messages must not change.
#pragma once

#include "velk/json/error.hpp"
#include "velk/json/map.hpp"
#include "velk/json/value.hpp"
#include "velk/json/writer.hpp"

#include <charconv>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace velk::modsim::jmap {

using json::Value;
using Err = json::Error;
template <class T>
using R = std::expected<T, Err>;

// How the reader names a value it found.
inline std::string describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return fmt::format("boolean `{}`", v.get_bool());
        case Value::Kind::Int: return fmt::format("integer `{}`", v.get_int());
        case Value::Kind::UInt: return fmt::format("integer `{}`", v.get_uint());
        case Value::Kind::Float: {
            std::string s;
            json::append_double(s, v.get_float());
            return fmt::format("floating point `{}`", s);
        }
        case Value::Kind::String: {
            std::string s = "string ";
            json::append_string(s, v.get_string());
            return s;
        }
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

inline Err invalid_type(const Value& v, std::string_view expected) {
    return Err(fmt::format("invalid type: {}, expected {}", jmap::describe(v), expected));
}
inline Err invalid_value(std::string_view found, std::string_view expected) {
    return Err(fmt::format("invalid value: {}, expected {}", found, expected));
}
// The texts that name no found value are the shared mapping layer's own.
using json::duplicate_field;
using json::invalid_length;
using json::missing_field;
using json::unknown_variant;

// "1 element in sequence" / "3 elements in sequence".
inline std::string in_sequence(std::size_t n) {
    return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

template <class T>
R<T> read_int(const Value& v) {
    if (v.kind() == Value::Kind::UInt) {
        const std::uint64_t u = v.get_uint();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(jmap::invalid_value(jmap::describe(v), json::detail::int_name<T>()));
        return static_cast<T>(u);
    }
    if (v.kind() == Value::Kind::Int) {
        const std::int64_t i = v.get_int();
        if constexpr (std::is_unsigned_v<T>) {
            return std::unexpected(jmap::invalid_value(jmap::describe(v), json::detail::int_name<T>()));
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
                return std::unexpected(jmap::invalid_value(jmap::describe(v), json::detail::int_name<T>()));
            return static_cast<T>(i);
        }
    }
    return std::unexpected(jmap::invalid_type(v, json::detail::int_name<T>()));
}

inline R<double> read_f64(const Value& v) {
    if (auto d = v.as_f64(); d && v.is_number()) return *d;
    return std::unexpected(jmap::invalid_type(v, "f64"));
}

inline R<bool> read_bool(const Value& v) {
    if (v.is_bool()) return v.get_bool();
    return std::unexpected(jmap::invalid_type(v, "a boolean"));
}

inline R<std::string> read_string(const Value& v) {
    if (v.is_string()) return v.get_string();
    return std::unexpected(jmap::invalid_type(v, "a string"));
}

template <class T, class F>
R<std::vector<T>> read_seq(const Value& v, F&& item) {
    if (!v.is_array()) return std::unexpected(jmap::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const Value& e : v.get_array()) {
        auto r = item(e);
        if (!r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

// A plain enumeration: a string naming the case, or a map with exactly one member whose key names
// the case and whose value is null.
inline R<std::size_t> read_plain_enum(const Value& v, std::span<const std::string_view> names) {
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.get_string();
    } else if (v.is_object()) {
        const json::Object& o = v.get_object();
        if (o.size() != 1) return std::unexpected(jmap::invalid_value("map", "map with a single key"));
        name = &o[0].key;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == *name) {
                if (!o[0].value.is_null()) return std::unexpected(jmap::invalid_type(o[0].value, "unit variant"));
                return i;
            }
        }
        return std::unexpected(unknown_variant(*name, names));
    } else {
        return std::unexpected(jmap::invalid_type(v, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return i;
    return std::unexpected(unknown_variant(*name, names));
}

// One field of a record: its key, whether it may be left out, and how to read its value.
// `read` stores into the record; `fill_default` sets the value taken when the field is absent.
template <class Rec>
struct Field {
    std::string_view key;
    bool required;
    std::expected<void, Err> (*read)(Rec&, const Value&);
};

// A record given as a map (members in any order, unknown keys skipped, repeated keys refused,
// missing required keys named in field order) or as a sequence of its field values in field order
// (trailing fields with a default may be left off). `Rec` starts with its defaults.
template <class Rec, std::size_t N>
R<Rec> read_record(const Value& v, const Field<Rec> (&fields)[N], std::string_view struct_name, Rec rec = {}) {
    if (v.is_object()) {
        bool seen[N] = {};
        for (const json::Member& m : v.get_object()) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != m.key) continue;
                if (seen[i]) return std::unexpected(duplicate_field(m.key));
                seen[i] = true;
                if (auto r = fields[i].read(rec, m.value); !r) return std::unexpected(std::move(r.error()));
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && fields[i].required) return std::unexpected(missing_field(fields[i].key));
        return rec;
    }
    if (v.is_array()) {
        const json::Array& a = v.get_array();
        const std::string expected = fmt::format("{} with {} element{}", struct_name, N, N == 1 ? "" : "s");
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= a.size()) {
                if (fields[i].required) return std::unexpected(invalid_length(a.size(), expected));
                continue;
            }
            if (auto r = fields[i].read(rec, a[i]); !r) return std::unexpected(std::move(r.error()));
        }
        if (a.size() > N) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
        return rec;
    }
    return std::unexpected(jmap::invalid_type(v, struct_name));
}

// The variant part of an internally tagged enum: the members other than the tag (a map) or the
// values after the tag (a sequence, too many refused as "{n} elements in sequence").
template <class Rec, std::size_t N>
R<Rec> read_variant_body(const Value& v, bool from_seq, std::size_t seq_skip, const Field<Rec> (&fields)[N],
                         std::string_view variant_name, std::string_view tag, Rec rec = {}) {
    if (!from_seq) {
        bool seen[N] = {};
        for (const json::Member& m : v.get_object()) {
            if (m.key == tag) continue;
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != m.key) continue;
                if (seen[i]) return std::unexpected(duplicate_field(m.key));
                seen[i] = true;
                if (auto r = fields[i].read(rec, m.value); !r) return std::unexpected(std::move(r.error()));
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i] && fields[i].required) return std::unexpected(missing_field(fields[i].key));
        return rec;
    }
    const json::Array& a = v.get_array();
    const std::size_t given = a.size() - seq_skip;
    const std::string expected =
        fmt::format("struct variant {} with {} element{}", variant_name, N, N == 1 ? "" : "s");
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= given) {
            if (fields[i].required) return std::unexpected(invalid_length(given, expected));
            continue;
        }
        if (auto r = fields[i].read(rec, a[seq_skip + i]); !r) return std::unexpected(std::move(r.error()));
    }
    if (given > N) return std::unexpected(invalid_length(given, in_sequence(N)));
    return rec;
}

// The tag of an internally tagged enum, from a map (member `tag`, anywhere, once) or from the first
// value of a sequence. Answers the case index.
inline R<std::size_t> read_tag(const Value& v, std::string_view tag, std::span<const std::string_view> names,
                               std::string_view enum_expectation) {
    const Value* t = nullptr;
    if (v.is_object()) {
        for (const json::Member& m : v.get_object()) {
            if (m.key != tag) continue;
            if (t) return std::unexpected(duplicate_field(tag));
            t = &m.value;
        }
    } else if (v.is_array()) {
        if (!v.get_array().empty()) t = &v.get_array()[0];
    } else {
        return std::unexpected(jmap::invalid_type(v, enum_expectation));
    }
    if (!t) return std::unexpected(missing_field(tag));
    if (t->is_string()) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == t->get_string()) return i;
        return std::unexpected(unknown_variant(t->get_string(), names));
    }
    if (t->kind() == Value::Kind::UInt) {
        if (t->get_uint() < names.size()) return static_cast<std::size_t>(t->get_uint());
        return std::unexpected(jmap::invalid_value(jmap::describe(*t), fmt::format("variant index 0 <= i < {}", names.size())));
    }
    return std::unexpected(jmap::invalid_type(*t, "variant identifier"));
}

}  // namespace velk::modsim::jmap
