// The simulator runtime: lifecycle, statuses, tick records, stop while a fault delays an answer.
#include "harness.hpp"

#include <sys/socket.h>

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
  const auto port_a = free_port();
  const auto port_b = free_port();
  const std::string json = fmt::format(
      R"({{"format_version":2,"name":"t","devices":[
        {{"id":"a","name":"a","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}},
        {{"id":"b","name":"b","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}}]}})",
      port_a, port_b);
  auto rt = make_runtime(json);
  {
    PortBlocker blocker(port_b);
    auto r = async::block_on(rt->start_device());
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        fmt::format("I/O error: failed to bind TCP listener 0.0.0.0:{}: Address already in use (os error 98)", port_b));
    EXPECT_FALSE(rt->is_started());
    // The first device's listener was bound and is gone again.
    EXPECT_FALSE(Client(port_a).connected());
    auto status = async::block_on(rt->device_statuses());
    EXPECT_EQ(status.active_devices, 0u);
    EXPECT_FALSE(status.devices[0].running);
  }
  ASSERT_TRUE(async::block_on(rt->start_device()));
  EXPECT_TRUE(Client(port_b).connected());
  async::block_on(rt->stop_device());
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

TEST(ModsimRuntime, AbandonedStatusesLeaveTheLocksReleased) {
  auto rt = make_runtime(tcp_project(free_port()));
  auto& running = modsim::ModsimRuntimeTestAccess::running_lock(*rt);
  auto held = async::block_on(running.lock());
  auto abandoned = async::block_on(async::timeout(std::chrono::milliseconds(50), rt->device_statuses()));
  EXPECT_FALSE(abandoned);
  held.unlock();
  auto s = async::block_on(async::timeout(std::chrono::seconds(2), rt->device_statuses()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->configured_devices, 1u);
  // And a start after it is not held up by anything the abandoned call took.
  ASSERT_TRUE(async::block_on(async::timeout(std::chrono::seconds(2), rt->start_device())));
  async::block_on(rt->stop_device());
}

TEST(ModsimRuntime, TcpAndRtuDevicesOnOnePortFailToStart) {
  const auto port = free_port();
  const std::string json = fmt::format(
      R"({{"format_version":2,"name":"t","devices":[
        {{"id":"dev-1","name":"a","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}},
        {{"id":"dev-2","name":"b","connection":{{"type":"rtu_over_tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}}]}})",
      port, port);
  auto rt = make_runtime(json);
  EXPECT_EQ(rt->find_unit("dev-1", 1).error().message(), "invalid ModSim runtime operation: unknown device 'dev-1'");
  auto started = async::block_on(rt->start_device());
  // Both devices want the same port: the second bind fails and the first is released.
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("Address already in use"), std::string::npos);
}

TEST(ModsimRuntime, UnitBankOnARunningDevice) {
  const auto json = fmt::format(
      R"({{"format_version":2,"name":"t","devices":[
        {{"id":"dev-1","name":"a","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full",
          "simulations":[{{"area":"holding_registers","address":5,"sim":{{"kind":"constant","value":{{"U16":77}}}}}}]}},
        {{"id":"dev-2","name":"b","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}}]}})",
      free_port(), free_port());
  auto rt = make_runtime(json);
  ASSERT_TRUE(async::block_on(rt->start_device()));
  EXPECT_EQ(rt->find_unit("dev-1", 3).error().message(),
            "invalid ModSim runtime operation: no unit 3 on device 'dev-1'");
  EXPECT_TRUE(rt->find_unit("dev-2", 3));
  auto slot = rt->find_unit("dev-1", 1);
  ASSERT_TRUE(slot);
  // The simulated value is there before the first tick's evaluation matters.
  EXPECT_EQ((*slot)->handle.bank->read()->registers(modsim::DataArea::HoldingRegisters)[5], 77);
  async::block_on(rt->stop_device());
  EXPECT_FALSE(rt->find_unit("dev-1", 1));
}

TEST(ModsimRuntime, TickPublishesOneRecordPerChangedDevice) {
  const auto json = fmt::format(
      R"({{"format_version":2,"name":"t","tick_interval_ms":50,"devices":[
        {{"id":"sine","name":"a","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":4}},"registers":"full",
          "simulations":[{{"area":"holding_registers","address":0,"format":"float","sim":{{"kind":"sine","period_ms":1000,"amplitude":10,"offset":0}}}}]}},
        {{"id":"still","name":"b","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"any"}},"registers":"full"}}]}})",
      free_port(), free_port());
  auto rt = make_runtime(json);
  auto data = rt->subscribe_data();
  ASSERT_TRUE(async::block_on(rt->start_device()));
  std::this_thread::sleep_for(400ms);
  auto records = drain(data);
  std::size_t sine = 0, still = 0;
  for (const auto& r : records) {
    if (r.device_id == "sine") {
      ++sine;
      EXPECT_EQ(r.unit_ids, std::vector<std::uint8_t>{4});
    } else {
      ++still;
      EXPECT_EQ(r.unit_ids, std::vector<std::uint8_t>{0});
    }
  }
  EXPECT_GE(sine, 4u);
  EXPECT_EQ(still, 1u);  // only the first tick: nothing writes its bank
  const auto port = std::get<modsim::SlaveConnection::Tcp>(rt->project().devices[1].connection.kind).port;
  {
    Client c(port);
    c.send(mbap(1, 9, hex("06 0000 0001")));
    EXPECT_EQ(to_hex(read_mbap_pdu(c)),
              "06000000"
              "01");
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : drain(data))
      if (r.device_id == "still") return true;
    return false;
  }));
  async::block_on(rt->stop_device());
}

TEST(ModsimRuntime, StopDropsAnAnswerDelayedByTheFault) {
  const auto port = free_port();
  auto rt = make_runtime(
      tcp_project(port, R"({"mode":"fixed","unit_id":1})", R"(,"fault":{"delay":{"kind":"fixed","millis":20000}})"));
  ASSERT_TRUE(async::block_on(rt->start_device()));
  Client c(port);
  c.send(mbap(1, 1, hex("03 0000 0001")));
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  async::block_on(rt->stop_device());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // No answer, just the end of the connection.
  EXPECT_TRUE(c.recv(9, 500ms).empty());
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
