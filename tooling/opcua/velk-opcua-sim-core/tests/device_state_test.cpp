#include <gtest/gtest.h>

#include <stdexcept>

#include "velk/opcuasim/device_state.hpp"
#include "velk/opcuasim/value.hpp"

namespace velk::opcuasim {
namespace {

using opcua::ScalarValue;
using opcua::Variant;

PointSpec spec(std::string name, std::uint32_t k, OpcuaPointDataType type, bool writable, SimSource src) {
  return PointSpec{std::move(name), opcua::NodeId::numeric(1, kFirstPointId + k), type, writable, false, std::move(src)};
}

// A writable Int32 pinned at 7, a read-only sine and a writable Double without an initial value.
std::shared_ptr<DeviceState> make_state() {
  return DeviceState::create({spec("counter", 0, OpcuaPointDataType::Int32, true, {source::Constant{7}}),
                              spec("temp", 1, OpcuaPointDataType::Double, false, {source::Sine{20, 80, 60}}),
                              spec("level", 2, OpcuaPointDataType::Double, true, {source::Constant{1.5}})},
                             {Variant(ScalarValue(std::int32_t{42}))});
}

Variant value_of(DeviceState& s, std::size_t i) { return s.lock().cells()[i].effective; }

TEST(DeviceState, FirstValuesFromInitialOrSourceAtZero) {
  auto s = make_state();
  EXPECT_EQ(value_of(*s, 0), Variant(ScalarValue(std::int32_t{42})));
  EXPECT_EQ(value_of(*s, 1), Variant(ScalarValue(50.0)));  // middle of the sine
  EXPECT_EQ(value_of(*s, 2), Variant(ScalarValue(1.5)));
  EXPECT_FALSE(s->lock().cells()[0].overridden);
}

TEST(DeviceState, CompilePointsNumbersNodesInProjectOrder) {
  auto p = opcua_project::from_json(
      R"({"devices":[{"points":[{"name":"a","dataType":"int32","initial":"12"},{"name":"b","initial":{}}]}]})");
  ASSERT_TRUE(p.has_value());
  const CompiledPoints c = compile_points(p->devices[0], 3);
  ASSERT_EQ(c.specs.size(), 2u);
  EXPECT_EQ(c.specs[1].node_id, opcua::NodeId::numeric(3, 2002));
  EXPECT_EQ(c.initial[0], Variant(ScalarValue(std::int32_t{12})));
  EXPECT_FALSE(c.initial[1].has_value());
}

TEST(DeviceState, WriteCellAnswers) {
  auto s = make_state();
  struct Case {
    std::size_t index;
    std::optional<opcua::StatusCode> refusal;
  };
  const Case cases[] = {{0, std::nullopt}, {1, kBadNotWritable}, {3, kBadNodeIdUnknown}};
  for (const Case& c : cases) {
    const Variant before = c.index < 3 ? value_of(*s, c.index) : Variant();
    auto r = s->write_cell(c.index, Variant(ScalarValue(std::int32_t{5})));
    if (!c.refusal) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, Variant(ScalarValue(std::int32_t{5})));
      EXPECT_TRUE(s->lock().cells()[c.index].overridden);
    } else {
      ASSERT_FALSE(r.has_value()) << c.index;
      EXPECT_EQ(r.error(), *c.refusal);
      if (c.index < 3) {
        EXPECT_EQ(value_of(*s, c.index), before);
        EXPECT_FALSE(s->lock().cells()[c.index].overridden);
      }
    }
  }
}

TEST(SimPointSource, ReadsAndWrites) {
  auto s = make_state();
  SimPointSource counter(s, 0), temp(s, 1), beyond(s, 3);

  const auto now = opcua::DateTime::now();
  auto r = counter.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->value, Variant(ScalarValue(std::int32_t{42})));
  EXPECT_TRUE(r->status.is_good());
  ASSERT_TRUE(r->source_timestamp.has_value());
  EXPECT_GE(*r->source_timestamp, now);
  EXPECT_FALSE(r->server_timestamp.has_value());

  // The written Variant is pinned as it arrives; its timestamps are not kept.
  opcua::DataValue written;
  written.value = Variant(ScalarValue(std::int32_t{-3}));
  written.source_timestamp = opcua::DateTime{1};
  EXPECT_EQ(counter.write(written), opcua::StatusCode::good());
  EXPECT_TRUE(s->lock().cells()[0].overridden);
  auto after = counter.read();
  EXPECT_EQ(after->value, written.value);
  EXPECT_GE(*after->source_timestamp, now);

  EXPECT_EQ(temp.write(written), kBadNotWritable);
  EXPECT_EQ(value_of(*s, 1), Variant(ScalarValue(50.0)));
  EXPECT_EQ(beyond.read().error(), kBadNodeIdUnknown);
  EXPECT_EQ(beyond.write(written), kBadNodeIdUnknown);
}

TEST(SimPointSource, PoisonedStateAnswers) {
  auto s = make_state();
  try {
    auto g = s->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  SimPointSource counter(s, 0);
  EXPECT_EQ(counter.read().error(), kBadInternalError);
  opcua::DataValue v;
  v.value = Variant(ScalarValue(std::int32_t{1}));
  EXPECT_EQ(counter.write(v), kBadNodeIdUnknown);
  EXPECT_EQ(s->write_cell(0, v.value).error(), kBadInternalError);
  // The cells are still reachable for a holder that checks the flag.
  auto g = s->lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g.cells().size(), 3u);
}

}  // namespace
}  // namespace velk::opcuasim
