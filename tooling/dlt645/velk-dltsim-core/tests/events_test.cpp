/*
 * Checks the pure event code without starting a runtime: the JSON of each event record and the
 * values of simulated curves. Frame cases go through frame_event and to_json together, so a
 * mistake in either shows up as a text difference. Curve cases go through run, which drives a
 * single SimulatedItem so that its state carries over between calls.
 */
#include "velk/dltsim/events.hpp"
#include "reading_device.hpp"

#include <gtest/gtest.h>

namespace velk::dltsim {
namespace {

using namespace std::chrono_literals;
using dltproject::DltVersion;

// The time is fixed at 1500 ms after the epoch to match tsMs in the expected text.
dlt645::MeterFrameRecord record(std::vector<std::uint8_t> raw, std::optional<std::string> error = std::nullopt,
                                dlt645::FrameDirection dir = dlt645::FrameDirection::Received) {
  return {std::move(raw), std::move(error), std::chrono::system_clock::time_point(1500ms), dir};
}

TEST(DltsimEvents, FrameRecordsAsTheInterfaceReadsThem) {
  const auto read_2007 = dlt645::testing::request(0x11, "00010102");  // identifier 02010100 on the wire
  const auto read_1997 = dlt645::testing::request(0x01, "0101 02", *dlt645::MeterAddress::parse("12345678"), false);
  const struct {
    DltVersion version;
    // The cases cover both address forms and both directions, plus octets too short to decode,
    // which must give meter "", control 0 and a null di.
    dlt645::MeterFrameRecord rec;
    std::string json;
  } cases[] = {
      {DltVersion::V2007, record(read_2007),
       R"({"deviceId":"m","direction":"recv","meter":"000000000001","version":"2007","control":17,"di":"02010100","raw":[)" +
           fmt::format("{}", fmt::join(read_2007, ",")) + R"(],"error":null,"tsMs":1500})"},
      {DltVersion::V1997, record(read_1997, std::nullopt, dlt645::FrameDirection::Sent),
       R"({"deviceId":"m","direction":"send","meter":"12345678","version":"1997","control":1,"di":"02010100","raw":[)" +
           fmt::format("{}", fmt::join(read_1997, ",")) + R"(],"error":null,"tsMs":1500})"},
      {DltVersion::V2007, record({1, 2, 3}, "framing resynchronised"),
       R"({"deviceId":"m","direction":"recv","meter":"","version":"2007","control":0,"di":null,"raw":[1,2,3],"error":"framing resynchronised","tsMs":1500})"},
  };
  for (const auto& c : cases) {
    // Moving needs a copy that is not const.
    auto rec = c.rec;
    auto error = rec.error;
    EXPECT_EQ(to_json(frame_event("m", c.version, std::move(rec), error)), c.json);
  }
  EXPECT_EQ(to_json(DltStateEvent{DltStateEvent::Kind::Started, {"a", "b"}, {}, {}}),
            R"({"kind":"started","device_ids":["a","b"]})");
  EXPECT_EQ(to_json(DltStateEvent{DltStateEvent::Kind::Faulted, {}, "a", "gone"}),
            R"({"kind":"faulted","device_id":"a","message":"gone"})");
  EXPECT_EQ(to_json(DltDataEvent{"a"}), R"({"device_id":"a"})");
  EXPECT_EQ(to_json(ClientsEvent{"a", 2}), R"({"device_id":"a","clients":2})");
}

// Returns one value per time, in order; initial matters to curves that start from the item's
// value, such as the random walk.
std::vector<double> run(dltproject::DltSimulation sim, std::initializer_list<std::uint64_t> times, double initial = 0) {
  SimulatedItem item({}, sim, initial);
  std::vector<double> out;
  for (auto t : times) out.push_back(item.next(t));
  return out;
}

TEST(DltsimCurves, Values) {
  using namespace dltproject::curve;
  // Steps are counted in whole periods: 3000 ms gives 9, while 4000 ms would give 12 and so
  // restarts at 0.
  EXPECT_EQ(run(Ramp{0, 10, 3, 1000}, {0, 1000, 2000, 3000, 4000, 4999}), (std::vector<double>{0, 3, 6, 9, 0, 0}));
  EXPECT_EQ(run(Ramp{0, 10, 4, 1000}, {0, 1000, 2000, 3000}), (std::vector<double>{0, 4, 8, 0}));
  EXPECT_EQ(run(Pulse{1, 0, 1000, 0}, {0, 500, 999}), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(run(Pulse{1, 0, 1000, 1}, {0, 500, 999}), (std::vector<double>{1, 1, 1}));
  // The high part is the first 500 ms of each period, with 500 itself already low.
  EXPECT_EQ(run(Pulse{1, 0, 1000, 0.5}, {0, 499, 500, 1499}), (std::vector<double>{1, 1, 0, 1}));
  EXPECT_EQ(run(Sine{1000, 5, 220}, {0}), (std::vector<double>{220}));
  // Equal seeds and call counts give equal values whatever the times are.
  EXPECT_EQ(run(Random{42, 0, 1}, {0, 1, 2}), run(Random{42, 0, 1}, {7, 8, 9}));
  EXPECT_EQ(run(Random{0, 0, 1}, {0, 1}), run(Random{SimulatedItem::kDefaultSeed, 0, 1}, {0, 1}));
  EXPECT_NE(run(Random{1, 0, 1}, {0}), run(Random{2, 0, 1}, {0}));
  // The start value 100 lies outside the bounds on purpose, and the step limit of 10 is wider than
  // the whole range.
  for (double v : run(RandomWalk{3, 5, 6, 10}, {0, 1, 2, 3, 4, 5, 6, 7}, 100)) {
    EXPECT_GE(v, 5);
    EXPECT_LE(v, 6);
  }
}

}  // namespace
}  // namespace velk::dltsim
