/*
 * Exercises the simulator runtime at two levels: the tick pass directly on hand-built meter
 * entries with given times, and whole runtimes that are started, read over TCP or a
 * pseudo-terminal, and stopped. The runtime tests subscribe before they start the meter and then
 * take events one at a time in the order expected, so an event left unread would be mistaken for
 * the next. Most meters ask for port 0 to avoid clashes, which requires create_unchecked(), as
 * validation refuses that port.
 */
#include "velk/dltsim/runtime.hpp"
#include "reading_device.hpp"
#include "velk/async/select.hpp"

#include <gtest/gtest.h>

namespace velk::dltsim {
namespace {

using namespace std::chrono_literals;
using dlt645::testing::ReadingDevice;
using dltproject::DltVersion;

// A valid V2007 meter with a 12-digit address and one item without a curve. Tests change single
// fields of it to get the case they need.
dltproject::MeterDevice tcp_meter(std::string id, std::uint16_t port) {
  dltproject::MeterDevice d;
  d.id = std::move(id);
  d.name = "Meter";
  d.connection = dltproject::TcpConnection{port};
  d.address = dltproject::FixedAddress{"000000000001"};
  d.items.push_back({"02010100", dlt645::BcdFormat{3, 1, false}, 220.0, false, std::nullopt});
  return d;
}

dltproject::DltsimProject project_of(std::vector<dltproject::MeterDevice> meters) {
  dltproject::DltsimProject p;
  p.name = "p";
  p.tick_interval_ms = 20;
  p.devices = std::move(meters);
  return p;
}

// Builds an entry without a runtime or server. The definitions must be valid, as the result of
// build() is dereferenced unchecked; simulated items are left for the test to add.
std::shared_ptr<MeterEntry> entry_with(std::vector<dlt645::ItemDef> defs) {
  auto e = std::make_shared<MeterEntry>();
  e->store =
      std::make_shared<dlt645::MeterStore>(*dlt645::ItemTable::build(defs), dlt645::MeterAddress{}, std::nullopt, true);
  return e;
}

TEST(DltsimTick, OnlyMetersWithCurvesAreReported) {
  auto plain = entry_with({{"02010100", dlt645::BcdFormat{3, 1, false}, 220.0, false}});
  auto curved = entry_with({{"02010100", dlt645::BcdFormat{3, 1, false}, 220.0, false},
                            {"02020100", dlt645::BcdFormat{2, 0, false}, 1, false}});
  curved->simulated.emplace_back(*dlt645::DataIdentifier::parse("02010100"), dltproject::curve::Constant{230}, 0);
  // Period 1000 ms, amplitude 500, offset 0: the sine gives 0 at 0 ms, 500 at 250 ms and about 0
  // again at 500 ms. The first pass already replaces the configured value 1.
  curved->simulated.emplace_back(*dlt645::DataIdentifier::parse("02020100"), dltproject::curve::Sine{1000, 500, 0}, 0);
  // A constant curve rewrites its octets every pass, so the meter's revision moves every pass.
  std::optional<std::uint64_t> last;
  // Times are passed in rather than waited for, so the three passes run at once and give the same
  // values on each run.
  for (std::uint64_t t : {0, 250, 500}) {
    EXPECT_EQ(runtime_tasks::tick_pass(*plain, t), std::nullopt) << t;
    const auto revision = runtime_tasks::tick_pass(*curved, t);
    ASSERT_TRUE(revision) << t;
    // `last` is empty on the first pass, so the comparison only says something from the second
    // pass on.
    EXPECT_NE(revision, last) << t;
    last = revision;
  }
  // The sine at 250 ms is 500: out of range for two digits, so the item kept its value of t = 0.
  auto views = curved->store->snapshot();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].value, 230.0);
  EXPECT_EQ(views[1].value, 0.0);
}

TEST(DltsimRuntime, StartFailures) {
  // Each case breaks one field of a valid meter. The address has 13 characters but 11 digits once
  // trimmed; the passwords cover an odd length, a character that is not hex and a length of three
  // bytes; the last value does not fit its format.
  const struct {
    std::function<void(dltproject::MeterDevice&)> edit;
    std::string message;
  } cases[] = {
      {[](auto& d) { d.address = dltproject::FixedAddress{" 00000000001 "}; },
       "device 'm' failed: 2007 meter address must be 12 digits, got '00000000001'"},
      {[](auto& d) { d.password = "1234567"; }, "device 'm' failed: '1234567' is not a hex string"},
      {[](auto& d) { d.password = "1234567G"; }, "device 'm' failed: '1234567G' is not a hex string"},
      {[](auto& d) { d.password = "123456"; },
       "device 'm' failed: device password must be 4 bytes (8 hex digits), got 3"},
      {[](auto& d) { d.items[0].value = 1e6; },
       "device 'm' failed: 02010100: value 1000000 does not fit this data format"},
  };
  for (const auto& c : cases) {
    auto p = project_of({tcp_meter("m", 0)});
    c.edit(p.devices[0]);
    // Skips validation, so the error has to come from start_device() and carries the device
    // prefix.
    auto rt = DltsimRuntime::create_unchecked(p);
    auto r = async::block_on(rt->start_device());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // The id is right, so this fails only because the refused start left no live entry.
    EXPECT_FALSE(rt->device("m"));
  }
  // create() does validate, so this project has a real port and the empty name is its only fault.
  auto bad = project_of({tcp_meter("m", 5020)});
  bad.name = "";
  auto refused = DltsimRuntime::create(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid DL/T 645 simulation project: project name must not be empty");
  // The application gives every meter a runtime of its own; a runtime never takes more.
  auto two = DltsimRuntime::create(project_of({tcp_meter("m", 5020), tcp_meter("n", 5021)}));
  // Both meters have their own id and port, so validation passes and the count of devices is what
  // refuses the project.
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "invalid DL/T 645 simulation runtime operation: a runtime serves one meter; the project holds 2");
}

// Waits at most two seconds for one event. A timeout and a failed receive both give none, so a
// missing event fails the test instead of hanging it.
template <class T>
std::optional<T> next_of(async::BroadcastReceiver<T>& rx) {
  auto got = async::block_on(async::timeout(2s, rx.recv()));
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

TEST(DltsimRuntime, ServesReadsAndReportsFramesClientsAndStates) {
  auto rt = DltsimRuntime::create_unchecked(project_of({tcp_meter("m", 0)}));
  auto states = rt->subscribe_state();
  auto frames = rt->subscribe_frames();
  auto clients = rt->subscribe_clients();
  ASSERT_TRUE(async::block_on(rt->start_device()));
  auto started = next_of(states);
  ASSERT_TRUE(started);
  EXPECT_EQ(to_json(*started), R"({"kind":"started","device_ids":["m"]})");
  // A second start is refused with an operation error, and the reads below show that the first one
  // keeps serving.
  auto again = async::block_on(rt->start_device());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid DL/T 645 simulation runtime operation: runtime is already started");

  const auto port = rt->local_port("m");
  ASSERT_TRUE(port);
  {
    // The master lives only in this block; its end closes the connection, which brings the client
    // count back to 0.
    auto master = ReadingDevice::tcp(*port);
    auto connected = next_of(clients);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->clients, 1u);
    // The data identifier travels lowest octet first, so "00010102" asks for item 02010100. The
    // normal reply sets the top bit of the control code: 0x11 | 0x80 = 0x91.
    master.send(dlt645::testing::request(0x11, "00010102"));
    auto reply = master.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->control, 0x91);
    // One exchange publishes two records, the request received and then the reply sent.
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
  // Stopping drops the live entry, so the id that worked before is now unknown.
  auto gone = rt->device("m");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "invalid DL/T 645 simulation runtime operation: unknown device 'm'");
  auto status = async::block_on(rt->status());
  EXPECT_EQ(status.meters, (std::vector<MeterStatus>{{"m", false, 0}}));
  EXPECT_EQ(status.active, 0u);
  async::block_on(rt->stop_device());  // not started: nothing
}

TEST(DltsimRuntime, TakenPortFailsTheStartAndLeavesNothingRunning) {
  auto first = DltsimRuntime::create_unchecked(project_of({tcp_meter("a", 0)}));
  ASSERT_TRUE(async::block_on(first->start_device()));
  // Asks for the port the first meter really got, which is certain to be taken while that one
  // runs.
  auto second = DltsimRuntime::create_unchecked(project_of({tcp_meter("b", *first->local_port("a"))}));
  auto r = async::block_on(second->start_device());
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest of the text comes from the failed bind.
  EXPECT_TRUE(r.error().message().starts_with("device 'b' failed: ")) << r.error().message();
  EXPECT_FALSE(second->is_serving());
  EXPECT_FALSE(second->device("b"));
  async::block_on(first->stop_device());
}

// An adapter unplugged under a serial meter: the meter faults visibly and is no longer counted as
// running, while a start command may start it afresh.
TEST(DltsimRuntime, ALostSerialLineFaultsTheMeter) {
  dlt645::testing::PtyPair pty;
  ASSERT_TRUE(pty.ok()) << "socat is needed for the serial tests";
  auto meter = tcp_meter("s", 0);
  meter.connection = dltproject::SerialConnection{pty.meter_uri()};
  auto rt = DltsimRuntime::create_unchecked(project_of({meter}));
  auto states = rt->subscribe_state();
  ASSERT_TRUE(async::block_on(rt->start_device()));
  // Takes the started event off the channel, so that the next one read is the fault.
  ASSERT_TRUE(next_of(states));
  EXPECT_EQ(async::block_on(rt->status()).active, 1u);

  // Ends the process behind the pseudo-terminal pair, which the meter sees as losing its line.
  pty.kill_socat();
  auto faulted = next_of(states);
  ASSERT_TRUE(faulted);
  EXPECT_EQ(faulted->kind, DltStateEvent::Kind::Faulted);
  auto status = async::block_on(rt->status());
  EXPECT_EQ(status.meters, (std::vector<MeterStatus>{{"s", false, 0}}));
  EXPECT_EQ(status.active, 0u);
  // Started and serving differ here: the link is gone, but the runtime counts as started until it
  // is stopped.
  EXPECT_TRUE(rt->is_started());
  async::block_on(rt->stop_device());
}

}  // namespace
}  // namespace velk::dltsim
