#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "velk/opcua/debug.hpp"
#include "velk/opcuasim/device_state.hpp"
#include "velk/opcuasim/value.hpp"

namespace velk::opcuasim {
namespace {

using opcua::ScalarValue;
using opcua::Variant;

PointSpec spec(std::string name, std::uint32_t k, OpcuaPointDataType type, bool writable, SimSource src,
               bool historizing = false) {
  return PointSpec{std::move(name), opcua::NodeId::numeric(1, kFirstPointId + k), type, writable, historizing,
                   std::move(src)};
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

TEST(DeviceState, TickChangesOnlyFreeCellsThatMoved) {
  auto s = DeviceState::create({spec("pinned", 0, OpcuaPointDataType::Int32, true, {source::Gradient{0, 10, 1}}, true),
                                spec("ramp", 1, OpcuaPointDataType::Int32, false, {source::Gradient{0, 10, 1}}, true),
                                spec("still", 2, OpcuaPointDataType::Double, false, {source::Constant{2}}),
                                spec("nan", 3, OpcuaPointDataType::Double, false,
                                     {source::Constant{std::numeric_limits<double>::quiet_NaN()}})});
  ASSERT_TRUE(s->write_cell(0, Variant(ScalarValue(std::int32_t{99}))).has_value());

  std::vector<PointChange> slots;
  auto changes = s->advance(3.0, slots);
  ASSERT_EQ(changes.size(), 2u);  // the ramp moved; NaN never equals itself
  EXPECT_EQ(changes[0].name, "ramp");
  EXPECT_EQ(changes[0].index, 1u);
  EXPECT_EQ(changes[0].node_id, opcua::NodeId::numeric(1, 2002));
  EXPECT_EQ(changes[0].value, Variant(ScalarValue(std::int32_t{3})));
  EXPECT_EQ(changes[1].index, 3u);
  EXPECT_EQ(value_of(*s, 0), Variant(ScalarValue(std::int32_t{99})));
  // Int32 3 again: only the NaN point, written over the slot the ramp took; the kept slots' older
  // changes are not part of the answer.
  changes = s->advance(3.2, slots);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].name, "nan");
  EXPECT_EQ(changes[0].index, 3u);
  EXPECT_EQ(changes[0].node_id, opcua::NodeId::numeric(1, 2004));

  const opcua::DateTime now{123};
  auto samples = s->history_samples(now);
  ASSERT_EQ(samples.size(), 2u);  // pinned cells are recorded too
  EXPECT_EQ(samples[0].first, opcua::NodeId::numeric(1, 2001));
  EXPECT_EQ(samples[0].second.value, Variant(ScalarValue(std::int32_t{99})));
  EXPECT_EQ(samples[0].second.source_timestamp, now);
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

// Reads take the value without the mutex wherever it fits one word: every way a cell changes must
// show in the next read, with the point's exact type.
TEST(SimPointSource, ReadsSeeEveryStore) {
  using T = OpcuaPointDataType;
  struct Case {
    T type;
    Variant first, written, stored;  // `stored`: by a holder of the lock, as the point commands do
  };
  const std::vector<Case> cases{
      {T::Boolean, Variant(ScalarValue(false)), Variant(ScalarValue(true)), Variant(ScalarValue(false))},
      {T::Int32, Variant(ScalarValue(std::int32_t{-5})), Variant(ScalarValue(std::numeric_limits<std::int32_t>::min())),
       Variant(ScalarValue(std::int32_t{9}))},
      {T::UInt32, Variant(ScalarValue(std::uint32_t{5})),
       Variant(ScalarValue(std::numeric_limits<std::uint32_t>::max())), Variant(ScalarValue(std::uint32_t{0}))},
      {T::Int64, Variant(ScalarValue(std::int64_t{-1})), Variant(ScalarValue(std::numeric_limits<std::int64_t>::min())),
       Variant(ScalarValue(std::int64_t{1} << 40))},
      {T::Float, Variant(ScalarValue(-0.0f)), Variant(ScalarValue(std::numeric_limits<float>::infinity())),
       Variant(ScalarValue(1.25f))},
      {T::Double, Variant(ScalarValue(-0.0)), Variant(ScalarValue(std::numeric_limits<double>::lowest())),
       Variant(ScalarValue(2.5))},
      {T::String, Variant(ScalarValue(opcua::String("a"))), Variant(ScalarValue(opcua::String("b"))),
       Variant(ScalarValue(opcua::String("c")))},
  };
  // A Read's result slot, read into again and again: what an earlier read (of another type) or a
  // refusal left in it must not show through.
  opcua::DataValue slot;
  slot.value = Variant(ScalarValue(opcua::String("left over")));
  slot.status = opcua::StatusCode{0x80340000u};
  slot.server_timestamp = opcua::DateTime{5};
  slot.source_picoseconds = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(data_type_display(c.type));
    auto s = DeviceState::create({spec("p", 0, c.type, true, {source::Constant{7}})}, {c.first});
    SimPointSource point(s, 0);
    auto read = [&] {
      auto r = point.read();
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(point.read_into(slot).has_value());
      if (r) {
        EXPECT_EQ(slot.value, r->value);
        EXPECT_EQ(opcua::debug::text(slot.value), opcua::debug::text(r->value));
        EXPECT_EQ(slot.status, opcua::StatusCode::good());
        EXPECT_TRUE(slot.source_timestamp.has_value());
        EXPECT_FALSE(slot.source_picoseconds || slot.server_timestamp || slot.server_picoseconds);
      }
      return r ? r->value : Variant{};
    };
    // Equality of Variants compares the alternative too: -0.0 and 0.0 differ by their bits only.
    auto same = [](const Variant& a, const Variant& b) { return a == b && opcua::debug::text(a) == opcua::debug::text(b); };
    EXPECT_TRUE(same(read(), c.first));
    ASSERT_TRUE(s->write_cell(0, c.written));
    EXPECT_TRUE(same(read(), c.written));
    s->lock().cells()[0].effective = c.stored;
    EXPECT_TRUE(same(read(), c.stored));
    // Released, the tick drives it again (to 7, which none of the values above is).
    s->lock().cells()[0].overridden = false;
    std::vector<PointChange> slots;
    ASSERT_EQ(s->advance(1, slots).size(), 1u);
    EXPECT_EQ(read(), value_of(*s, 0));
  }

  // A cell left holding a value of another type than its point's is served as it is.
  auto s = DeviceState::create({spec("p", 0, T::Int32, true, {source::Constant{1}})});
  SimPointSource point(s, 0);
  s->lock().cells()[0].effective = Variant(ScalarValue(0.5));
  EXPECT_EQ(point.read()->value, Variant(ScalarValue(0.5)));
  ASSERT_TRUE(s->write_cell(0, Variant(ScalarValue(std::int32_t{3}))));
  EXPECT_EQ(point.read()->value, Variant(ScalarValue(std::int32_t{3})));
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
  std::vector<PointChange> slots;
  EXPECT_TRUE(s->advance(100, slots).empty());
  EXPECT_TRUE(s->history_samples(opcua::DateTime{1}).empty());
  // The cells are still reachable for a holder that checks the flag.
  auto g = s->lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g.cells().size(), 3u);
}

}  // namespace
}  // namespace velk::opcuasim
