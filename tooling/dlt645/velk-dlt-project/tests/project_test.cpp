/*
 * Pins down the project format from three sides: the exact text written, the exact messages of the
 * reader, and the exact messages of validation. The writing tests send a text through `from_json`
 * and `to_json` and compare bytes, so a change in key order, indentation or number format shows
 * up. Reader cases feed broken JSON and expect an error of kind Json with its position. Validation
 * cases skip JSON input: they start from a small valid project built in memory, break it with a
 * short edit and compare the first message, while also holding `to_json` to the same verdict.
 */
#include "velk/dltproject/project.hpp"
#include "sample_projects.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

namespace velk::dltproject {
namespace {

using dlt645::BcdFormat;
using dlt645::BinFormat;

// The canonical text has a two-space indent, an empty list as `[]` and no newline at the end.
constexpr std::string_view kMinimalWritten = R"({
  "formatVersion": 1,
  "name": "p",
  "tickIntervalMs": 500,
  "devices": []
})";

// The input holds just the two required keys. The tick interval falls back to 500 and the device
// list to empty, and both are then written out, so the saved text is longer than the one read.
TEST(DltProjectJson, MinimalProjectWritesByteExact) {
  auto p = DltsimProject::from_json(R"({"formatVersion":1,"name":"p"})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->tick_interval_ms, 500u);
  EXPECT_TRUE(p->devices.empty());
  auto text = p->to_json();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kMinimalWritten);
}

// A meter with every kind of member; the written form is the canonical layout.
constexpr std::string_view kFullWritten = R"({
  "formatVersion": 1,
  "name": "meters",
  "tickIntervalMs": 250,
  "devices": [
    {
      "id": "m1",
      "name": "Meter 1",
      "connection": {
        "kind": "tcp",
        "port": 5020
      },
      "version": "2007",
      "address": {
        "mode": "fixed",
        "meter": " 000000000001 "
      },
      "password": "00112233",
      "items": [
        {
          "di": "00010000",
          "format": {
            "kind": "bcd",
            "int_digits": 6,
            "frac_digits": 2,
            "signed": false
          },
          "value": 5.0,
          "writable": false,
          "simulation": {
            "kind": "ramp",
            "min": 0.0,
            "max": 10.0,
            "step": 0.42,
            "period_ms": 1000
          }
        },
        {
          "di": "02010100",
          "format": {
            "kind": "bin",
            "bytes": 2,
            "frac_digits": 1,
            "signed": true
          },
          "value": 0.0,
          "writable": true,
          "simulation": null
        },
        {
          "di": "02030000",
          "format": {
            "kind": "float"
          },
          "value": 1.5e-7,
          "writable": false,
          "simulation": {
            "kind": "random_walk",
            "seed": 7,
            "min": -1.0,
            "max": 1.0,
            "max_step": 0.5
          }
        }
      ]
    },
    {
      "id": "m2",
      "name": "Meter 2",
      "connection": {
        "kind": "serial",
        "uri": "serial:///dev/ttyS0?baud=2400"
      },
      "version": "1997",
      "address": {
        "mode": "any"
      },
      "password": "",
      "items": [
        {
          "di": "90100F",
          "format": {
            "kind": "bcd",
            "int_digits": 6,
            "frac_digits": 2,
            "signed": false
          },
          "value": 0.0,
          "writable": false,
          "simulation": null
        },
        {
          "di": "B61100",
          "format": {
            "kind": "bcd",
            "int_digits": 3,
            "frac_digits": 0,
            "signed": false
          },
          "value": 0.0,
          "writable": false,
          "simulation": {
            "kind": "pulse",
            "on": 1.0,
            "off": 0.0,
            "period_ms": 1000,
            "duty": 0.5
          }
        }
      ]
    }
  ]
})";

// Follows one project through read, write, read and write. The first text must match the canonical
// layout, the second project must equal the first, and the second text must equal the first text,
// so saving again changes nothing.
TEST(DltProjectJson, FullProjectWritesCanonicallyAndIsAFixedPoint) {
  auto p = DltsimProject::from_json(samples::kFull);
  ASSERT_TRUE(p) << p.error().message();
  auto first = p->to_json();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, kFullWritten);
  auto again = DltsimProject::from_json(*first);
  ASSERT_TRUE(again) << again.error().message();
  // Compares the records member by member, which also shows that doubles such as 0.42 and 1.5e-7
  // and the blanks in " 000000000001 " survive the trip through text.
  EXPECT_EQ(*again, *p);
  auto second = again->to_json();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

// The messages are compared whole, with their columns, so changing the helper texts below shifts
// the expected numbers. In these cases the column is that of the last character read: the end of a
// bad value, the end of a repeated key, or the closing bracket where something is missing.
TEST(DltProjectJson, ReaderMessages) {
  // A valid project head so the meter-level cases read as one line each.
  auto meter = [](std::string_view body) {
    // Doubled braces are literal ones for fmt. The head before the body is 41 characters long, so
    // the body `{"id":"a"}` fills columns 42 to 51, and its missing name is reported at column 51,
    // the closing brace.
    return fmt::format(R"({{"formatVersion":1,"name":"p","devices":[{}]}})", body);
  };
  // Has no outer braces, so that a case can append further keys to these complete required ones.
  constexpr std::string_view kTcp =
      R"("id":"a","name":"A","connection":{"kind":"tcp","port":1},"address":{"mode":"any"})";
  // Puts one item into a meter that is otherwise complete, so the error can only come from the
  // item.
  auto item = [&](std::string_view body) { return meter(fmt::format(R"({{{},"items":[{}]}})", kTcp, body)); };
  // Covers both errors of JSON syntax and errors of shape. An unknown edition such as '1998'
  // belongs here too, as it is refused while reading and never reaches validation.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"formatVersion":1,"name":"p"} {})", "trailing characters at line 1 column 32"},
      {R"({"name":"p"})", "missing field `formatVersion` at line 1 column 12"},
      {R"({"formatVersion":1,"name":"p","name":"q"})", "duplicate field `name` at line 1 column 36"},
      {R"({"formatVersion":-1,"name":"p"})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"formatVersion":1,"name":"p","tickIntervalMs":500.0})",
       "invalid type: floating point `500.0`, expected u64 at line 1 column 52"},
      {R"([1])", "invalid length 1, expected struct DltsimProject with 4 elements at line 1 column 3"},
      {R"("x")", "invalid type: string \"x\", expected struct DltsimProject at line 1 column 3"},
      {meter(R"({"id":"a"})"), "missing field `name` at line 1 column 51"},
      {meter(R"({"id":"a","name":"A","connection":{"port":1},"address":{"mode":"any"}})"),
       "missing field `kind` at line 1 column 85"},
      {meter(R"({"id":"a","name":"A","connection":{"kind":"tcp","kind":"tcp","port":1}})"),
       "duplicate field `kind` at line 1 column 95"},
      {meter(R"({"id":"a","name":"A","connection":{"kind":"tcp","port":70000}})"),
       "invalid value: integer `70000`, expected u16 at line 1 column 103"},
      {meter(R"({"id":"a","name":"A","connection":{"kind":"udp"}})"),
       "unknown variant `udp`, expected `tcp` or `serial` at line 1 column 88"},
      {meter(fmt::format(R"({{{},"version":"1998"}})", kTcp)),
       "unknown DL/T 645 version '1998', expected 1997 or 2007 at line 1 column 140"},
      {meter(fmt::format(R"({{{},"version":2007}})", kTcp)),
       "invalid type: integer `2007`, expected a string at line 1 column 138"},
      {item(R"({"di":"00010000","format":{"kind":"double"}})"),
       "unknown variant `double`, expected one of `bcd`, `bin`, `float` at line 1 column 175"},
      {item(R"({"di":"00010000","format":{"kind":"bcd","int_digits":6}})"),
       "missing field `frac_digits` at line 1 column 189"},
      {item(R"({"di":"00010000","format":{"kind":"bcd","int_digits":256,"frac_digits":0}})"),
       "invalid value: integer `256`, expected u8 at line 1 column 207"},
      {item(R"({"di":"00010000","simulation":{"kind":"sine","period_ms":1}})"),
       "missing field `amplitude` at line 1 column 193"},
      {item(R"({"di":"00010000","writable":null})"), "invalid type: null, expected a boolean at line 1 column 165"},
      {item(R"({"di":"00010000","simulation":["constant"]})"),
       "invalid length 0, expected struct variant Simulation::Constant with 1 element at line 1 column 176"},
  };
  // The input is added to the failure output, since the cases have no names. The message must come
  // without the "invalid DL/T 645 simulation project" prefix, which goes with the other error
  // kind.
  for (const auto& c : cases) {
    auto p = DltsimProject::from_json(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
    EXPECT_EQ(p.error().kind(), DltProjectError::Kind::Json);
  }
}

// In the raw string `\t` is still two characters; the JSON reader turns it into a tab, which is
// then trimmed away with the trailing blank.
TEST(DltProjectJson, TolerantReadings) {
  auto p = DltsimProject::from_json(R"({"formatVersion":1,"name":"p","devices":[
      {"id":"a","name":"A","connection":{"kind":"tcp","port":1},"address":{"mode":"any"},"version":""},
      {"id":"b","name":"B","connection":{"kind":"tcp","port":2},"address":{"mode":"any"},"version":"\t1997 "}]})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->devices[0].version, DltVersion::V2007);
  EXPECT_EQ(p->devices[1].version, DltVersion::V1997);
}

// A project with one 2007 tcp meter; `edit` changes it before validation.
template <class F>
std::string validate_with(F edit) {
  // The starting project must pass `validate` unedited, or a case would report a fault other than
  // its own. It therefore has a 12-digit address and an 8-digit identifier, as 2007 asks; the
  // first case of the table confirms it.
  DltsimProject p;
  p.name = "p";
  MeterDevice d;
  d.id = "m";
  d.name = "M";
  d.connection = TcpConnection{5020};
  d.address = FixedAddress{"000000000001"};
  d.items.push_back(DataItem{"00010000"});
  p.devices.push_back(d);
  // The second argument refers into `p.devices`, so an edit that adds a meter may leave it
  // dangling. Edits that need it must copy the meter before push_back and not touch the reference
  // afterwards.
  edit(p, p.devices[0]);
  auto r = p.validate();
  auto text = p.to_json();
  // The writer refuses exactly what validation refuses, with the prefix.
  EXPECT_EQ(r.has_value(), text.has_value());
  // Success is turned into the text "ok", so that one table can hold both accepted and refused
  // projects.
  if (r) return "ok";
  EXPECT_EQ(text.error().message(), "invalid DL/T 645 simulation project: " + r.error());
  return r.error();
}

// An edit works on a fresh project, so cases don't affect one another. Several edits break two
// rules at once on purpose: they fix the order of the checks as well as the wording.
TEST(DltProjectValidate, Messages) {
  using P = DltsimProject;
  using M = MeterDevice;
  const struct {
    std::function<void(P&, M&)> edit;
    std::string message;
  } cases[] = {
      {[](P&, M&) {}, "ok"},
      {[](P& p, M&) {
         // Two faults together: the format version is reported ahead of the empty name.
         p.format_version = 2;
         p.name = "";
       },
       "unsupported project format version 2, expected 1"},
      {[](P& p, M&) { p.name = "   "; }, "project name must not be empty"},
      {[](P& p, M&) { p.tick_interval_ms = 0; }, "tick interval must be non-zero"},
      {[](P& p, M&) { p.devices.clear(); }, "ok"},
      {[](P&, M& m) { m.id = " "; }, "device id must not be empty"},
      {[](P&, M& m) { m.name = " "; }, "device 'm' has no name"},
      {[](P&, M& m) { m.connection = SerialConnection{"serial://"}; }, "ok"},
      {[](P&, M& m) { m.connection = SerialConnection{"SERIAL://x"}; },
       "serial device uri must be serial://, got 'SERIAL://x'"},
      {[](P&, M& m) { m.connection = SerialConnection{" serial://x"}; },
       "serial device uri must be serial://, got ' serial://x'"},
      {[](P&, M& m) { m.connection = TcpConnection{0}; }, "TCP listen port must not be zero"},
      {[](P&, M& m) {
         // The 12-digit address and the 4-byte item don't suit 1997 either, but the password is
         // checked before both.
         m.version = DltVersion::V1997;
         m.password = "1234";
       },
       "device 'm': 1997 has no password field"},
      {[](P&, M& m) {
         // A complete valid 1997 meter: the blank password counts as none, the identifier has 3
         // bytes, and any address replaces the fixed one, which with 12 digits would fail the rule
         // of 8.
         m.version = DltVersion::V1997;
         m.password = "  ";
         m.address = AnyAddress{};
         m.items = {DataItem{"020101"}};
       },
       "ok"},
      {[](P&, M& m) { m.items = {DataItem{"020101"}}; }, "data item '020101' uses 3 bytes; 2007 needs 4"},
      {[](P&, M& m) {
         // The address is loosened so that the item's width is the only rule broken: "00010000" is
         // 4 bytes where 1997 needs 3.
         m.version = DltVersion::V1997;
         m.address = AnyAddress{};
       },
       "data item '00010000' uses 4 bytes; 1997 needs 3"},
      {[](P&, M& m) { m.items = {DataItem{"0001000"}}; },
       "data item '0001000': invalid DLT645 request: data identifier must be 6 or 8 hex digits"},
      {[](P&, M& m) { m.items = {DataItem{"0001000G"}}; }, "data item '0001000G': invalid DLT645 frame: di"},
      {[](P&, M& m) {
         // The same identifier in different letter case counts as a duplicate, and the message
         // quotes the second spelling.
         m.items = {DataItem{"0201FF00"}, DataItem{"0201ff00"}};
       },
       "device 'm' declares data identifier 0201ff00 twice"},
      {[](P&, M& m) {
         // 12 + 6 = 18 digits, exactly the limit, is accepted; the next case has 19 and fails.
         m.items[0].format = BcdFormat{12, 6};
       },
       "ok"},
      {[](P&, M& m) {
         m.items[0].format = BcdFormat{12, 7};
       },
       "data item '00010000': invalid DL/T 645 data format: BCD digit count exceeds 18"},
      {[](P&, M& m) {
         // The lower end: with no digits before or after the point there is nothing to encode.
         m.items[0].format = BcdFormat{0, 0};
       },
       "data item '00010000': invalid DL/T 645 data format: BCD needs at least one digit"},
      {[](P&, M& m) {
         // Both counts fit eight bits but their sum, 260, doesn't. Cut to eight bits it would be 4
         // and pass, so this case guards the width of the addition.
         m.items[0].format = BcdFormat{200, 60};
       },
       "data item '00010000': invalid DL/T 645 data format: BCD digit count exceeds 18"},
      {[](P&, M& m) {
         m.items[0].format = BinFormat{3, 0};
       },
       "data item '00010000': invalid DL/T 645 data format: binary length must be 1, 2, 4 or 8 bytes"},
      {[](P&, M& m) { m.items[0].value = 1e12; }, "ok"},
      {[](P&, M& m) {
         // The values are min, max, step and period. Both the range (5 above 1) and the period (0)
         // are wrong, and the period is reported first; the next case repairs the period to bring
         // out the range.
         m.items[0].simulation = curve::Ramp{5, 1, 1, 0};
       },
       "data item '00010000': period must be non-zero"},
      {[](P&, M& m) {
         m.items[0].simulation = curve::Ramp{5, 1, 1, 10};
       },
       "data item '00010000': simulation range is invalid: min exceeds max"},
      {[](P&, M& m) {
         // Min and max are both 1 here, and the message names the zero step, not the range.
         m.items[0].simulation = curve::Ramp{1, 1, 0, 10};
       },
       "data item '00010000': ramp step must be positive"},
      {[](P&, M& m) {
         m.items[0].simulation = curve::Sine{0, 1, 1};
       },
       "data item '00010000': period must be non-zero"},
      {[](P&, M& m) {
         // A duty of exactly 1.0 belongs to the allowed range; the next case, 1.01, lies just past
         // it.
         m.items[0].simulation = curve::Pulse{1, 0, 10, 1.0};
       },
       "ok"},
      {[](P&, M& m) {
         m.items[0].simulation = curve::Pulse{1, 0, 10, 1.01};
       },
       "data item '00010000': duty cycle must be in 0.0..=1.0"},
      {[](P&, M& m) {
         m.items[0].simulation = curve::Random{0, 2, 1};
       },
       "data item '00010000': simulation range is invalid: min exceeds max"},
      {[](P&, M& m) {
         // The values are seed, min, max and max step: the range 1 to 2 is fine, so the zero step
         // is the fault.
         m.items[0].simulation = curve::RandomWalk{0, 1, 2, 0};
       },
       "data item '00010000': random walk max step must be positive"},
      {[](P&, M& m) { m.address = FixedAddress{" 0000000000011 "}; },
       "device 'm': 2007 meter address must be 12 digits, got '0000000000011'"},
      {[](P&, M& m) { m.address = FixedAddress{"00000000000A"}; },
       "device 'm': DLT645 bad address digit (BCD nibble out of 0..9)"},
      {[](P& p, M& m) {
         // The copy gets another port, so that the shared id is the only clash.
         M second = m;
         second.connection = TcpConnection{5021};
         p.devices.push_back(second);
       },
       "duplicate device id 'm'"},
      {[](P& p, M& m) {
         // " m" and "m" differ as ids because blanks aren't trimmed in the comparison, so
         // validation goes on to the shared port 5020.
         M second = m;
         second.id = " m";
         p.devices.push_back(second);
       },
       "TCP port 5020 is used by more than one device"},
      {[](P& p, M& m) {
         // The copy repeats both id and port, yet its empty name is reported, since a meter's own
         // checks run before those across meters.
         M second = m;
         second.name = "";
         p.devices.push_back(second);
       },
       "device 'm' has no name"},
      {[](P& p, M& m) {
         m.connection = SerialConnection{"serial://a"};
         M second = m;
         second.id = "n";
         p.devices.push_back(second);
       },
       "ok"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index, counted from 0, is the only thing that identifies a failing case. EXPECT lets the
    // remaining cases run after a failure.
    EXPECT_EQ(validate_with(cases[i].edit), cases[i].message) << "case " << i;
  }
}

}  // namespace
}  // namespace velk::dltproject
