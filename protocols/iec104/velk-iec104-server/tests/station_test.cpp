#include "velk/iec104/station.hpp"
#include "velk/iec104/describe.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <functional>
#include <string_view>

namespace velk::iec104 {
namespace {

using namespace std::chrono_literals;

// "45+7 45+10": type id and cause of each reply, + for positive and - for negative.
std::string brief(const std::vector<Asdu>& replies) {
  std::string s;
  for (const auto& a : replies)
    s += fmt::format("{}{}{}{} ", s.empty() ? "" : "", a.type_id, a.negative ? '-' : '+', a.cause);
  if (!s.empty()) s.pop_back();
  return s;
}

Asdu request(std::uint8_t type, std::uint8_t cause, std::uint32_t ioa, InformationElement e, std::uint16_t ca = 1) {
  return Asdu{type, false, cause, false, false, 0, ca, {{ioa, std::move(e), std::nullopt}}};
}
Asdu single_cmd(bool select, bool state = true, std::uint32_t ioa = 1, std::uint8_t cause = cot::kActivation) {
  return request(45, cause, ioa, element::SingleCommand{state, 0, select});
}

class StationTest : public ::testing::Test {
 protected:
  StationTest() {
    StationConfig c;
    c.common_addr = 1;
    c.points = {
        {1, PointKind::Single, 0, true},  {2, PointKind::Double, 1, true},    {3, PointKind::Step, 63, true},
        {4, PointKind::Float, 1.5, true}, {5, PointKind::Counter, 42, false}, {6, PointKind::Single, 1, false},
        {7, PointKind::Scaled, -5, true},
    };
    station_ = *Station::create(c, clock_);
    changes_ = std::make_unique<ChangeReceiver>(station_->subscribe());
  }
  std::string handle(const Asdu& r, SessionId session = 1) { return brief(station_->handle_request(r, session)); }
  std::size_t published() {
    std::size_t n = 0;
    while (changes_->try_recv()) ++n;
    return n;
  }

  async::ManualClock clock_;
  std::shared_ptr<Station> station_;
  std::unique_ptr<ChangeReceiver> changes_;
};

TEST_F(StationTest, RequestDispatchTable) {
  struct Case {
    const char* name;
    Asdu request;
    const char* replies;
  };
  const Case cases[] = {
      {"execute without select", single_cmd(false), "45-10"},
      {"not writable, wrong common address", request(45, 6, 6, element::SingleCommand{true, 0, true}, 9), "45-47"},
      {"unknown address", request(45, 6, 99, element::SingleCommand{true, 0, true}), "45-47"},
      {"writable, wrong common address", request(45, 6, 1, element::SingleCommand{true, 0, true}, 9), "45-46"},
      {"deactivation without a select", single_cmd(true, true, 1, cot::kDeactivation), "45-9"},
      {"command, request cause", request(45, 5, 1, element::SingleCommand{true, 0, true}), "45-45"},
      {"command of the wrong kind", request(45, 6, 1, element::DoubleCommand{1, 0, true}), "45-44"},
      {"read, wrong common address", request(102, 5, 6, element::Read{}, 7), "102-46"},
      {"read, broadcast address", request(102, 5, 6, element::Read{}, 0), "1+5"},
      {"read, unknown address", request(102, 5, 99, element::Read{}), "102-47"},
      {"read, activation cause", request(102, 6, 6, element::Read{}), "102-45"},
      {"interrogation, spontaneous cause", request(100, 3, 0, element::Interrogation{20}), "100-45"},
      {"interrogation deactivated after its end", request(100, 8, 0, element::Interrogation{20}), "100-9"},
      {"counter interrogation deactivated", request(101, 8, 0, element::CounterInterrogation{5}), "101-45"},
      {"group interrogation 21", request(100, 6, 0, element::Interrogation{21}),
       "100+7 1+21 3+21 5+21 11+21 13+21 100+10"},
      {"bad qualifier", request(100, 6, 0, element::Interrogation{5}), "100-44"},
      {"counter group 5 with freeze bits", request(101, 6, 0, element::CounterInterrogation{0x45}),
       "101+7 15+37 101+10"},
      {"counter group 2", request(101, 6, 0, element::CounterInterrogation{0x02}), "101+7 15+39 101+10"},
      {"clock sync", request(103, 6, 0, element::ClockSync{}), "103+7"},
      {"parameter", request(111, 6, 7, element::Parameter{SetPointValue::scaled(9), 1}), "111+7"},
      {"read, global address", request(102, 5, 6, element::Read{}, kGlobalCommonAddr), "102-46"},
      {"command, global address", request(45, 6, 1, element::SingleCommand{true, 0, true}, kGlobalCommonAddr), "45-46"},
      {"bitstring command executes directly", request(51, 6, 7, element::BitstringCommand{5}), "51+7 51+10"},
      {"reset process", request(105, 6, 0, element::ResetProcess{1}), "105+7"},
      {"monitor type from a master", request(1, 6, 1, element::Single{}), "1-44"},
      {"monitor type, spontaneous cause", request(1, 3, 1, element::Single{}), "1-44"},
      {"parameter activation", request(113, 6, 4, element::ParameterActivation{1}), "113+7"},
      // What did not decode (a time of the wrong length, a month 13, a qualifier too long).
      {"clock sync, time undecoded", request(103, 6, 0, element::Raw{{0x39, 0x30, 0x1e, 0x0a, 0x12, 0x05, 0x1a, 0x00}}), "103-44"},
      {"clock sync, month 13", request(103, 6, 0, element::Raw{{1, 0, 1, 1, 1, 13, 26}}), "103-44"},
      {"reset process, qualifier undecoded", request(105, 6, 0, element::Raw{{1, 0}}), "105-44"},
      {"parameter activation, qualifier undecoded", request(113, 6, 4, element::Raw{{1, 0}}), "113-44"},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.request), c.replies) << c.name;
  EXPECT_EQ(station_->point(1), InformationElement(element::Single{false, 0}));
}

// Station-wide requests to the global address are answered for this station, and a request in
// test mode gets every reply in test mode.
TEST_F(StationTest, GlobalAddressAndTestBit) {
  const Asdu requests[] = {
      request(100, 6, 0, element::Interrogation{20}, kGlobalCommonAddr),
      request(101, 6, 0, element::CounterInterrogation{5}, kGlobalCommonAddr),
      request(103, 6, 0, element::ClockSync{}, kGlobalCommonAddr),
      request(105, 6, 0, element::ResetProcess{1}, kGlobalCommonAddr),
  };
  for (const auto& r : requests) {
    for (bool test : {false, true}) {
      Asdu q = r;
      q.test = test;
      const auto replies = station_->handle_request(q, 1);
      ASSERT_FALSE(replies.empty());
      EXPECT_FALSE(replies.front().negative) << int(r.type_id);
      for (const auto& a : replies) {
        EXPECT_EQ(a.common_addr, 1) << int(r.type_id);
        EXPECT_EQ(a.test, test) << int(r.type_id);
      }
    }
  }
  Asdu read = request(102, 5, 6, element::Read{});
  read.test = true;
  const auto replies = station_->handle_request(read, 1);
  ASSERT_EQ(brief(replies), "1+5");
  EXPECT_TRUE(replies[0].test);
}

TEST_F(StationTest, SelectBeforeOperate) {
  EXPECT_EQ(handle(single_cmd(true)), "45+7");
  EXPECT_EQ(published(), 0u);
  EXPECT_EQ(handle(single_cmd(false)), "45+7 45+10");
  auto change = changes_->try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)->cause, cot::kSpontaneous);
  EXPECT_EQ((*change)->objects[0], (InformationObject{1, element::Single{true, 0}, std::nullopt}));
  EXPECT_EQ(handle(single_cmd(false)), "45-10");
  EXPECT_EQ(station_->point(1), InformationElement(element::Single{true, 0}));
}

// Deactivation breaks off a select: confirmed, the selection gone, and the execute that follows
// refused as one without a select. Only the session's own selection is in force for it.
TEST_F(StationTest, DeactivationBreaksOffASelect) {
  const auto dc = [](bool select, std::uint8_t cause = cot::kActivation) {
    return request(46, cause, 2, element::DoubleCommand{2, 0, select});
  };
  EXPECT_EQ(handle(dc(true)), "46+7");
  EXPECT_EQ(handle(dc(true, cot::kDeactivation), 2), "46-9");  // another session's select
  EXPECT_EQ(handle(dc(true, cot::kDeactivation)), "46+9");
  EXPECT_EQ(station_->selections(), 0u);
  EXPECT_EQ(handle(dc(false)), "46-10");
  EXPECT_EQ(handle(dc(false, cot::kDeactivation)), "46-9");  // nothing left to break off

  EXPECT_EQ(handle(dc(true)), "46+7");
  clock_.advance(kDefaultSelectTimeout);
  EXPECT_EQ(handle(dc(true, cot::kDeactivation)), "46-9");  // expired already

  EXPECT_EQ(handle(dc(true)), "46+7");
  EXPECT_EQ(handle(dc(false)), "46+7 46+10");  // a new select is carried out as usual
  EXPECT_EQ(published(), 1u);
}

// A selection belongs to its session and its command, and lasts the select timeout.
TEST_F(StationTest, SelectionOwnership) {
  EXPECT_EQ(handle(single_cmd(true, true), 1), "45+7");
  EXPECT_EQ(handle(single_cmd(false, true), 2), "45-10");   // another session
  EXPECT_EQ(handle(single_cmd(false, false), 1), "45-10");  // other content
  EXPECT_EQ(handle(single_cmd(false, true), 1), "45+7 45+10");

  EXPECT_EQ(handle(single_cmd(true), 1), "45+7");
  clock_.advance(kDefaultSelectTimeout);
  EXPECT_EQ(handle(single_cmd(false), 1), "45-10");  // expired
  EXPECT_EQ(station_->selections(), 0u);

  EXPECT_EQ(handle(single_cmd(true), 3), "45+7");
  EXPECT_EQ(handle(single_cmd(true), 4), "45+7");
  station_->end_session(3);
  EXPECT_EQ(station_->selections(), 1u);
  EXPECT_EQ(handle(single_cmd(false), 3), "45-10");
  EXPECT_EQ(handle(single_cmd(false), 4), "45+7 45+10");
}

TEST_F(StationTest, CommandsSetTheirMonitorElement) {
  // A single command on a float point turns it into a single point.
  ASSERT_EQ(handle(request(45, 6, 4, element::SingleCommand{true, 0, true})), "45+7");
  ASSERT_EQ(handle(request(45, 6, 4, element::SingleCommand{true, 0, false})), "45+7 45+10");
  EXPECT_EQ(station_->point(4), InformationElement(element::Single{true, 0}));

  const auto sp = element::SetPoint{SetPointValue::scaled(1234), 0, true};
  ASSERT_EQ(handle(request(49, 6, 7, sp)), "49+7");
  auto exec = sp;
  exec.select = false;
  ASSERT_EQ(handle(request(49, 6, 7, exec)), "49+7 49+10");
  EXPECT_EQ(station_->point(7), InformationElement(element::Scaled{1234, 0}));

  ASSERT_EQ(handle(request(46, 6, 2, element::DoubleCommand{2, 0, true})), "46+7");
  ASSERT_EQ(handle(request(46, 6, 2, element::DoubleCommand{2, 0, false})), "46+7 46+10");
  EXPECT_EQ(station_->point(2), InformationElement(element::Double{DoublePointState::On, 2, 0}));
}

TEST_F(StationTest, RegulatingStepStaysInRange) {
  ASSERT_EQ(handle(request(47, 6, 3, element::RegulatingStep{2, 0, true})), "47+7");
  ASSERT_EQ(handle(request(47, 6, 3, element::RegulatingStep{2, 0, false})), "47+7 47+10");
  EXPECT_EQ(station_->point(3), InformationElement(element::Step{63, false, 0}));
  auto change = changes_->try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)->type_id, 5);
  ASSERT_EQ(handle(request(47, 6, 3, element::RegulatingStep{1, 0, true})), "47+7");
  ASSERT_EQ(handle(request(47, 6, 3, element::RegulatingStep{1, 0, false})), "47+7 47+10");
  EXPECT_EQ(station_->point(3), InformationElement(element::Step{62, false, 0}));
}

TEST_F(StationTest, ParameterSetsValueAndQualityWithoutPublishing) {
  EXPECT_EQ(handle(request(112, 6, 4, element::Parameter{SetPointValue::floating(7.5f), 0x41})), "112+7");
  EXPECT_EQ(station_->point(4), InformationElement(element::Float{7.5f, 0x41}));
  EXPECT_EQ(published(), 0u);
}

TEST_F(StationTest, SetPoint) {
  EXPECT_EQ(station_->set_point(6, element::Raw{{1}}).error(), "non-monitor payload");
  ASSERT_TRUE(station_->set_point(6, element::Normalized{100, 0}));
  auto change = changes_->try_recv();
  ASSERT_TRUE(change);
  EXPECT_EQ((*change)->type_id, 9);
}

TEST_F(StationTest, SetValueKeepsTheKind) {
  ASSERT_TRUE(station_->set_value(7, 1e6));
  EXPECT_EQ(station_->point(7), InformationElement(element::Scaled{32767, 0}));
  ASSERT_TRUE(station_->set_value(4, -0.5));
  EXPECT_EQ(station_->point(4), InformationElement(element::Float{-0.5f, 0}));
  EXPECT_EQ(station_->set_value(4, 1e39).error(), "浮点值超出单精度范围");
  EXPECT_EQ(station_->point(4), InformationElement(element::Float{-0.5f, 0}));
  EXPECT_EQ(station_->set_value(99, 1).error(), "IOA 99 不在点表");
  EXPECT_EQ(published(), 2u);
}

TEST(Station, InterrogationSplitsByType) {
  StationConfig c;
  for (std::uint32_t i = 0; i < 61; ++i) c.points.push_back({100 + i, PointKind::Single, 1, false});
  for (std::uint32_t i = 0; i < 31; ++i) c.points.push_back({1000 + 2 * i, PointKind::Float, 1, false});
  c.points.push_back({5000, PointKind::Counter, 9, false});
  auto st = *Station::create(c);
  auto gi = st->interrogation_response(false, cot::kInterrogated);
  ASSERT_EQ(gi.size(), 4u);
  EXPECT_EQ(gi[0].objects.size(), 60u);
  EXPECT_TRUE(gi[0].sq);
  EXPECT_EQ(gi[1].objects.size(), 1u);
  EXPECT_EQ(gi[2].objects.size(), 30u);  // floats at gaps: no SQ, still within one APDU
  EXPECT_FALSE(gi[2].sq);
  EXPECT_EQ(gi[3].objects.size(), 1u);
  for (const auto& a : gi) {
    auto wire = a.encode();
    ASSERT_TRUE(wire);
    EXPECT_LE(wire->size(), 249u);
  }
  auto ci = st->interrogation_response(true, cot::kCounterInterrogated);
  ASSERT_EQ(ci.size(), 1u);
  EXPECT_EQ(ci[0].type_id, 15);
}

// The data of an interrogation are read from the points as each ASDU is taken: a change made after
// the first ASDU left goes with the ASDU that carries its point, never an older value; the groups
// come by type id even where their points are interleaved.
TEST(Station, InterrogationStreamTakesCurrentValues) {
  StationConfig c;
  for (std::uint32_t i = 0; i < 130; ++i)
    c.points.push_back({i, i % 2 ? PointKind::Float : PointKind::Single, 0, false});
  auto st = *Station::create(c);
  auto stream = st->interrogation_stream(false, cot::kInterrogated, true);
  std::vector<Asdu> got;
  auto take = [&] {
    std::vector<std::uint8_t> wire;
    if (!stream->next(wire)) return false;
    auto a = Asdu::decode(wire);
    EXPECT_TRUE(a);
    if (a) got.push_back(std::move(*a));
    return true;
  };
  ASSERT_TRUE(take());
  ASSERT_TRUE(st->set_point(120, element::Single{true, 0}));
  ASSERT_TRUE(st->set_point(1, element::Float{2.5f, 0}));
  while (take()) {
  }
  std::string shape;
  for (const auto& a : got) shape += fmt::format("{}x{}{} ", a.type_id, a.objects.size(), a.sq ? "sq" : "");
  EXPECT_EQ(shape, "1x60 1x5 13x30 13x30 13x5 ");
  for (const auto& a : got) {
    EXPECT_TRUE(a.test);
    EXPECT_EQ(a.cause, cot::kInterrogated);
  }
  // Read back from the wire: a single point's quality octet keeps its value bit.
  EXPECT_EQ(got[1].objects[0], (InformationObject{120, element::Single{true, 1}, std::nullopt}));
  EXPECT_EQ(got[2].objects[0], (InformationObject{1, element::Float{2.5f, 0}, std::nullopt}));
}

// The interrogation writes its objects straight from the points, each kind's run at once: every
// ASDU it gives, in or out of sequence, is octet for octet what the codec encodes for its objects.
TEST(Station, InterrogationOctetsAreTheCodecs) {
  const PointKind kinds[] = {PointKind::Single, PointKind::Double, PointKind::Step,      PointKind::Normalized,
                             PointKind::Scaled, PointKind::Float,  PointKind::Bitstring, PointKind::Counter};
  StationConfig c;
  std::uint32_t ioa = 10;
  for (std::size_t k = 0; k < std::size(kinds); ++k) {
    // Every other kind at consecutive addresses (SQ), the rest with gaps.
    for (int i = 0; i < 4; ++i) c.points.push_back({ioa += (k % 2 ? 3 : 1), kinds[k], 1.0 + i, false});
    ioa += 100;
  }
  auto st = *Station::create(c);
  ASSERT_TRUE(st->set_point(11, element::Single{true, 0x80}));
  ASSERT_TRUE(st->set_point(117, element::Double{DoublePointState::On, 0, 0x10}));
  ASSERT_TRUE(st->set_point(227, element::Step{-5, true, 0x20}));
  ASSERT_TRUE(st->set_point(659, element::Bitstring{0xA5A5A5A5u, 0x40}));
  ASSERT_TRUE(st->set_point(765, element::IntegratedTotals{-7, 3, true, false, true}));
  std::string shape;
  for (bool counters : {false, true}) {
    auto stream = st->interrogation_stream(counters, counters ? cot::kCounterInterrogated : cot::kInterrogated, false);
    std::vector<std::uint8_t> wire;
    while (stream->next(wire)) {
      auto a = Asdu::decode(wire);
      ASSERT_TRUE(a) << testing::PrintToString(wire);
      auto again = a->encode();
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, wire) << "type " << int(a->type_id);
      shape += fmt::format("{}x{}{} ", a->type_id, a->objects.size(), a->sq ? "sq" : "");
      wire.clear();
    }
  }
  EXPECT_EQ(shape, "1x4sq 3x4 5x4sq 7x4sq 9x4 11x4sq 13x4 15x4 ");
}

// An interrogation copies the data an earlier one encoded while the points are unchanged. Whatever
// changes a point, before an interrogation or while it is being taken, its octets are those of a
// station that never kept any (its first interrogation, encoded from the points), with its own cause.
TEST(Station, KeptInterrogationDataFollowEveryChange) {
  const auto make = [] {
    StationConfig c;
    for (std::uint32_t i = 0; i < 200; ++i) c.points.push_back({100 + i, PointKind::Single, 0, false});
    for (std::uint32_t i = 0; i < 40; ++i) c.points.push_back({1000 + i, PointKind::Float, 1, false});
    c.points.push_back({2000, PointKind::Step, 3, true});
    c.points.push_back({2001, PointKind::Normalized, 7, true});
    for (std::uint32_t i = 0; i < 3; ++i) c.points.push_back({2100 + 2 * i, PointKind::Scaled, 1, false});
    c.points.push_back({3000, PointKind::Counter, 9, false});
    return *Station::create(c);
  };
  const auto execute = [](Station& st, Asdu cmd) {
    std::visit([](auto& e) {
      if constexpr (requires { e.select; }) e.select = true;
    }, cmd.objects[0].element);
    (void)st.handle_request(cmd, 1);
    std::visit([](auto& e) {
      if constexpr (requires { e.select; }) e.select = false;
    }, cmd.objects[0].element);
    (void)st.handle_request(cmd, 1);
  };
  struct Case {
    const char* name;
    std::function<void(Station&)> change;
  };
  const Case cases[] = {
      {"no change", [](Station&) {}},
      {"a value", [](Station& st) { ASSERT_TRUE(st.set_point(250, element::Single{true, 0})); }},
      {"a value at a gap", [](Station& st) { ASSERT_TRUE(st.set_point(2102, element::Scaled{-77, 0x10})); }},
      {"a counter",
       [](Station& st) { ASSERT_TRUE(st.set_point(3000, element::IntegratedTotals{-5, 2, true, false, false})); }},
      {"a kind", [](Station& st) { ASSERT_TRUE(st.set_point(130, element::Float{2.5f, 0})); }},
      {"a new address", [](Station& st) { ASSERT_TRUE(st.set_point(1500, element::Single{true, 0})); }},
      {"a new kind", [](Station& st) { ASSERT_TRUE(st.set_point(5000, element::Scaled{-3, 0})); }},
      {"a regulating step",
       [&](Station& st) { execute(st, request(47, cot::kActivation, 2000, element::RegulatingStep{2, 0, false})); }},
      {"a parameter",
       [](Station& st) {
         (void)st.handle_request(request(110, cot::kActivation, 2001, element::Parameter{SetPointValue::normalized(-9), 0x41}), 1);
       }},
  };
  // The data of a station interrogation, then of a counter interrogation, the change made after
  // `before` ASDUs were taken.
  const auto data = [](Station& st, std::uint8_t cause, bool test, std::size_t before, const Case& c) {
    std::vector<std::uint8_t> wire;
    std::size_t taken = 0;
    for (bool counters : {false, true}) {
      auto stream = st.interrogation_stream(counters, cause, test);
      for (;;) {
        if (taken++ == before) c.change(st);
        if (!stream->next(wire)) break;
      }
    }
    return wire;
  };
  for (const auto& c : cases) {
    for (std::size_t before : {std::size_t{0}, std::size_t{2}, std::size_t{8}}) {
      SCOPED_TRACE(fmt::format("{}, after {} ASDUs", c.name, before));
      auto fresh = make();
      const auto expected = data(*fresh, 21, true, before, c);
      auto kept = make();
      (void)data(*kept, cot::kInterrogated, false, 99, c);  // taken whole, unchanged: kept
      EXPECT_EQ(data(*kept, 21, true, before, c), expected);
      EXPECT_EQ(data(*kept, 21, true, 99, c), data(*fresh, 21, true, 99, c));
    }
  }
}

TEST(Station, PointKindsFromConfiguredValues) {
  using namespace element;
  const std::tuple<PointKind, double, InformationElement> cases[] = {
      {PointKind::Single, 0.5, Single{true, 0}},
      {PointKind::Double, 2.9, Double{DoublePointState::On, 2, 0}},
      {PointKind::Double, 300, Double{DoublePointState::Indeterminate, 255, 0}},
      {PointKind::Step, 100, Step{63, false, 0}},
      {PointKind::Step, -100, Step{-64, false, 0}},
      {PointKind::Normalized, 1e9, Normalized{32767, 0}},
      {PointKind::Scaled, std::nan(""), Scaled{0, 0}},
      {PointKind::Bitstring, -1, Bitstring{0, 0}},
      {PointKind::Counter, 1e12, IntegratedTotals{2147483647, 0, false, false, false}},
      {PointKind::Float, 0.25, Float{0.25f, 0}},
  };
  for (const auto& [kind, v, e] : cases) EXPECT_EQ(make_element(kind, v), e) << static_cast<int>(kind) << " " << v;
  StationConfig c;
  c.points = {{9, PointKind::Float, 1e40, false}};
  EXPECT_EQ(Station::create(c).error(), "IOA 9 浮点值超出单精度范围");
}

// Taken in batches with room for a frame header before each, the data of an interrogation are the
// ASDUs one at a time gives: encoded afresh, copied from the kept ones, and after changes of a
// value and of a kind.
TEST(Station, InterrogationInBatchesAsOneAtATime) {
  StationConfig c;
  for (std::uint32_t i = 0; i < 700; ++i) c.points.push_back({1 + i, PointKind::Single, 0, false});
  for (std::uint32_t i = 0; i < 90; ++i) c.points.push_back({2000 + 3 * i, PointKind::Scaled, -3, false});
  auto st = *Station::create(c);
  const auto one_at_a_time = [&](std::uint8_t cause) {
    std::vector<std::vector<std::uint8_t>> v;
    auto stream = st->interrogation_stream(false, cause, true);
    for (std::vector<std::uint8_t> a; stream->next(a); a.clear()) v.push_back(a);
    return v;
  };
  const auto in_batches = [&](std::size_t gap, std::uint8_t cause) {
    std::vector<std::vector<std::uint8_t>> v;
    auto stream = st->interrogation_stream(false, cause, true);
    std::array<std::size_t, 7> sizes;
    for (std::size_t n = sizes.size(); n == sizes.size();) {
      std::vector<std::uint8_t> out = {0xEE};
      n = stream->next_some(out, sizes, gap);
      std::size_t from = 1;
      for (std::size_t i = 0; i < n; ++i) {
        v.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(from + gap),
                       out.begin() + static_cast<std::ptrdiff_t>(from + gap + sizes[i]));
        from += gap + sizes[i];
      }
      EXPECT_EQ(out.size(), from);
    }
    return v;
  };
  const std::function<void()> changes[] = {
      [] {},
      [&] { ASSERT_TRUE(st->set_point(650, element::Single{true, 0})); },
      [&] { ASSERT_TRUE(st->set_point(2003, element::Float{1.5f, 0})); },
  };
  for (const auto& change : changes) {
    change();
    // The first after a change encodes (with group 1's cause), the others copy with their own.
    EXPECT_EQ(in_batches(kApciSize, 21), one_at_a_time(21));
    for (const std::size_t gap : {std::size_t{0}, std::size_t{2}, kApciSize})
      EXPECT_EQ(in_batches(gap, 20), one_at_a_time(20)) << gap;
  }
}

// An interrogation's data are at hand (copies, nothing to encode) once an earlier one has been
// taken to its end and the kept data still stand for the points: a value written into them keeps
// them, a point changing its kind does not.
TEST(Station, InterrogationAtHandOnceKept) {
  StationConfig c;
  for (std::uint32_t i = 0; i < 200; ++i) c.points.push_back({1 + i, PointKind::Single, 0, false});
  c.points.push_back({500, PointKind::Float, 1, false});
  auto st = *Station::create(c);
  const auto at_hand = [&] { return st->interrogation_stream(false, cot::kInterrogated, false)->at_hand(); };
  const auto take_all = [&](std::size_t at_most) {
    auto stream = st->interrogation_stream(false, cot::kInterrogated, false);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < at_most && stream->next(out); ++i) out.clear();
  };
  EXPECT_FALSE(at_hand());
  take_all(2);  // stopped before the end: the kept data do not reach it
  EXPECT_FALSE(at_hand());
  take_all(100);
  EXPECT_TRUE(at_hand());
  ASSERT_TRUE(st->set_point(7, element::Single{true, 0}));
  EXPECT_TRUE(at_hand());
  EXPECT_FALSE(st->interrogation_stream(true, cot::kCounterInterrogated, false)->at_hand());
  ASSERT_TRUE(st->set_point(7, element::Scaled{3, 0}));
  EXPECT_FALSE(at_hand());
}

// The station with its requests decoded: what it answered before any request was answered from
// its octets.
struct DecodingOnly final : LinkApplication {
  explicit DecodingOnly(StationApplication& a) : app(a) {}
  void handle_request(const Asdu& r, Replies& replies) override { app.handle_request(r, replies); }
  StationApplication& app;
};

std::vector<std::uint8_t> octets(std::string_view text) {
  std::vector<std::uint8_t> b;
  for (std::size_t at = 0; at + 2 <= text.size(); at += 3) {
    std::uint8_t v = 0;
    std::from_chars(text.data() + at, text.data() + at + 2, v, 16);
    b.push_back(v);
  }
  return b;
}

// A session driven as the server drives it, write by write: STARTDT, then (before it waits for
// the master) the frames taken ahead of the request, then the request.
struct DrivenSession {
  DrivenSession(std::uint16_t k, bool slices, const async::ManualClock& clock) : link(params(k), clock) {
    link.write_in_slices(slices);
  }
  static LinkParams params(std::uint16_t k) {
    LinkParams p;
    p.k = k;
    p.w = k;
    return p;
  }
  // The writes the octets cause, the master acknowledging whatever shuts the window.
  std::vector<std::vector<std::uint8_t>> exchange(LinkApplication& app, std::vector<std::uint8_t> input) {
    std::vector<std::vector<std::uint8_t>> writes;
    std::vector<std::uint8_t> written;
    for (int turn = 0; turn < 10000; ++turn) {
      if (!link.on_received(input, app)) return {};
      input.clear();
      link.housekeeping();
      link.take_outgoing(written);
      if (!written.empty()) {
        writes.push_back(written);
        continue;
      }
      if (link.outstanding() == 0) return writes;
      link.encode_ahead();
      append_s_frame(input, link.send_seq());
    }
    ADD_FAILURE() << "the session did not finish";
    return writes;
  }
  std::vector<std::vector<std::uint8_t>> request(LinkApplication& app, const std::vector<std::uint8_t>& asdu) {
    std::vector<std::uint8_t> input(kApciSize);
    write_i_header(input.data(), 0, 0, asdu.size());
    input.insert(input.end(), asdu.begin(), asdu.end());
    return exchange(app, std::move(input));
  }
  LinkSession link;
};

// Everything a session writes for one request after STARTDT, the master acknowledging whatever
// shuts the window, as the server drives it (encoding ahead before it waits).
std::vector<std::uint8_t> session_output(LinkApplication& app, const std::vector<std::uint8_t>& asdu, std::uint16_t k,
                                         bool slices, const async::ManualClock& clock) {
  DrivenSession session(k, slices, clock);
  std::vector<std::uint8_t> input = {0x68, 4, 0x07, 0, 0, 0};
  const std::size_t at = input.size();
  input.resize(at + kApciSize);
  write_i_header(input.data() + at, 0, 0, asdu.size());
  input.insert(input.end(), asdu.begin(), asdu.end());
  std::vector<std::uint8_t> all;
  for (const auto& written : session.exchange(app, std::move(input)))
    all.insert(all.end(), written.begin(), written.end());
  return all;
}

// The interrogations answered from their octets get, frame for frame, what the decoded request
// gets: with the window shut on the data or not, the stream in slices or in one write, and every
// variation of header a master may send. The rest are left to the decoded path.
TEST(Station, InterrogationsAnsweredFromTheirOctetsAsWhenDecoded) {
  StationConfig c;
  c.common_addr = 0x0102;
  for (std::uint32_t i = 0; i < 1500; ++i) c.points.push_back({1 + i, PointKind::Single, double(i % 2), false});
  for (std::uint32_t i = 0; i < 40; ++i) c.points.push_back({3000 + 2 * i, PointKind::Float, 0.5, false});
  for (std::uint32_t i = 0; i < 100; ++i) c.points.push_back({5000 + i, PointKind::Counter, double(i), false});
  async::ManualClock clock;
  auto st = *Station::create(c, clock);
  StationApplication app(*st, st->begin_session());
  DecodingOnly decoding(app);
  const struct {
    const char* asdu;
    bool echoed;
  } cases[] = {
      {"64 01 06 00 02 01 00 00 00 14", true},            // station interrogation
      {"64 01 86 05 02 01 00 00 00 14", true},            // test mode, an originator (not mirrored)
      {"64 01 06 00 FF FF 00 00 00 14", true},            // the global address: answered as this station
      {"64 01 06 00 00 00 00 00 00 00", true},            // address 0, qualifier 0
      {"64 01 46 00 02 01 01 02 03 15", true},            // P/N set, an object address, group 1
      {"64 01 06 00 02 01 00 00 00 24", true},            // group 16
      {"65 01 06 00 02 01 00 00 00 05", true},            // counters, general
      {"65 01 86 00 FF FF 00 00 00 22", true},            // counters, group 2 by the low bits
      {"64 01 06 00 03 01 00 00 00 14", false},           // another station
      {"64 01 06 00 02 01 00 00 00 25", false},           // qualifier 37
      {"64 01 08 00 02 01 00 00 00 14", false},           // deactivation
      {"64 01 07 00 02 01 00 00 00 14", false},           // wrong cause
      {"65 01 08 00 02 01 00 00 00 05", false},           // counters deactivated
      {"64 81 06 00 02 01 00 00 00 14", false},           // SQ
      {"64 02 06 00 02 01 00 00 00 14 00 00 00", false},  // two objects, one short
      {"64 01 06 00 02 01 00 00 00 14 00", false},        // a trailing octet
      {"64 01 06 00 02 01 00 00 00", false},              // short
      {"66 01 05 00 02 01 01 00 00", false},              // a read
  };
  for (const auto& [text, echoed] : cases) {
    const auto asdu = octets(text);
    EchoReplies probe;
    EXPECT_EQ(app.answer_echo(asdu, probe), echoed) << text;
    for (const auto& [k, slices] : {std::pair<std::uint16_t, bool>{12, true}, {12, false}, {200, true}, {200, false}}) {
      const auto expected = session_output(decoding, asdu, k, slices, clock);
      const auto got = session_output(app, asdu, k, slices, clock);
      ASSERT_FALSE(expected.empty()) << text;
      EXPECT_EQ(got, expected) << text << " k=" << k << (slices ? " in slices" : "");
    }
  }
}

// The station's application, telling whether the frames taken ahead answered the request: asked
// by the request's answer itself, or (`wrapped`: a stream the station does not know) by comparing
// them with the stream the request made.
struct AheadWatched final : LinkApplication {
  struct Stream final : ReplyStream {
    Stream(std::unique_ptr<ReplyStream> s, std::optional<bool>& c) : inner(std::move(s)), continued(c) {}
    bool next(std::vector<std::uint8_t>& out) override { return inner->next(out); }
    bool at_hand() const override { return inner->at_hand(); }
    std::size_t next_some(std::vector<std::uint8_t>& out, std::span<std::size_t> sizes, std::size_t gap) override {
      return inner->next_some(out, sizes, gap);
    }
    bool continues(const ReplyStream& fresh) const override { return *(continued = inner->continues(fresh)); }
    std::unique_ptr<ReplyStream> inner;
    std::optional<bool>& continued;
  };
  AheadWatched(StationApplication& a, bool w) : app(a), wrapped(w) {}
  void handle_request(const Asdu& r, Replies& replies) override { app.handle_request(r, replies); }
  bool answer_echo(std::span<const std::uint8_t> r, EchoReplies& replies) override {
    const bool echoed = app.answer_echo(r, replies);
    if (echoed && !wrapped && replies.ahead != nullptr) continued = replies.ahead_continues;
    return echoed;
  }
  std::unique_ptr<ReplyStream> stream_ahead() override {
    ++taken;
    if (!wrapped) return app.stream_ahead();
    return std::make_unique<Stream>(app.stream_ahead(), continued);
  }
  std::span<const std::uint8_t> request_ahead() const override { return app.request_ahead(); }
  std::span<const std::uint8_t> request_ahead_alike() const override { return app.request_ahead_alike(); }
  StationApplication& app;
  bool wrapped;
  int taken = 0;
  std::optional<bool> continued;  // unset: the request did not look at the frames taken ahead
};

// The frames a session takes while it waits for its master (or as its STARTDT confirmation goes)
// answer the request only when nothing changed since: a session that took them writes, write for
// write, what one that did not writes.
TEST(Station, FramesTakenAheadOfTheRequestAsWithout) {
  StationConfig c;
  c.common_addr = 1;
  for (std::uint32_t i = 0; i < 1500; ++i) c.points.push_back({1 + i, PointKind::Single, 0, false});
  for (std::uint32_t i = 0; i < 100; ++i) c.points.push_back({5000 + i, PointKind::Counter, double(i), false});
  async::ManualClock clock;
  auto st = *Station::create(c, clock);
  StationApplication station_app(*st, st->begin_session());
  DecodingOnly decoding(station_app);
  const std::vector<std::uint8_t> startdt = {0x68, 4, 0x07, 0, 0, 0};
  const auto station_gi = octets("64 01 06 00 01 00 00 00 00 14");
  const struct {
    const char* name;
    std::vector<std::uint8_t> asdu;
    std::function<void()> meanwhile;
    bool used;
  } cases[] = {
      {"nothing changed", station_gi, [] {}, true},
      {"a value changed", station_gi, [&] { ASSERT_TRUE(st->set_point(30, element::Single{true, 0})); }, false},
      {"a kind changed", station_gi, [&] { ASSERT_TRUE(st->set_point(700, element::Scaled{-5, 0})); }, false},
      {"a point added", station_gi, [&] { ASSERT_TRUE(st->set_point(9000, element::Single{true, 0})); }, false},
      {"a group", octets("64 01 06 00 01 00 00 00 00 15"), [] {}, false},
      {"test mode", octets("64 01 86 00 01 00 00 00 00 14"), [] {}, false},
      {"counters", octets("65 01 06 00 01 00 00 00 00 05"), [] {}, false},
  };
  for (const auto& [name, asdu, meanwhile, used] : cases) {
    for (const auto& [k, slices] : {std::pair<std::uint16_t, bool>{12, true}, {12, false}, {13, true}, {2, true}}) {
      for (const auto& [with_confirmation, wrapped] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(wrapped ? "compared with the request's stream" : "asked by the request's answer");
        AheadWatched watched(station_app, wrapped);
        DrivenSession ahead(k, slices, clock);
        if (with_confirmation) {
          // Taken while the confirmation waits to be written, which goes out unchanged.
          ASSERT_TRUE(ahead.link.on_received(startdt, watched));
          ahead.link.housekeeping();
          ahead.link.take_ahead(watched);
          std::vector<std::uint8_t> written;
          ahead.link.take_outgoing(written);
          EXPECT_EQ(written, (std::vector<std::uint8_t>{0x68, 4, 0x0B, 0, 0, 0}));
        } else {
          ASSERT_EQ(ahead.exchange(watched, startdt).size(), 1u);
          ahead.link.take_ahead(watched);
        }
        ASSERT_EQ(watched.taken, 1) << name;
        meanwhile();
        const auto got = ahead.request(watched, asdu);
        DrivenSession without(k, slices, clock);
        (void)without.exchange(decoding, startdt);
        const auto expected = without.request(decoding, asdu);
        ASSERT_FALSE(expected.empty()) << name;
        EXPECT_EQ(got, expected) << name << " k=" << k << (slices ? " in slices" : "")
                                 << (with_confirmation ? " with the confirmation" : "");
        EXPECT_EQ(watched.continued.value_or(false), used) << name << " k=" << k;
      }
    }
  }
  // A wide window's first write is longer than one window of most masters: nothing is taken.
  AheadWatched watched(station_app, false);
  DrivenSession wide(200, true, clock);
  (void)wide.exchange(watched, startdt);
  wide.link.take_ahead(watched);
  EXPECT_EQ(watched.taken, 0);
}

// The station's application, counting the requests it answers from their octets.
struct EchoCounted final : LinkApplication {
  explicit EchoCounted(StationApplication& a) : app(a) {}
  void handle_request(const Asdu& r, Replies& replies) override { app.handle_request(r, replies); }
  bool answer_echo(std::span<const std::uint8_t> r, EchoReplies& replies) override {
    ++echoes;
    return app.answer_echo(r, replies);
  }
  std::unique_ptr<ReplyStream> stream_ahead() override { return app.stream_ahead(); }
  std::span<const std::uint8_t> request_ahead() const override { return app.request_ahead(); }
  std::span<const std::uint8_t> request_ahead_alike() const override { return app.request_ahead_alike(); }
  StationApplication& app;
  int echoes = 0;
};

// The first write of an interrogation's answer, built while the master is quiet, goes out only for
// the request and the session it was built for: whatever comes between, a session that built it
// writes, write for write, what one that built nothing writes.
TEST(Station, FirstWriteBuiltAheadAsOnDemand) {
  using Writes = std::vector<std::vector<std::uint8_t>>;
  using Meanwhile = std::function<Writes(Station&, DrivenSession&, LinkApplication&)>;
  const Meanwhile nothing = [](Station&, DrivenSession&, LinkApplication&) { return Writes{}; };
  const auto spontaneous = [](bool acknowledged) -> Meanwhile {
    return [acknowledged](Station&, DrivenSession& s, LinkApplication& app) {
      const Asdu change{M_SP_NA_1, false, cot::kSpontaneous, false, false, 0, 1, {{7, element::Single{true, 0}, {}}}};
      s.link.send_asdu(change, true);
      Writes writes(1);
      s.link.take_outgoing(writes[0]);
      if (acknowledged) {
        std::vector<std::uint8_t> ack;
        append_s_frame(ack, s.link.send_seq());
        for (auto& w : s.exchange(app, ack)) writes.push_back(std::move(w));
      }
      return writes;
    };
  };
  const auto u_frames = [](std::vector<std::uint8_t> input) -> Meanwhile {
    return [input](Station&, DrivenSession& s, LinkApplication& app) { return s.exchange(app, input); };
  };
  const struct {
    const char* name;
    std::size_t points;
    const char* prefix;  // octets before the request, in the same read
    const char* asdu;
    Meanwhile meanwhile;
    bool built;
  } cases[] = {
      {"nothing between", 1500, "", "64 01 06 00 01 00 00 00 00 14", nothing, true},
      {"a station whose data end in the first window", 5, "", "64 01 06 00 01 00 00 00 00 14", nothing, true},
      {"a TESTFR in the same read", 1500, "68 04 43 00 00 00", "64 01 06 00 01 00 00 00 00 14", nothing, true},
      {"STOPDT and STARTDT between", 1500, "", "64 01 06 00 01 00 00 00 00 14",
       u_frames({0x68, 4, 0x13, 0, 0, 0, 0x68, 4, 0x07, 0, 0, 0}), true},
      {"the global address", 1500, "", "64 01 06 00 FF FF 00 00 00 14", nothing, true},
      {"the global address, a station whose data end in the first window", 5, "", "64 01 06 00 FF FF 00 00 00 14",
       nothing, true},
      {"the global address, a point changed", 1500, "", "64 01 06 00 FF FF 00 00 00 14",
       [](Station& st, DrivenSession&, LinkApplication&) {
         EXPECT_TRUE(st.set_point(30, element::Single{true, 0}));
         return Writes{};
       },
       false},
      {"the global address in test mode", 1500, "", "64 01 86 00 FF FF 00 00 00 14", nothing, false},
      {"address 0", 1500, "", "64 01 06 00 00 00 00 00 00 14", nothing, false},
      {"an originator", 1500, "", "64 01 06 05 01 00 00 00 00 14", nothing, false},
      {"qualifier 0", 1500, "", "64 01 06 00 01 00 00 00 00 00", nothing, false},
      {"a group", 1500, "", "64 01 06 00 01 00 00 00 00 15", nothing, false},
      {"test mode", 1500, "", "64 01 86 00 01 00 00 00 00 14", nothing, false},
      {"counters", 1500, "", "65 01 06 00 01 00 00 00 00 05", nothing, false},
      {"a point changed", 1500, "", "64 01 06 00 01 00 00 00 00 14",
       [](Station& st, DrivenSession&, LinkApplication&) {
         EXPECT_TRUE(st.set_point(30, element::Single{true, 0}));
         return Writes{};
       },
       false},
      {"spontaneous data sent", 1500, "", "64 01 06 00 01 00 00 00 00 14", spontaneous(false), false},
      {"spontaneous data sent and acknowledged", 1500, "", "64 01 06 00 01 00 00 00 00 14", spontaneous(true), false},
      {"an I frame without an ASDU", 1500, "", "64 01 06 00 01 00 00 00 00 14",
       u_frames({0x68, 4, 0x00, 0, 0, 0}), false},
  };
  async::ManualClock clock;
  for (const auto& c : cases) {
    for (const auto& [k, slices] : {std::pair<std::uint16_t, bool>{12, true}, {12, false}, {13, true}, {2, true}}) {
      SCOPED_TRACE(fmt::format("{}, k={}{}", c.name, k, slices ? " in slices" : ""));
      StationConfig config;
      config.common_addr = 1;
      for (std::uint32_t i = 0; i < c.points; ++i) config.points.push_back({1 + i, PointKind::Single, 0, false});
      config.points.push_back({5000, PointKind::Counter, 3, false});
      auto st = *Station::create(config, clock);
      StationApplication station_app(*st, st->begin_session());
      EchoCounted app(station_app);
      const auto ask = [&](DrivenSession& s) {
        std::vector<std::uint8_t> input = octets(c.prefix);
        const auto asdu = octets(c.asdu);
        const std::size_t at = input.size();
        input.resize(at + kApciSize);
        write_i_header(input.data() + at, s.link.recv_seq(), s.link.send_seq(), asdu.size());
        input.insert(input.end(), asdu.begin(), asdu.end());
        return s.exchange(app, std::move(input));
      };
      const std::vector<std::uint8_t> startdt = {0x68, 4, 0x07, 0, 0, 0};

      DrivenSession ahead(k, slices, clock);
      (void)ahead.exchange(app, startdt);
      ahead.link.take_ahead(app);
      Writes got = c.meanwhile(*st, ahead, app);
      app.echoes = 0;
      for (auto& w : ask(ahead)) got.push_back(std::move(w));
      // Answered by the write built ahead: not asked again.
      EXPECT_EQ(app.echoes == 0, c.built);

      DrivenSession without(k, slices, clock);
      (void)without.exchange(app, startdt);
      Writes expected = c.meanwhile(*st, without, app);
      for (auto& w : ask(without)) expected.push_back(std::move(w));
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(got, expected);
      EXPECT_EQ(ahead.link.send_seq(), without.link.send_seq());
      EXPECT_EQ(ahead.link.recv_seq(), without.link.recv_seq());
    }
  }
}

}  // namespace
}  // namespace velk::iec104
