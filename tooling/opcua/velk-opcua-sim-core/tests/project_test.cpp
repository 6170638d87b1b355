/*
 * Pins down the project format by sending texts through the reader, the validator and the writer
 * and comparing records, messages and output exactly. from_json fills absent keys with defaults
 * and refuses malformed text with a line and column. validate then checks the rules that a
 * well-formed project can still break and reports the first one broken. to_json writes one
 * canonical form, which must read back to equal records. Most validation tests go through read_ok
 * first, so a text the reader refuses shows up as a reading failure and not as a validation
 * result.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "velk/opcuasim/project.hpp"

namespace velk::opcuasim {
namespace {

using opcua_project::from_json;
using opcua_project::to_json;
using opcua_project::validate;

// Reads a text that the test expects to be accepted. A refusal fails the test with the reader's
// message but does not stop it; the caller goes on with a default project, which may hold fewer
// devices than the text described.
OpcuaSimProject read_ok(std::string_view text) {
  auto p = from_json(text);
  EXPECT_TRUE(p.has_value()) << text << " -> " << (p ? "" : p.error());
  return p ? *p : OpcuaSimProject{};
}

TEST(ProjectReader, DefaultsFillEveryAbsentKey) {
  const auto p = read_ok(R"({"devices":[{"points":[{}]},{"security":{"policy":"basic256Sha256"}}]})");
  EXPECT_EQ(p.format_version, 1u);
  EXPECT_EQ(p.name, "OPC UA Simulation");
  EXPECT_EQ(p.tick_interval_ms, 500u);
  // Fatal, because the lines below index the devices; going on with fewer of them would read past
  // the end of the vector.
  ASSERT_EQ(p.devices.size(), 2u);
  const OpcuaSimDevice& d = p.devices[0];
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.bind, "0.0.0.0");
  EXPECT_EQ(d.port, 4840);
  EXPECT_EQ(d.max_sessions, 10u);
  // Comparing with a default-constructed record covers every field that its equality compares, so
  // the test need not list them.
  EXPECT_EQ(d.security, OpcuaServerSecurity{});
  ASSERT_EQ(d.points.size(), 1u);
  const OpcuaSimPoint& pt = d.points[0];
  EXPECT_EQ(pt.data_type, OpcuaPointDataType::Double);
  EXPECT_FALSE(pt.initial.has_value());
  EXPECT_FALSE(pt.writable);
  // A point without a simulation gets a constant source of 0.0, which suits its default type of
  // double.
  EXPECT_EQ(pt.simulation, SimSource{source::Constant{0.0}});
  // A partial security record keeps what it has and defaults the rest.
  EXPECT_EQ(p.devices[1].security.policy, "basic256Sha256");
  EXPECT_EQ(p.devices[1].security.mode, "none");
  EXPECT_EQ(p.devices[1].security.identity, "anonymous");
}

// Collects the lenient spellings the reader takes. The first point uses the alias period_s ahead
// of kind and carries an unknown key; the second gives its type as an object with a null value and
// its simulation as an array; the third is an array as a whole. The device also repeats an unknown
// key, which is ignored, whereas a repeated known key is an error (see Messages).
TEST(ProjectReader, AliasesNullInitialObjectDataTypeAndPositionalForm) {
  const auto p =
      read_ok(R"({"devices":[{"points":[)"
              R"({"name":"a","initial":null,"simulation":{"period_s":5,"kind":"sine","min":0,"max":1,"comment":1}},)"
              R"({"dataType":{"float":null},"simulation":["pulse",1,0.5]},)"
              R"(["c","int32",7,true,false,{"kind":"gradient","min":0,"max":10,"rate_per_s":2}])"
              R"(],"comment":"x","comment":"y"}]})");
  const auto& pts = p.devices[0].points;
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_FALSE(pts[0].initial.has_value());
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // without them the commas inside Sine{0, 1, 5} would split the macro argument.
  EXPECT_EQ(pts[0].simulation, SimSource{(source::Sine{0, 1, 5})});
  EXPECT_EQ(pts[1].data_type, OpcuaPointDataType::Float);
  EXPECT_EQ(pts[1].simulation, SimSource{(source::Pulse{1, 0.5})});
  // Array elements are matched by position: name, data type, initial, writable, historizing,
  // simulation. In the positional simulation of the second point the kind comes first, so
  // ["pulse",1,0.5] gives 1 s on and 0.5 s off.
  EXPECT_EQ(pts[2].name, "c");
  EXPECT_EQ(pts[2].initial, json::Value(7));
  EXPECT_TRUE(pts[2].writable);
  EXPECT_EQ(pts[2].simulation, SimSource{(source::Gradient{0, 10, 2})});
}

// Fixes the wording and the position of the reader's messages. A change in the order in which the
// reader consumes or checks input can move a column even when the wording stays the same.
TEST(ProjectReader, Messages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and mostly name the last character consumed. In the 65536 case the digits
  // fill columns 30 to 34, so the error is at 34; the port key at project level is unknown there
  // and ignored. Faults found inside a simulation once its kind is known are reported one
  // character after it ends: in the sine case without periodS the simulation closes at column 68
  // and the message says 69. A missing kind is reported at the closing brace itself, column 46.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct OpcuaSimProject at line 1 column 1"},
      {R"({"port":1,"devices":[{"port":65536}]})", "invalid value: integer `65536`, expected u16 at line 1 column 34"},
      {R"({"devices":[{"port":-1}]})", "invalid value: integer `-1`, expected u16 at line 1 column 22"},
      {R"({"devices":[{"port":4840.0}]})", "invalid type: floating point `4840.0`, expected u16 at line 1 column 26"},
      {R"({"devices":[{"points":[{"writable":1}]}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"devices":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"devices":[{"points":[{"dataType":"Double"}]}]})",
       "unknown variant `Double`, expected one of `boolean`, `int32`, `uint32`, `int64`, `float`, `double`, "
       "`string` at line 1 column 43"},
      {R"({"devices":[{"points":[{"dataType":5}]}]})", "expected value at line 1 column 36"},
      {R"({"devices":[{"points":[{"dataType":{"float":1}}]}]})",
       "invalid type: integer `1`, expected unit at line 1 column 45"},
      {R"({"devices":[{"points":[{"simulation":{"kind":"Sine"}}]}]})",
       "unknown variant `Sine`, expected one of `constant`, `sine`, `gradient`, `pulse`, `noise` at line 1 column 51"},
      {R"({"devices":[{"points":[{"simulation":{"min":0}}]}]})", "missing field `kind` at line 1 column 46"},
      {R"({"devices":[{"points":[{"simulation":{"kind":"sine","min":0,"max":1}}]}]})",
       "missing field `periodS` at line 1 column 69"},
      {R"({"devices":[{"points":[{"simulation":{"kind":"sine","min":0,"max":1,"periodS":1,"period_s":2}}]}]})",
       "duplicate field `periodS` at line 1 column 94"},
      {R"({"devices":[{"points":[{"simulation":{"kind":"constant","value":"1"}}]}]})",
       "invalid type: string \"1\", expected f64 at line 1 column 69"},
      {R"({"devices":[{"points":[{"simulation":{"kind":5}}]}]})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 46"},
      {R"({"devices":[{"points":[{"simulation":"sine"}]}]})",
       "invalid type: string \"sine\", expected internally tagged enum SimSource at line 1 column 43"},
      {R"({"devices":[{"points":[{"simulation":["sine",1,2]}]}]})",
       "invalid length 2, expected struct variant SimSource::Sine with 3 elements at line 1 column 50"},
      {R"({"devices":[{"points":[{"simulation":["constant",1,2]}]}]})",
       "invalid length 2, expected 1 element in sequence at line 1 column 54"},
      {R"({"devices":[["a","b","c",1,2,{},"u",[],9]]})", "trailing characters at line 1 column 40"},
      {R"({"devices":[5]})", "invalid type: integer `5`, expected struct OpcuaSimDevice at line 1 column 13"},
      {R"({"devices":[{"security":{"users":[true]}}]})",
       "invalid type: boolean `true`, expected struct OpcuaSimUser at line 1 column 38"},
      {R"({"formatVersion":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"tickIntervalMs":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 20"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
  };
  for (const Case& c : cases) {
    auto r = from_json(c.text);
    // Fatal, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(ProjectReader, RecursionLimitInInitial) {
  // With the initial value starting at level 6, the innermost of these 127 arrays would sit at
  // level 132. The brackets are balanced, so nesting depth is the only reason to refuse the text.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  // Project object, devices array, device, points array, point: the initial starts at level 6.
  const std::string text = R"({"devices":[{"points":[{"initial":)" + deep + "}]}]}";
  auto r = from_json(text);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, which leaves open the column at which the limit strikes.
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1")) << r.error();
}

// The canonical form, written out: two-space indentation, fixed key order, defaults spelled out,
// and no line feed at either end. An absent initial value is left out, as for Temperature, and not
// written as null. Simulation numbers carry a fraction even when whole (20.0), while an initial
// value keeps its JSON kind, so Level has the integer 50 although its type is float. Any edit to
// spacing or order here breaks the byte comparison in the test below.
constexpr std::string_view kExample = R"({
  "formatVersion": 1,
  "name": "Line 3",
  "tickIntervalMs": 250,
  "devices": [
    {
      "id": "opc-1",
      "name": "Boiler",
      "bind": "0.0.0.0",
      "port": 4841,
      "maxSessions": 5,
      "security": {
        "policy": "basic256Sha256",
        "mode": "signEncrypt",
        "identity": "username",
        "users": [
          {
            "username": "operator",
            "password": "secret"
          }
        ]
      },
      "applicationUri": "",
      "points": [
        {
          "name": "Temperature",
          "dataType": "double",
          "writable": false,
          "historizing": true,
          "simulation": {
            "kind": "sine",
            "min": 20.0,
            "max": 80.0,
            "periodS": 60.0
          }
        },
        {
          "name": "Level",
          "dataType": "float",
          "initial": 50,
          "writable": true,
          "historizing": false,
          "simulation": {
            "kind": "gradient",
            "min": 0.0,
            "max": 100.0,
            "ratePerS": 2.5
          }
        },
        {
          "name": "Running",
          "dataType": "boolean",
          "initial": true,
          "writable": true,
          "historizing": false,
          "simulation": {
            "kind": "pulse",
            "onS": 5.0,
            "offS": 2.0
          }
        },
        {
          "name": "Vibration",
          "dataType": "double",
          "writable": false,
          "historizing": false,
          "simulation": {
            "kind": "noise",
            "min": -1.0,
            "max": 1.0,
            "periodS": 10.0
          }
        },
        {
          "name": "Counter",
          "dataType": "int32",
          "initial": 7,
          "writable": true,
          "historizing": false,
          "simulation": {
            "kind": "constant",
            "value": 7.0
          }
        }
      ]
    }
  ]
})";

TEST(ProjectWriter, ExampleIsItsOwnCanonicalText) {
  const auto p = read_ok(kExample);
  // An exact string comparison, so it covers key order, number format and whitespace as well as
  // content.
  EXPECT_EQ(to_json(p), kExample);
  EXPECT_TRUE(validate(p).has_value());
}

// Reading, writing, reading and writing again must change neither the records nor the text. The
// input is far from canonical, so the first write does the normalising and the second must find
// nothing left to do.
TEST(ProjectWriter, CanonicalFormIsAFixedPoint) {
  // Aliases, unknown keys, defaults, odd numbers and escapes, and an initial object with
  // unsorted and repeated keys.
  const char* text = R"({"formatVersion":7,"x":[1,{"y":null}],"devices":[{"id":"d\u00e9\n","points":[)"
                     R"({"simulation":{"kind":"sine","min":0.00001,"max":1e16,"period_s":0.000001},)"
                     R"("initial":{"b":[1],"c":[1,2.5,-3,1e300,{}],"a":"q\"\u0001","b":18446744073709551616}},)"
                     R"({"simulation":{"kind":"pulse","on_s":60,"off_s":-0.0}})"
                     R"(]}]})";
  const auto first = read_ok(text);
  const std::string written = to_json(first);
  const auto second = read_ok(written);
  // Equal records prove that the first write lost nothing the model holds; the next line proves
  // that the written text is stable.
  EXPECT_EQ(second, first);
  EXPECT_EQ(to_json(second), written);

  // The version number is carried through as read, not reset to the default of 1.
  EXPECT_EQ(first.format_version, 7u);
  // An alias is accepted on reading but written under its main name, periodS. The unknown key "x"
  // is not kept in the model, so it disappears from the output.
  EXPECT_EQ(written.find("period_s"), std::string::npos);
  EXPECT_EQ(written.find("\"x\""), std::string::npos);
  for (const char* piece : {R"("min": 0.00001,)", R"("max": 1e+16,)", R"("periodS": 1e-6)", R"("onS": 60.0,)",
                            R"("offS": -0.0)", "\"id\": \"d\xC3\xA9\\n\"", R"("users": [])", R"("a": "q\"\u0001",)",
                            R"("b": 1.8446744073709552e+19)", R"({})", "1e+300"}) {
    EXPECT_NE(written.find(piece), std::string::npos) << piece << "\n" << written;
  }
  // The input lists "b" before "a", so this shows that the writer sorts the keys of an initial
  // object.
  EXPECT_LT(written.find("\"a\""), written.find("\"b\""));
  EXPECT_EQ(written.back(), '}');
}

// Builds a one-device project around a device patch and a point patch.
std::string project_with(std::string_view device, std::string_view point) {
  // Doubled braces are format's escape for single ones. The patches are inserted after an existing
  // member, so a patch that is not empty must begin with a comma: the point patch ,"initial":5
  // gives {"name":"p","initial":5}.
  return fmt::format(R"({{"devices":[{{"id":"d1"{}, "points":[{{"name":"p"{}}}]}}]}})", device, point);
}

// Checks which rule is reported when a project breaks several at once, as well as the rules
// themselves. Several texts are wrong in more than one way on purpose, so reordering the checks in
// validate changes the expected messages.
TEST(ProjectValidation, FirstFailureInPrecedenceOrder) {
  // The second user has neither a new name nor a password, and the expected message is the
  // duplicate name: for one user the name is checked before the password.
  const std::string users2 = R"(,"users":[{"username":"u","password":"x"},{"username":"u"}])";
  // One character more than the 64 that a device id may have.
  const std::string long_id(65, 'a');
  std::string han22;  // 22 three-byte characters: 66 bytes
  // The password limit counts bytes, not characters: these 22 characters take 66 bytes and are
  // refused, while 64 one-byte letters pass.
  for (int i = 0; i < 22; ++i) han22 += "\xE4\xB8\xAD";
  struct Case {
    std::string text;
    const char* message;  // nullptr: passes
  };
  // The tick interval comes before the device list, and security before maxSessions: a device with
  // maxSessions 0 and mode sign under policy none gets the policy message. A source's own
  // parameters come before its match with the data type, and a zero period before a reversed
  // range. Device ids differ by case, and point names need to be unique only within their device.
  // An initial value may be converted, so int32 takes "12" and 2.5, but 2147483647.5 is over the
  // limit and is refused.
  const Case cases[] = {
      {R"({"tickIntervalMs":9})", "tickIntervalMs must be >= 10"},
      {R"({"tickIntervalMs":10})", "project has no devices"},
      {R"({"devices":[{"id":" "}]})", "device id must not be empty"},
      {R"({"devices":[{"id":" a"}]})",
       "device id ' a' must be 1..=64 chars of [A-Za-z0-9_-] (used as the on-disk PKI directory name)"},
      {R"({"devices":[{"id":")" + long_id + R"("}]})",
       "device id 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' must be 1..=64 chars of "
       "[A-Za-z0-9_-] (used as the on-disk PKI directory name)"},
      {R"({"devices":[{"id":"x"},{"id":"X"},{"id":"x"}]})", "duplicate device id 'x'"},
      {R"({"devices":[{"id":"d","security":{"policy":"","mode":"","identity":""}}]})", nullptr},
      {R"({"devices":[{"id":"d","maxSessions":0,"security":{"mode":"sign","identity":"bogus"}}]})",
       "device 'd': policy=none requires mode=none"},
      {R"({"devices":[{"id":"d","security":{"identity":"username"}}]})",
       "device 'd': policy=none requires anonymous identity, got 'username'"},
      {R"({"devices":[{"id":"d","security":{"users":[{}]}}]})",
       "device 'd': policy=none must not carry users (passwords need a secure channel)"},
      {R"({"devices":[{"id":"d","security":{"policy":"None"}}]})",
       "device 'd': unknown SecurityPolicy 'None' (none|basic256Sha256|aes256Sha256RsaPss)"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":""}}]})",
       "device 'd': secured policy requires mode sign|signEncrypt, got 'none'"},
      {R"({"devices":[{"id":"d","security":{"policy":"aes256Sha256RsaPss","mode":"sign","users":[{}]}}]})",
       "device 'd': anonymous identity must not carry users"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"sign","identity":"certificate","users":[{}]}}]})",
       "device 'd': certificate identity must not carry password users"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"sign","identity":"username"}}]})",
       "device 'd': username identity needs at least one user"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"sign","identity":"username","users":[{"username":" ","password":"x"}]}}]})",
       "device 'd': user username must not be empty"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"sign","identity":"username","users":[{"username":"u"},{"username":"u"}]}}]})",
       "device 'd': user 'u' needs a password"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"sign","identity":"username")" + users2 +
           "}}]}",
       "device 'd': duplicate username 'u'"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"sign","identity":"username","users":[{"username":"u","password":")" +
           std::string(64, 'p') + R"("}]}}]})",
       nullptr},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"sign","identity":"username","users":[{"username":"u","password":")" +
           han22 + R"("}]}}]})",
       "device 'd': user 'u' password exceeds 64 bytes (the stack hard-rejects longer at decrypt)"},
      {R"({"devices":[{"id":"d","security":{"policy":"basic256Sha256","mode":"signEncrypt","identity":"x"}}]})",
       "device 'd': unknown identity 'x' (anonymous|username|certificate)"},
      {R"({"devices":[{"id":"d","maxSessions":0}]})", "device 'd': maxSessions must be >= 1"},
      {R"({"devices":[{"id":"d1","points":[{"name":" "}]}]})", "device 'd1': point name must not be empty"},
      {R"({"devices":[{"id":"d","points":[{"name":"p"},{"name":"p"}]},{"id":"e","points":[{"name":"p"}]}]})",
       "device 'd': duplicate point 'p'"},
      {R"({"devices":[{"id":"d","points":[{"name":"p"}]},{"id":"e","points":[{"name":"p"}]}]})", nullptr},
      {project_with("", R"(,"simulation":{"kind":"sine","min":5,"max":1,"periodS":0})"),
       "device 'd1' point 'p': sine: period_s must be > 0"},
      {project_with("", R"(,"simulation":{"kind":"sine","min":5,"max":1,"periodS":1})"),
       "device 'd1' point 'p': sine: requires finite min <= max (got 5..1)"},
      {project_with("", R"(,"simulation":{"kind":"noise","min":1e21,"max":0.25,"periodS":1})"),
       "device 'd1' point 'p': noise: requires finite min <= max (got 1000000000000000000000..0.25)"},
      {project_with("", R"(,"simulation":{"kind":"gradient","min":1,"max":1,"ratePerS":-1})"),
       "device 'd1' point 'p': gradient: rate_per_s must be > 0"},
      {project_with("", R"(,"simulation":{"kind":"gradient","min":1,"max":1,"ratePerS":5e-324})"), nullptr},
      {project_with("", R"(,"dataType":"boolean","simulation":{"kind":"pulse","onS":0,"offS":0})"),
       "device 'd1' point 'p': pulse: on_s must be > 0 and off_s >= 0"},
      {project_with("", R"(,"dataType":"boolean","simulation":{"kind":"pulse","onS":1,"offS":-0.0})"), nullptr},
      {project_with("", R"(,"dataType":"boolean","simulation":{"kind":"pulse","onS":1,"offS":-1})"),
       "device 'd1' point 'p': pulse: on_s must be > 0 and off_s >= 0"},
      {project_with("", R"(,"dataType":"boolean")"),
       "device 'd1' point 'p': datatype Boolean does not match simulation kind (pulse is boolean, others numeric)"},
      {project_with("", R"(,"dataType":"int32","simulation":{"kind":"pulse","onS":1,"offS":1})"),
       "device 'd1' point 'p': datatype Int32 does not match simulation kind (pulse is boolean, others numeric)"},
      {project_with("", R"(,"dataType":"string","simulation":{"kind":"sine","min":0,"max":1,"periodS":1})"), nullptr},
      {project_with("", R"(,"dataType":"boolean","initial":null,"simulation":["pulse",1,1])"), nullptr},
      {project_with("", R"(,"dataType":"int32","initial":"12")"), nullptr},
      {project_with("", R"(,"dataType":"int32","initial":2.5)"), nullptr},
      {project_with("", R"(,"dataType":"uint32","initial":-1)"),
       "device 'd1' point 'p': initial value -1 does not fit UInt32"},
      {project_with("", R"(,"dataType":"int32","initial":2147483647.5)"),
       "device 'd1' point 'p': initial value 2147483647.5 does not fit Int32"},
      {project_with("", R"(,"initial":[1,2])"), "device 'd1' point 'p': initial value [1,2] does not fit Double"},
      {project_with("", R"(,"initial":{"b":2.0,"a":"x"})"),
       "device 'd1' point 'p': initial value {\"a\":\"x\",\"b\":2.0} does not fit Double"},
  };
  for (const Case& c : cases) {
    // Validation cases must be texts the reader accepts, so a syntax slip in the table is reported
    // here with its position.
    const auto p = read_ok(c.text);
    const auto r = validate(p);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The whole message is compared, including the device and point it names and the way it
      // prints the offending value.
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

TEST(ProjectValidation, NullInitialOnIntegerPointIsReadAsAbsent) {
  // The reader takes a JSON null as "no initial value", so only a point without one remains.
  const auto p = read_ok(project_with("", R"(,"dataType":"int32","initial":null)"));
  // Makes sure the null is gone after reading. An integer point would otherwise reach validate
  // with a value that is not a number.
  EXPECT_FALSE(p.devices[0].points[0].initial.has_value());
  EXPECT_TRUE(validate(p).has_value());
}

TEST(ProjectModel, ApplicationUriAndErrors) {
  OpcuaSimDevice d;
  d.id = "dev";
  // An application URI of nothing but whitespace counts as unset, so the URI is derived from the
  // device id.
  d.application_uri = " \t";
  EXPECT_EQ(application_uri(d), "urn:velk:braskone:opcua-sim:dev");
  d.application_uri = " urn:x ";
  // A URI with any other content is returned as written, with its surrounding spaces; blanks are
  // looked at only to decide whether it is set.
  EXPECT_EQ(application_uri(d), " urn:x ");
  // Each factory builds one kind of error and message() gives its full text, with the status name
  // or the point name filled in where the factory takes one.
  EXPECT_EQ(OpcuaSimError::write_refused("BadNotWritable").message(), "write refused: BadNotWritable");
  EXPECT_EQ(OpcuaSimError::point_not_found("p").message(), "point 'p' not found");
  EXPECT_EQ(OpcuaSimError::value_does_not_fit().message(), "value does not fit the point datatype");
}

}  // namespace
}  // namespace velk::opcuasim
