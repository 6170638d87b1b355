/*
 * Pins how a simulator project is read from JSON, checked and written back. A table of texts gives
 * the exact message for each faulty project, or "<ok>" for one that is accepted, and the remaining
 * tests compare the writer's text and check that reading it again yields an equal record. Helpers
 * wrap the members of one device into a full project so that a row shows just the part it is
 * about. The exact strings are the contract here: a change in member order, number form or wording
 * makes a test fail.
 */
#include "velk/modsim/project.hpp"
#include "sample_projects.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velk::modsim {
namespace {

// Folds both outcomes into one string, so that accepted and rejected projects can stand in the
// same table. The message comes from from_json alone, which both parses the text and validates the
// result.
std::string error_of(std::string_view text) {
  auto p = ModsimProject::from_json(text);
  if (p) return "<ok>";
  return p.error().message();
}

// A project around one device given as JSON members.
std::string with_device(std::string_view device_members) {
  // The id and name are fixed, which is why messages in the table speak of device 'dev-1'. The
  // fixed part ends in a comma, so the caller must pass at least one member and must not end with
  // a comma of its own.
  return std::string(R"({"format_version":2,"name":"p","devices":[{"id":"dev-1","name":"d",)") +
         std::string(device_members) + "}]}";
}

// Ends in a comma as well, so it has to be followed by another member. It gives a valid connection
// and unit, which leaves the register mode as the next thing a device needs.
constexpr std::string_view kTcp = R"("connection":{"type":"tcp","port":502},"unit":{"mode":"fixed","unit_id":1},)";

TEST(ModsimProject, MinimalReadsAndWritesExactText) {
  auto p = ModsimProject::from_json(R"({"format_version":2,"name":"p"})");
  ASSERT_TRUE(p) << p.error().message();
  // The text names neither the tick interval nor the devices; a missing interval is read as 100 ms
  // and missing devices as an empty list.
  EXPECT_EQ(p->tick_interval_ms, 100u);
  EXPECT_TRUE(p->devices.empty());
  auto text = p->to_json();
  ASSERT_TRUE(text);
  // Defaults are written out rather than left away, with two spaces per level, an empty array on
  // one line and no line break at the end.
  EXPECT_EQ(*text,
            "{\n  \"format_version\": 2,\n  \"name\": \"p\",\n  \"tick_interval_ms\": 100,\n  \"devices\": []\n}");
}

// One row of the table: a whole project text and the string error_of must return for it. Messages
// that begin with "invalid project:" come from checks on the project's values, and the others come
// from parsing, where the JSON syntax or the shape and type of a member is wrong.
struct MessageCase {
  // Records may be given as arrays, with the members in their fixed order and optional ones left
  // off at the end: [2,"p"] is a full project, while [2] lacks the name and is reported as length
  // 1. For a tagged connection or unit the tag is taken off before counting, so ["tcp"] has length
  // 0 out of 1 and ["serial","u"] has length 1 out of 3.
  std::string text;
  std::string message;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print a row's
// parameter. Printing the expected message keeps a failure readable, where the default would dump
// the bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.message; }

// The fixture has no state; it exists to carry the row as the test's parameter.
class ModsimProjectMessages : public ::testing::TestWithParam<MessageCase> {};

// With several faults in one text the first one found is reported, so rows also fix the order of
// the checks. A ramp with min 5, max 1 and period 0 reports the period. Two devices with the same
// id 'a', the second with an empty window, report the window, because a device's own contents are
// checked before its id is compared. An object with format version 1 and no name reports the old
// version, not the missing name.
TEST_P(ModsimProjectMessages, ReportsTheFirstFault) { EXPECT_EQ(error_of(GetParam().text), GetParam().message); }

// Rows near a limit come in pairs or sit one step past it. An area has 10000 points: a window at
// 9990 with 11 points ends at 10001 and fails, a double takes four registers and fits at 9996, and
// a uint64 at 9997 does not. Unit ids reach 255 on TCP but 247 on a serial line. A TCP port may be
// used by one plain TCP device, while RTU-over-TCP devices may share it. A no-break space counts
// as blank in an id, but a zero-width space does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ModsimProjectMessages,
    ::testing::Values(
        MessageCase{R"({"format_version":1,"name":"p"})",
                    "invalid project: project format version 1 is too old; please re-create it (current format "
                    "version is 2)"},
        MessageCase{R"({"format_version":3,"name":"p"})", "invalid project: unsupported format version 3"},
        MessageCase{R"({"format_version":"2","name":"p"})", "invalid type: string \"2\", expected u32"},
        MessageCase{R"({"format_version":1.0,"name":"p"})", "invalid type: floating point `1.0`, expected u32"},
        MessageCase{R"({"name":"p"})", "missing field `format_version`"},
        MessageCase{R"({})", "missing field `format_version`"},
        MessageCase{R"({"format_version":2,"name":" "})", "invalid project: project name must not be empty"},
        MessageCase{R"({"format_version":2,"name":"p","tick_interval_ms":0})",
                    "invalid project: tick interval must be non-zero"},
        MessageCase{R"({"format_version":2,"name":"p","name":"q"})", "duplicate field `name`"},
        MessageCase{R"({"format_version":2,"name":"p",})", "trailing comma at line 1 column 32"},
        MessageCase{"{\"format_version\":2,\n\"name\":}", "expected value at line 2 column 8"},
        MessageCase{R"({"format_version":2,"name":"p"} x)", "trailing characters at line 1 column 33"},
        MessageCase{"", "EOF while parsing a value at line 1 column 0"},
        MessageCase{R"("p")", "invalid type: string \"p\", expected struct ModsimProject"},
        MessageCase{R"([2])", "invalid length 1, expected struct ModsimProject with 4 elements"},
        MessageCase{R"([2,"p",100,[],1])", "invalid length 5, expected fewer elements in array"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":502},"unit":{"mode":"any"})"),
                    "missing field `registers`"},
        MessageCase{with_device(R"("connection":{"type":"udp","port":502})"),
                    "unknown variant `udp`, expected one of `tcp`, `rtu_over_tcp`, `serial`"},
        MessageCase{with_device(R"("connection":{"port":502})"), "missing field `type`"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":70000})"),
                    "invalid value: integer `70000`, expected u16"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":-1})"),
                    "invalid value: integer `-1`, expected u16"},
        MessageCase{with_device(R"("connection":["tcp"])"),
                    "invalid length 0, expected struct variant SlaveConnection::Tcp with 1 element"},
        MessageCase{with_device(R"("connection":{"type":"serial","baud_rate":9600})"), "missing field `uri`"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":502},"unit":{"unit_id":1})"),
                    "missing field `mode`"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":502},"unit":{"mode":"all"})"),
                    "unknown variant `all`, expected `any` or `fixed`"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"Custom")"),
                    "unknown variant `Custom`, expected `full` or `custom`"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":1)"),
                    "invalid type: integer `1`, expected string or map"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":{"full":null,"custom":null})"),
                    "invalid value: map, expected map with a single key"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":0},"unit":{"mode":"any"},"registers":"full")"),
                    "invalid project: TCP port must be non-zero"},
        MessageCase{
            with_device(
                R"("connection":{"type":"rtu_over_tcp","port":5,"gap_ms":0},"unit":{"mode":"any"},"registers":"full")"),
            "invalid project: RTU-over-TCP inter-frame gap must be non-zero"},
        MessageCase{
            with_device(
                R"("connection":{"type":"rtu_over_tcp","port":5,"baud_rate":0},"unit":{"mode":"any"},"registers":"full")"),
            "invalid project: RTU-over-TCP framing baud rate must be non-zero"},
        MessageCase{
            with_device(
                R"("connection":{"type":"serial","uri":"  ","mode":"rtu","baud_rate":9600},"unit":{"mode":"fixed","unit_id":1},"registers":"full")"),
            "invalid project: serial URI must not be empty"},
        MessageCase{
            with_device(
                R"("connection":{"type":"serial","uri":"serial:///dev/x","mode":"rtu","baud_rate":9600},"unit":{"mode":"any"},"registers":"full")"),
            "invalid project: serial device 'dev-1' must use a fixed unit id"},
        MessageCase{
            with_device(
                R"("connection":{"type":"serial","uri":"serial:///dev/x","mode":"rtu","baud_rate":9600},"unit":{"mode":"fixed","unit_id":248},"registers":"full")"),
            "invalid project: device 'dev-1' unit id 248 must be in 1..=247"},
        MessageCase{
            with_device(
                R"("connection":{"type":"tcp","port":502},"unit":{"mode":"fixed","unit_id":0},"registers":"full")"),
            "invalid project: device 'dev-1' unit id 0 must be in 1..=255"},
        MessageCase{
            with_device(std::string(kTcp) +
                        R"("registers":"custom","windows":[{"id":"w","area":"coils","address":9990,"quantity":11}])"),
            "invalid project: device 'dev-1': window at 9990 exceeds the 10000-point area limit"},
        MessageCase{
            with_device(std::string(kTcp) +
                        R"("registers":"custom","windows":[{"id":"w","area":"coils","address":0,"quantity":0}])"),
            "invalid project: device 'dev-1': window quantity must be non-zero"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"custom","windows":[{"id":"w","area":"coils","unit_id":0,"address":0,"quantity":1}])"),
            "invalid project: device 'dev-1': window unit id must be in 1..=255"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","simulations":[{"area":"holding_registers","address":9999,"format":"long","sim":{"kind":"constant","value":{"I32":1}}}])"),
            "invalid project: device 'dev-1': simulation point at 9999 exceeds the 10000-point area limit"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","simulations":[{"area":"coils","address":1,"format":"long","sim":{"kind":"constant","value":{"Bool":true}}}])"),
            "invalid project: device 'dev-1': bit-area simulation point at 1 cannot carry a format"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","simulations":[{"area":"coils","address":1,"sim":{"kind":"ramp","min":5,"max":1,"step":1,"period_ms":0}}])"),
            "invalid project: device 'dev-1': invalid simulation: period must be non-zero"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","simulations":[{"area":"coils","address":1,"sim":{"kind":"ramp","min":0.5,"max":1,"step":1,"period_ms":1}}])"),
            "invalid type: floating point `0.5`, expected i64"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"full","fault":{"drop_rate":1.5})"),
                    "invalid project: invalid fault profile: drop rate must be in 0.0..=1.0"},
        MessageCase{with_device(std::string(kTcp) +
                                R"("registers":"full","fault":{"exception_overrides":[{"function_code":3,"code":7}]})"),
                    "invalid project: invalid fault profile: unknown exception code 7"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"full","fault":{"exception_overrides":null})"),
                    "invalid type: null, expected a sequence"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[
            {"id":"a","name":"a","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full"},
            {"id":"b","name":"b","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full"}]})",
                    "invalid project: TCP port 502 is used by more than one device"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[
            {"id":"a","name":"a","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full"},
            {"id":"a","name":"b","connection":{"type":"tcp","port":503},"unit":{"mode":"any"},"registers":"full","windows":[{"id":"w","area":"coils","address":0,"quantity":0}]}]})",
                    "invalid project: device 'a': window quantity must be non-zero"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[
            {"id":"a","name":"a","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full"},
            {"id":"a","name":"b","connection":{"type":"tcp","port":503},"unit":{"mode":"any"},"registers":"full"}]})",
                    "invalid project: duplicate device id 'a'"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[
            {"id":"a","name":"a","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full"},
            {"id":"a ","name":"b","connection":{"type":"rtu_over_tcp","port":502},"unit":{"mode":"fixed","unit_id":255},"registers":"full"}]})",
                    "<ok>"},
        // Records given as arrays, and values of the wrong shape.
        MessageCase{R"([2,"p"])", "<ok>"}, MessageCase{R"([1,"p"])", "invalid project: unsupported format version 1"},
        MessageCase{R"({"format_version":1})",
                    "invalid project: project format version 1 is too old; please re-create it (current format "
                    "version is 2)"},
        MessageCase{R"([2])", "invalid length 1, expected struct ModsimProject with 4 elements"},
        MessageCase{R"([2,"p",100,[],5])", "invalid length 5, expected fewer elements in array"},
        MessageCase{R"("x")", "invalid type: string \"x\", expected struct ModsimProject"},
        MessageCase{R"(null)", "invalid type: null, expected struct ModsimProject"},
        MessageCase{R"({"format_version":-1,"name":"p"})", "invalid value: integer `-1`, expected u32"},
        MessageCase{R"({"format_version":4294967296,"name":"p"})", "invalid value: integer `4294967296`, expected u32"},
        MessageCase{R"({"format_version":2,"name":5})", "invalid type: integer `5`, expected a string"},
        MessageCase{R"({"format_version":2,"name":"p","devices":{}})", "invalid type: map, expected a sequence"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[["dev","n",["tcp",502],["fixed",1],"full"]]})",
                    "<ok>"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[["dev","n",["tcp",502],["fixed",1]]]})",
                    "invalid length 4, expected struct SimulationDevice with 8 elements"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[5]})",
                    "invalid type: integer `5`, expected struct SimulationDevice"},
        MessageCase{with_device(R"("connection":["tcp"])"),
                    "invalid length 0, expected struct variant SlaveConnection::Tcp with 1 element"},
        MessageCase{with_device(R"("connection":["rtu_over_tcp"])"),
                    "invalid length 0, expected struct variant SlaveConnection::RtuOverTcp with 3 elements"},
        MessageCase{with_device(R"("connection":["serial","u"])"),
                    "invalid length 1, expected struct variant SlaveConnection::Serial with 3 elements"},
        MessageCase{with_device(R"("connection":5)"),
                    "invalid type: integer `5`, expected internally tagged enum SlaveConnection"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":502},"unit":["fixed"])"),
                    "invalid length 0, expected struct variant UnitMode::Fixed with 1 element"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":502},"unit":"any")"),
                    "invalid type: string \"any\", expected internally tagged enum UnitMode"},
        MessageCase{with_device(R"("connection":{"type":"tcp","port":502},"unit":{"mode":"fixed"})"),
                    "missing field `unit_id`"},
        MessageCase{with_device(R"("connection":{"type":"serial","uri":"serial:///dev/x","mode":"RTU","baud_rate":1})"),
                    "unknown variant `RTU`, expected `rtu` or `ascii`"},
        MessageCase{with_device(R"("connection":{"type":"serial","uri":"serial:///dev/x"})"), "missing field `mode`"},
        MessageCase{with_device(R"("connection":{"type":"serial","uri":"serial:///dev/x","mode":"rtu"})"),
                    "missing field `baud_rate`"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"Custom")"),
                    "unknown variant `Custom`, expected `full` or `custom`"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":1)"),
                    "invalid type: integer `1`, expected string or map"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":{})"),
                    "invalid value: map, expected map with a single key"},
        MessageCase{
            with_device(std::string(kTcp) +
                        R"("registers":"full","windows":[{"id":"w","area":"holding","address":0,"quantity":1}])"),
            "unknown variant `holding`, expected one of `coils`, `discrete_inputs`, `holding_registers`, "
            "`input_registers`"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"full","windows":[["w","coils"]])"),
                    "invalid length 2, expected struct WindowDef with 5 elements"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"full","windows":[["w","coils",null,0,1,9]])"),
                    "invalid length 6, expected fewer elements in array"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"full","simulations":[["coils",7]])"),
                    "invalid length 2, expected struct PointSimulation with 4 elements"},
        MessageCase{
            with_device(std::string(kTcp) +
                        R"("registers":"full","windows":[{"id":"\u00a0","area":"coils","address":0,"quantity":1}])"),
            "invalid project: device 'dev-1': window id must not be empty"},
        MessageCase{
            with_device(std::string(kTcp) +
                        R"("registers":"full","windows":[{"id":"\u200b","area":"coils","address":0,"quantity":1}])"),
            "<ok>"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","windows":[{"id":"w","area":"coils","unit_id":256,"address":0,"quantity":1}])"),
            "invalid value: integer `256`, expected u8"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","simulations":[{"area":"input_registers","address":9996,"format":"double","sim":{"kind":"constant","value":{"F64":1}}}])"),
            "<ok>"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","simulations":[{"area":"input_registers","address":9997,"format":"uint64","sim":{"kind":"constant","value":{"U64":1}}}])"),
            "invalid project: device 'dev-1': simulation point at 9997 exceeds the 10000-point area limit"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","simulations":[{"area":"holding_registers","address":0,"sim":{"kind":"sine","period_ms":0,"amplitude":1,"offset":0}}])"),
            "invalid project: device 'dev-1': invalid simulation: period must be non-zero"},
        MessageCase{
            with_device(std::string(kTcp) + R"("registers":"full","fault":{"delay":{"kind":"fixed","millis":0}})"),
            "invalid project: invalid fault profile: fixed delay must be non-zero"},
        MessageCase{with_device(std::string(kTcp) +
                                R"("registers":"full","fault":{"delay":{"kind":"uniform","min_ms":5,"max_ms":1}})"),
                    "invalid project: invalid fault profile: uniform delay minimum exceeds maximum"},
        MessageCase{with_device(std::string(kTcp) + R"("registers":"full","fault":{"bit_flip_rate":-0.5})"),
                    "invalid project: invalid fault profile: bit flip rate must be in 0.0..=1.0"},
        MessageCase{
            with_device(
                std::string(kTcp) +
                R"("registers":"full","fault":{"exception_overrides":[{"function_code":3,"code":8},{"function_code":4,"code":11},{"function_code":5,"code":9}]})"),
            "invalid project: invalid fault profile: unknown exception code 9"},
        MessageCase{
            with_device(
                R"("connection":{"type":"tcp","port":502},"unit":{"mode":"fixed","unit_id":255},"registers":"full")"),
            "<ok>"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[
            {"id":"a","name":"a","connection":{"type":"rtu_over_tcp","port":502},"unit":{"mode":"any"},"registers":"full"},
            {"id":"b","name":"b","connection":{"type":"rtu_over_tcp","port":502},"unit":{"mode":"any"},"registers":"full"}]})",
                    "<ok>"},
        MessageCase{R"({"format_version":2,"name":"p","devices":[
            {"id":"a","name":"a","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full"},
            {"id":"b","name":"b","connection":{"type":"rtu_over_tcp","port":502},"unit":{"mode":"any"},"registers":"full"},
            {"id":"c","name":"c","connection":{"type":"tcp","port":502},"unit":{"mode":"any"},"registers":"full"}]})",
                    "invalid project: TCP port 502 is used by more than one device"}));

TEST(ModsimProject, DefaultsAndOptionalMembersRoundTrip) {
  // The shared sample is read once, checked field by field, written, and then used for a second
  // reading, so later steps depend on the earlier ones having succeeded.
  const std::string text(samples::kEveryForm);
  auto p = ModsimProject::from_json(text);
  ASSERT_TRUE(p) << p.error().message();
  const auto& d = p->devices.at(0);
  // std::get throws if the first device has another kind of connection, so the sample must keep an
  // RTU-over-TCP device in first place. The second device must carry a fault profile, since its
  // optional is read below without a check of its own.
  const auto& rot = std::get<SlaveConnection::RtuOverTcp>(d.connection.kind);
  EXPECT_FALSE(rot.baud_rate);
  EXPECT_EQ(rot.gap_ms, 20u);
  EXPECT_TRUE(d.unit.is_any());
  EXPECT_EQ(d.registers, RegisterMode::Custom);
  EXPECT_FALSE(d.simulations[0].format);
  ASSERT_TRUE(d.fault);
  EXPECT_FALSE(d.fault->delay);
  // 0.5 has an exact binary form, so comparing the doubles for equality is sound.
  EXPECT_EQ(d.fault->drop_rate, 0.5);
  EXPECT_FALSE(p->devices[1].fault->exception_overrides.empty());

  auto written = p->to_json();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("extra"), std::string::npos);
  // An unset baud rate is written as null and keeps its place in the object. A window's unset unit
  // id is treated the same way below, while a point's unset format is left out altogether.
  EXPECT_NE(written->find("\"baud_rate\": null,\n"), std::string::npos);
  EXPECT_NE(written->find("\"gap_ms\": 20"), std::string::npos);
  // The mode "any" is written as the only member; a unit_id follows only for a fixed unit.
  EXPECT_NE(written->find("\"unit\": {\n        \"mode\": \"any\"\n      }"), std::string::npos);
  EXPECT_NE(written->find("\"unit_id\": null"), std::string::npos);
  // The value is written with the shortest digits that identify the 32-bit float. Widened to
  // double first, it would come out as 0.10000000149011612.
  EXPECT_NE(written->find("\"F32\": 0.1\n"), std::string::npos);
  // A whole number held in a double keeps its ".0", so the text still shows a floating point
  // member.
  EXPECT_NE(written->find("\"amplitude\": 10.0"), std::string::npos);
  EXPECT_NE(written->find("\"mode\": \"ascii\""), std::string::npos);
  EXPECT_EQ(written->back(), '}');

  // Reading the writer's text and writing it again gives the same text and the same record.
  auto again = ModsimProject::from_json(*written);
  // ASSERT stops the test here on an error, because the lines below dereference the result.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *p);
  // Equal records alone would not show that the text is stable; comparing the second writing with
  // the first one does.
  EXPECT_EQ(*again->to_json(), *written);
}

TEST(ModsimProject, PointWithoutFormatLeavesTheMemberOutAndNoFaultIsNull) {
  // The format is given as null and the fault is not given at all. Null and absent read alike for
  // the format, and the two members then differ on writing: the format disappears and the fault
  // becomes null.
  auto p = ModsimProject::from_json(with_device(
      std::string(kTcp) +
      R"("registers":"full","simulations":[{"area":"holding_registers","address":3,"format":null,"sim":{"kind":"random","seed":1,"min":-5,"max":5}}])"));
  ASSERT_TRUE(p) << p.error().message();
  auto text = p->to_json();
  ASSERT_TRUE(text);
  // The closing quote in the search text matters: without it the search would match
  // "format_version", which is in every written project.
  EXPECT_EQ(text->find("\"format\""), std::string::npos);
  EXPECT_NE(text->find("\"fault\": null"), std::string::npos);
  // The bounds of a random curve are integers, so -5 is written without a decimal point.
  EXPECT_NE(text->find("\"min\": -5"), std::string::npos);
}

TEST(ModsimProject, ToJsonRefusesAnInvalidRecord) {
  // The record is built in code, so no reading step has checked it. The name is filled in to leave
  // the zero tick interval as the fault to be found.
  ModsimProject p;
  p.name = "p";
  p.tick_interval_ms = 0;
  // to_json validates before it writes and returns the same error as validate, so no text is
  // produced that from_json would then refuse.
  EXPECT_EQ(p.to_json().error().message(), "invalid project: tick interval must be non-zero");
  EXPECT_EQ(p.validate().error().message(), "invalid project: tick interval must be non-zero");
}

TEST(ModsimProject, RtuGap) {
  // The gap is 3.5 characters of 11 bits, 38.5 bit times, rounded up to a whole microsecond:
  // 38500000 / 9600 = 4010.4 gives 4011.
  EXPECT_EQ(rtu_gap_micros(9600), 4011u);
  // This is the highest rate here that still follows the formula: 38500000 / 19200 = 2005.2 gives
  // 2006.
  EXPECT_EQ(rtu_gap_micros(19200), 2006u);
  EXPECT_EQ(rtu_gap_micros(1200), 32084u);
  // The formula would give about 1003 microseconds at this rate. The Modbus serial line rules use
  // a fixed 1750 above 19200 baud instead, so 38400 and 115200 share one value.
  EXPECT_EQ(rtu_gap_micros(38400), 1750u);
  EXPECT_EQ(rtu_gap_micros(115200), 1750u);
}

}  // namespace
}  // namespace velk::modsim

namespace velk::modsim {
namespace {

// The whole written text of one device with every member present: order, indentation, escapes
// and number forms.
TEST(ModsimProject, WritesTheExactPrettyText) {
  // The device's members, and those of the objects inside it, are given out of the writer's order,
  // so the expected text can match only if the order comes from the writer and not from the input.
  // The tick interval is the largest u64, which would change to ...616 if it passed through a
  // double. The window at 9998 with two points ends at 10000 and just fits the area.
  auto p = ModsimProject::from_json(
      "{\"format_version\":2,\"name\":\"a\\\"b\\\\c\\u0001\\u001f\\b\\t/"
      "\\u00e9\\u2028\\u007f\",\"tick_interval_ms\":18446744073709551615,"
      R"("devices":[{"fault":{"bit_flip_rate":1,"exception_overrides":[{"code":11,"function_code":3}],"drop_rate":0.000001,"delay":{"millis":7,"kind":"fixed"}},)"
      R"("simulations":[{"sim":{"offset":-2.5,"amplitude":1e21,"period_ms":1000,"kind":"sine"},"format":"float_swap","address":10,"area":"input_registers"}],)"
      R"("windows":[{"quantity":2,"address":9998,"unit_id":9,"area":"discrete_inputs","id":"w1"}],)"
      R"("registers":"custom","unit":{"unit_id":9,"mode":"fixed"},"connection":{"port":1502,"type":"tcp"},"name":"Dev","id":"d1"}]})");
  ASSERT_TRUE(p) << p.error().message();
  const std::string expected =
      "{\n"
      "  \"format_version\": 2,\n"
      "  \"name\": \"a\\\"b\\\\c\\u0001\\u001f\\b\\t/\xC3\xA9\xE2\x80\xA8\x7F\",\n"
      "  \"tick_interval_ms\": 18446744073709551615,\n"
      "  \"devices\": [\n"
      "    {\n"
      "      \"id\": \"d1\",\n"
      "      \"name\": \"Dev\",\n"
      "      \"connection\": {\n"
      "        \"type\": \"tcp\",\n"
      "        \"port\": 1502\n"
      "      },\n"
      "      \"unit\": {\n"
      "        \"mode\": \"fixed\",\n"
      "        \"unit_id\": 9\n"
      "      },\n"
      "      \"registers\": \"custom\",\n"
      "      \"windows\": [\n"
      "        {\n"
      "          \"id\": \"w1\",\n"
      "          \"area\": \"discrete_inputs\",\n"
      "          \"unit_id\": 9,\n"
      "          \"address\": 9998,\n"
      "          \"quantity\": 2\n"
      "        }\n"
      "      ],\n"
      "      \"simulations\": [\n"
      "        {\n"
      "          \"area\": \"input_registers\",\n"
      "          \"address\": 10,\n"
      "          \"format\": \"float_swap\",\n"
      "          \"sim\": {\n"
      "            \"kind\": \"sine\",\n"
      "            \"period_ms\": 1000,\n"
      "            \"amplitude\": 1e21,\n"
      "            \"offset\": -2.5\n"
      "          }\n"
      "        }\n"
      "      ],\n"
      "      \"fault\": {\n"
      "        \"delay\": {\n"
      "          \"kind\": \"fixed\",\n"
      "          \"millis\": 7\n"
      "        },\n"
      "        \"drop_rate\": 1e-6,\n"
      "        \"exception_overrides\": [\n"
      "          {\n"
      "            \"function_code\": 3,\n"
      "            \"code\": 11\n"
      "          }\n"
      "        ],\n"
      "        \"bit_flip_rate\": 1.0\n"
      "      }\n"
      "    }\n"
      "  ]\n"
      "}";
  // Numbers come out in the writer's form, not the input's: the drop rate 0.000001 becomes 1e-6,
  // the flip rate 1 becomes 1.0 because the member is a double, and 1e21 keeps its exponent
  // without a ".0".
  auto text = p->to_json();
  ASSERT_TRUE(text) << text.error().message();
  // The whole text is compared, so a new member in the project format has to be added to the
  // expected string at its place in the order.
  EXPECT_EQ(*text, expected);
  auto again = ModsimProject::from_json(*text);
  ASSERT_TRUE(again) << again.error().message();
  // Shows that the escapes and number forms lose nothing: the name with its control characters and
  // the u64 interval come back equal.
  EXPECT_EQ(*again, *p);
}

}  // namespace
}  // namespace velk::modsim

namespace velk::modsim {
namespace {

// Every curve kind with the widest values its members take: read, written member by member in
// kind order, and read back to the same record.
TEST(ModsimProject, EveryCurveKindRoundTripsExactly) {
  // The integers stand at the ends of the 64-bit ranges, signed and unsigned, where a reader going
  // through double would lose the last digits. The three register points at 0, 4 and 8 are four
  // apart, the size of a 64-bit value in registers. The pulse sits at 9999, the last address of an
  // area, and mixes an I16 with a String, so its two levels need not share a type. Points in the
  // bit areas carry no format, since validation refuses one there.
  auto p = ModsimProject::from_json(with_device(
      std::string(kTcp) +
      R"("registers":"full","simulations":[)"
      R"({"area":"holding_registers","address":0,"format":"uint64","sim":{"value":{"U64":18446744073709551615},"kind":"constant"}},)"
      R"({"area":"holding_registers","address":4,"format":"double","sim":{"offset":-0.5,"amplitude":1e21,"period_ms":18446744073709551615,"kind":"sine"}},)"
      R"({"area":"holding_registers","address":8,"format":"int64","sim":{"period_ms":1,"step":9223372036854775807,"max":9223372036854775807,"min":-9223372036854775808,"kind":"ramp"}},)"
      R"({"area":"coils","address":9999,"sim":{"duty":0.125,"period_ms":500,"off":{"String":"\u00e9"},"on":{"I16":-32768},"kind":"pulse"}},)"
      R"({"area":"input_registers","address":12,"format":"int64","sim":{"max":9223372036854775807,"min":-9223372036854775808,"seed":18446744073709551615,"kind":"random"}},)"
      R"({"area":"discrete_inputs","address":0,"sim":{"max_step":9223372036854775807,"max":-1,"min":-9223372036854775808,"seed":0,"kind":"random_walk"}}])"));
  ASSERT_TRUE(p) << p.error().message();
  auto written = p->to_json();
  ASSERT_TRUE(written) << written.error().message();
  // Just the simulations section is spelled out, with the indentation it has inside a device.
  // Within each curve the kind comes first and the other members follow in a fixed order, although
  // the input lists them the other way round. The tagged values keep their type names, such as
  // "U64" or "I16", which is what lets the reader restore the same type.
  const std::string expected_sims =
      "      \"simulations\": [\n"
      "        {\n"
      "          \"area\": \"holding_registers\",\n"
      "          \"address\": 0,\n"
      "          \"format\": \"uint64\",\n"
      "          \"sim\": {\n"
      "            \"kind\": \"constant\",\n"
      "            \"value\": {\n"
      "              \"U64\": 18446744073709551615\n"
      "            }\n"
      "          }\n"
      "        },\n"
      "        {\n"
      "          \"area\": \"holding_registers\",\n"
      "          \"address\": 4,\n"
      "          \"format\": \"double\",\n"
      "          \"sim\": {\n"
      "            \"kind\": \"sine\",\n"
      "            \"period_ms\": 18446744073709551615,\n"
      "            \"amplitude\": 1e21,\n"
      "            \"offset\": -0.5\n"
      "          }\n"
      "        },\n"
      "        {\n"
      "          \"area\": \"holding_registers\",\n"
      "          \"address\": 8,\n"
      "          \"format\": \"int64\",\n"
      "          \"sim\": {\n"
      "            \"kind\": \"ramp\",\n"
      "            \"min\": -9223372036854775808,\n"
      "            \"max\": 9223372036854775807,\n"
      "            \"step\": 9223372036854775807,\n"
      "            \"period_ms\": 1\n"
      "          }\n"
      "        },\n"
      "        {\n"
      "          \"area\": \"coils\",\n"
      "          \"address\": 9999,\n"
      "          \"sim\": {\n"
      "            \"kind\": \"pulse\",\n"
      "            \"on\": {\n"
      "              \"I16\": -32768\n"
      "            },\n"
      "            \"off\": {\n"
      "              \"String\": \"\xC3\xA9\"\n"
      "            },\n"
      "            \"period_ms\": 500,\n"
      "            \"duty\": 0.125\n"
      "          }\n"
      "        },\n"
      "        {\n"
      "          \"area\": \"input_registers\",\n"
      "          \"address\": 12,\n"
      "          \"format\": \"int64\",\n"
      "          \"sim\": {\n"
      "            \"kind\": \"random\",\n"
      "            \"seed\": 18446744073709551615,\n"
      "            \"min\": -9223372036854775808,\n"
      "            \"max\": 9223372036854775807\n"
      "          }\n"
      "        },\n"
      "        {\n"
      "          \"area\": \"discrete_inputs\",\n"
      "          \"address\": 0,\n"
      "          \"sim\": {\n"
      "            \"kind\": \"random_walk\",\n"
      "            \"seed\": 0,\n"
      "            \"min\": -9223372036854775808,\n"
      "            \"max\": -1,\n"
      "            \"max_step\": 9223372036854775807\n"
      "          }\n"
      "        }\n"
      "      ],\n";
  // The section is searched for within the text, so the members around it may change without
  // touching this test. The text is printed on failure, as a failed search says nothing about
  // where the difference lies.
  EXPECT_NE(written->find(expected_sims), std::string::npos) << *written;

  auto again = ModsimProject::from_json(*written);
  ASSERT_TRUE(again) << again.error().message();
  // Record equality is what catches a value that was written in a plausible form but read back as
  // another type or rounded.
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(*again->to_json(), *written);
}

}  // namespace
}  // namespace velk::modsim
