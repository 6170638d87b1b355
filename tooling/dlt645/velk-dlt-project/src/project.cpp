// Reading, writing and checking the DL/T 645 simulator project.
#include "velk/dltproject/project.hpp"

#include <velk/json/map.hpp>
#include <velk/sim/curve_json.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <unordered_set>

namespace velk::dltproject {

// The mapping layer writes this text and the messages quote it, so it must stay one of the
// spellings that the reader of DltVersion accepts; otherwise a saved project would not load again.
std::string_view version_text(DltVersion v) { return v == DltVersion::V1997 ? "1997" : "2007"; }

// Texts of kind Json already say what was wrong and where, so they pass through bare; the prefix
// is added only to a broken rule reported by `validate`.
std::string DltProjectError::message() const {
  if (kind_ == Kind::Invalid) return fmt::format("invalid DL/T 645 simulation project: {}", text_);
  return text_;
}

}  // namespace velk::dltproject

namespace velk::json {

using namespace velk::dltproject;
using velk::dlt645::BcdFormat;
using velk::dlt645::BinFormat;
using velk::dlt645::FloatFormat;
using velk::dlt645::ItemFormat;

// Reading is looser than writing: blanks around the text are dropped and an empty text counts as
// 2007, while the writer knows just "1997" and "2007". So "\t1997 " is read as V1997 and saved as
// "1997".
template <>
struct Codec<DltVersion> {
  static Result<void> read(const Value& v, DltVersion& out) {
    std::string text;
    if (auto r = read_string(v, text); !r) return r;
    const auto t = json::trim_white_space(text);
    // An empty text gives the same edition as leaving the key out, because V2007 is also the
    // member's default.
    if (t.empty() || t == "2007") {
      out = DltVersion::V2007;
    } else if (t == "1997") {
      out = DltVersion::V1997;
    } else {
      // Passing `&v` ties the error to this value, which lets the final message end with its line
      // and column.
      return std::unexpected(custom(fmt::format("unknown DL/T 645 version '{}', expected 1997 or 2007", t), &v));
    }
    return {};
  }
  static void write(Writer& w, DltVersion v) { w.string(version_text(v)); }
};

template <>
struct Codec<MeterConnection> {
  static Result<void> read(const Value& v, MeterConnection& out) {
    // `read` yields the index of the matched tag in this list, so the order of the tags and the
    // branches below must change together: 0 is tcp, the rest serial.
    Tagged t("MeterConnection", "kind", {"tcp", "serial"});
    auto which = t.read(v);
    if (!which) return std::unexpected(which.error());
    if (*which == 0) {
      TcpConnection c;
      // The reader refuses a port that doesn't fit 16 bits, such as 70000. Port 0 does fit, so it
      // passes here and is refused later by `check_meter`.
      if (auto r = t.fields("Tcp").required("port", c.port).read(); !r) return r;
      out = c;
    } else {
      SerialConnection c;
      if (auto r = t.fields("Serial").required("uri", c.uri).read(); !r) return r;
      out = std::move(c);
    }
    return {};
  }
  // begin_tagged opens the object and puts the tag first; the single end_object after the branches
  // closes it for both kinds.
  static void write(Writer& w, const MeterConnection& c) {
    if (const auto* tcp = std::get_if<TcpConnection>(&c)) {
      begin_tagged(w, "kind", "tcp");
      put_field(w, "port", tcp->port);
    } else {
      begin_tagged(w, "kind", "serial");
      put_field(w, "uri", std::get<SerialConnection>(c).uri);
    }
    w.end_object();
  }
};

template <>
struct Codec<AddressMode> {
  static Result<void> read(const Value& v, AddressMode& out) {
    // Index 0 is fixed and index 1 is any, in the order of this list. The meter text is stored
    // with its blanks, so " 000000000001 " is saved again just as it was typed; only the check
    // trims it.
    Tagged t("AddressMode", "mode", {"fixed", "any"});
    auto which = t.read(v);
    if (!which) return std::unexpected(which.error());
    if (*which == 0) {
      FixedAddress a;
      if (auto r = t.fields("Fixed").required("meter", a.meter).read(); !r) return r;
      out = std::move(a);
    } else {
      out = AnyAddress{};
    }
    return {};
  }
  static void write(Writer& w, const AddressMode& a) {
    if (const auto* fixed = std::get_if<FixedAddress>(&a)) {
      begin_tagged(w, "mode", "fixed");
      put_field(w, "meter", fixed->meter);
    } else {
      begin_tagged(w, "mode", "any");
    }
    w.end_object();
  }
};

template <>
struct Codec<ItemFormat> {
  static Result<void> read(const Value& v, ItemFormat& out) {
    // The branches below rely on this order: 0 bcd, 1 bin, 2 float. Digit and byte counts are only
    // held to their integer type here; whether they make a usable format is left to `check` on the
    // format, called from `check_item`.
    Tagged t("ItemFormat", "kind", {"bcd", "bin", "float"});
    auto which = t.read(v);
    if (!which) return std::unexpected(which.error());
    if (*which == 0) {
      BcdFormat f;
      // An absent `signed` leaves the default of a fresh BcdFormat in place, and `out` is assigned
      // only once the fields have been read without error.
      auto r = t.fields("Bcd")
                   .required("int_digits", f.int_digits)
                   .required("frac_digits", f.frac_digits)
                   .optional("signed", f.is_signed)
                   .read();
      if (!r) return r;
      out = f;
    } else if (*which == 1) {
      BinFormat f;
      auto r = t.fields("Bin")
                   .required("bytes", f.bytes)
                   .required("frac_digits", f.frac_digits)
                   .optional("signed", f.is_signed)
                   .read();
      if (!r) return r;
      out = f;
    } else {
      out = FloatFormat{};
    }
    return {};
  }
  // `signed` is written even when it holds its default, so the saved form doesn't depend on which
  // optional keys the input had.
  static void write(Writer& w, const ItemFormat& f) {
    if (const auto* bcd = f.get<BcdFormat>()) {
      begin_tagged(w, "kind", "bcd");
      put_field(w, "int_digits", bcd->int_digits);
      put_field(w, "frac_digits", bcd->frac_digits);
      put_field(w, "signed", bcd->is_signed);
    } else if (const auto* bin = f.get<BinFormat>()) {
      begin_tagged(w, "kind", "bin");
      put_field(w, "bytes", bin->bytes);
      put_field(w, "frac_digits", bin->frac_digits);
      put_field(w, "signed", bin->is_signed);
    } else {
      begin_tagged(w, "kind", "float");
    }
    w.end_object();
  }
};

template <>
struct Codec<DltSimulation> {
  // "Simulation" is the type name shown in error texts, as in `Simulation::Constant`. The key case
  // must match the one in `write`, or saved curves with keys such as `period_ms` could not be read
  // back.
  static Result<void> read(const Value& v, DltSimulation& out) {
    return sim::read_curve(v, out, {"Simulation", sim::KeyCase::Snake});
  }
  static void write(Writer& w, const DltSimulation& s) { sim::write_curve(w, s, sim::KeyCase::Snake); }
};

// Relies on the codecs of ItemFormat and DltSimulation above. A specialization has to be declared
// before its first use, so codecs of inner types stay ahead of those that contain them.
template <>
struct Codec<DataItem> {
  static Result<void> read(const Value& v, DataItem& x) {
    // Only `di` must be present; a missing optional key leaves the member's default, for example
    // value 0.0 and no simulation. The identifier is taken as plain text and parsed only in
    // `check_item`.
    return Fields("DataItem")
        .required("di", x.di)
        .optional("format", x.format)
        .optional("value", x.value)
        .optional("writable", x.writable)
        .optional("simulation", x.simulation)
        .read(v);
  }
  static void write(Writer& w, const DataItem& x) {
    w.begin_object();
    put_field(w, "di", x.di);
    put_field(w, "format", x.format);
    put_field(w, "value", x.value);
    put_field(w, "writable", x.writable);
    // A missing curve is written as null, not left out, and the reader takes that null back as no
    // curve.
    put_field(w, "simulation", x.simulation);
    w.end_object();
  }
};

template <>
struct Codec<MeterDevice> {
  static Result<void> read(const Value& v, MeterDevice& d) {
    return Fields("MeterDevice")
        .required("id", d.id)
        .required("name", d.name)
        .required("connection", d.connection)
        .optional("version", d.version)
        .required("address", d.address)
        .optional("password", d.password)
        .optional("items", d.items)
        .read(v);
  }
  // The order of these calls is the key order of the saved file, which the tests compare byte for
  // byte.
  static void write(Writer& w, const MeterDevice& d) {
    w.begin_object();
    put_field(w, "id", d.id);
    put_field(w, "name", d.name);
    put_field(w, "connection", d.connection);
    put_field(w, "version", d.version);
    put_field(w, "address", d.address);
    put_field(w, "password", d.password);
    put_field(w, "items", d.items);
    w.end_object();
  }
};

template <>
struct Codec<DltsimProject> {
  // Keys at this level are camelCase, while those inside formats and curves are snake_case. The
  // version number must be present, but its value isn't compared here: a 2 is read without error
  // and refused by `validate`.
  static Result<void> read(const Value& v, DltsimProject& p) {
    return Fields("DltsimProject")
        .required("formatVersion", p.format_version)
        .required("name", p.name)
        .optional("tickIntervalMs", p.tick_interval_ms)
        .optional("devices", p.devices)
        .read(v);
  }
  static void write(Writer& w, const DltsimProject& p) {
    w.begin_object();
    put_field(w, "formatVersion", p.format_version);
    put_field(w, "name", p.name);
    put_field(w, "tickIntervalMs", p.tick_interval_ms);
    put_field(w, "devices", p.devices);
    w.end_object();
  }
};

}  // namespace velk::json

namespace velk::dltproject {

namespace {

using Check = std::expected<void, std::string>;

Check fail(std::string text) { return std::unexpected(std::move(text)); }

// Runs from the identifier to its width, the format, the curve and last the duplicate test, and
// returns the first failure. `seen` is owned by the caller and carries the identifiers of the
// meter's earlier items.
Check check_item(const MeterDevice& d, const DataItem& item, std::unordered_set<std::uint32_t>& seen) {
  auto di = dlt645::DataIdentifier::parse(item.di);
  if (!di) return fail(fmt::format("data item '{}': {}", item.di, di.error().message()));
  // Two hex digits make a byte, so "020101" gives 3 and "00010000" gives 4. The parse above has to
  // come first: it refuses an odd text like "0001000", whose 7 / 2 would round down to a
  // valid-looking 3.
  const std::size_t n = json::trim_white_space(item.di).size() / 2;
  const bool old = d.version == DltVersion::V1997;
  const std::size_t need = old ? 3 : 4;
  if (n != need) {
    return fail(fmt::format("data item '{}' uses {} bytes; {} needs {}", item.di, n, version_text(d.version), need));
  }
  if (auto f = item.format.check(); !f) return fail(fmt::format("data item '{}': {}", item.di, f.error().message()));
  if (item.simulation) {
    if (auto s = check_simulation(*item.simulation); !s) {
      return fail(fmt::format("data item '{}': {}", item.di, s.error()));
    }
  }
  // The parsed number is compared, not the text, so "0201FF00" and "0201ff00" clash. The number
  // alone is enough because the width test has already held the meter's identifiers to one length.
  if (!seen.insert(di->value).second) {
    return fail(fmt::format("device '{}' declares data identifier {} twice", d.id, item.di));
  }
  return {};
}

Check check_meter(const MeterDevice& d) {
  // Trimming serves only the test for emptiness; the id itself keeps its blanks, so "m" and " m"
  // are two different ids.
  if (json::trim_white_space(d.id).empty()) return fail("device id must not be empty");
  if (json::trim_white_space(d.name).empty()) return fail(fmt::format("device '{}' has no name", d.id));
  if (const auto* serial = std::get_if<SerialConnection>(&d.connection)) {
    if (!serial->uri.starts_with("serial://")) {
      return fail(fmt::format("serial device uri must be serial://, got '{}'", serial->uri));
    }
  } else if (std::get<TcpConnection>(d.connection).port == 0) {
    return fail("TCP listen port must not be zero");
  }
  // A password of blanks counts as none, so such a 1997 meter is accepted.
  if (d.version == DltVersion::V1997 && !json::trim_white_space(d.password).empty()) {
    return fail(fmt::format("device '{}': 1997 has no password field", d.id));
  }
  // The set is made anew for this meter, so two meters may declare the same identifier.
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(d.items.size());
  for (const DataItem& item : d.items) {
    if (auto r = check_item(d, item, seen); !r) return r;
  }
  if (const auto* fixed = std::get_if<FixedAddress>(&d.address)) {
    const auto meter = json::trim_white_space(fixed->meter);
    // The trimmed length is what counts: " 000000000001 " has 14 characters but 12 digits, which
    // suits 2007. Length is tested before the digits, so "00000000000A" gets past this step and
    // fails in the parse.
    const std::size_t digits = d.version == DltVersion::V1997 ? 8 : 12;
    if (meter.size() != digits) {
      return fail(fmt::format("device '{}': {} meter address must be {} digits, got '{}'", d.id,
                              version_text(d.version), digits, meter));
    }
    if (auto a = dlt645::MeterAddress::parse(meter); !a) {
      return fail(fmt::format("device '{}': {}", d.id, a.error().message()));
    }
  }
  return {};
}

}  // namespace

Check check_simulation(const DltSimulation& simulation) {
  if (const auto fault = sim::first_fault(simulation)) return fail(std::string(sim::to_string(*fault)));
  return {};
}

// Goes from the project's own fields to the meters in list order and stops at the first broken
// rule, so the order of the checks decides which message a project with several faults gets.
Check DltsimProject::validate() const {
  if (format_version != kProjectFormatVersion) {
    return fail(
        fmt::format("unsupported project format version {}, expected {}", format_version, kProjectFormatVersion));
  }
  if (json::trim_white_space(name).empty()) return fail("project name must not be empty");
  if (tick_interval_ms == 0) return fail("tick interval must be non-zero");
  // Holds views into the ids of `devices`, not copies; they stay valid because this const method
  // doesn't change the list.
  std::unordered_set<std::string_view> ids;
  std::unordered_set<std::uint16_t> ports;
  for (const MeterDevice& d : devices) {
    // A meter's own checks come before the checks across meters.
    if (auto r = check_meter(d); !r) return r;
    if (!ids.insert(d.id).second) return fail(fmt::format("duplicate device id '{}'", d.id));
    // Serial meters skip this test, so two of them may name the same uri.
    if (const auto* tcp = std::get_if<TcpConnection>(&d.connection); tcp && !ports.insert(tcp->port).second) {
      return fail(fmt::format("TCP port {} is used by more than one device", tcp->port));
    }
  }
  return {};
}

// Success doesn't mean the project is usable: an empty name or a zero tick interval is read
// without error, and a caller must run `validate` to find it.
std::expected<DltsimProject, DltProjectError> DltsimProject::from_json(std::string_view text) {
  auto project = json::from_text<DltsimProject>(text);
  if (!project) return std::unexpected(DltProjectError::json(project.error()));
  // The two expected types differ in their error type, so the value is moved out instead of
  // returning `project` itself.
  return std::move(*project);
}

// A project that breaks a rule yields no text at all, so what this returns also passes `validate`.
std::expected<std::string, DltProjectError> DltsimProject::to_json() const {
  if (auto r = validate(); !r) return std::unexpected(DltProjectError::invalid(std::move(r.error())));
  return json::to_pretty_text(*this);
}

// Uses the same codec as the project file, so both show the same keys; the format is not checked
// first.
std::string format_json(const dlt645::ItemFormat& format) { return json::to_text(format); }

// Compares ids exactly, blanks included, and returns the first match, which is the only one in a
// validated project. The pointer refers into `devices`: adding or removing meters can invalidate
// it. An unknown id gives nullptr.
const MeterDevice* DltsimProject::find(std::string_view id) const {
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace velk::dltproject
