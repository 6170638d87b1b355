// Reading, writing and checking the OPC UA simulator project.
#include "velk/opcuasim/project.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "velk/json/map.hpp"
#include "velk/opcuasim/value.hpp"
#include "velk/sim/curve_json.hpp"

namespace velk::opcuasim {

namespace {

// Indexed by the numeric value of OpcuaPointDataType, as is kDataTypeNames, so both must follow
// the order of the enumerators. These words are also the JSON spelling, and changing one makes
// existing projects unreadable.
constexpr std::array<std::string_view, 7> kDataTypeWords{"boolean", "int32",  "uint32", "int64",
                                                         "float",   "double", "string"};
constexpr std::array<std::string_view, 7> kDataTypeNames{"Boolean", "Int32",  "UInt32", "Int64",
                                                         "Float",   "Double", "String"};

// Object members sorted by key with the last of a repeated key kept, at every depth: the form in
// which an initial value is held, compared and written back.
void normalise(json::Value& v) {
  // The function recurses through arrays and objects; scalars pass through unchanged. Array order
  // carries meaning and is kept.
  if (json::Array* a = v.as_array()) {
    for (json::Value& e : *a) normalise(e);
  } else if (json::Object* o = v.as_object()) {
    // Deduplicating before the recursion means dropped members are not visited. For example
    // {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
    o->sort_and_dedup();
    for (json::Member& m : *o) normalise(m.value);
  }
}

}  // namespace

std::string_view data_type_word(OpcuaPointDataType t) { return kDataTypeWords[static_cast<std::size_t>(t)]; }
std::string_view data_type_display(OpcuaPointDataType t) { return kDataTypeNames[static_cast<std::size_t>(t)]; }
std::string_view SimSource::word() const { return sim::kind_word(sim::kind_of(kind), sim::KeyCase::Camel); }

// Returns the first match or null. The pointer refers to an element of `devices`, so it is invalid
// once that vector is reallocated or the project is destroyed.
const OpcuaSimDevice* OpcuaSimProject::find_device(std::string_view id) const {
  for (const OpcuaSimDevice& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

}  // namespace velk::opcuasim

namespace velk::json {

using namespace velk::opcuasim;

template <>
struct EnumNames<OpcuaPointDataType> {
  // Shares the table with data_type_word, so the word shown to callers and the one stored in JSON
  // cannot drift apart.
  static constexpr std::array<std::string_view, 7> names = kDataTypeWords;
};

// Camel-case keys; the snake-case keys of older projects are read too.
template <>
struct Codec<SimSource> {
  static Result<void> read(const Value& v, SimSource& out) {
    return sim::read_curve(v, out.kind, {"SimSource", sim::KeyCase::CamelOrSnake});
  }
  static void write(Writer& w, const SimSource& s) { sim::write_curve(w, s.kind, sim::KeyCase::CamelOrSnake); }
};

template <>
struct Codec<OpcuaSimUser> {
  static Result<void> read(const Value& v, OpcuaSimUser& u) {
    return Fields("OpcuaSimUser").optional("username", u.username).optional("password", u.password).read(v);
  }
  static void write(Writer& w, const OpcuaSimUser& u) {
    w.begin_object();
    put_field(w, "username", u.username);
    put_field(w, "password", u.password);
    w.end_object();
  }
};

// The fields are plain strings at this stage, so an unknown policy or mode gets through reading
// and is only refused by check_security during validation.
template <>
struct Codec<OpcuaServerSecurity> {
  static Result<void> read(const Value& v, OpcuaServerSecurity& s) {
    return Fields("OpcuaServerSecurity")
        .optional("policy", s.policy)
        .optional("mode", s.mode)
        .optional("identity", s.identity)
        .optional("users", s.users)
        .read(v);
  }
  static void write(Writer& w, const OpcuaServerSecurity& s) {
    w.begin_object();
    put_field(w, "policy", s.policy);
    put_field(w, "mode", s.mode);
    put_field(w, "identity", s.identity);
    put_field(w, "users", s.users);
    w.end_object();
  }
};

template <>
struct Codec<OpcuaSimPoint> {
  static Result<void> read(const Value& v, OpcuaSimPoint& p) {
    auto r = Fields("OpcuaSimPoint")
                 .optional("name", p.name)
                 .optional("dataType", p.data_type)
                 .optional("initial", p.initial)
                 .optional("writable", p.writable)
                 .optional("historizing", p.historizing)
                 .optional("simulation", p.simulation)
                 .read(v);
    // Runs only after a successful read with an initial value present. Bringing the value into its
    // normal form here means that later comparison and writing do not depend on the key order in
    // the file.
    if (r && p.initial) normalise(*p.initial);
    return r;
  }
  static void write(Writer& w, const OpcuaSimPoint& p) {
    w.begin_object();
    put_field(w, "name", p.name);
    put_field(w, "dataType", p.data_type);
    // An absent initial value is left out of the object altogether, not written as null, so
    // absence survives a round trip.
    if (p.initial) put_field(w, "initial", *p.initial);
    put_field(w, "writable", p.writable);
    put_field(w, "historizing", p.historizing);
    put_field(w, "simulation", p.simulation);
    w.end_object();
  }
};

template <>
struct Codec<OpcuaSimDevice> {
  static Result<void> read(const Value& v, OpcuaSimDevice& d) {
    return Fields("OpcuaSimDevice")
        .optional("id", d.id)
        .optional("name", d.name)
        .optional("bind", d.bind)
        .optional("port", d.port)
        .optional("maxSessions", d.max_sessions)
        .optional("security", d.security)
        .optional("applicationUri", d.application_uri)
        .optional("points", d.points)
        .read(v);
  }
  static void write(Writer& w, const OpcuaSimDevice& d) {
    w.begin_object();
    put_field(w, "id", d.id);
    put_field(w, "name", d.name);
    put_field(w, "bind", d.bind);
    put_field(w, "port", d.port);
    put_field(w, "maxSessions", d.max_sessions);
    put_field(w, "security", d.security);
    put_field(w, "applicationUri", d.application_uri);
    put_field(w, "points", d.points);
    w.end_object();
  }
};

// Reading checks structure only. Every member is optional, so even an empty object can be read;
// rules such as the minimum tick interval belong to opcua_project::validate.
template <>
struct Codec<OpcuaSimProject> {
  static Result<void> read(const Value& v, OpcuaSimProject& p) {
    return Fields("OpcuaSimProject")
        .optional("formatVersion", p.format_version)
        .optional("name", p.name)
        .optional("tickIntervalMs", p.tick_interval_ms)
        .optional("devices", p.devices)
        .read(v);
  }
  static void write(Writer& w, const OpcuaSimProject& p) {
    w.begin_object();
    put_field(w, "formatVersion", p.format_version);
    put_field(w, "name", p.name);
    put_field(w, "tickIntervalMs", p.tick_interval_ms);
    put_field(w, "devices", p.devices);
    w.end_object();
  }
};

}  // namespace velk::json

namespace velk::opcuasim {

namespace {

// The finite test turns away infinity, which the comparison alone would let through. NaN fails as
// well.
bool positive(double v) { return std::isfinite(v) && v > 0.0; }

using Check = std::expected<void, std::string>;

Check fail(std::string text) { return std::unexpected(std::move(text)); }

// The security rules of one device; the caller puts the device prefix in front.
Check check_security(const OpcuaServerSecurity& s) {
  // An empty string stands for the default, so a device without security settings passes as none,
  // none and anonymous. An empty policy with mode "sign" is refused like an explicit "none" would
  // be.
  const std::string_view policy = s.policy.empty() ? "none" : std::string_view(s.policy);
  const std::string_view mode = s.mode.empty() ? "none" : std::string_view(s.mode);
  const std::string_view identity = s.identity.empty() ? "anonymous" : std::string_view(s.identity);

  // Without a policy the channel is not protected, so everything that depends on protection is
  // refused: a signing mode, a non-anonymous identity and stored users.
  if (policy == "none") {
    if (mode != "none") return fail("policy=none requires mode=none");
    if (identity != "anonymous")
      return fail(fmt::format("policy=none requires anonymous identity, got '{}'", identity));
    if (!s.users.empty()) return fail("policy=none must not carry users (passwords need a secure channel)");
    return {};
  }
  if (policy != "basic256Sha256" && policy != "aes256Sha256RsaPss")
    return fail(fmt::format("unknown SecurityPolicy '{}' (none|basic256Sha256|aes256Sha256RsaPss)", s.policy));
  // Also catches a mode that was left empty, since it has become "none" by now. Choosing a policy
  // therefore always requires naming a mode.
  if (mode != "sign" && mode != "signEncrypt")
    return fail(fmt::format("secured policy requires mode sign|signEncrypt, got '{}'", mode));
  // Users are accepted only with the username identity. For the other two a leftover list is an
  // error, so that nobody believes those passwords are in effect.
  if (identity == "anonymous") {
    if (!s.users.empty()) return fail("anonymous identity must not carry users");
    return {};
  }
  if (identity == "certificate") {
    if (!s.users.empty()) return fail("certificate identity must not carry password users");
    return {};
  }
  if (identity != "username")
    return fail(fmt::format("unknown identity '{}' (anonymous|username|certificate)", identity));
  if (s.users.empty()) return fail("username identity needs at least one user");
  // The set holds views into the user list, which is valid because `s` is not modified and
  // outlives the set. Names are compared exactly, so "Admin" and "admin" are two different users.
  std::set<std::string_view> names;
  for (const OpcuaSimUser& u : s.users) {
    if (is_blank(u.username)) return fail("user username must not be empty");
    if (!names.insert(u.username).second) return fail(fmt::format("duplicate username '{}'", u.username));
    if (u.password.empty()) return fail(fmt::format("user '{}' needs a password", u.username));
    // Longer passwords cannot be decrypted from a UserNameIdentityToken by the channel layer.
    if (u.password.size() > 64)
      return fail(
          fmt::format("user '{}' password exceeds 64 bytes (the stack hard-rejects longer at decrypt)", u.username));
  }
  return {};
}

Check check_range(std::string_view kind, double min, double max) {
  // Both limits are tested for being finite first, because a comparison with NaN is false and
  // would let it pass as a valid range. Equal limits are allowed: 5 and 5 pass, 5 and 4 do not.
  if (!std::isfinite(min) || !std::isfinite(max) || min > max)
    return fail(
        fmt::format("{}: requires finite min <= max (got {}..{})", kind, plain_decimal(min), plain_decimal(max)));
  return {};
}

// Parameter ranges of a source, then min <= max where the kind has them.
Check check_source(const SimSource& src) {
  // The visitor picks its branch at compile time from the alternative held by the variant.
  // Messages start with the kind but name neither device nor point; check_points adds those.
  return std::visit(
      [](const auto& c) -> Check {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, source::Constant>) {
          if (!std::isfinite(c.value)) return fail("constant: value must be finite");
          return {};
        } else if constexpr (std::is_same_v<C, source::Sine>) {
          if (!positive(c.period_s)) return fail("sine: period_s must be > 0");
          return check_range("sine", c.min, c.max);
        } else if constexpr (std::is_same_v<C, source::Gradient>) {
          if (!positive(c.rate_per_s)) return fail("gradient: rate_per_s must be > 0");
          return check_range("gradient", c.min, c.max);
        } else if constexpr (std::is_same_v<C, source::Pulse>) {
          // The two times have different limits: off_s may be 0, while on_s must be greater than
          // 0. An on_s of 1 with an off_s of 0 passes, the reverse does not.
          if (!positive(c.on_s) || !std::isfinite(c.off_s) || c.off_s < 0.0)
            return fail("pulse: on_s must be > 0 and off_s >= 0");
          return {};
        } else {
          // The final branch handles noise, but it is a plain else: an alternative added to the
          // variant with the same three members would compile and be reported as noise. Give a new
          // kind its own branch.
          if (!positive(c.period_s)) return fail("noise: period_s must be > 0");
          return check_range("noise", c.min, c.max);
        }
      },
      src.kind);
}

// Stops at the first point that breaks a rule. A device without points passes. The messages
// already carry the device id, so validate returns them unchanged.
Check check_points(const OpcuaSimDevice& d) {
  std::set<std::string_view> names;
  for (const OpcuaSimPoint& p : d.points) {
    if (is_blank(p.name)) return fail(fmt::format("device '{}': point name must not be empty", d.id));
    // Names must be unique within one device only; the set is built afresh for each device, so two
    // devices may both have a point "temp".
    if (!names.insert(p.name).second) return fail(fmt::format("device '{}': duplicate point '{}'", d.id, p.name));
    if (auto r = check_source(p.simulation); !r)
      return fail(fmt::format("device '{}' point '{}': {}", d.id, p.name, r.error()));
    const bool pulse = std::holds_alternative<source::Pulse>(p.simulation.kind);
    // Comparing the two conditions refuses both mismatches at once: a pulse on a double point and
    // a sine on a boolean point.
    if (pulse != (p.data_type == OpcuaPointDataType::Boolean))
      return fail(fmt::format(
          "device '{}' point '{}': datatype {} does not match simulation kind (pulse is boolean, others numeric)", d.id,
          p.name, data_type_display(p.data_type)));
    // Uses the conversion itself as the test, so a value accepted here is one that initial_value
    // can turn into the point's type. A point without an initial value is fine.
    if (p.initial && !initial_value(*p.initial, p.data_type))
      return fail(fmt::format("device '{}' point '{}': initial value {} does not fit {}", d.id, p.name,
                              json::write(*p.initial), data_type_display(p.data_type)));
  }
  return {};
}

}  // namespace

bool is_valid_device_id(std::string_view id) {
  // Lengths from 1 to 64 are accepted. size() counts bytes, which equals characters here because
  // the loop admits only ASCII.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Spelled out as ASCII ranges so that the result does not depend on the locale, as isalnum
    // would. "plc-1" is valid; "plc.1" and "a/b" are not. OpcuaPkiStore::dir relies on this to use
    // the id as a directory name.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Derived from the id alone, so renaming the device's display name leaves it unchanged, while a
// new id gives a new URI.
std::string default_application_uri(std::string_view device_id) {
  return fmt::format("urn:velk:braskone:opcua-sim:{}", device_id);
}

// A URI made only of blanks counts as not set. The result is what the server certificate is
// generated for and checked against, so editing it makes a secured device's stored pairing
// invalid.
std::string application_uri(const OpcuaSimDevice& device) {
  if (is_blank(device.application_uri)) return default_application_uri(device.id);
  return device.application_uri;
}

// Only a truly empty name falls back to the id; unlike the application URI, a name made of blanks
// is kept.
std::string server_name(const OpcuaSimDevice& device) { return device.name.empty() ? device.id : device.name; }

std::string endpoint_url(const OpcuaSimDevice& device) {
  const std::string_view b = device.bind;
  const bool wildcard = b.empty() || b == "*" || b == "::" || b == "0.0.0.0";
  return fmt::format("opc.tcp://{}:{}", wildcard ? std::string_view("localhost") : b, device.port);
}

namespace opcua_project {

// Parses without validating, so a project that breaks the rules can still be loaded and corrected.
// Callers that need a usable project must call validate as well.
std::expected<OpcuaSimProject, std::string> from_json(std::string_view text) {
  auto r = json::from_text<OpcuaSimProject>(text);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::string to_json(const OpcuaSimProject& project) {
  return json::to_pretty_text(project, json::FloatStyle::ShortestPlusExponent);
}

// Reports only the first problem, going through the project settings and then the devices in
// order. Nothing is changed, so it can be repeated after each correction.
std::expected<void, std::string> validate(const OpcuaSimProject& project) {
  // The limit is inclusive: 10 passes, 9 is refused.
  if (project.tick_interval_ms < 10) return fail("tickIntervalMs must be >= 10");
  if (project.devices.empty()) return fail("project has no devices");
  std::set<std::string_view> ids;
  for (const OpcuaSimDevice& d : project.devices) {
    // Tested ahead of the character rule, which would refuse a blank id too, only to give the
    // simpler message.
    if (is_blank(d.id)) return fail("device id must not be empty");
    // The id names the device's pairing-material directory.
    if (!is_valid_device_id(d.id))
      return fail(fmt::format(
          "device id '{}' must be 1..=64 chars of [A-Za-z0-9_-] (used as the on-disk PKI directory name)", d.id));
    if (!ids.insert(d.id).second) return fail(fmt::format("duplicate device id '{}'", d.id));
    // check_security does not know the device, so its message is prefixed here.
    if (auto r = check_security(d.security); !r) return fail(fmt::format("device '{}': {}", d.id, r.error()));
    if (d.max_sessions == 0) return fail(fmt::format("device '{}': maxSessions must be >= 1", d.id));
    if (auto r = check_points(d); !r) return r;
  }
  return {};
}

}  // namespace opcua_project

std::string OpcuaSimError::message() const {
  // There is no default label, so compilers can warn when a new kind is added without a text.
  // Kinds with a fixed sentence ignore `detail_`.
  switch (kind_) {
    case Kind::Transport:
      return fmt::format("transport: {}", detail_);
    case Kind::NamespaceNotRegistered:
      return "application namespace was not registered by the server";
    case Kind::AddressSpace:
      return fmt::format("address space: {}", detail_);
    case Kind::ValueDoesNotFit:
      return "value does not fit the point datatype";
    case Kind::PointNotFound:
      return fmt::format("point '{}' not found", detail_);
    case Kind::WriteRefused:
      return fmt::format("write refused: {}", detail_);
    case Kind::ServerTaskDidNotStart:
      return "server task did not come up";
    case Kind::Security:
      return fmt::format("security: {}", detail_);
    case Kind::Certificate:
      return fmt::format("certificate: {}", detail_);
  }
  // Reached only if `kind_` holds a value outside the listed kinds; the message is then empty.
  return {};
}

}  // namespace velk::opcuasim
