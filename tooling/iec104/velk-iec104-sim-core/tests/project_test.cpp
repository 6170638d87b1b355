/*
 * Tests the project format in two stages, as a caller uses it: from_json for syntax, names and
 * types, then validate for the rules on values. Defaults and the written text are compared
 * exactly, because saved projects depend on both. Two tables then pin down the message of the
 * first fault in each stage, including which fault wins when a text has several. The curve rules
 * are tested directly on the records at the end, without any JSON.
 */
#include "velk/iec104sim/project.hpp"

#include <gtest/gtest.h>

namespace velk::iec104sim {
namespace {

TEST(Iec104SimProject, EmptyObjectReadsDefaultsAndWritesAllMembers) {
  // White space around the object is accepted, whereas other text after it is an error (see the
  // last entry of the ReadErrors table).
  auto p = Iec104SimProject::from_json(" {}\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->format_version, 1u);
  EXPECT_EQ(p->name, "IEC 60870-5-104 模拟工程");
  EXPECT_EQ(p->tick_interval_ms, 500u);
  EXPECT_TRUE(p->devices.empty());
  EXPECT_TRUE(p->validate());
  // Every member is written even when it equals its default, so a saved project does not change
  // its meaning if a default changes later.
  EXPECT_EQ(p->to_json(),
            "{\n  \"formatVersion\": 1,\n  \"name\": \"IEC 60870-5-104 模拟工程\",\n  \"tickIntervalMs\": 500,\n"
            "  \"devices\": []\n}");
}

TEST(Iec104SimProject, DeviceDefaultsAndCanonicalText) {
  // The first device has no members and shows the defaults. The second uses the looser spellings
  // the reader accepts: an unknown member that is skipped, a null curve that counts as none, a
  // kind given as a one-member object and a curve given as an array.
  auto p = Iec104SimProject::from_json(
      R"({"comment":1,"devices":[{},{"id":"iec-1","points":[{"ioa":5,"kind":"double","value":1,"simulation":null},)"
      R"({"ioa":6,"kind":{"float":null},"writable":true,"simulation":["sine",1000,10,5]}]}]})");
  ASSERT_TRUE(p) << p.error().message();
  const auto& d0 = p->devices[0];
  EXPECT_EQ(d0.id, "");
  EXPECT_EQ(d0.name, "模拟终端");
  EXPECT_EQ(d0.port, 2404);
  EXPECT_EQ(d0.common_addr, 1);
  const auto& pts = p->devices[1].points;
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_FALSE(pts[0].simulation);
  EXPECT_EQ(pts[1].kind, PointKind::Float);
  ASSERT_TRUE(pts[1].simulation);
  // The array ["sine",1000,10,5] is matched by position: period 1000, amplitude 10, offset 5.
  EXPECT_EQ(pts[1].simulation->curve, (decltype(Iec104Simulation::curve){curve::Sine{1000, 10.0, 5.0}}));
  const std::string text = p->to_json();
  // The project text keeps a fraction on whole numbers, unlike the check messages, which print the
  // same value as 1.
  EXPECT_NE(text.find("\"value\": 1.0,"), std::string::npos);
  // Unknown members are dropped on reading, so they do not survive a save.
  EXPECT_EQ(text.find("comment"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);  // no curve: no member
  EXPECT_NE(text.find("\"simulation\": {\n            \"kind\": \"sine\",\n            \"periodMs\": 1000,"),
            std::string::npos)
      << text;
  // Read, write, read, write is a fixed point.
  auto again = Iec104SimProject::from_json(text);
  ASSERT_TRUE(again);
  // Comparing the records as well as the texts matters: a member that was never written could give
  // equal texts both times and still be lost.
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(again->to_json(), text);
}

// One text that must not be readable, with the error expected for it.
struct ReadCase {
  const char* text;
  const char* message;  // without position
};

class ReadErrors : public ::testing::TestWithParam<ReadCase> {};

// text() is compared because it leaves out the position. The line is only required to be set, so a
// case can be laid out differently without changing the test.
TEST_P(ReadErrors, FirstFaultWithItsMessage) {
  auto p = Iec104SimProject::from_json(GetParam().text);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), GetParam().message);
  EXPECT_NE(p.error().line(), 0u);
}

// The order is that of the table the reader searches, so a new kind has to be added at the same
// place here.
constexpr const char* kKinds =
    "one of `single`, `double`, `step`, `normalized`, `scaled`, `float`, `bitstring`, `counter`";

// The entries cover missing and repeated members, numbers outside their type, wrong JSON types,
// unknown curve names and arrays of the wrong length. Some show less obvious rules: 1000.0 is
// refused for an integer member although it is whole, and -1 and 4294967296 fall just outside u32.
// An IOA of 16777216 would still be readable, as the 24-bit limit belongs to validate. Tests are
// named by index, so an entry put in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadErrors,
    ::testing::Values(
        ReadCase{R"({"devices":[{"points":[{"kind":"single"}]}]})", "missing field `ioa`"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1}]}]})", "missing field `kind`"},
        ReadCase{R"({"devices":[{"points":[{}]}]})", "missing field `ioa`"},
        ReadCase{
            R"({"devices":[{"points":[{"ioa":1,"kind":"float","simulation":{"kind":"sine","periodMs":1,"amplitude":1}}]}]})",
            "missing field `offset`"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1,"kind":"float","simulation":{"periodMs":1}}]}]})",
                 "missing field `kind`"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1,"kind":"float","simulation":{"kind":"sine","kind":"sine"}}]}]})",
                 "duplicate field `kind`"},
        ReadCase{R"({"name":"a","name":"b"})", "duplicate field `name`"},
        ReadCase{R"({"devices":[{"points":[{"ioa":-1,"kind":"single"}]}]})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{R"({"devices":[{"points":[{"ioa":4294967296,"kind":"single"}]}]})",
                 "invalid value: integer `4294967296`, expected u32"},
        ReadCase{R"({"devices":[{"port":65536}]})", "invalid value: integer `65536`, expected u16"},
        ReadCase{R"({"tickIntervalMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
        ReadCase{
            R"({"devices":[{"points":[{"ioa":1,"kind":"float","simulation":{"kind":"sine","periodMs":1000.0,"amplitude":1,"offset":0}}]}]})",
            "invalid type: floating point `1000.0`, expected u64"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1,"kind":"float","simulation":{"kind":"Sine"}}]}]})",
                 "unknown variant `Sine`, expected one of `constant`, `sine`, `ramp`, `pulse`, `random`, `randomWalk`"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1,"kind":5}]}]})",
                 "invalid type: integer `5`, expected variant identifier"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1,"kind":"single","writable":1}]}]})",
                 "invalid type: integer `1`, expected a boolean"},
        ReadCase{R"({"devices":{}})", "invalid type: map, expected a sequence"},
        ReadCase{R"({"devices":[5]})", "invalid type: integer `5`, expected struct Iec104SimDevice"},
        ReadCase{R"({"devices":[{"points":[[1]]}]})",
                 "invalid length 1, expected struct Iec104SimPoint with 5 elements"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1,"kind":"float","simulation":["ramp",1,2]}]}]})",
                 "invalid length 2, expected struct variant Simulation::Ramp with 4 elements"},
        ReadCase{R"({"devices":[{"points":[{"ioa":1,"kind":"float","simulation":5}]}]})",
                 "invalid type: integer `5`, expected internally tagged enum Simulation"},
        ReadCase{R"(["x"])", "invalid type: string \"x\", expected u32"}, ReadCase{"{} x", "trailing characters"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Kinds are matched with their exact case. The expected text is joined at run time from kKinds,
// which is why it stands outside the table of literals.
TEST(Iec104SimProject, UnknownKindListsTheEightKinds) {
  auto p = Iec104SimProject::from_json(R"({"devices":[{"points":[{"ioa":1,"kind":"Single"}]}]})");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), std::string("unknown variant `Single`, expected ") + kKinds);
}

// One device "iec-1" with the given extra members and points.
std::string project_with(std::string_view device_extra, std::string_view points, std::string_view id = "iec-1") {
  // The parts are pasted in unescaped, so the id must need no escaping and `device_extra` has to
  // begin with a comma, as in ,"commonAddr":0. No port is given, which leaves the default 2404.
  return std::string(R"({"devices":[{"id":")") + std::string(id) + R"(","name":"st")" + std::string(device_extra) +
         R"(,"points":[)" + std::string(points) + "]}]}";
}

// Holds strings rather than pointers, because many of the texts are put together by project_with
// and need an owner.
struct CheckCase {
  std::string text;
  std::string message;  // empty: passes
};

class Checks : public ::testing::TestWithParam<CheckCase> {};

// Reading has to succeed first: each text here is well formed and breaks at most a rule of
// validate.
TEST_P(Checks, FirstFailingCheck) {
  auto p = Iec104SimProject::from_json(GetParam().text);
  ASSERT_TRUE(p) << p.error().message();
  auto r = p->validate();
  if (GetParam().message.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    // Stops the test when the check passed unexpectedly, since error() may not be called on a
    // result without one.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), GetParam().message);
  }
}

// The value is left out and so is 0, which a single point allows.
const std::string kPoint = R"({"ioa":1,"kind":"single"})";

// Many entries come in pairs around a limit: ids of 64 and 65 characters, IOA 16777215 and
// 16777216, step -64 and -65. Others hold two faults to fix the order of the checks. Version 2
// with a blank name reports the version, a repeated id wins over that device's empty name, and a
// bad value wins over a repeated IOA. Two devices without a port clash on the default 2404, while
// two with port 0 pass. The blank names include the ideographic space, which counts as white
// space.
INSTANTIATE_TEST_SUITE_P(
    Table, Checks,
    ::testing::Values(
        CheckCase{"{}", ""}, CheckCase{R"({"formatVersion":2,"name":" "})", "不支持的格式版本 2(本工程构建为 v1)"},
        CheckCase{R"({"name":" \t　"})", "工程名不能为空"}, CheckCase{R"({"tickIntervalMs":0})", "仿真周期不能为 0"},
        CheckCase{
            R"({"devices":[{"id":"a","port":0,"points":[{"ioa":1,"kind":"single"}]},{"id":"b","port":0,"points":[{"ioa":1,"kind":"single"}]}]})",
            ""},
        CheckCase{
            R"({"devices":[{"id":"a","points":[{"ioa":1,"kind":"single"}]},{"id":"b","points":[{"ioa":1,"kind":"single"}]}]})",
            "TCP 端口重复:2404"},
        CheckCase{
            R"({"devices":[{"id":"a","port":1,"points":[{"ioa":1,"kind":"single"}]},{"id":"a","name":"","port":2}]})",
            "设备 id 重复:a"},
        CheckCase{
            R"({"devices":[{"id":"dev","port":1,"points":[{"ioa":1,"kind":"single"}]},{"id":"Dev","port":2,"points":[{"ioa":1,"kind":"single"}]}]})",
            ""},
        CheckCase{project_with("", kPoint, std::string(64, 'x')), ""},
        CheckCase{project_with("", kPoint, std::string(65, 'x')),
                  "设备 id \"" + std::string(65, 'x') + "\" 不合法(仅字母数字 - _,1-64 字符)"},
        CheckCase{R"({"devices":[{"id":"a b\"\t测","points":[]}]})",
                  "设备 id \"a b\\\"\\t测\" 不合法(仅字母数字 - _,1-64 字符)"},
        CheckCase{R"({"devices":[{"id":"","points":[]}]})", "设备 id \"\" 不合法(仅字母数字 - _,1-64 字符)"},
        CheckCase{R"({"devices":[{"id":"a","name":"　 ","points":[]}]})", "设备 a 名称不能为空"},
        CheckCase{project_with(R"(,"commonAddr":0)", kPoint), "设备 iec-1 公共地址不能为 0"},
        CheckCase{project_with(R"(,"commonAddr":65535)", kPoint), ""},
        CheckCase{project_with("", ""), "设备 iec-1 至少需要一个测量点"},
        CheckCase{project_with("", R"({"ioa":16777215,"kind":"single"})"), ""},
        CheckCase{project_with("", R"({"ioa":16777216,"kind":"single"})"), "IOA 16777216 超出 24-bit 域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"double","value":3})"), "IOA 5 的值 3 不在 Double 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"double"})"), "IOA 5 的值 0 不在 Double 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"single","value":2})"), "IOA 5 的值 2 不在 Single 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"step","value":-64},{"ioa":6,"kind":"step","value":63})"), ""},
        CheckCase{project_with("", R"({"ioa":5,"kind":"step","value":-65})"), "IOA 5 的值 -65 不在 Step 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"normalized","value":0.5})"),
                  "IOA 5 的值 0.5 不在 Normalized 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"counter","value":-2147483648})"), ""},
        CheckCase{project_with("", R"({"ioa":5,"kind":"float","value":-3.4028234663852886e38})"), ""},
        CheckCase{project_with("", R"({"ioa":5,"kind":"float","value":340282366920938463463374607431768211456})"),
                  "IOA 5 的值 340282366920938463463374607431768211456 不在 Float 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"bitstring","value":1e20})"),
                  "IOA 5 的值 100000000000000000000 不在 Bitstring 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"single"},{"ioa":5,"kind":"double","value":9})"),
                  "IOA 5 的值 9 不在 Double 类型合法域"},
        CheckCase{project_with("", R"({"ioa":5,"kind":"single"},{"ioa":5,"kind":"double","value":1})"),
                  "设备 iec-1 IOA 重复:5"},
        CheckCase{
            project_with(
                "", R"({"ioa":7,"kind":"float","simulation":{"kind":"ramp","min":0,"max":10,"step":0,"periodMs":1}})"),
            "IOA 7 仿真配置:仿真配置无效:锯齿需要 0<step≤max-min 且 period>0"},
        CheckCase{
            project_with(
                "", R"({"ioa":7,"kind":"double","simulation":{"kind":"ramp","min":0,"max":0,"step":1,"periodMs":1}})"),
            "IOA 7 的值 0 不在 Double 类型合法域"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A curve with the bare text of its check; the prefix with the IOA is added only by the point.
struct CurveCase {
  Iec104Simulation curve;
  const char* detail;  // empty: passes
};

TEST(Iec104Simulation, CurveRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // The initializers follow the member order: period, amplitude, offset for a sine; min, max,
  // step, period for a ramp; on, off, period, duty for a pulse; seed, min, max for random, with
  // the largest step last for a walk. So Random{0, 1, 1} has seed 0 and an empty range from 1 to
  // 1, and the failing walk has a largest step of 0.
  const CurveCase cases[] = {
      {{curve::Constant{inf}}, ""},
      {{curve::Sine{1, 1, 0}}, ""},
      {{curve::Sine{0, 1, 0}}, "正弦需要 period>0 且幅值/偏置有限"},
      {{curve::Sine{1, inf, 0}}, "正弦需要 period>0 且幅值/偏置有限"},
      {{curve::Ramp{0, 10, 10, 1}}, ""},
      {{curve::Ramp{0, 10, 0, 1}}, "锯齿需要 0<step≤max-min 且 period>0"},
      {{curve::Ramp{5, 5, 1, 1}}, "锯齿需要 0<step≤max-min 且 period>0"},
      {{curve::Pulse{1, 0, 1, 0}}, ""},
      {{curve::Pulse{1, 0, 1, 1}}, ""},
      {{curve::Pulse{1, 0, 1, 1.5}}, "脉冲需要 0≤duty≤1、period>0"},
      {{curve::Random{0, 1, 1}}, "随机域需要 max>min"},
      {{curve::RandomWalk{0, 0, 1, 0}}, "游走需要 max>min 且 max_step>0"},
      {{curve::RandomWalk{0, 0, 1, 0.1}}, ""},
  };
  for (const auto& c : cases) {
    auto r = c.curve.validate();
    // An empty C string starts with its terminator, which marks a case that has to pass.
    if (*c.detail == 0) {
      EXPECT_TRUE(r) << c.curve.curve.index();
    } else {
      // The index of the curve type is printed because the cases share one test and would
      // otherwise be hard to tell apart.
      ASSERT_FALSE(r) << c.curve.curve.index();
      EXPECT_EQ(r.error(), c.detail);
    }
  }
}

}  // namespace
}  // namespace velk::iec104sim
