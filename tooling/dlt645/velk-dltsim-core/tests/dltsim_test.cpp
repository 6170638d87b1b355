/*
 * Checks the simulator from its pure parts up to a running runtime: event JSON, curve values, one
 * tick pass over hand-built meters, and then starting, serving and stopping over TCP. The helpers
 * build small one-meter projects and store entries that each test alters for its case. The runtime
 * tests subscribe before they start anything and read events in the order they are published, so
 * moving those steps changes what they see. Waiting for an event is bounded by next_of, so a
 * missing event fails the test and does not hang it.
 */
#include "reading_device.hpp"
#include "velk/async/select.hpp"
#include "velk/dltsim/runtime.hpp"

#include <gtest/gtest.h>

namespace velk::dltsim {
namespace {

using namespace std::chrono_literals;
using dlt645::testing::ReadingDevice;
using dltproject::DltVersion;

// The fixed time of 1500 ms after the epoch is what makes "tsMs":1500 predictable in the expected
// JSON.
dlt645::MeterFrameRecord record(std::vector<std::uint8_t> raw, std::optional<std::string> error = std::nullopt,
                                dlt645::FrameDirection dir = dlt645::FrameDirection::Received) {
    return {std::move(raw), std::move(error), std::chrono::system_clock::time_point(1500ms), dir};
}

TEST(DltsimEvents, FrameRecordsAsTheInterfaceReadsThem) {
    const auto read_2007 = dlt645::testing::request(0x11, "00010102");  // identifier 02010100 on the wire
    // The last argument selects the 1997 form, whose address has 8 digits, or four octets, where
    // the 2007 form has 12.
    const auto read_1997 = dlt645::testing::request(0x01, "0101 02", *dlt645::MeterAddress::parse("12345678"), false);
    const struct {
        DltVersion version;
        // The expected raw list is joined from the request's own octets, so these cases pin the
        // decoded members and not the request builder. Control 0x11 appears as decimal 17. The
        // three-octet case cannot be decoded, yet its octets and error text must still come
        // through.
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
        // The cases are const, so a copy is needed before the record can be moved; the error is
        // copied out first because frame_event takes it as a separate argument.
        auto rec = c.rec;
        auto error = rec.error;
        EXPECT_EQ(to_json(frame_event("m", c.version, std::move(rec), error)), c.json);
    }
    // Only the members that belong to the kind are written: a started event shows no device_id or
    // message, and a faulted one no device_ids.
    EXPECT_EQ(to_json(DltStateEvent{DltStateEvent::Kind::Started, {"a", "b"}, {}, {}}),
              R"({"kind":"started","device_ids":["a","b"]})");
    EXPECT_EQ(to_json(DltStateEvent{DltStateEvent::Kind::Faulted, {}, "a", "gone"}),
              R"({"kind":"faulted","device_id":"a","message":"gone"})");
    EXPECT_EQ(to_json(DltDataEvent{"a"}), R"({"device_id":"a"})");
    EXPECT_EQ(to_json(ClientsEvent{"a", 2}), R"({"device_id":"a","clients":2})");
}

// Feeds one item through the times in order, so state from one value carries into the next. The
// identifier is left empty because next does not read it.
std::vector<double> run(dltproject::DltSimulation sim, std::initializer_list<std::uint64_t> times, double initial = 0) {
    SimulatedItem item({}, sim, initial);
    std::vector<double> out;
    for (auto t : times) out.push_back(item.next(t));
    return out;
}

TEST(DltsimCurves, Values) {
    using namespace dltproject::curve;
    // The ramp climbs by 3 at each full 1000 ms. The fourth step would reach 12, past the maximum
    // of 10, so it starts again at 0 and holds that until 4999.
    EXPECT_EQ(run(Ramp{0, 10, 3, 1000}, {0, 1000, 2000, 3000, 4000, 4999}), (std::vector<double>{0, 3, 6, 9, 0, 0}));
    // A step of 4 gives 0, 4, 8, and then 12 is too high, so the cycle is three steps long and
    // never lands on 10.
    EXPECT_EQ(run(Ramp{0, 10, 4, 1000}, {0, 1000, 2000, 3000}), (std::vector<double>{0, 4, 8, 0}));
    // Duty 0 must give the low value even at the very start of a period.
    EXPECT_EQ(run(Pulse{1, 0, 1000, 0}, {0, 500, 999}), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(run(Pulse{1, 0, 1000, 1}, {0, 500, 999}), (std::vector<double>{1, 1, 1}));
    // Half of 1000 ms is high, so 499 is the last high millisecond and 500 the first low one; 1499
    // is 499 ms into the second period and high again.
    EXPECT_EQ(run(Pulse{1, 0, 1000, 0.5}, {0, 499, 500, 1499}), (std::vector<double>{1, 1, 0, 1}));
    EXPECT_EQ(run(Sine{1000, 5, 220}, {0}), (std::vector<double>{220}));
    // Different times but the same number of calls give the same sequence: the generator advances
    // per call, not with time.
    EXPECT_EQ(run(Random{42, 0, 1}, {0, 1, 2}), run(Random{42, 0, 1}, {7, 8, 9}));
    // Seed 0 stands for the default seed.
    EXPECT_EQ(run(Random{0, 0, 1}, {0, 1}), run(Random{SimulatedItem::kDefaultSeed, 0, 1}, {0, 1}));
    EXPECT_NE(run(Random{1, 0, 1}, {0}), run(Random{2, 0, 1}, {0}));
    // The walk starts at 100 and may move by 10, both far outside 5 to 6, so even its first value
    // has to be brought into the range.
    for (double v : run(RandomWalk{3, 5, 6, 10}, {0, 1, 2, 3, 4, 5, 6, 7}, 100)) {
        EXPECT_GE(v, 5);
        EXPECT_LE(v, 6);
    }
}

// With port 0 the system picks a free port, which the tests read back through local_port. The
// value 220.0 fits the format of three integer digits and one fraction digit.
dltproject::MeterDevice tcp_meter(std::string id, std::uint16_t port) {
    dltproject::MeterDevice d;
    d.id = std::move(id);
    d.name = "Meter";
    d.connection = dltproject::TcpConnection{port};
    d.address = dltproject::FixedAddress{"000000000001"};
    d.items.push_back({"02010100", dltproject::BcdFormat{3, 1, false}, 220.0, false, std::nullopt});
    return d;
}

dltproject::DltsimProject project_of(std::vector<dltproject::MeterDevice> meters) {
    dltproject::DltsimProject p;
    p.name = "p";
    p.tick_interval_ms = 20;
    p.devices = std::move(meters);
    return p;
}

// The result of build is dereferenced unchecked, so the definitions passed in must be valid.
std::shared_ptr<MeterEntry> entry_with(std::vector<dltproject::ItemDef> defs) {
    auto e = std::make_shared<MeterEntry>();
    e->store = std::make_shared<dlt645::MeterStore>(*dltproject::ItemTable::build(defs), dlt645::MeterAddress{},
                                                    std::nullopt, true);
    return e;
}

// Calls the tick pass directly with chosen times, so no runtime or timer is involved.
TEST(DltsimTick, OnlyMetersWithCurvesAreReported) {
    MeterMap meters;
    meters.meters["plain"] = entry_with({{"02010100", dltproject::BcdFormat{3, 1, false}, 220.0, false}});
    auto curved = entry_with({{"02010100", dltproject::BcdFormat{3, 1, false}, 220.0, false},
                              {"02020100", dltproject::BcdFormat{2, 0, false}, 1, false}});
    curved->simulated.emplace_back(*dlt645::DataIdentifier::parse("02010100"), dltproject::curve::Constant{230}, 0);
    curved->simulated.emplace_back(*dlt645::DataIdentifier::parse("02020100"), dltproject::curve::Sine{1000, 500, 0}, 0);
    meters.meters["curved"] = curved;
    // One map serves all three passes, as the pass keeps its record of each meter there between
    // calls.
    std::unordered_map<std::string, std::uint64_t> seen;
    // A constant curve rewrites its octets every pass, so the meter counts as changed every pass.
    for (std::uint64_t t : {0, 250, 500}) {
        EXPECT_EQ(runtime_tasks::tick_pass(meters, t, seen), std::vector<std::string>{"curved"}) << t;
    }
    // The sine at 250 ms is 500: out of range for two digits, so the item kept its value of t = 0.
    auto views = curved->store->snapshot();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].value, 230.0);
    // The item began at 1, so reading 0 also shows that the sine was written at t = 0.
    EXPECT_EQ(views[1].value, 0.0);
}

// Each case spoils one field of a valid project and expects the start to fail with a message
// naming the device.
TEST(DltsimRuntime, StartFailures) {
    const struct {
        std::function<void(dltproject::MeterDevice&)> edit;
        std::string message;
    } cases[] = {
        {[](auto& d) { d.address = dltproject::FixedAddress{" 00000000001 "}; },
         "device 'm' failed: 2007 meter address must be 12 digits, got '00000000001'"},
        {[](auto& d) { d.password = "1234567"; }, "device 'm' failed: '1234567' is not a hex string"},
        {[](auto& d) { d.password = "1234567G"; }, "device 'm' failed: '1234567G' is not a hex string"},
        {[](auto& d) { d.password = "123456"; }, "device 'm' failed: device password must be 4 bytes (8 hex digits), got 3"},
        {[](auto& d) { d.items[0].value = 1e6; }, "device 'm' failed: 02010100: value 1000000 does not fit this data format"},
    };
    for (const auto& c : cases) {
        auto p = project_of({tcp_meter("m", 0)});
        c.edit(p.devices[0]);
        // Creation without checks lets the bad field reach start_device, where these messages
        // arise. The address case is trimmed first, which leaves 11 digits; "123456" is valid hex
        // but only 3 bytes.
        auto rt = DltsimRuntime::create_unchecked(p);
        auto r = async::block_on(rt->start_device());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(rt->device("m"));
    }
    auto bad = project_of({tcp_meter("m", 5020)});
    bad.name = "";
    // The checking variant refuses a bad project at creation, before any start.
    auto refused = DltsimRuntime::create(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid DL/T 645 simulation project: project name must not be empty");
}

// Returns the next event, or nullopt if two seconds pass or the receive itself fails. The outer
// result belongs to the timeout and the inner one to the receiver, hence the double dereference.
template <class T>
std::optional<T> next_of(async::BroadcastReceiver<T>& rx) {
    auto got = async::block_on(async::timeout(2s, rx.recv()));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
}

TEST(DltsimRuntime, ServesReadsAndReportsFramesClientsAndStates) {
    auto rt = DltsimRuntime::create_unchecked(project_of({tcp_meter("m", 0)}));
    // Subscribing comes before the start so that the started event cannot be missed.
    auto states = rt->subscribe_state();
    auto frames = rt->subscribe_frames();
    auto clients = rt->subscribe_clients();
    ASSERT_TRUE(async::block_on(rt->start_device()));
    auto started = next_of(states);
    ASSERT_TRUE(started);
    EXPECT_EQ(to_json(*started), R"({"kind":"started","device_ids":["m"]})");
    auto again = async::block_on(rt->start_device());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "invalid DL/T 645 simulation runtime operation: runtime is already started");

    const auto port = rt->local_port("m");
    ASSERT_TRUE(port);
    {
        // The master lives only in this block; leaving it closes the connection, which causes the
        // client count of 0 expected below.
        auto master = ReadingDevice::tcp(*port);
        auto connected = next_of(clients);
        ASSERT_TRUE(connected);
        EXPECT_EQ(connected->clients, 1u);
        master.send(dlt645::testing::request(0x11, "00010102"));
        auto reply = master.reply();
        ASSERT_TRUE(reply);
        // A normal reply repeats the request's control code with the top bit set: 0x11 becomes
        // 0x91.
        EXPECT_EQ(reply->control, 0x91);
        // The request is published before its reply, so the order of these two reads matters.
        auto recv = next_of(frames);
        auto send = next_of(frames);
        ASSERT_TRUE(recv && send);
        EXPECT_EQ(recv->direction, Direction::Recv);
        EXPECT_EQ(send->direction, Direction::Send);
        EXPECT_EQ(send->di, "02010100");
        EXPECT_EQ(send->meter, "000000000001");
        auto status = async::block_on(rt->status());
        EXPECT_EQ(status.meters, (std::vector<MeterStatus>{{"m", true, 1}}));
        EXPECT_EQ(status.active, 1u);
    }
    auto left = next_of(clients);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->clients, 0u);

    async::block_on(rt->stop_device());
    auto stopped = next_of(states);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->kind, DltStateEvent::Kind::Stopped);
    auto gone = rt->device("m");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "invalid DL/T 645 simulation runtime operation: unknown device 'm'");
    auto status = async::block_on(rt->status());
    // A stopped meter is no longer found by device, yet status still lists it, as not running and
    // with no clients.
    EXPECT_EQ(status.meters, (std::vector<MeterStatus>{{"m", false, 0}}));
    EXPECT_EQ(status.active, 0u);
    async::block_on(rt->stop_device());  // not started: nothing
}

TEST(DltsimRuntime, TakenPortFailsTheStartAndLeavesNothingRunning) {
    auto first = DltsimRuntime::create_unchecked(project_of({tcp_meter("a", 0)}));
    ASSERT_TRUE(async::block_on(first->start_device()));
    // The first runtime is still serving, so its port is taken when the second one tries to bind
    // it.
    auto second = DltsimRuntime::create_unchecked(project_of({tcp_meter("b", *first->local_port("a"))}));
    auto r = async::block_on(second->start_device());
    ASSERT_FALSE(r);
    // Only the prefix is compared, as the rest of the message is the cause reported for the failed
    // bind.
    EXPECT_TRUE(r.error().message().starts_with("device 'b' failed: ")) << r.error().message();
    EXPECT_FALSE(second->is_serving());
    EXPECT_FALSE(second->device("b"));
    async::block_on(first->stop_device());
}

}  // namespace
}  // namespace velk::dltsim
