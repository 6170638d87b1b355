// The mapping layer against a small project schema shaped like the simulators' project files:
// records, defaults, a tagged connection, a tagged unit mode, plain enumerations, array forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velk/json/map.hpp"

namespace demo {

// Checks how JSON texts turn into C++ records and back, and the exact wording and position of the
// errors when they do not. A codec for a record lists its keys in order, and that list decides
// which keys are required, what the elements of the array form stand for and what the messages
// say. The tests send texts through from_text, which reaches the codecs from the outermost type
// inwards, and compare the filled record or the error. Two parameterized suites share one row type
// and the project codec; one leaves positions out, the other expects them. Messages are compared
// whole, so renaming a key, case or record in a codec breaks rows in the tables.
enum class RegisterMode { Full, Custom };
enum class DataArea { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
enum class SerialMode { Rtu, Ascii };

struct Tcp {
  std::uint16_t port = 0;
  bool operator==(const Tcp&) const = default;
};
struct RtuOverTcp {
  std::uint16_t port = 0;
  // Absent and null both read as nullopt. On writing, nullopt becomes an explicit null instead of
  // a dropped key.
  std::optional<std::uint32_t> baud_rate;
  // The initializer doubles as the default of the mapping: the codec marks the key optional, so a
  // text without it leaves 20 in place.
  std::uint32_t gap_ms = 20;
  bool operator==(const RtuOverTcp&) const = default;
};
struct Serial {
  std::string uri;
  SerialMode mode = SerialMode::Rtu;
  std::uint32_t baud_rate = 0;
  bool operator==(const Serial&) const = default;
};
using SlaveConnection = std::variant<Tcp, RtuOverTcp, Serial>;

// One optional stands for both modes, so a fixed mode without an id cannot be represented. The
// codec turns its presence into the tag `fixed` and its absence into `any`.
struct UnitMode {
  std::optional<std::uint8_t> fixed;  // nullopt: any
  bool operator==(const UnitMode&) const = default;
};

struct WindowDef {
  std::string id;
  DataArea area = DataArea::Coils;
  std::optional<std::uint8_t> unit_id;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  bool operator==(const WindowDef&) const = default;
};

struct Device {
  std::string id;
  std::string name;
  // Default-constructed it holds the first alternative, Tcp with port 0. A text cannot leave it
  // that way by omission, since the device codec requires the key.
  SlaveConnection connection;
  UnitMode unit;
  RegisterMode registers = RegisterMode::Full;
  std::vector<WindowDef> windows;
  std::optional<double> drop_rate;
  bool operator==(const Device&) const = default;
};

struct Project {
  std::uint32_t format_version = 0;
  std::string name;
  // Kept when the key is absent; DefaultsAndSkippedKeys relies on the 100.
  std::uint64_t tick_interval_ms = 100;
  std::vector<Device> devices;
  // Compares member by member, down through the devices and their variants. The round-trip test
  // needs it to compare whole projects, which is why the nested records define equality too.
  bool operator==(const Project&) const = default;
};

struct Sine {
  double period_s = 0;
  double amplitude = 0;
};

// A key that may be left out of an object but not out of an array; a tag that may be an index.
struct Point {
  std::uint16_t address = 0;
  std::optional<std::uint8_t> unit;
  std::uint16_t quantity = 0;
  std::variant<Tcp, Serial> link;
};

}  // namespace demo

namespace velk::json {

// The names stand in the order of the enumerators, and that position is the sole link between the
// two: `custom` at index 1 is RegisterMode::Custom. Reordering one without the other would
// silently swap meanings. The order also shows in messages, as in "expected `full` or `custom`".
template <>
struct EnumNames<demo::RegisterMode> {
  static constexpr std::array<std::string_view, 2> names{"full", "custom"};
};
template <>
struct EnumNames<demo::DataArea> {
  static constexpr std::array<std::string_view, 4> names{"coils", "discrete_inputs", "holding_registers",
                                                         "input_registers"};
};
template <>
struct EnumNames<demo::SerialMode> {
  static constexpr std::array<std::string_view, 2> names{"rtu", "ascii"};
};

// Maps the variant to an object whose `type` member names the alternative. The tag strings appear
// twice, in the list given to Tagged and in write, and must agree or written text would no longer
// read back.
template <>
struct Codec<demo::SlaveConnection> {
  static Result<void> read(const Value& v, demo::SlaveConnection& out) {
    Tagged t("SlaveConnection", "type", {"tcp", "rtu_over_tcp", "serial"});
    // Has to run before t.fields: it finds the tag and gives its index in the list above, and the
    // later read() calls take no value of their own because t already has it. The tag may stand
    // after the fields, as in {"port":1502,"type":"rtu_over_tcp"}.
    auto which = t.read(v);
    if (!which) return std::unexpected(which.error());
    switch (*which) {
      case 0: {
        // The fields go into a local first, so a failure returns with `out` untouched, and the
        // assignment at the end is what selects the variant's alternative.
        demo::Tcp c;
        if (auto r = t.fields("Tcp").required("port", c.port).read(); !r) return r;
        out = c;
        return {};
      }
      case 1: {
        demo::RtuOverTcp c;
        // In array form the tag comes first and is not counted among the fields:
        // ["rtu_over_tcp",7] gives port 7 and leaves the two optional fields at their defaults,
        // while ["rtu_over_tcp"] fails with "invalid length 0".
        auto r = t.fields("RtuOverTcp")
                     .required("port", c.port)
                     .optional("baud_rate", c.baud_rate)
                     .optional("gap_ms", c.gap_ms)
                     .read();
        if (!r) return r;
        out = c;
        return {};
      }
      // Index 2, `serial`. A tag appended to the list would also land here and be read as Serial
      // unless it gets a case of its own.
      default: {
        demo::Serial c;
        auto r = t.fields("Serial")
                     .required("uri", c.uri)
                     .required("mode", c.mode)
                     .required("baud_rate", c.baud_rate)
                     .read();
        if (!r) return r;
        out = c;
        return {};
      }
    }
  }
  static void write(Writer& w, const demo::SlaveConnection& c) {
    w.begin_object();
    if (const auto* tcp = std::get_if<demo::Tcp>(&c)) {
      w.key("type");
      w.string("tcp");
      w.key("port");
      put(w, tcp->port);
    } else if (const auto* rtu = std::get_if<demo::RtuOverTcp>(&c)) {
      w.key("type");
      w.string("rtu_over_tcp");
      w.key("port");
      put(w, rtu->port);
      w.key("baud_rate");
      put(w, rtu->baud_rate);
      w.key("gap_ms");
      put(w, rtu->gap_ms);
    } else {
      // The two get_if tests have ruled out the other alternatives, so get finds a Serial here; a
      // further alternative in the variant would make it throw.
      const auto& s = std::get<demo::Serial>(c);
      w.key("type");
      w.string("serial");
      w.key("uri");
      put(w, s.uri);
      w.key("mode");
      put(w, s.mode);
      w.key("baud_rate");
      put(w, s.baud_rate);
    }
    w.end_object();
  }
};

template <>
struct Codec<demo::UnitMode> {
  static Result<void> read(const Value& v, demo::UnitMode& out) {
    Tagged t("UnitMode", "mode", {"any", "fixed"});
    auto which = t.read(v);
    if (!which) return std::unexpected(which.error());
    // With no fields listed, read() accepts the object and skips other keys, so
    // {"mode":"any","unit_id":7} is valid. The reset matters when `out` already holds an id.
    if (*which == 0) {
      out.fixed.reset();
      return t.fields("Any").read();
    }
    // A plain u8 makes the id mandatory and bounds it: 256 is refused with "invalid value: integer
    // `256`, expected u8", and a missing id with "missing field `unit_id`".
    std::uint8_t id = 0;
    if (auto r = t.fields("Fixed").required("unit_id", id).read(); !r) return r;
    out.fixed = id;
    return {};
  }
  static void write(Writer& w, const demo::UnitMode& u) {
    w.begin_object();
    w.key("mode");
    w.string(u.fixed ? "fixed" : "any");
    if (u.fixed) {
      w.key("unit_id");
      put(w, *u.fixed);
    }
    w.end_object();
  }
};

template <>
struct Codec<demo::WindowDef> {
  static Result<void> read(const Value& v, demo::WindowDef& x) {
    // The order of the calls is the order of the array form: ["w","coils",null,1,2] fills id,
    // area, unit_id, address and quantity. The optional unit_id sits in the middle, so an array
    // has to hold its place with null to reach the address.
    return Fields("WindowDef")
        .required("id", x.id)
        .required("area", x.area)
        .optional("unit_id", x.unit_id)
        .required("address", x.address)
        .required("quantity", x.quantity)
        .read(v);
  }
  static void write(Writer& w, const demo::WindowDef& x) {
    w.begin_object();
    w.key("id");
    put(w, x.id);
    w.key("area");
    put(w, x.area);
    w.key("unit_id");
    put(w, x.unit_id);
    w.key("address");
    put(w, x.address);
    w.key("quantity");
    put(w, x.quantity);
    w.end_object();
  }
};

template <>
struct Codec<demo::Device> {
  static Result<void> read(const Value& v, demo::Device& x) {
    // The name given here is what messages show, and it differs from the C++ type: "expected
    // struct SimulationDevice with 7 elements". The two optional fields come last, so an array may
    // end after `registers`.
    return Fields("SimulationDevice")
        .required("id", x.id)
        .required("name", x.name)
        .required("connection", x.connection)
        .required("unit", x.unit)
        .required("registers", x.registers)
        .optional("windows", x.windows)
        .optional("drop_rate", x.drop_rate)
        .read(v);
  }
  static void write(Writer& w, const demo::Device& x) {
    w.begin_object();
    w.key("id");
    put(w, x.id);
    w.key("name");
    put(w, x.name);
    w.key("connection");
    put(w, x.connection);
    w.key("unit");
    put(w, x.unit);
    w.key("registers");
    put(w, x.registers);
    w.key("windows");
    put(w, x.windows);
    w.key("drop_rate");
    put(w, x.drop_rate);
    w.end_object();
  }
};

template <>
struct Codec<demo::Project> {
  static Result<void> read(const Value& v, demo::Project& x) {
    // Unlisted keys are skipped whatever they contain, but a listed key that occurs twice is an
    // error. The missing field reported is the first required one in this order, so {} names
    // `format_version` and not `name`.
    return Fields("ModsimProject")
        .required("format_version", x.format_version)
        .required("name", x.name)
        .optional("tick_interval_ms", x.tick_interval_ms)
        .optional("devices", x.devices)
        .read(v);
  }
  static void write(Writer& w, const demo::Project& x) {
    w.begin_object();
    w.key("format_version");
    put(w, x.format_version);
    w.key("name");
    put(w, x.name);
    w.key("tick_interval_ms");
    put(w, x.tick_interval_ms);
    w.key("devices");
    put(w, x.devices);
    w.end_object();
  }
};

template <>
struct Codec<demo::Sine> {
  static Result<void> read(const Value& v, demo::Sine& x) {
    // alias applies to the field just before it, periodS. Both spellings fill the same member, and
    // errors use the main name even when the text used the alias.
    return Fields("Sine").required("periodS", x.period_s).alias("period_s").required("amplitude", x.amplitude).read(v);
  }
};

template <>
struct Codec<demo::Point> {
  static Result<void> read(const Value& v, demo::Point& x) {
    // optional_key differs from optional in the array form alone. As an object the key `unit` may
    // be absent, but [1] fails with "invalid length 1", because element 1 has to be there, if only
    // as null. A plain optional would have let the reader go on to `quantity`.
    return Fields("Point")
        .required("address", x.address)
        .optional_key("unit", x.unit)
        .required("quantity", x.quantity)
        .optional("link", x.link)
        .read(v);
  }
};

template <>
struct Codec<std::variant<demo::Tcp, demo::Serial>> {
  static Result<void> read(const Value& v, std::variant<demo::Tcp, demo::Serial>& out) {
    Tagged t("Link", "type", {"tcp", "serial"});
    // with_index lets the tag be a number as well as a name: {"type":1,"uri":"u"} and [0,502]
    // select serial and tcp. An index of 2 is reported as out of range, but -1 as the wrong type.
    // Without with_index, as in SlaveConnection, any number is a type error.
    auto which = t.with_index().read(v);
    if (!which) return std::unexpected(which.error());
    if (*which == 0) {
      demo::Tcp c;
      if (auto r = t.fields("Tcp").required("port", c.port).read(); !r) return r;
      out = c;
    } else {
      demo::Serial c;
      // Reads the uri alone; mode and baud_rate keep their defaults, so the same Serial type takes
      // fewer keys here than in SlaveConnection.
      if (auto r = t.fields("Serial").required("uri", c.uri).read(); !r) return r;
      out = c;
    }
    return {};
  }
};

namespace {

// A project with one device whose given member replaces the default one.
std::string with_device(const std::string& member, const std::string& value) {
  // The closing brace is left off on purpose: a new member can then simply be appended, and the
  // return statement adds the brace for both paths.
  std::string device =
      R"({"id":"d","name":"n","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full")";
  const std::string key = "\"" + member + "\":";
  const auto at = device.find(key);
  if (at != std::string::npos) {
    // Finds where the old value ends. For `registers`, the last member, there is no comma or brace
    // after it, so the result is npos and replace cuts up to the end of the string.
    auto end = device.find_first_of(",}", at);
    // An object value has commas inside, so its end is its closing brace instead. This suffices
    // because the default objects are flat; a nested one would be cut at the inner brace.
    if (device[at + key.size()] == '{') end = device.find('}', at) + 1;
    device.replace(at, end - at, key + value);
  } else {
    // Reached for `windows` and `drop_rate`, which the default device does not have.
    device.insert(device.size(), "," + key + value);
  }
  return R"({"format_version":2,"name":"p","devices":[)" + device + "}]}";
}

// A text and the full message it must fail with. Rows for ValueMapping have no position in the
// message, rows for TextMapping end in "at line L column C".
struct MapCase {
  std::string text;
  std::string message;
};

class ValueMapping : public ::testing::TestWithParam<MapCase> {};

// Mapping from an already parsed value: messages alone, no position.
TEST_P(ValueMapping, Message) {
  const auto& c = GetParam();
  auto r = from_text<demo::Project>(c.text, Positions::Omit);
  // Stops the case here, since error() may not be called on a result that holds a value.
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().message(), c.message) << c.text;
  EXPECT_EQ(r.error().line(), 0u);
}

// An integer out of range is an "invalid value", anything else unfit an "invalid type". So
// 4294967296 is a bad value for u32, but 18446744073709551616, one past the u64 maximum, has
// already become floating point 1.8446744073709552e19 and is a bad type. For a short array the
// length reported is the index of the first required element not found, not the array's size:
// ["w","coils"] has two elements, but unit_id at index 2 may be absent, so `address` at index 3
// fails with "invalid length 3". For an overlong array it is the real size, without the tag in
// tagged forms.
INSTANTIATE_TEST_SUITE_P(
    Table, ValueMapping,
    ::testing::Values(
        // records
        MapCase{R"({"name":"p"})", "missing field `format_version`"},
        MapCase{R"({})", "missing field `format_version`"}, MapCase{R"({"format_version":2})", "missing field `name`"},
        MapCase{R"({"format_version":"2","name":"p"})", "invalid type: string \"2\", expected u32"},
        MapCase{R"({"format_version":2.0,"name":"p"})", "invalid type: floating point `2.0`, expected u32"},
        MapCase{R"({"format_version":1.5e300,"name":"p"})", "invalid type: floating point `1.5e300`, expected u32"},
        MapCase{R"({"format_version":-1,"name":"p"})", "invalid value: integer `-1`, expected u32"},
        MapCase{R"({"format_version":4294967296,"name":"p"})", "invalid value: integer `4294967296`, expected u32"},
        MapCase{R"({"format_version":true,"name":"p"})", "invalid type: boolean `true`, expected u32"},
        MapCase{R"({"format_version":null,"name":"p"})", "invalid type: null, expected u32"},
        MapCase{R"({"format_version":[],"name":"p"})", "invalid type: sequence, expected u32"},
        MapCase{R"({"format_version":{},"name":"p"})", "invalid type: map, expected u32"},
        MapCase{R"({"format_version":2,"name":null})", "invalid type: null, expected a string"},
        MapCase{R"({"format_version":2,"name":"p","name":"q"})", "duplicate field `name`"},
        MapCase{R"({"name":"p","name":"q"})", "duplicate field `name`"},
        MapCase{R"({"format_version":2,"name":"p","tick_interval_ms":-5})",
                "invalid value: integer `-5`, expected u64"},
        MapCase{R"({"format_version":2,"name":"p","tick_interval_ms":18446744073709551616})",
                "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        MapCase{R"({"format_version":2,"name":"p","devices":{}})", "invalid type: map, expected a sequence"},
        MapCase{R"({"format_version":2,"name":"p","devices":null})", "invalid type: null, expected a sequence"},
        MapCase{R"({"format_version":2,"name":"p","devices":[5]})",
                "invalid type: integer `5`, expected struct SimulationDevice"},
        MapCase{R"("project")", "invalid type: string \"project\", expected struct ModsimProject"},
        MapCase{R"("tab\there \"q\" \u0001")",
                "invalid type: string \"tab\\there \\\"q\\\" \\u{1}\", expected struct ModsimProject"},
        // array forms
        MapCase{R"([2])", "invalid length 1, expected struct ModsimProject with 4 elements"},
        MapCase{R"([])", "invalid length 0, expected struct ModsimProject with 4 elements"},
        MapCase{R"([2,"p",100,[],"extra"])", "invalid length 5, expected fewer elements in array"},
        MapCase{R"({"format_version":2,"name":"p","devices":[["d","n",["tcp",1],["any"]]]})",
                "invalid length 4, expected struct SimulationDevice with 7 elements"},
        MapCase{with_device("windows", R"([["w","coils"]])"),
                "invalid length 3, expected struct WindowDef with 5 elements"},
        MapCase{with_device("windows", R"([["w","coils",null,1,2,3]])"),
                "invalid length 6, expected fewer elements in array"},
        // plain enumerations
        MapCase{with_device("registers", R"("Custom")"), "unknown variant `Custom`, expected `full` or `custom`"},
        MapCase{with_device("registers", "1"), "invalid type: integer `1`, expected string or map"},
        MapCase{with_device("registers", R"({"full":null,"custom":null})"),
                "invalid value: map, expected map with a single key"},
        MapCase{with_device("registers", R"({})"), "invalid value: map, expected map with a single key"},
        MapCase{with_device("registers", R"({"custom":5})"), "invalid type: integer `5`, expected unit"},
        MapCase{with_device("registers", R"({"fast":null})"), "unknown variant `fast`, expected `full` or `custom`"},
        MapCase{with_device("windows", R"([{"id":"w","area":"coil","address":1,"quantity":1}])"),
                "unknown variant `coil`, expected one of `coils`, `discrete_inputs`, `holding_registers`, "
                "`input_registers`"},
        // internally tagged enumerations
        MapCase{with_device("connection", R"({"type":"udp"})"),
                "unknown variant `udp`, expected one of `tcp`, `rtu_over_tcp`, `serial`"},
        MapCase{with_device("connection", R"({"port":502})"), "missing field `type`"},
        MapCase{with_device("connection", R"("tcp")"),
                "invalid type: string \"tcp\", expected internally tagged enum SlaveConnection"},
        MapCase{with_device("connection", R"({"type":5})"), "invalid type: integer `5`, expected variant identifier"},
        MapCase{with_device("connection", R"({"type":"tcp","port":1,"type":"tcp"})"), "duplicate field `type`"},
        MapCase{with_device("connection", R"({"type":"tcp"})"), "missing field `port`"},
        MapCase{with_device("connection", R"({"port":70000,"type":"tcp"})"),
                "invalid value: integer `70000`, expected u16"},
        MapCase{with_device("connection", R"({"type":"serial","baud_rate":9600})"), "missing field `uri`"},
        MapCase{with_device("connection", R"(["tcp"])"),
                "invalid length 0, expected struct variant SlaveConnection::Tcp with 1 element"},
        MapCase{with_device("connection", R"(["rtu_over_tcp"])"),
                "invalid length 0, expected struct variant SlaveConnection::RtuOverTcp with 3 elements"},
        MapCase{with_device("connection", R"(["serial","serial://x"])"),
                "invalid length 1, expected struct variant SlaveConnection::Serial with 3 elements"},
        MapCase{with_device("connection", R"(["tcp",1,2])"), "invalid length 2, expected 1 element in sequence"},
        MapCase{with_device("connection", R"(["serial","u","rtu",1,2])"),
                "invalid length 4, expected 3 elements in sequence"},
        MapCase{with_device("connection", R"([])"), "missing field `type`"},
        MapCase{with_device("unit", R"({"unit_id":7})"), "missing field `mode`"},
        MapCase{with_device("unit", R"({"mode":"fixed"})"), "missing field `unit_id`"},
        MapCase{with_device("unit", R"({"mode":"fixed","unit_id":256})"), "invalid value: integer `256`, expected u8"},
        MapCase{with_device("unit", R"({"mode":"Any"})"), "unknown variant `Any`, expected `any` or `fixed`"},
        MapCase{with_device("unit", R"(["fixed"])"),
                "invalid length 0, expected struct variant UnitMode::Fixed with 1 element"},
        MapCase{with_device("drop_rate", R"("0.5")"), "invalid type: string \"0.5\", expected f64"}));

TEST(Mapping, DefaultsAndSkippedKeys) {
  auto p = from_text<demo::Project>(R"({"format_version":2,"name":"p","comment":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->tick_interval_ms, 100u);
  EXPECT_TRUE(p->devices.empty());

  // The tag comes after a field here, and the unknown `junk` is skipped inside a tagged object
  // too.
  auto d = from_text<demo::Project>(with_device("connection", R"({"port":1502,"type":"rtu_over_tcp","junk":[]})"),
                                    Positions::Omit);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const auto& rtu = std::get<demo::RtuOverTcp>(d->devices[0].connection);
  EXPECT_EQ(rtu.port, 1502);
  EXPECT_EQ(rtu.baud_rate, std::nullopt);
  EXPECT_EQ(rtu.gap_ms, 20u);

  // A unit mode `any` skips whatever else is given; a null optional is absent.
  auto u = from_text<demo::Project>(with_device("unit", R"({"mode":"any","unit_id":7})"));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->devices[0].unit.fixed, std::nullopt);
  auto n = from_text<demo::Project>(with_device("drop_rate", "null"));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->devices[0].drop_rate, std::nullopt);

  // Enumerations in the one-member object form; records and variants in array form.
  auto e = from_text<demo::Project>(with_device("registers", R"({"custom":null})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->devices[0].registers, demo::RegisterMode::Custom);
  // The whole project in array form, down to the window. The device stops after its sixth element,
  // leaving drop_rate out.
  auto a = from_text<demo::Project>(
      R"([2,"p",50,[["d","n",["rtu_over_tcp",7],["fixed",9],"custom",[["w","coils",null,1,2]]]]])");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->tick_interval_ms, 50u);
  EXPECT_EQ(std::get<demo::RtuOverTcp>(a->devices[0].connection).port, 7);
  EXPECT_EQ(a->devices[0].unit.fixed, std::optional<std::uint8_t>(9));
  EXPECT_EQ(a->devices[0].windows[0].quantity, 2);
}

TEST(Mapping, AliasCountsAsTheSameField) {
  auto ok = from_text<demo::Sine>(R"({"period_s":5,"amplitude":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->period_s, 5.0);
  // The two spellings together count as a repeat, although the keys differ as text.
  auto dup = from_text<demo::Sine>(R"({"periodS":5,"period_s":6,"amplitude":1})", Positions::Omit);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "duplicate field `periodS`");
  auto missing = from_text<demo::Sine>(R"({"amplitude":1})", Positions::Omit);
  EXPECT_EQ(missing.error().message(), "missing field `periodS`");
}

TEST(Mapping, OptionalKeyAndVariantIndex) {
  // Folds success and failure into one string, so that a single table can hold accepted and
  // refused texts.
  auto msg = [](std::string_view text) {
    auto r = from_text<demo::Point>(text, Positions::Omit);
    return r ? std::string("ok") : r.error().message();
  };
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"({"address":1,"quantity":2})", "ok"},
      {R"({"address":1,"unit":null,"quantity":2})", "ok"},
      {R"([1,null,2])", "ok"},
      {R"([1])", "invalid length 1, expected struct Point with 4 elements"},
      {R"([1,7])", "invalid length 2, expected struct Point with 4 elements"},
      {R"({"address":1,"quantity":2,"link":{"type":1,"uri":"u"}})", "ok"},
      {R"({"address":1,"quantity":2,"link":[0,502]})", "ok"},
      {R"({"address":1,"quantity":2,"link":{"type":2}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"address":1,"quantity":2,"link":{"type":-1}})", "invalid type: integer `-1`, expected variant identifier"},
  };
  for (const auto& [text, message] : rows) EXPECT_EQ(msg(text), message) << text;
  // The table shows that the text is accepted; this reads it again to see that index 1 really
  // chose Serial and that the absent unit stayed empty.
  auto p = from_text<demo::Point>(R"({"address":1,"quantity":2,"link":{"type":1,"uri":"u"}})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::get<demo::Serial>(p->link).uri, "u");
  EXPECT_EQ(p->unit, std::nullopt);
}

TEST(Mapping, IntegerWidths) {
  struct Row {
    std::string text;
    std::string u8, i8, i64, u64;
  };
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  // The rows sit at the edges of the types: 255 fits u8 but not i8, whose range is -128 to 127,
  // and 9223372036854775808 is one past the i64 maximum but fits u64. 1e2 is a whole number, yet
  // its exponent makes it floating point, so the four integer types refuse it by type.
  const Row rows[] = {
      {"255", "ok", "invalid value: integer `255`, expected i8", "ok", "ok"},
      {"256", "invalid value: integer `256`, expected u8", "invalid value: integer `256`, expected i8", "ok", "ok"},
      {"-128", "invalid value: integer `-128`, expected u8", "ok", "ok", "invalid value: integer `-128`, expected u64"},
      {"-129", "invalid value: integer `-129`, expected u8", "invalid value: integer `-129`, expected i8", "ok",
       "invalid value: integer `-129`, expected u64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u8",
       "invalid value: integer `9223372036854775808`, expected i8",
       "invalid value: integer `9223372036854775808`, expected i64", "ok"},
      {"1e2", "invalid type: floating point `100.0`, expected u8", "invalid type: floating point `100.0`, expected i8",
       "invalid type: floating point `100.0`, expected i64", "invalid type: floating point `100.0`, expected u64"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(msg(from_text<std::uint8_t>(r.text, Positions::Omit)), r.u8) << r.text;
    EXPECT_EQ(msg(from_text<std::int8_t>(r.text, Positions::Omit)), r.i8) << r.text;
    EXPECT_EQ(msg(from_text<std::int64_t>(r.text, Positions::Omit)), r.i64) << r.text;
    EXPECT_EQ(msg(from_text<std::uint64_t>(r.text, Positions::Omit)), r.u64) << r.text;
  }
  EXPECT_EQ(*from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // The conversion goes one way: an integer is accepted for a double, while a floating point
  // number is refused for an integer.
  EXPECT_EQ(*from_text<double>("7"), 7.0);
  EXPECT_EQ(msg(from_text<bool>("1", Positions::Omit)), "invalid type: integer `1`, expected a boolean");
}

class TextMapping : public ::testing::TestWithParam<MapCase> {};

// Mapping straight from text: the position is where a streaming reader detects the fault.
TEST_P(TextMapping, MessageWithPosition) {
  const auto& c = GetParam();
  auto r = from_text<demo::Project>(c.text);
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().message(), c.message) << c.text;
}

// Columns count from 1. In {"format_version":-1} the number takes columns 19 and 20, and the error
// is at 20, its last character; for a container it is the column before the bracket, 18 for [1].
// In the tagged rows, port -1 is reported at 100, the brace that ends the connection, when a comma
// follows, but at 81 when the device's own brace comes next. Two messages also differ from those
// of ValueMapping: a surplus element gives "trailing characters", and a number for an enumeration
// "expected value".
INSTANTIATE_TEST_SUITE_P(
    Table, TextMapping,
    ::testing::Values(
        // at the closing brace
        MapCase{R"({"name":"p"})", "missing field `format_version` at line 1 column 12"},
        MapCase{"{\n  \"name\": \"p\"\n}", "missing field `format_version` at line 3 column 1"},
        // just after the repeated key
        MapCase{"{\n  \"format_version\": 2,\n  \"name\": \"p\",\n  \"name\": \"q\"\n}",
                "duplicate field `name` at line 4 column 8"},
        // after a scalar, at the bracket of a container
        MapCase{R"({"format_version":"2"})", "invalid type: string \"2\", expected u32 at line 1 column 21"},
        MapCase{R"({"format_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        MapCase{R"({"format_version":[1]})", "invalid type: sequence, expected u32 at line 1 column 18"},
        MapCase{R"({"format_version":2,"name":"p","devices":{}})",
                "invalid type: map, expected a sequence at line 1 column 41"},
        MapCase{R"([2,"p",100,[], 7])", "trailing characters at line 1 column 16"},
        MapCase{R"([2])", "invalid length 1, expected struct ModsimProject with 4 elements at line 1 column 3"},
        // enumerations: what is neither string nor object is not a value there
        MapCase{with_device("registers", "1"), "expected value at line 1 column 137"},
        MapCase{with_device("registers", R"("Custom")"),
                "unknown variant `Custom`, expected `full` or `custom` at line 1 column 144"},
        // tagged: the tag as it is read; the case's fields only once the tagged value has ended
        MapCase{with_device("connection", R"({"type":"udp"})"),
                "unknown variant `udp`, expected one of `tcp`, `rtu_over_tcp`, `serial` at line 1 column 89"},
        MapCase{with_device("connection", R"({"type":"tcp","port":-1})"),
                "invalid value: integer `-1`, expected u16 at line 1 column 100"},
        MapCase{R"({"format_version":2,"name":"p","devices":[{"connection":{"type":"tcp","port":-1}}]})",
                "invalid value: integer `-1`, expected u16 at line 1 column 81"},
        // a tagged value inside an array: the array has moved on past the comma
        MapCase{
            R"({"format_version":2,"name":"p","devices":[["d","n",{"type":"tcp","port":-1},  {"mode":"any"},"full"]]})",
            "invalid value: integer `-1`, expected u16 at line 1 column 78"}));

TEST(Mapping, WriterOutputReadsBackToTheSameText) {
  demo::Project p;
  p.format_version = 2;
  p.name = "demo \"one\"";
  demo::Device d;
  d.id = "dev-1";
  d.name = "Pump";
  // The empty baud_rate makes the expected text show that an optional is written as null and not
  // left out.
  d.connection = demo::RtuOverTcp{1502, std::nullopt, 20};
  d.unit.fixed = 1;
  d.registers = demo::RegisterMode::Custom;
  d.windows.push_back(demo::WindowDef{"w", demo::DataArea::HoldingRegisters, std::nullopt, 0, 10});
  d.drop_rate = 0.25;
  p.devices.push_back(d);

  const std::string text = to_pretty_text(p);
  EXPECT_EQ(text,
            "{\n"
            "  \"format_version\": 2,\n"
            "  \"name\": \"demo \\\"one\\\"\",\n"
            "  \"tick_interval_ms\": 100,\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"id\": \"dev-1\",\n"
            "      \"name\": \"Pump\",\n"
            "      \"connection\": {\n"
            "        \"type\": \"rtu_over_tcp\",\n"
            "        \"port\": 1502,\n"
            "        \"baud_rate\": null,\n"
            "        \"gap_ms\": 20\n"
            "      },\n"
            "      \"unit\": {\n"
            "        \"mode\": \"fixed\",\n"
            "        \"unit_id\": 1\n"
            "      },\n"
            "      \"registers\": \"custom\",\n"
            "      \"windows\": [\n"
            "        {\n"
            "          \"id\": \"w\",\n"
            "          \"area\": \"holding_registers\",\n"
            "          \"unit_id\": null,\n"
            "          \"address\": 0,\n"
            "          \"quantity\": 10\n"
            "        }\n"
            "      ],\n"
            "      \"drop_rate\": 0.25\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = from_text<demo::Project>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing records catches a value lost in reading; the comparison of texts after it catches a
  // difference in how the result is written again.
  EXPECT_EQ(*back, p);
  EXPECT_EQ(to_pretty_text(*back), text);
}

TEST(Mapping, Vocabulary) {
  const std::string_view one[] = {"a"};
  const std::string_view three[] = {"a", "b", "c"};
  // The phrase depends on the number of names: none, one, two joined by "or", and from three on a
  // list after "one of".
  EXPECT_EQ(expected_one_of({}), "there are no variants");
  EXPECT_EQ(expected_one_of(one), "`a`");
  EXPECT_EQ(expected_one_of(std::span(three).first(2)), "`a` or `b`");
  EXPECT_EQ(expected_one_of(three), "one of `a`, `b`, `c`");
  // The sign of a negative zero has to survive in the message.
  EXPECT_EQ(describe(Value(-0.0)), "floating point `-0.0`");
  EXPECT_EQ(describe(Value("\xc3\xa9")), "string \"\xc3\xa9\"");
  EXPECT_EQ(custom("unsupported format version 3").message(), "unsupported format version 3");
  EXPECT_EQ(read_identifier(Value(true), three).error().message(),
            "invalid type: boolean `true`, expected variant identifier");
  // The result is the index of the name in the list, the same number that the codecs above switch
  // on.
  EXPECT_EQ(*read_identifier(Value("c"), three), 2u);

  using Files = std::map<std::string, std::uint64_t>;
  // A map has no fixed fields, so a repeated key is no error here, in contrast to the "duplicate
  // field" of records.
  auto files = from_text<Files>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->at("b"), 3u);  // a repeated key: the later value wins
  // The keys come out sorted because std::map iterates in key order, not in the order of the text.
  EXPECT_EQ(to_text(*files), R"({"a":2,"b":3})");
  EXPECT_EQ(from_text<Files>("[]", Positions::Omit).error().message(), "invalid type: sequence, expected a map");

  Writer w;
  // Opens the object and writes the tag as its first member, but does not close it: the caller
  // adds the fields and then has to call end_object before taking the text.
  begin_tagged(w, "kind", "fixed");
  put_field(w, "millis", std::uint32_t{5});
  put_field(w, "note", std::optional<std::string>{});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"kind":"fixed","millis":5,"note":null})");
}

}  // namespace
}  // namespace velk::json
