// A meter on a serial line (a pseudo-terminal pair made by socat) and a reading device on the far end.
#include "reading_device.hpp"

namespace velk::dlt645::testing {
namespace {

class SerialMeter : public ::testing::Test {
 protected:
  void start(AddressWidth version = AddressWidth::V2007) {
    ASSERT_TRUE(pty_.ok()) << "socat is needed for the serial tests";
    Dlt645ServerConfig config;
    config.version = version;
    config.address = kMeter;
    config.frame_timeout = 200ms;
    if (version == AddressWidth::V1997) config.password_len = config.op_code_len = 0;
    log_.attach(config);
    auto server = async::block_on(Dlt645Server::open_serial(pty_.meter_uri(), config, make_store()));
    ASSERT_TRUE(server) << server.error().message();
    meter_ = MeterServer::start(*server, stop_, [this](const std::optional<Dlt645ServerError>& e) {
      ended_ = e ? e->message() : "stopped";
      ended_flag_ = true;
    });
    device_ = pty_.open_master(version != AddressWidth::V1997);
  }
  void TearDown() override {
    if (meter_) async::block_on(meter_->stop());
  }

  PtyPair pty_;
  async::CancellationToken stop_;
  FrameLog log_;
  std::unique_ptr<MeterServer> meter_;
  ReadingDevice device_;
  std::string ended_;
  std::atomic<bool> ended_flag_{false};
};

TEST_F(SerialMeter, ServesReadsAndGoesOnAfterMalformedRequest) {
  start();
  EXPECT_EQ(device_.ask(request(0x11, "00 00 01 00")), "91 | 00 00 01 00 56 34 12 00");
  // A read with only 2 DATA octets cannot be handled: published as rejected, no reply, and the
  // meter keeps serving its line.
  const auto malformed = request(0x11, "00 01");
  EXPECT_EQ(device_.ask(malformed, 300ms), "none");
  EXPECT_TRUE(meter_->running());
  EXPECT_EQ(device_.ask(request(0x11, "00 01 01 02")), "91 | 00 01 01 02 05 22");
  EXPECT_TRUE(eventually([&] {
    const auto lines = log_.lines();
    return std::ranges::find(lines, "R " + to_hex(malformed) + " [invalid DLT645 frame: DATA shorter than DI]") !=
           lines.end();
  }));
  EXPECT_FALSE(ended_flag_);
}

TEST_F(SerialMeter, GarbageStallAndTimeSync) {
  start();
  // Garbage, then a frame: the garbage is shown once, before the frame and its reply.
  auto stream = hex("00 FF 68 11");
  const auto read = request(0x11, "00 00 01 00");
  stream.insert(stream.end(), read.begin(), read.end());
  EXPECT_EQ(device_.ask(stream), "91 | 00 00 01 00 56 34 12 00");
  // Half a frame, then silence: dropped as stalled, and the next whole frame is served.
  device_.send(std::span(read).first(7));
  std::this_thread::sleep_for(400ms);
  // A broadcast time setting is carried out, never answered.
  const MeterAddress broadcast{{0x99, 0x99, 0x99, 0x99, 0x99, 0x99}};
  EXPECT_EQ(device_.ask(request(0x08, "00 00 12 01 01 26", broadcast), 300ms), "none");
  EXPECT_EQ(device_.ask(read), "91 | 00 00 01 00 56 34 12 00");
  EXPECT_EQ(to_hex(*meter_->server().store()->last_time()), "00 00 12 01 01 26");

  const auto lines = log_.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "R 00 FF 68 11 [framing resynchronised]");
  EXPECT_EQ(lines[1], "R " + to_hex(read));
  EXPECT_TRUE(lines[2].starts_with("S "));
  EXPECT_EQ(lines[3], "R " + to_hex(std::span(read).first(7)) + " [frame stalled after 200ms]");
}

TEST_F(SerialMeter, Form1997) {
  start(AddressWidth::V1997);
  const MeterAddress own{{0x01, 0, 0, 0, 0, 0}};
  EXPECT_EQ(device_.ask(request(0x01, "00 01 00", own, false)), "81 | 00 01 00 56 34 12 00");
  EXPECT_EQ(device_.ask(request(0x05, "", MeterAddress{{0x99, 0x99, 0x99, 0x99, 0, 0}}, false)), "85 | 01 00 00 00");
}

TEST_F(SerialMeter, LineThatGoesAwayEndsTheMeterVisibly) {
  start();
  EXPECT_EQ(device_.ask(request(0x11, "00 00 01 00")), "91 | 00 00 01 00 56 34 12 00");
  pty_.kill_socat();
  EXPECT_TRUE(eventually([&] { return ended_flag_.load(); }));
  EXPECT_FALSE(meter_->running());
  // Ended with the line's error, never as though it had been stopped.
  EXPECT_NE(ended_, "stopped");
}

TEST_F(SerialMeter, StopEndsAndAnotherServerTakesTheLine) {
  start();
  async::block_on(meter_->stop());
  EXPECT_FALSE(meter_->running());
  EXPECT_EQ(ended_, "stopped");
  // A meter that is not running can be started again once the old one has let go of the line.
  meter_.reset();
  auto server = async::block_on(Dlt645Server::open_serial(pty_.meter_uri(), Dlt645ServerConfig{}, make_store()));
  ASSERT_TRUE(server) << server.error().message();
  meter_ = MeterServer::start(*server, stop_);
  EXPECT_TRUE(meter_->running());
  EXPECT_EQ(device_.ask(request(0x11, "00 00 01 00")), "91 | 00 00 01 00 56 34 12 00");
}

}  // namespace
}  // namespace velk::dlt645::testing
