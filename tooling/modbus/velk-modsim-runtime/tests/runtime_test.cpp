// The simulator runtime: lifecycle, statuses, tick records, stop while a fault delays an answer.
#include "harness.hpp"

#include <sys/socket.h>

#include <limits>

namespace velk::testing {
namespace {

using modsim::ModsimRuntime;

// A TCP listener of our own on the port, so that the runtime cannot bind it.
struct PortBlocker {
  explicit PortBlocker(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 4);
  }
  ~PortBlocker() { ::close(fd); }
  int fd;
};

TEST(ModsimRuntime, StartStopAndStartAgainOnTheSamePort) {
  const auto port = free_port();
  auto rt = make_runtime(tcp_project(port));
  auto state = rt->subscribe_state();
  ASSERT_TRUE(async::block_on(rt->start_device()));
  auto again = async::block_on(rt->start_device());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid ModSim runtime operation: runtime is already started");
  {
    Client c(port);
    c.send(mbap(1, 1, hex("06 0001 0063")));
    EXPECT_EQ(to_hex(read_mbap_pdu(c)),
              "060001"
              "0063");
  }
  async::block_on(rt->stop_device());
  async::block_on(rt->stop_device());  // a second stop does nothing
  EXPECT_FALSE(Client(port).connected());
  ASSERT_TRUE(async::block_on(rt->start_device()));
  {
    // Every start builds fresh banks.
    Client c(port);
    c.send(mbap(2, 1, hex("03 0001 0001")));
    EXPECT_EQ(to_hex(read_mbap_pdu(c)), "03020000");
  }
  async::block_on(rt->stop_device());
  auto records = drain(state);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, modsim::StateKind::Started);
  EXPECT_EQ(records[1].kind, modsim::StateKind::Stopped);
  EXPECT_EQ(records[1].device_ids, std::vector<std::string>{"dev-1"});
}

TEST(ModsimRuntime, FailedStartLeavesNoPortAndNoTask) {
  const auto port = free_port();
  auto rt = make_runtime(tcp_project(port, R"({"mode":"any"})"));
  {
    PortBlocker blocker(port);
    auto r = async::block_on(rt->start_device());
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        fmt::format("I/O error: failed to bind TCP listener 0.0.0.0:{}: Address already in use (os error 98)", port));
    EXPECT_FALSE(rt->is_started());
    EXPECT_FALSE(rt->find_unit("dev-1", 1));
    auto status = async::block_on(rt->device_statuses());
    EXPECT_EQ(status.active_devices, 0u);
    EXPECT_FALSE(status.devices[0].running);
  }
  ASSERT_TRUE(async::block_on(rt->start_device()));
  EXPECT_TRUE(Client(port).connected());
  async::block_on(rt->stop_device());
}

// The application gives every device a runtime of its own; a runtime never takes more.
TEST(ModsimRuntime, ARuntimeServesOneDevice) {
  const std::string json = fmt::format(
      R"({{"format_version":2,"name":"t","devices":[
        {{"id":"a","name":"a","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}},
        {{"id":"b","name":"b","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}}]}})",
      free_port(), free_port());
  auto project = modsim::ModsimProject::from_json(json);
  ASSERT_TRUE(project);
  auto rt = ModsimRuntime::create(std::move(*project));
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message(), "invalid ModSim runtime operation: a runtime serves one device; the project holds 2");
}

TEST(ModsimRuntime, StatusesOfANeverStartedRuntime) {
  auto rt = make_runtime(tcp_project(free_port()));
  const auto s = async::block_on(rt->device_statuses());
  EXPECT_EQ(s.project_name, "t");
  EXPECT_EQ(s.configured_devices, 1u);
  EXPECT_EQ(s.active_devices, 0u);
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0], (modsim::ModsimDeviceStatus{"dev-1", 0, false}));
}

// A status is answered at once, also while a start or a stop of the runtime is under way.
TEST(ModsimRuntime, StatusesDoNotWaitForAStartOrAStop) {
  auto rt = make_runtime(tcp_project(free_port()));
  {
    auto held = async::block_on(sim::RuntimeTestAccess<void>::lifecycle(*rt).lock());
    auto s = async::block_on(async::timeout(std::chrono::seconds(2), rt->device_statuses()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->configured_devices, 1u);
  }
  ASSERT_TRUE(async::block_on(async::timeout(std::chrono::seconds(2), rt->start_device())));
  async::block_on(rt->stop_device());
}

TEST(ModsimRuntime, TcpAndRtuDevicesOnOnePortFailToStart) {
  const auto port = free_port();
  auto tcp = make_runtime(tcp_project(port));
  auto rtu = make_runtime(fmt::format(
      R"({{"format_version":2,"name":"t","devices":[{{"id":"dev-2","name":"b","connection":{{"type":"rtu_over_tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}}]}})",
      port));
  EXPECT_EQ(tcp->find_unit("dev-1", 1).error().message(), "invalid ModSim runtime operation: unknown device 'dev-1'");
  ASSERT_TRUE(async::block_on(tcp->start_device()));
  // Both devices want the same port: the second bind fails, and the first device is untouched.
  auto started = async::block_on(rtu->start_device());
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("Address already in use"), std::string::npos);
  EXPECT_TRUE(tcp->is_serving());
  async::block_on(tcp->stop_device());
}

TEST(ModsimRuntime, UnitBankOnARunningDevice) {
  auto fixed = make_runtime(tcp_project(
      free_port(), R"({"mode":"fixed","unit_id":1})",
      R"(,"simulations":[{"area":"holding_registers","address":5,"sim":{"kind":"constant","value":{"U16":77}}}])"));
  auto any = make_runtime(tcp_project(free_port(), R"({"mode":"any"})"));
  ASSERT_TRUE(async::block_on(fixed->start_device()));
  ASSERT_TRUE(async::block_on(any->start_device()));
  EXPECT_EQ(fixed->find_unit("dev-1", 3).error().message(),
            "invalid ModSim runtime operation: no unit 3 on device 'dev-1'");
  EXPECT_TRUE(any->find_unit("dev-1", 3));
  EXPECT_EQ(fixed->find_unit("dev-2", 1).error().message(), "invalid ModSim runtime operation: unknown device 'dev-2'");
  auto slot = fixed->find_unit("dev-1", 1);
  ASSERT_TRUE(slot);
  // The simulated value is there before the first tick's evaluation matters.
  EXPECT_EQ((*slot)->handle.bank->read()->registers(modsim::DataArea::HoldingRegisters)[5], 77);
  async::block_on(fixed->stop_device());
  async::block_on(any->stop_device());
  EXPECT_FALSE(fixed->find_unit("dev-1", 1));
}

TEST(ModsimRuntime, TickPublishesARecordWheneverTheBankChanged) {
  auto sine = make_runtime(tcp_project(
      free_port(), R"({"mode":"fixed","unit_id":4})",
      R"(,"simulations":[{"area":"holding_registers","address":0,"format":"float","sim":{"kind":"sine","period_ms":1000,"amplitude":10,"offset":0}}])",
      "tcp", 50));
  const auto port = free_port();
  auto still = make_runtime(tcp_project(port, R"({"mode":"any"})", "", "tcp", 50));
  auto sine_data = sine->subscribe_data();
  auto still_data = still->subscribe_data();
  ASSERT_TRUE(async::block_on(sine->start_device()));
  ASSERT_TRUE(async::block_on(still->start_device()));
  // Every tick writes the sine's register, so every tick is a record.
  for (int i = 0; i < 4; ++i) {
    const auto r = next_record(sine_data);
    ASSERT_TRUE(r) << "sine record " << i;
    EXPECT_EQ(r->unit_ids, std::vector<std::uint8_t>{4});
  }
  // Nothing writes the still bank: its first tick is its only record while the sine, on the same
  // period, ticks on.
  const auto first = next_record(still_data);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->unit_ids, std::vector<std::uint8_t>{0});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(next_record(sine_data)) << "sine record after the still one " << i;
  EXPECT_TRUE(drain(still_data).empty());
  {
    Client c(port);
    c.send(mbap(1, 9, hex("06 0000 0001")));
    EXPECT_EQ(to_hex(read_mbap_pdu(c)),
              "06000000"
              "01");
  }
  EXPECT_TRUE(next_record(still_data));
  async::block_on(sine->stop_device());
  async::block_on(still->stop_device());
}

// A tick interval longer than a timer holds means the points are applied once: it once wrapped to a
// period below zero, and the tick then ran without pause, a random walk moving between two reads.
TEST(ModsimRuntime, AnIntervalBeyondTheTimersRangeTicksOnce) {
  const auto port = free_port();
  auto rt = make_runtime(tcp_project(
      port, R"({"mode":"fixed","unit_id":1})",
      R"(,"simulations":[{"area":"holding_registers","address":0,"format":"signed","sim":{"kind":"random_walk","seed":9,"min":-30000,"max":30000,"max_step":10000}}])",
      "tcp", std::numeric_limits<std::uint64_t>::max()));
  auto data = rt->subscribe_data();
  ASSERT_TRUE(async::block_on(rt->start_device()));
  ASSERT_TRUE(next_record(data));
  Client c(port);
  std::vector<std::string> reads;
  for (std::uint16_t tid = 1; tid <= 4; ++tid) {
    c.send(mbap(tid, 1, hex("03 0000 0001")));
    reads.push_back(to_hex(read_mbap_pdu(c)));
  }
  EXPECT_EQ(reads, std::vector<std::string>(4, reads.front()));
  EXPECT_TRUE(drain(data).empty());
  async::block_on(rt->stop_device());
}

TEST(ModsimRuntime, SerialUriIsCheckedBeforeAnythingIsOpened) {
  // A listener that would see a connection if the runtime dialled out.
  const auto port = free_port();
  PortBlocker witness(port);
  const auto json = fmt::format(
      R"({{"format_version":2,"name":"t","devices":[{{"id":"s","name":"s","connection":{{"type":"serial","uri":"tcp://127.0.0.1:{}","mode":"rtu","baud_rate":9600}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}}]}})",
      port);
  auto rt = make_runtime(json);
  auto r = async::block_on(rt->start_device());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported protocol: Modbus serial server requires serial:// endpoint");
  pollfd p{witness.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);
}

}  // namespace
}  // namespace velk::testing
