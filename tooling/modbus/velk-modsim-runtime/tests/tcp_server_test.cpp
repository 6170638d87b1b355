// Modbus TCP and RTU over TCP on loopback, served by a runtime with one device.
#include "harness.hpp"

#include "velk/modbus/frame.hpp"

#include <modbus/modbus.h>

#include <dirent.h>
#include <fcntl.h>

#include <functional>
#include <future>
#include <random>

namespace velk::testing {
namespace {

using modsim::ModsimRuntime;

class TcpDevice : public ::testing::Test {
 protected:
  void start(const std::string& json, std::chrono::nanoseconds request_timeout = std::chrono::seconds(30)) {
    rt_ = make_runtime(json, request_timeout);
    frames_ = rt_->subscribe_frames();
    clients_ = rt_->subscribe_clients();
    auto r = async::block_on(rt_->start_device());
    ASSERT_TRUE(r) << r.error().message();
  }
  void TearDown() override {
    if (rt_) async::block_on(rt_->stop_device());
  }
  // The undecodable frames' records into `garbage` until it holds `n`, and any already past them.
  bool garbage_until(std::vector<modsim::ModbusFrameEvent>& garbage, std::size_t n,
                     std::chrono::milliseconds limit = 30'000ms) {
    return records_until(
        *frames_, garbage, [](const modsim::ModbusFrameEvent& f) { return f.kind == modsim::FrameKind::Undecodable; },
        [n](const auto& g) { return g.size() >= n; }, limit);
  }
  // All frame records into `frames` until it holds `n`.
  bool frames_until(std::vector<modsim::ModbusFrameEvent>& frames, std::size_t n,
                    std::chrono::milliseconds limit = 30'000ms) {
    return records_until(*frames_, frames, [n](const auto& f) { return f.size() >= n; }, limit);
  }
  std::uint32_t clients() { return async::block_on(rt_->device_statuses()).devices[0].clients; }
  // Waits for the device's client count to be `n`: every change of it is a record, sent once the
  // count the status reads has changed.
  bool clients_become(std::uint32_t n, std::chrono::milliseconds limit = 30'000ms) {
    std::vector<sim::ClientsEvent> seen;
    return records_until(*clients_, seen, [&](const auto&) { return clients() == n; }, limit);
  }

  std::uint16_t port_ = free_port();
  std::shared_ptr<ModsimRuntime> rt_;
  std::optional<async::BroadcastReceiver<modsim::ModbusFrameEvent>> frames_;
  std::optional<async::BroadcastReceiver<sim::ClientsEvent>> clients_;
};

struct WireCase {
  const char* name;
  std::uint8_t unit;
  const char* request_pdu;
  const char* answer_pdu;
};

class EveryFunction : public TcpDevice, public ::testing::WithParamInterface<WireCase> {};

TEST_P(EveryFunction, IsAnsweredOnTheWire) {
  start(tcp_project(
      port_, R"({"mode":"fixed","unit_id":17})",
      R"(,"simulations":[{"area":"holding_registers","address":0,"sim":{"kind":"constant","value":{"U16":4660}}}])"));
  Client c(port_);
  ASSERT_TRUE(c.connected());
  const auto& p = GetParam();
  c.send(mbap(0x1234, p.unit, hex(p.request_pdu)));
  std::uint16_t tid = 0;
  EXPECT_EQ(to_hex(read_mbap_pdu(c, &tid)), to_hex(hex(p.answer_pdu)));
  EXPECT_EQ(tid, 0x1234);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryFunction,
    ::testing::Values(
        WireCase{"read_holding", 17, "03 0000 0002", "03 04 1234 0000"},
        WireCase{"read_input", 17, "04 0000 0001", "04 02 0000"},
        WireCase{"read_coils", 17, "01 0000 000A", "01 02 0000"},
        WireCase{"read_discrete", 17, "02 0005 0001", "02 01 00"},
        WireCase{"write_coil", 17, "05 0003 FF00", "05 0003 FF00"},
        WireCase{"write_register", 17, "06 0010 ABCD", "06 0010 ABCD"},
        WireCase{"write_coils", 17, "0F 0000 000A 02 FF03", "0F 0000 000A"},
        WireCase{"write_registers", 17, "10 0001 0002 04 0001 0002", "10 0001 0002"},
        WireCase{"mask_write", 17, "16 0004 00F2 0025", "16 0004 00F2 0025"},
        WireCase{"read_write", 17, "17 0000 0002 0001 0001 02 0007", "17 04 1234 0007"},
        WireCase{"exception_status", 17, "07", "07 00"},
        WireCase{"diagnostics_echo", 17, "08 0000 BEEF", "08 0000 BEEF"},
        WireCase{"diagnostics_unknown_sub", 17, "08 0003 0000", "88 01"},
        WireCase{"comm_event_counter", 17, "0B", "0B 0000 0001"},
        WireCase{"comm_event_log", 17, "0C", "0C 07 0000 0001 0001 04"},
        WireCase{"report_server_id", 17, "11", "11 0D 56656C6B204D6F6453696D FF 11"},
        WireCase{"fifo", 17, "18 0000", "18 0012 0008 0001 0002 0003 0004 0005 0006 0007 0008"},
        WireCase{"fifo_missing", 17, "18 0001", "98 02"},
        WireCase{"device_id_individual", 17, "2B 0E 04 01", "2B 0E 04 01 00 00 01 01 06 4D6F6453696D"},
        WireCase{"read_file", 17, "14 07 06 0001 0002 0008", "14 12 11 06 00C9 00CA 00CB 00CC 00CD 00CE 00CF 00D0"},
        WireCase{"write_file", 17, "15 0B 06 0002 0000 0002 0011 0022", "15 0B 06 0002 0000 0002 0011 0022"},
        WireCase{"address_out_of_range", 17, "03 270F 0002", "83 02"},
        WireCase{"quantity_zero", 17, "01 0000 0000", "81 03"}, WireCase{"unsupported_function", 17, "09", "89 01"},
        WireCase{"other_unit", 5, "03 0000 0001", "83 0B"},
        WireCase{"unit_zero_not_served", 0, "03 0000 0001", "83 0B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpDevice, AnyUnitModeServesUnitZeroAnd255WithTheirOwnId) {
  start(tcp_project(port_, R"({"mode":"any"})"));
  Client c(port_);
  for (std::uint8_t unit : {std::uint8_t{0}, std::uint8_t{255}}) {
    c.send(mbap(1, unit, hex("03 0000 0001")));
    Bytes h = c.recv(7);
    ASSERT_EQ(h.size(), 7u);
    EXPECT_EQ(h[6], unit);
    EXPECT_EQ(to_hex(c.recv(4)), "03020000");
  }
}

TEST_F(TcpDevice, UndecodablePduIsReportedAndTheConnectionGoesOn) {
  start(tcp_project(port_));
  Client c(port_);
  c.send(mbap(7, 1, hex("01 0000 0000")));
  EXPECT_EQ(to_hex(read_mbap_pdu(c)), "8103");
  c.send(mbap(8, 1, hex("03 0000 0001")));
  EXPECT_EQ(to_hex(read_mbap_pdu(c)), "03020000");
  std::vector<modsim::ModbusFrameEvent> garbage;
  EXPECT_TRUE(garbage_until(garbage, 1));
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].error, std::optional<std::string>("invalid Modbus request: read coil"));
}

TEST_F(TcpDevice, TheExceptionAnsweringAnUndecodableRequestIsRecordedAsSent) {
  start(tcp_project(port_));
  Client c(port_);
  c.send(mbap(9, 1, hex("41")));
  EXPECT_EQ(to_hex(read_mbap_pdu(c)), "C101");
  std::vector<modsim::ModbusFrameEvent> seen;
  EXPECT_TRUE(frames_until(seen, 2));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, modsim::FrameKind::Undecodable);
  EXPECT_EQ(seen[0].direction, modsim::FrameDirection::Received);
  const auto& reply = seen[1];
  EXPECT_EQ(reply.kind, modsim::FrameKind::Decoded);
  EXPECT_EQ(reply.direction, modsim::FrameDirection::Sent);
  EXPECT_TRUE(reply.is_exception);
  EXPECT_EQ(to_hex(reply.raw), to_hex(mbap(9, 1, hex("C1 01"))));
  EXPECT_EQ(reply.transaction_id, 9);
  EXPECT_EQ(reply.unit_id, 1);
  EXPECT_EQ(reply.function, 0x41);
}

struct BadHeader {
  const char* name;
  const char* frame;
  const char* error;
};

class BadMbapHeader : public TcpDevice, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(BadMbapHeader, IsOneGarbageFrameAndClosesTheConnection) {
  start(tcp_project(port_));
  Client c(port_);
  c.send(hex(GetParam().frame));
  EXPECT_TRUE(c.closed_by_peer());
  std::vector<modsim::ModbusFrameEvent> garbage;
  ASSERT_TRUE(garbage_until(garbage, 1));
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(to_hex(garbage[0].raw), to_hex(hex(GetParam().frame)).substr(0, 14));
  EXPECT_EQ(garbage[0].error, std::optional<std::string>(GetParam().error));
  EXPECT_EQ(garbage[0].unit_id, 0);
  EXPECT_EQ(garbage[0].function, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BadMbapHeader,
                         ::testing::Values(BadHeader{"length_1", "0001 0000 0001 01",
                                                     "invalid Modbus frame: MBAP length must be in 2..=254"},
                                           BadHeader{"length_255", "0001 0000 00FF 01",
                                                     "invalid Modbus frame: MBAP length must be in 2..=254"},
                                           BadHeader{"protocol_1", "0001 0001 0006 01 03 0000 0001",
                                                     "invalid Modbus frame: MBAP protocol identifier must be zero"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpDevice, SplitAndPipelinedRequestsAreEachAnswered) {
  start(tcp_project(port_));
  Client c(port_);
  const Bytes one = mbap(1, 1, hex("03 0000 0001"));
  c.send(Bytes(one.begin(), one.begin() + 3));
  std::this_thread::sleep_for(20ms);
  c.send(Bytes(one.begin() + 3, one.end()));
  std::uint16_t tid = 0;
  EXPECT_EQ(to_hex(read_mbap_pdu(c, &tid)), "03020000");
  EXPECT_EQ(tid, 1);
  Bytes two = mbap(2, 1, hex("06 0000 0005"));
  const Bytes three = mbap(3, 1, hex("03 0000 0001"));
  two.insert(two.end(), three.begin(), three.end());
  c.send(two);
  EXPECT_EQ(to_hex(read_mbap_pdu(c, &tid)),
            "060000"
            "0005");
  EXPECT_EQ(tid, 2);
  EXPECT_EQ(to_hex(read_mbap_pdu(c, &tid)), "03020005");
  EXPECT_EQ(tid, 3);
}

Bytes rtu_frame(std::uint8_t unit, const Bytes& pdu) {
  Bytes out;
  modbus::rtu::encode_to(unit, pdu, out);
  return out;
}

TEST_F(TcpDevice, RtuOverTcpFramesAreDelimitedBySilence) {
  start(tcp_project(port_, R"({"mode":"fixed","unit_id":1})", "", "rtu_over_tcp"));
  const Bytes request = hex("01 03 0000 000A C5CD");
  {
    Client c(port_);
    c.send(request);
    const Bytes expected = rtu_frame(1, hex("03 14 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000"));
    EXPECT_EQ(to_hex(c.recv(expected.size())), to_hex(expected));
    // Bytes followed by more than the 20 ms gap of silence are a frame of their own. The rest of
    // the request is not sent: on a loaded machine the server may read only after it arrived, and
    // then nothing tells the two pieces apart.
    c.send(Bytes(request.begin(), request.begin() + 3));
    EXPECT_TRUE(c.closed_by_peer());
  }
  std::vector<modsim::ModbusFrameEvent> garbage;
  ASSERT_TRUE(garbage_until(garbage, 1));
  EXPECT_EQ(to_hex(garbage[0].raw), "010300");
  EXPECT_EQ(garbage[0].error, std::optional<std::string>("invalid Modbus frame: RTU ADU length must be in 4..=256"));

  // Unit 248 with a correct CRC is a framing error, not a request.
  Client c2(port_);
  c2.send(rtu_frame(248, hex("03 0000 0001")));
  EXPECT_TRUE(c2.closed_by_peer());
}

TEST_F(TcpDevice, RtuOverTcpOverlongBurstIsOneGarbageFrame) {
  start(tcp_project(port_, R"({"mode":"any"})", "", "rtu_over_tcp"));
  Client c(port_);
  c.send(Bytes(300, 0x01));
  EXPECT_TRUE(c.closed_by_peer());
  std::vector<modsim::ModbusFrameEvent> garbage;
  ASSERT_TRUE(garbage_until(garbage, 1));
  EXPECT_GT(garbage[0].raw.size(), 256u);
  EXPECT_EQ(garbage[0].error, std::optional<std::string>("invalid Modbus frame: RTU ADU exceeds 256 bytes"));
}

TEST_F(TcpDevice, IdleConnectionIsClosedAndTheCountFalls) {
  start(tcp_project(port_), std::chrono::milliseconds(300));
  // Taken before the connection: on a loaded machine seeing the count rise may take most of the limit.
  const auto t0 = std::chrono::steady_clock::now();
  Client c(port_);
  ASSERT_TRUE(clients_become(1));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  EXPECT_TRUE(clients_become(0));
}

TEST_F(TcpDevice, ClientCountRisesAndFalls) {
  start(tcp_project(port_));
  std::vector<sim::ClientsEvent> seen;
  auto a = std::make_unique<Client>(port_);
  Client b(port_), c(port_);
  EXPECT_TRUE(records_until(*clients_, seen, [](const auto& s) { return !s.empty() && s.back().clients == 3; }));
  EXPECT_EQ(clients(), 3u);
  a.reset();
  EXPECT_TRUE(records_until(*clients_, seen, [](const auto& s) { return s.back().clients == 2; }));
  EXPECT_EQ(clients(), 2u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().clients, 2u);
  EXPECT_EQ(seen.back().device_id, "dev-1");
}

TEST_F(TcpDevice, GarbageRecordsAreRateLimitedPerSecond) {
  start(tcp_project(port_));
  Client c(port_);
  for (int i = 0; i < 25; ++i) {
    c.send(mbap(static_cast<std::uint16_t>(i), 1, hex("09")));
    ASSERT_EQ(to_hex(read_mbap_pdu(c)), "8901");
  }
  std::vector<modsim::ModbusFrameEvent> garbage;
  EXPECT_FALSE(garbage_until(garbage, 11, 300ms));
  EXPECT_EQ(garbage.size(), 10u);
  std::this_thread::sleep_for(1100ms);
  c.send(mbap(99, 1, hex("09")));
  ASSERT_EQ(to_hex(read_mbap_pdu(c)), "8901");
  ASSERT_TRUE(garbage_until(garbage, 11));
  ASSERT_EQ(garbage.size(), 11u);
  EXPECT_EQ(garbage[10].error, std::optional<std::string>("unsupported Modbus function 0x09 [dropped 15]"));
}

TEST_F(TcpDevice, DecodedFramesArePublishedAsSentOnTheWire) {
  start(tcp_project(port_));
  Client c(port_);
  const Bytes request = mbap(0x0A0B, 1, hex("03 0000 0001"));
  c.send(request);
  ASSERT_EQ(to_hex(read_mbap_pdu(c)), "03020000");
  std::vector<modsim::ModbusFrameEvent> frames;
  ASSERT_TRUE(frames_until(frames, 2));
  EXPECT_EQ(frames[0].direction, modsim::FrameDirection::Received);
  EXPECT_EQ(to_hex(frames[0].raw), to_hex(request));
  EXPECT_EQ(frames[1].direction, modsim::FrameDirection::Sent);
  EXPECT_EQ(to_hex(frames[1].raw), "0A0B000000050103020000");
  EXPECT_EQ(frames[1].transaction_id, 0x0A0B);
}

// The records of an exchange leave once it is over; a held-back answer shows its request while it
// waits, and a dropped one leaves the request's record alone.
TEST_F(TcpDevice, RecordsOfDelayedAndDroppedAnswers) {
  struct Case {
    const char* fault;
    bool answered;
  };
  for (const Case c : {Case{R"({"delay":{"kind":"fixed","millis":1000}})", true}, Case{R"({"drop_rate":1.0})", false}}) {
    SCOPED_TRACE(c.fault);
    start(tcp_project(port_, R"({"mode":"fixed","unit_id":1})", fmt::format(R"(,"fault":{})", c.fault)));
    Client m(port_);
    m.send(mbap(7, 1, hex("03 0000 0001")));
    std::vector<modsim::ModbusFrameEvent> frames;
    ASSERT_TRUE(frames_until(frames, 1));
    // Alone: the answer's record had not left when the request's came, a second before the answer.
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].direction, modsim::FrameDirection::Received);
    // Waiting for a dropped answer is bounded short: it must not come at all.
    const Bytes answer = c.answered ? m.recv(11) : m.recv(11, 1500ms);
    EXPECT_EQ(answer.size(), c.answered ? 11u : 0u);
    const std::size_t expected = c.answered ? 2 : 1;
    EXPECT_TRUE(frames_until(frames, expected));
    ASSERT_EQ(frames.size(), expected);
    if (c.answered) {
      EXPECT_EQ(frames[1].direction, modsim::FrameDirection::Sent);
      EXPECT_EQ(frames[1].raw, answer);
    }
    async::block_on(rt_->stop_device());
    rt_.reset();
    port_ = free_port();
  }
}

// A stop while a fault delay holds an answer back: the request has been read, so its answer is
// still written, past the stop's common grace (the delay is longer); then the connection ends.
TEST_F(TcpDevice, AStopDuringADelayStillWritesTheAnswerThenEnds) {
  // What the master saw: the answer, then whether the device ended the connection.
  using Master = std::function<std::string(std::uint16_t port)>;
  const auto raw = [](Bytes request, std::size_t answer_size) -> Master {
    return [=](std::uint16_t port) {
      Client m(port);
      m.send(request);
      const Bytes answer = m.recv(answer_size);
      return to_hex(answer) + (m.closed_by_peer() ? " end" : " open");
    };
  };
  const Master libmodbus = [](std::uint16_t port) -> std::string {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) return "no context";
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 30, 0);
    std::string seen = "no connection";
    if (modbus_connect(ctx) == 0) {
      std::uint16_t reg = 0xFFFF;
      const int first = modbus_read_registers(ctx, 0, 1, &reg);
      const int second = modbus_read_registers(ctx, 0, 1, &reg);
      seen = fmt::format("{} {} {}", first, reg, second < 0 ? "end" : "open");
    }
    modbus_close(ctx);
    modbus_free(ctx);
    return seen;
  };
  struct Case {
    const char* name;
    const char* connection;
    Master master;
    std::string seen;
  };
  const Bytes rtu_answer = rtu_frame(1, hex("03 02 0000"));
  const Case cases[] = {
      {"MBAP", "tcp", raw(mbap(7, 1, hex("03 0000 0001")), 11), "0007000000050103020000 end"},
      {"RTU over TCP", "rtu_over_tcp", raw(rtu_frame(1, hex("03 0000 0001")), rtu_answer.size()),
       to_hex(rtu_answer) + " end"},
      {"libmodbus master", "tcp", libmodbus, "1 0 end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(tcp_project(port_, R"({"mode":"fixed","unit_id":1})", R"(,"fault":{"delay":{"kind":"fixed","millis":1500}})",
                      c.connection));
    std::string seen;
    std::thread master([&, port = port_] { seen = c.master(port); });
    // The request's record leaves as the delay begins.
    std::vector<modsim::ModbusFrameEvent> frames;
    const bool delaying = frames_until(frames, 1);
    async::block_on(rt_->stop_device());
    master.join();
    ASSERT_TRUE(delaying);
    EXPECT_EQ(seen, c.seen);
    rt_.reset();
    port_ = free_port();
  }
}

// A delay may play a device that does not answer (minutes, longer than any master waits): a stop
// does not wait for such an answer. The connection is cut, with nothing sent, within the bound.
TEST_F(TcpDevice, AStopDoesNotWaitForAnAnswerDueMuchLater) {
  start(tcp_project(port_, R"({"mode":"fixed","unit_id":1})", R"(,"fault":{"delay":{"kind":"fixed","millis":3600000}})"));
  Client m(port_);
  m.send(mbap(7, 1, hex("03 0000 0001")));
  std::vector<modsim::ModbusFrameEvent> frames;
  ASSERT_TRUE(frames_until(frames, 1));
  auto stopped = std::async(std::launch::async, [&] { async::block_on(rt_->stop_device()); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(m.recv(1, 10s).empty());
  EXPECT_TRUE(m.closed_by_peer(10s));
}

TEST_F(TcpDevice, LibmodbusMasterReadsAndWrites) {
  start(tcp_project(
      port_, R"({"mode":"fixed","unit_id":1})",
      R"(,"simulations":[{"area":"input_registers","address":10,"format":"float","sim":{"kind":"constant","value":{"F32":1.5}}}])"));
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, 1);
  ASSERT_EQ(modbus_connect(ctx), 0);
  std::uint16_t regs[3] = {7, 8, 9};
  EXPECT_EQ(modbus_write_registers(ctx, 100, 3, regs), 3);
  std::uint16_t back[3] = {};
  EXPECT_EQ(modbus_read_registers(ctx, 100, 3, back), 3);
  EXPECT_EQ(back[2], 9);
  std::uint16_t f[2] = {};
  EXPECT_EQ(modbus_read_input_registers(ctx, 10, 2, f), 2);
  EXPECT_EQ(f[0], 0x3FC0);
  EXPECT_EQ(modbus_write_bit(ctx, 3, 1), 1);
  std::uint8_t bits[4] = {};
  EXPECT_EQ(modbus_read_bits(ctx, 0, 4, bits), 4);
  EXPECT_EQ(bits[3], 1);
  EXPECT_EQ(modbus_read_registers(ctx, 9999, 2, back), -1);
  EXPECT_EQ(errno, EMBXILADD);
  modbus_close(ctx);
  modbus_free(ctx);
}

// ---- hostile masters: none may crash the server or keep a descriptor, permit or task ----

// Sockets this process holds (the async runtime opens other descriptors as it pleases).
std::size_t open_sockets() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char target[64] = {};
      const auto path = fmt::format("/proc/self/fd/{}", e->d_name);
      if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
        ++n;
    }
    ::closedir(d);
  }
  return n;
}

int raw_connect(std::uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HostileMaster : public TcpDevice {
 protected:
  // The device still answers a well-behaved master.
  void expect_served() {
    Client c(port_);
    c.send(mbap(77, 1, hex("03 0000 0001")));
    EXPECT_EQ(to_hex(read_mbap_pdu(c)), "03020000");
  }
};

// Fills both socket buffers with answers the master never reads, so the answer write blocks.
void flood_without_reading(int fd) {
  const Bytes request = mbap(1, 1, hex("03 0000 007D"));  // 250-byte answers
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int stalls = 0;
  while (std::chrono::steady_clock::now() < deadline && stalls < 20) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      ++stalls;
      std::this_thread::sleep_for(20ms);
    } else {
      stalls = 0;
    }
  }
}

TEST_F(HostileMaster, ThatNeverReadsIsCutOffAtTheRequestLimit) {
  start(tcp_project(port_), 300ms);
  const int fd = raw_connect(port_, 4096);
  ASSERT_GE(fd, 0);
  flood_without_reading(fd);
  // The session is stuck in its answer write; it must not hold the connection for ever (a loaded
  // machine may take a while to work through the flood before the write blocks).
  EXPECT_TRUE(clients_become(0));
  ::close(fd);
  expect_served();
}

TEST_F(HostileMaster, ThoseThatNeverReadDoNotHoldUpAStop) {
  start(tcp_project(port_));
  // Several at once: the stop's grace for unfinished answers is one, not one per connection.
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(raw_connect(port_, 4096));
    ASSERT_GE(fds.back(), 0);
    flood_without_reading(fds.back());
  }
  const auto t0 = std::chrono::steady_clock::now();
  async::block_on(rt_->stop_device());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  rt_.reset();
  for (int fd : fds) ::close(fd);
}

TEST_F(HostileMaster, ConnectStormDoesNotKeepIdleConnectionsAlive) {
  start(tcp_project(port_), 300ms);
  Client idle(port_);
  ASSERT_TRUE(clients_become(1));
  // Another master connects for every poll, more often than idle connections are looked for.
  std::atomic<bool> stop{false};
  std::thread storm([&] {
    while (!stop) {
      const int fd = raw_connect(port_);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool closed = idle.closed_by_peer();
  stop = true;
  storm.join();
  EXPECT_TRUE(closed);
}

TEST_F(HostileMaster, TrickledFrameIsCutOffAtTheRequestLimit) {
  start(tcp_project(port_), 300ms);
  const int fd = raw_connect(port_);
  ASSERT_GE(fd, 0);
  // One byte of a read request every 100 ms: every byte is fresh, the frame never completes in time.
  const Bytes request = mbap(1, 1, hex("03 0000 0001"));
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  for (std::size_t i = 0; i < request.size() && !closed; ++i) {
    (void)::send(fd, &request[i], 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      std::uint8_t b;
      closed = ::recv(fd, &b, 1, 0) <= 0;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  ::close(fd);
  EXPECT_TRUE(clients_become(0));
}

TEST_F(HostileMaster, HalfClosedMasterGetsItsAnswerThenTheConnectionEnds) {
  start(tcp_project(port_));
  Client c(port_);
  c.send(mbap(5, 1, hex("03 0000 0001")));
  // Half-close before the answer arrives.
  c.shutdown_send();
  EXPECT_EQ(to_hex(read_mbap_pdu(c)), "03020000");
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_TRUE(clients_become(0));
}

struct GarbageCase {
  const char* name;
  const char* connection;
};

class Garbage : public HostileMaster, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(Garbage, NeverCrashesAndLeavesNothingBehind) {
  start(tcp_project(port_, R"({"mode":"fixed","unit_id":1})", "", GetParam().connection));
  const auto before = open_sockets();
  std::mt19937 rng(1234);
  for (int i = 0; i < 200; ++i) {
    const int fd = raw_connect(port_);
    ASSERT_GE(fd, 0);
    Bytes junk(1 + rng() % 600);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    // Some look like MBAP headers, so that the body reader is exercised too.
    if (i % 3 == 0 && junk.size() > 7) junk[2] = junk[3] = 0;
    (void)::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    if (i % 2 == 0) ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
  EXPECT_TRUE(clients_become(0));
  EXPECT_TRUE(eventually([&] { return open_sockets() <= before; })) << open_sockets() << " > " << before;
  if (std::string_view(GetParam().connection) == "tcp") expect_served();
}

INSTANTIATE_TEST_SUITE_P(Table, Garbage,
                         ::testing::Values(GarbageCase{"mbap", "tcp"}, GarbageCase{"rtu_over_tcp", "rtu_over_tcp"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileMaster, ConnectFloodLeaksNothing) {
  start(tcp_project(port_));
  const auto before = open_sockets();
  // 1100 open at once, more than the device's 1024 connection permits; the rest wait in the backlog.
  std::vector<int> open;
  for (int i = 0; i < 1100; ++i) {
    const int fd = raw_connect(port_);
    if (fd >= 0) open.push_back(fd);
  }
  for (int fd : open) ::close(fd);
  // Then connect-and-go.
  for (int i = 0; i < 400; ++i) {
    const int fd = raw_connect(port_);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(clients_become(0));
  EXPECT_TRUE(eventually([&] { return open_sockets() <= before; })) << open_sockets() << " > " << before;
  // Every permit came back: a full house of masters is served again.
  std::vector<std::unique_ptr<Client>> full;
  for (int i = 0; i < 1024; ++i) full.push_back(std::make_unique<Client>(port_));
  EXPECT_TRUE(clients_become(1024)) << clients();
  full.back()->send(mbap(9, 1, hex("03 0000 0001")));
  EXPECT_EQ(to_hex(read_mbap_pdu(*full.back())), "03020000");
}

TEST_F(TcpDevice, PymodbusMasterReadsAndWrites) {
  // Debian's own interpreter: it is the one that sees the python3-pymodbus package.
  // The peers below come with scripts/bootstrap: a missing one is a broken set-up, never a skip.
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "no /usr/bin/python3: run scripts/bootstrap";
  start(tcp_project(port_));
  const auto out = run_command(fmt::format("timeout 20 /usr/bin/python3 masters/pymodbus_master.py {} 2>&1", port_));
  ASSERT_EQ(out.find("No module named"), std::string::npos)
      << "pymodbus or a module it needs is missing: run scripts/bootstrap\n"
      << out;
  EXPECT_NE(out.find("w True"), std::string::npos) << out;
  EXPECT_NE(out.find("r [11, 22, 33]"), std::string::npos) << out;
  EXPECT_NE(out.find("c [False, False, False]"), std::string::npos) << out;
  EXPECT_NE(out.find("e True 2"), std::string::npos) << out;
  // Device identification: stream access from object 0 gives the basic objects in one answer,
  // individual access the one object asked for.
  EXPECT_NE(out.find("i 1 0 [(0, 'Velk'), (1, 'ModSim'), (2, '0.1.0')]"), std::string::npos) << out;
  EXPECT_NE(out.find("i 4 0 [(0, 'Velk')]"), std::string::npos) << out;
}

TEST_F(TcpDevice, MbpollReadsSimulatedRegisters) {
  ASSERT_EQ(::access("/usr/bin/mbpoll", X_OK), 0) << "no mbpoll: run scripts/bootstrap";
  start(tcp_project(
      port_, R"({"mode":"fixed","unit_id":3})",
      R"(,"simulations":[{"area":"holding_registers","address":0,"sim":{"kind":"constant","value":{"U16":4660}}}])"));
  // mbpoll counts references from 1.
  const auto out = run_command(fmt::format("timeout 10 mbpoll -m tcp -a 3 -r 1 -c 2 -1 -p {} 127.0.0.1 2>&1", port_));
  EXPECT_NE(out.find("[1]: \t4660"), std::string::npos) << out;
  EXPECT_NE(out.find("[2]: \t0"), std::string::npos) << out;
}

}  // namespace
}  // namespace velk::testing
