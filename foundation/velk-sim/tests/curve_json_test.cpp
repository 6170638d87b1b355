/*
 * Checks how curves are written to and read from JSON under each key casing, and the exact error
 * messages for bad input. The two helpers drive every JSON case: one writes a curve to a string,
 * the other parses text and hands it to read_curve with a chosen format. Curve and TimeCurve go
 * through the same helpers, and the last test covers the kind names on their own.
 */
#include "velk/sim/curve_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::sim {
namespace {

std::string written(const auto& curve, KeyCase keys) {
  json::Writer w;
  write_curve(w, curve, keys);
  return w.take();
}

// The caller names the variant to read into, as the text alone does not tell Curve from TimeCurve.
// A read_curve error is passed on, so tests can compare its message.
template <class Variant>
json::Result<Variant> read(std::string_view text, const CurveFormat& format) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  Variant out;
  if (auto r = read_curve(*v, out, format); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// One mapping, each format's casing: the same curve in snake and camel case, read back as written.
TEST(CurveJson, WrittenInTheFormatsCasingAndReadBack) {
  // The expected text also pins number forms: floating-point fields keep a trailing .0, while
  // periods and seeds are written as plain integers.
  const struct {
    Curve curve;
    std::string snake;
    std::string camel;
  } cases[] = {
      {Constant{2.5}, R"({"kind":"constant","value":2.5})", R"({"kind":"constant","value":2.5})"},
      {Sine{1000, 2, 3}, R"({"kind":"sine","period_ms":1000,"amplitude":2.0,"offset":3.0})",
       R"({"kind":"sine","periodMs":1000,"amplitude":2.0,"offset":3.0})"},
      {Ramp{0, 10, 1, 500}, R"({"kind":"ramp","min":0.0,"max":10.0,"step":1.0,"period_ms":500})",
       R"({"kind":"ramp","min":0.0,"max":10.0,"step":1.0,"periodMs":500})"},
      {Pulse{1, 0, 100, 0.5}, R"({"kind":"pulse","on":1.0,"off":0.0,"period_ms":100,"duty":0.5})",
       R"({"kind":"pulse","on":1.0,"off":0.0,"periodMs":100,"duty":0.5})"},
      {Random{7, -1, 1}, R"({"kind":"random","seed":7,"min":-1.0,"max":1.0})",
       R"({"kind":"random","seed":7,"min":-1.0,"max":1.0})"},
      {RandomWalk{7, 0, 9, 0.5}, R"({"kind":"random_walk","seed":7,"min":0.0,"max":9.0,"max_step":0.5})",
       R"({"kind":"randomWalk","seed":7,"min":0.0,"max":9.0,"maxStep":0.5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.curve, KeyCase::Snake), c.snake);
    EXPECT_EQ(written(c.curve, KeyCase::Camel), c.camel);
    EXPECT_EQ(read<Curve>(c.snake, {"Simulation", KeyCase::Snake}), c.curve) << c.snake;
    EXPECT_EQ(read<Curve>(c.camel, {"Simulation", KeyCase::Camel}), c.curve) << c.camel;
  }
  // One casing does not read the other.
  EXPECT_EQ(read<Curve>(cases[1].camel, {"Simulation", KeyCase::Snake}).error().message(), "missing field `period_ms`");
  // The casing applies to the kind word as well as to the keys, and the message lists the words of
  // the format in use.
  EXPECT_EQ(read<Curve>(cases[5].snake, {"Simulation", KeyCase::Camel}).error().message(),
            "unknown variant `random_walk`, expected one of `constant`, `sine`, `ramp`, `pulse`, `random`, "
            "`randomWalk`");
}

TEST(CurveJson, TimeCurvesWriteCamelCaseAndReadEither) {
  const TimeCurve curve = SineBetween{0, 10, 2};
  EXPECT_EQ(written(curve, KeyCase::CamelOrSnake), R"({"kind":"sine","min":0.0,"max":10.0,"periodS":2.0})");
  const CurveFormat format{"SimSource", KeyCase::CamelOrSnake};
  EXPECT_EQ(read<TimeCurve>(R"({"kind":"sine","min":0,"max":10,"period_s":2})", format), curve);
  // Both casings may even be mixed in one record, here on_s beside offS.
  EXPECT_EQ(read<TimeCurve>(R"({"kind":"pulse","on_s":1,"offS":2})", format), TimeCurve(OnOff{1, 2}));
  // The two spellings count as one field, so giving both is a duplicate rather than the later one
  // winning.
  EXPECT_EQ(
      read<TimeCurve>(R"({"kind":"gradient","min":0,"max":1,"ratePerS":1,"rate_per_s":2})", format).error().message(),
      "duplicate field `ratePerS`");
  EXPECT_EQ(written(TimeCurve(Noise{1, 2, 3}), KeyCase::Camel),
            R"({"kind":"noise","min":1.0,"max":2.0,"periodS":3.0})");
}

// The Modbus project's reading of tagged records: a case by its index, and a repeated tag refused
// before anything else is looked at.
TEST(CurveJson, ByIndexAndRepeatedTag) {
  // The third member turns on reading the kind as a number.
  const CurveFormat modbus{"Simulation", KeyCase::Snake, true};
  // Indexes count from 0 in the order of the kinds, so 1 is the sine.
  EXPECT_EQ(read<Curve>(R"({"kind":1,"period_ms":1000,"amplitude":2.0,"offset":3.0})", modbus),
            Curve(Sine{1000, 2, 3}));
  // The same text without that setting is refused, since a numeric kind is then not accepted.
  EXPECT_FALSE(read<Curve>(R"({"kind":1,"period_ms":1000,"amplitude":2.0,"offset":3.0})", {"Simulation"}));
  // The second kind is an object, which is no valid tag, yet the repeat is what gets reported.
  EXPECT_EQ(read<Curve>(R"({"kind":"constant","kind":{},"value":1})", modbus).error().message(),
            "duplicate field `kind`");
  EXPECT_EQ(read<Curve>(R"({"kind":"sine","period_ms":1})", {"Simulation"}).error().message(),
            "missing field `amplitude`");
}

TEST(CurveKinds, WordsAndNamesListedOnce) {
  EXPECT_EQ(kind_word(CurveKind::RandomWalk, KeyCase::Snake), "random_walk");
  EXPECT_EQ(kind_word(CurveKind::RandomWalk, KeyCase::CamelOrSnake), "randomWalk");
  EXPECT_EQ(kind_type_name(CurveKind::RandomWalk), "RandomWalk");
  // OnOff has no kind of its own name: it shares Pulse with the Curve case, which is why its JSON
  // says pulse.
  EXPECT_EQ(kind_of(TimeCurve(OnOff{})), CurveKind::Pulse);
  EXPECT_EQ(kind_of(Curve(Random{})), CurveKind::Random);
}

}  // namespace
}  // namespace velk::sim
