// A meter on TCP (port 0) and reading devices on loopback.
#include "reading_device.hpp"

#include <velk/transport/server.hpp>

namespace velk::dlt645::testing {
namespace {

const MeterAddress kBroadcast{{0x99, 0x99, 0x99, 0x99, 0x99, 0x99}};

// The octets of several frames and fragments, as one write.
Bytes joined(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TcpMeter : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.address = kMeter;
    config_.frame_timeout = 200ms;
    log_.attach(config_);
    start();
  }
  void start() {
    auto server =
        async::block_on(Dlt645Server::bind_tcp(*core::Endpoint::parse("tcp://127.0.0.1:0"), config_, make_store()));
    ASSERT_TRUE(server) << server.error().message();
    port_ = *server->local_port();
    meter_ = MeterServer::start(
        *server, stop_, [this](const std::optional<Dlt645ServerError>& e) { ended_ = e ? e->message() : "stopped"; });
  }
  void TearDown() override {
    if (meter_) async::block_on(meter_->stop());
  }

  Dlt645ServerConfig config_;
  FrameLog log_;
  async::CancellationToken stop_;
  std::unique_ptr<MeterServer> meter_;
  std::uint16_t port_ = 0;
  std::string ended_;
};

TEST_F(TcpMeter, AnswersReadsWritesAndErrors) {
  auto device = ReadingDevice::tcp(port_);
  const struct {
    const char* name;
    Bytes request;
    std::string reply;
  } cases[] = {
      {"read energy", request(0x11, "00 00 01 00"), "91 | 00 00 01 00 56 34 12 00"},
      {"unknown identifier", request(0x11, "FF 00 01 00"), "D1 | 40 FF 00 01 00"},
      {"wrong password", request(0x14, "00 04 00 04 12 34 56 00 00 00 00 00 09 00"), "D4 | 08 00 04 00 04"},
      {"right password", request(0x14, "00 04 00 04 12 34 56 78 00 00 00 00 09 00"), "94 | 00 04 00 04"},
      {"read written", request(0x11, "00 04 00 04"), "91 | 00 04 00 04 09 00"},
      // A broadcast time setting is never answered; the next request gets its own reply only.
      {"broadcast time sync", request(0x08, "00 00 12 01 01 26", kBroadcast), "none"},
      {"after time sync", request(0x11, "00 01 01 02"), "91 | 00 01 01 02 05 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(device.ask(c.request, c.reply == "none" ? 300ms : 30'000ms), c.reply) << c.name;

  // The request is published before its reply.
  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "R " + to_hex(cases[0].request));
  EXPECT_EQ(lines[1].substr(0, 2), "S ");
}

TEST_F(TcpMeter, MastersAreCountedAndServedIndependently) {
  auto clients = meter_->server().watch_clients();
  {
    auto a = ReadingDevice::tcp(port_);
    auto b = ReadingDevice::tcp(port_);
    EXPECT_TRUE(eventually([&] { return meter_->server().clients() == 2; }));
    // The watch is sent just after the count moves, so it may be a moment behind it.
    EXPECT_TRUE(watch_until(clients, 2u));
    // A request that cannot be handled closes its own connection, without a reply.
    a.send(request(0x11, "00 01"));
    EXPECT_TRUE(a.closed_by_peer());
    EXPECT_EQ(b.ask(request(0x11, "00 00 01 00")), "91 | 00 00 01 00 56 34 12 00");
    EXPECT_TRUE(eventually([&] { return meter_->server().clients() == 1; }));
  }
  EXPECT_TRUE(watch_until(clients, 0u));
  EXPECT_TRUE(meter_->running());
}

TEST_F(TcpMeter, StalledHalfFrameIsDroppedAndConnectionStays) {
  auto device = ReadingDevice::tcp(port_);
  const auto read = request(0x11, "00 00 01 00");
  device.send(std::span(read).first(9));
  // The whole frame goes only once the half frame was dropped: on a loaded machine a fixed pause
  // could end before the meter's stall timer ran, and the two would be read as one frame.
  ASSERT_TRUE(eventually([&] { return !log_.lines().empty(); }));
  EXPECT_EQ(device.ask(read), "91 | 00 00 01 00 56 34 12 00");
  const auto lines = log_.lines();
  EXPECT_EQ(lines.front(), "R " + to_hex(std::span(read).first(9)) + " [frame stalled after 200ms]");

  // Octets that keep coming, each within the limit, never stall a frame.
  for (std::size_t i = 0; i < read.size(); ++i) {
    device.send(std::span(read).subspan(i, 1));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(to_hex(device.reply().value().data()), "00 00 01 00 56 34 12 00");
}

// More peers than the meter's places, each with a frame begun and never finished: a master that
// connects after all of them is answered at once, in the place of the peer that has gone longest
// without a whole frame.
TEST_F(TcpMeter, PeersThatNeverFinishAFrameCannotHoldTheMeter) {
  constexpr std::size_t kSlow = kMaxMeterConnections + 36;  // the unserved ones fit the listen queue
  const Bytes begun{0x68};
  std::vector<ReadingDevice> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow.push_back(ReadingDevice::tcp(port_));
    slow.back().send(begun);
  }
  ASSERT_TRUE(eventually([&] { return meter_->server().clients() == kMaxMeterConnections; }));
  const auto t0 = std::chrono::steady_clock::now();
  auto master = ReadingDevice::tcp(port_);
  EXPECT_EQ(master.ask(request(0x11, "00 00 01 00"), 5000ms), "91 | 00 00 01 00 56 34 12 00");
  const auto served = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("served_ms", static_cast<int>(served.count()));
  EXPECT_TRUE(slow.front().closed_by_peer(5000ms));
  // A place given way is counted until its task ends, just after its socket closed.
  EXPECT_TRUE(eventually([&] { return meter_->server().clients() <= kMaxMeterConnections; }))
      << meter_->server().clients();
}

// Reading devices the meter has answered keep their places; only a connection that never completed
// an exchange gives way. With every place held by answered devices, a newcomer's connection is
// closed at once and each of them is still answered.
TEST_F(TcpMeter, AnsweredReadingDevicesKeepTheirPlaces) {
  const auto read = request(0x11, "00 00 01 00");
  const std::string answer = "91 | 00 00 01 00 56 34 12 00";
  constexpr std::size_t kQuiet = 0;
  std::vector<ReadingDevice> devices;
  for (std::size_t i = 0; i < kMaxMeterConnections; ++i) {
    devices.push_back(ReadingDevice::tcp(port_));
    if (i != kQuiet) {
      ASSERT_EQ(devices.back().ask(read), answer) << i;
    }
  }
  ASSERT_TRUE(eventually([&] { return meter_->server().clients() == kMaxMeterConnections; }));
  auto late = ReadingDevice::tcp(port_);
  EXPECT_EQ(late.ask(read, 5000ms), answer);
  EXPECT_TRUE(devices[kQuiet].closed_by_peer(5000ms));
  // The evicted session's place is given back when its task ends, just after its socket closed.
  ASSERT_TRUE(eventually([&] { return meter_->server().clients() == kMaxMeterConnections; }));

  auto refused = ReadingDevice::tcp(port_);
  EXPECT_TRUE(refused.closed_by_peer(5000ms));
  for (std::size_t i = 0; i < devices.size(); ++i)
    if (i != kQuiet) {
      EXPECT_EQ(devices[i].ask(read), answer) << i;
    }
  EXPECT_EQ(late.ask(read), answer);
}

// Waiting for a request has no limit: a connection quiet for longer than the write limit is still
// answered (concentrators poll rarely on one connection).
TEST_F(TcpMeter, AQuietConnectionKeepsItsPlace) {
  async::block_on(meter_->stop());
  config_.write_limit = 50ms;
  start();
  auto device = ReadingDevice::tcp(port_);
  const auto read = request(0x11, "00 00 01 00");
  // Half a frame, dropped as stalled after 200 ms: the connection has waited four write limits.
  device.send(std::span(read).first(9));
  ASSERT_TRUE(eventually([&] { return !log_.lines().empty(); }));
  EXPECT_EQ(device.ask(read), "91 | 00 00 01 00 56 34 12 00");
}

TEST_F(TcpMeter, StopClosesConnectionsAndMeterStartsAgain) {
  auto device = ReadingDevice::tcp(port_);
  EXPECT_EQ(device.ask(request(0x11, "00 00 01 00")), "91 | 00 00 01 00 56 34 12 00");
  async::block_on(meter_->stop());
  EXPECT_FALSE(meter_->running());
  EXPECT_TRUE(device.closed_by_peer());
  EXPECT_EQ(ended_, "stopped");

  start();
  EXPECT_TRUE(meter_->running());
  auto again = ReadingDevice::tcp(port_);
  EXPECT_EQ(again.ask(request(0x11, "00 00 01 00")), "91 | 00 00 01 00 56 34 12 00");
}

TEST_F(TcpMeter, MasterThatStopsReadingDoesNotHoldTheStop) {
  // Requests pile up until the meter's replies fill both socket buffers and its write waits.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  const auto read = request(0x11, "00 00 01 00");
  Bytes burst;
  for (int i = 0; i < 256; ++i) burst.insert(burst.end(), read.begin(), read.end());
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) {
      if (errno != EAGAIN) break;
      std::this_thread::sleep_for(20ms);
      // Blocked both ways once a second attempt after a pause still finds no room.
      if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  async::block_on(meter_->stop());
  // Within the skeleton's stop grace: the waiting write gave way to the token, it was not cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, transport::kStopGrace - 100ms);
  EXPECT_FALSE(meter_->running());
  ::close(fd);
}

// A stop ends a connection whatever its read waits for: nothing, the rest of a begun frame (the
// stall limit far off), or the next request after an answer.
TEST_F(TcpMeter, StopEndsEveryWaitingRead) {
  async::block_on(meter_->stop());
  config_.frame_timeout = std::chrono::hours(1);
  start();
  const auto read = request(0x11, "00 00 01 00");
  auto silent = ReadingDevice::tcp(port_);
  auto begun = ReadingDevice::tcp(port_);
  begun.send(std::span(read).first(9));
  auto answered = ReadingDevice::tcp(port_);
  ASSERT_EQ(answered.ask(read), "91 | 00 00 01 00 56 34 12 00");
  ASSERT_TRUE(eventually([&] { return meter_->server().clients() == 3; }));
  const auto t0 = std::chrono::steady_clock::now();
  async::block_on(meter_->stop());
  // Within the skeleton's stop grace: each read gave way to the token, none was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, transport::kStopGrace - 100ms);
  EXPECT_EQ(ended_, "stopped");
  const struct {
    const char* name;
    ReadingDevice& device;
  } cases[] = {{"silent", silent}, {"half a frame", begun}, {"after an answer", answered}};
  for (const auto& c : cases) EXPECT_TRUE(c.device.closed_by_peer(5000ms)) << c.name;
  // The half frame was neither answered nor taken for a stall.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("stalled"), std::string::npos) << line;
}

// The stall limit runs from the last octets, also when they came in the read that brought a whole
// request before them: the request is answered, the rest is dropped as stalled, the connection
// stays and its next request is answered.
TEST_F(TcpMeter, HalfAFrameBehindARequestStallsAfterItsAnswer) {
  auto device = ReadingDevice::tcp(port_);
  const auto read = request(0x11, "00 00 01 00");
  Bytes both = read;
  both.insert(both.end(), read.begin(), read.begin() + 9);
  device.send(both);
  EXPECT_EQ(to_hex(device.reply().value().data()), "00 00 01 00 56 34 12 00");
  ASSERT_TRUE(eventually([&] { return log_.lines().size() >= 3; }));
  EXPECT_EQ(log_.lines()[2], "R " + to_hex(std::span(read).first(9)) + " [frame stalled after 200ms]");
  EXPECT_EQ(device.ask(read), "91 | 00 00 01 00 56 34 12 00");
}

// A request with a bad checksum is shown as refused, and its octets, searched through for a frame
// start, once more as skipped: at the next whole frame, or when the master hangs up. No record is
// lost or repeated, whatever comes around it.
TEST_F(TcpMeter, BadChecksumIsShownRefusedThenSkipped) {
  const auto read = request(0x11, "00 00 01 00");
  auto bad = request(0x11, "00 00 00 00");
  bad[bad.size() - 2] ^= 0x01;
  const Bytes wake = hex("FE FE FE FE");
  const auto half = std::span(read).first(9);
  const std::string refused = "R " + to_hex(bad) + " [DLT645 frame checksum mismatch: expected 0xB2, got 0xB3]";
  const std::string skipped = "R " + to_hex(bad) + " [framing resynchronised]";
  const std::string good = "R " + to_hex(read);
  const std::string answer = "91 | 00 00 01 00 56 34 12 00";
  enum class Then { HangUp, Ask, StallThenAsk };
  const struct {
    const char* name;
    Bytes sent;
    Then then;
    std::vector<std::string> records;  // before the answer's own record, if any
  } cases[] = {
      {"alone, then the master hangs up", bad, Then::HangUp, {refused, skipped}},
      {"followed by a good request", bad, Then::Ask, {refused, skipped, good}},
      {"wake-up octets before it",
       joined({wake, bad}),
       Then::Ask,
       {refused, "R " + to_hex(wake) + " " + to_hex(bad) + " [framing resynchronised]", good}},
      // The stalled octets are taken at once; the skipped ones wait for the next whole frame.
      {"a frame cut by the stall behind it",
       joined({bad, half}),
       Then::StallThenAsk,
       {refused, "R " + to_hex(half) + " [frame stalled after 200ms]", skipped, good}},
  };
  for (const auto& c : cases) {
    const std::size_t before = log_.lines().size();
    const auto since = [&] {
      const auto all = log_.lines();
      return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    {
      auto device = ReadingDevice::tcp(port_);
      // Counted, so that the count back at 0 tells the session ended (and showed what it held).
      ASSERT_TRUE(eventually([&] { return meter_->server().clients() == 1; })) << c.name;
      device.send(c.sent);
      if (c.then == Then::StallThenAsk) {
        ASSERT_TRUE(eventually([&] { return since().size() >= 2; })) << c.name;
      }
      if (c.then != Then::HangUp) {
        EXPECT_EQ(device.ask(read), answer) << c.name;
      }
    }
    ASSERT_TRUE(eventually([&] { return meter_->server().clients() == 0; })) << c.name;
    auto records = since();
    if (c.then != Then::HangUp) {
      ASSERT_FALSE(records.empty()) << c.name;
      EXPECT_TRUE(records.back().starts_with("S ")) << c.name << ": " << records.back();
      records.pop_back();
    }
    EXPECT_EQ(records, c.records) << c.name;
  }
}

// Requests that reach the meter together, or that a master sends the moment it has its answer, are
// each answered in order: none is left in the socket unread.
TEST_F(TcpMeter, PipelinedAndBackToBackRequestsAreEachAnswered) {
  const auto read = request(0x11, "00 00 01 00");
  const auto voltage = request(0x11, "00 01 01 02");
  const std::string read_reply = "00 00 01 00 56 34 12 00";
  const std::string voltage_reply = "00 01 01 02 05 22";
  const struct {
    const char* name;
    std::vector<Bytes> writes;  // sent one after the other, without waiting for answers
    std::vector<std::string> replies;
  } cases[] = {
      {"two in one write", {joined({read, voltage})}, {read_reply, voltage_reply}},
      {"one and a half, then the rest",
       {joined({read, std::span(voltage).first(5)}), Bytes(voltage.begin() + 5, voltage.end())},
       {read_reply, voltage_reply}},
      {"wake-up octets between them", {joined({read, hex("FE FE FE FE"), voltage})}, {read_reply, voltage_reply}},
      // The meter's read (256 octets) ends exactly with the first request: the second is still in
      // the socket when the first is answered.
      {"a full read, the next request behind it",
       {joined({Bytes(256 - read.size(), 0xFE), read, voltage})},
       {read_reply, voltage_reply}},
      {"twenty in one write",
       {[&] {
         Bytes b;
         for (int i = 0; i < 20; ++i) b.insert(b.end(), read.begin(), read.end());
         return b;
       }()},
       std::vector<std::string>(20, read_reply)},
  };
  for (const auto& c : cases) {
    auto device = ReadingDevice::tcp(port_);
    // A few rounds, each after an answer, so that the meter's read is waiting when the writes come
    // (as a rule: the master cannot know), and its answers go at once.
    for (int round = 0; round < 10; ++round) {
      ASSERT_EQ(device.ask(read), "91 | " + read_reply) << c.name;
      for (const auto& w : c.writes) device.send(w);
      for (std::size_t i = 0; i < c.replies.size(); ++i) {
        const auto f = device.reply(5000ms);
        ASSERT_TRUE(f) << c.name << ": round " << round << ", reply " << i;
        EXPECT_EQ(to_hex(f->data()), c.replies[i]) << c.name << ": reply " << i;
      }
    }
  }

  // A master polling as fast as it can: each request goes as soon as the answer before it came.
  auto device = ReadingDevice::tcp(port_);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(device.ask(read, 5000ms), "91 | " + read_reply) << i;
}

// A master that ends its side with its request still gets the answer, then the connection closes;
// one that closes at once costs only its connection.
TEST_F(TcpMeter, AMasterThatClosesAfterItsRequest) {
  const auto read = request(0x11, "00 00 01 00");
  for (int i = 0; i < 50; ++i) {
    auto device = ReadingDevice::tcp(port_);
    ASSERT_EQ(device.ask(read), "91 | 00 00 01 00 56 34 12 00") << i;
    device.send(read);
    device.shut_write();
    EXPECT_EQ(to_hex(device.reply(5000ms).value().data()), "00 00 01 00 56 34 12 00") << i;
    EXPECT_TRUE(device.closed_by_peer(5000ms)) << i;
  }
  for (int i = 0; i < 50; ++i) {
    auto device = ReadingDevice::tcp(port_);
    ASSERT_EQ(device.ask(read), "91 | 00 00 01 00 56 34 12 00") << i;
    device.send(read);
  }
  EXPECT_TRUE(eventually([&] { return meter_->server().clients() == 0; })) << meter_->server().clients();
  auto device = ReadingDevice::tcp(port_);
  EXPECT_EQ(device.ask(read), "91 | 00 00 01 00 56 34 12 00");
  EXPECT_TRUE(meter_->running());
  EXPECT_EQ(ended_, "");
}

TEST_F(TcpMeter, PeersThatResetAtOnceCostOnlyTheirConnection) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  auto device = ReadingDevice::tcp(port_);
  EXPECT_EQ(device.ask(request(0x11, "00 00 01 00")), "91 | 00 00 01 00 56 34 12 00");
  EXPECT_TRUE(meter_->running());
  EXPECT_EQ(ended_, "");
}

TEST_F(TcpMeter, ParentTokenStopsTheMeter) {
  stop_.cancel();
  EXPECT_TRUE(eventually([&] { return !meter_->running(); }));
}

}  // namespace
}  // namespace velk::dlt645::testing
