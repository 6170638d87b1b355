// Serial RTU and ASCII over a pseudo-terminal pair made by socat.
#include "harness.hpp"

#include "velk/modbus/frame.hpp"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <random>

extern char** environ;

namespace velk::testing {
namespace {

// Two linked pseudo-terminals: the device opens one end, the test is the master on the other.
class PtyPair {
 public:
  PtyPair() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("velk-modbus-pty-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    device_ = (dir_ / "device").string();
    master_ = (dir_ / "master").string();
    const std::string a = "pty,raw,echo=0,link=" + device_;
    const std::string b = "pty,raw,echo=0,link=" + master_;
    char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
    ok_ = ::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) == 0;
    ok_ = ok_ && eventually([&] { return std::filesystem::exists(device_) && std::filesystem::exists(master_); });
  }
  ~PtyPair() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  void kill_socat() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& device_path() const { return device_; }
  const std::string& master_path() const { return master_; }

  void open_master() {
    fd_ = ::open(master_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(fd_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  void send(const Bytes& b) { ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Whatever arrives until the line has been quiet for `quiet`, at most `limit`. The default bounds
  // an answer that never comes; one that must not come is given a short bound.
  Bytes recv(std::chrono::milliseconds limit = 30'000ms, std::chrono::milliseconds quiet = 100ms) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const int wait = out.empty() ? static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now())
                                                          .count())
                                   : static_cast<int>(quiet.count());
      if (::poll(&p, 1, std::max(wait, 1)) <= 0) break;
      std::uint8_t buf[600];
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string device_;
  std::string master_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ok_ = false;
};

Bytes rtu(std::uint8_t unit, const Bytes& pdu) {
  Bytes out;
  modbus::rtu::encode_to(unit, pdu, out);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class SerialDevice : public ::testing::Test {
 protected:
  void start(std::string_view mode) {
    ASSERT_TRUE(pty_.ok()) << "socat is needed for the serial tests";
    const auto json = fmt::format(
        R"({{"format_version":2,"name":"t","devices":[{{"id":"ser","name":"s","connection":{{"type":"serial","uri":"serial://{}?baud=19200","mode":"{}","baud_rate":1200}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}}]}})",
        pty_.device_path(), mode);
    rt_ = make_runtime(json);
    frames_ = rt_->subscribe_frames();
    auto r = async::block_on(rt_->start_device());
    ASSERT_TRUE(r) << r.error().message();
    pty_.open_master();
  }
  void TearDown() override {
    if (rt_) async::block_on(rt_->stop_device());
  }
  std::vector<modsim::ModbusFrameEvent> undecodable() {
    std::vector<modsim::ModbusFrameEvent> out;
    for (auto& f : drain(*frames_))
      if (f.kind == modsim::FrameKind::Undecodable) out.push_back(std::move(f));
    return out;
  }

  PtyPair pty_;
  std::shared_ptr<modsim::ModsimRuntime> rt_;
  std::optional<async::BroadcastReceiver<modsim::ModbusFrameEvent>> frames_;
};

TEST_F(SerialDevice, RtuUnitsBroadcastAndBadCrc) {
  start("rtu");
  pty_.send(rtu(1, hex("03 0000 0001")));
  EXPECT_EQ(to_hex(pty_.recv()), to_hex(rtu(1, hex("03 02 0000"))));

  // Another unit: nothing, not even a garbage record.
  pty_.send(rtu(2, hex("03 0000 0001")));
  EXPECT_TRUE(pty_.recv(300ms).empty());

  // Broadcast write: carried out, never answered; a broadcast read changes nothing.
  pty_.send(rtu(0, hex("06 0007 0042")));
  EXPECT_TRUE(pty_.recv(300ms).empty());
  pty_.send(rtu(0, hex("03 0007 0001")));
  EXPECT_TRUE(pty_.recv(300ms).empty());
  pty_.send(rtu(1, hex("03 0007 0001")));
  EXPECT_EQ(to_hex(pty_.recv()), to_hex(rtu(1, hex("03 02 0042"))));

  // Bad CRC: one garbage record, no answer, and the next good request is answered.
  Bytes bad = rtu(1, hex("03 0000 0001"));
  bad.back() ^= 0xFF;
  pty_.send(bad);
  EXPECT_TRUE(pty_.recv(300ms).empty());
  pty_.send(rtu(1, hex("09")));
  EXPECT_EQ(to_hex(pty_.recv()), to_hex(rtu(1, hex("89 01"))));
  const auto undecodable = [](const modsim::ModbusFrameEvent& f) { return f.kind == modsim::FrameKind::Undecodable; };
  std::vector<modsim::ModbusFrameEvent> all;
  ASSERT_TRUE(records_until(*frames_, all, [&](const auto& seen) {
    return std::count_if(seen.begin(), seen.end(), undecodable) >= 2 &&
           seen.back().direction == modsim::FrameDirection::Sent;
  })) << all.size();
  std::vector<modsim::ModbusFrameEvent> garbage;
  std::copy_if(all.begin(), all.end(), std::back_inserter(garbage), undecodable);
  ASSERT_EQ(garbage.size(), 2u);
  EXPECT_EQ(to_hex(garbage[0].raw), to_hex(bad));
  EXPECT_EQ(garbage[0].error, std::optional<std::string>("Modbus frame checksum mismatch"));
  // The unsupported function is reported as it came, and the exception answering it as sent.
  EXPECT_EQ(to_hex(garbage[1].raw), to_hex(rtu(1, hex("09"))));
  ASSERT_FALSE(all.empty());
  const auto& reply = all.back();
  EXPECT_EQ(reply.direction, modsim::FrameDirection::Sent);
  EXPECT_TRUE(reply.is_exception);
  EXPECT_EQ(to_hex(reply.raw), to_hex(rtu(1, hex("89 01"))));
  EXPECT_EQ(reply.unit_id, 1);
  EXPECT_EQ(reply.function, 0x09);
}

TEST_F(SerialDevice, AsciiAnswersInUpperCaseAndDropsBrokenFrames) {
  start("ascii");
  pty_.send(text(":01030000000af2\r\n"));
  const Bytes answer = text(":0103140000000000000000000000000000000000000000E8\r\n");
  EXPECT_EQ(pty_.recv(), answer);
  // The records carry the frames as they were on the line.
  std::vector<modsim::ModbusFrameEvent> records;
  ASSERT_TRUE(records_until(*frames_, records, [](const auto& seen) { return seen.size() >= 2; }));
  EXPECT_EQ(records[0].raw, text(":01030000000af2\r\n"));
  EXPECT_EQ(records[1].direction, modsim::FrameDirection::Sent);
  EXPECT_EQ(records[1].raw, answer);
  // A frame followed by the start of another in one chunk is dropped whole.
  pty_.send(text(":01030000000AF2\r\n:01"));
  EXPECT_TRUE(pty_.recv(400ms).empty());
  // A frame that stops before its CR LF for more than a second is dropped.
  pty_.send(text(":0103000000"));
  std::this_thread::sleep_for(1200ms);
  pty_.send(text(":01030000000AF2\r\n"));
  EXPECT_EQ(pty_.recv(1500ms), text(":0103140000000000000000000000000000000000000000E8\r\n"));
  EXPECT_TRUE(undecodable().empty());
}

class SerialGarbage : public SerialDevice, public ::testing::WithParamInterface<const char*> {};

// Line noise of every length, with and without pauses, never ends the server.
TEST_P(SerialGarbage, NeverEndsTheServer) {
  start(GetParam());
  std::mt19937 rng(99);
  for (int i = 0; i < 40; ++i) {
    Bytes junk(1 + rng() % 700);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    if (i % 4 == 0) junk.insert(junk.end(), {':', '0', '1', '\r', '\n'});
    pty_.send(junk);
    if (i % 5 == 0) std::this_thread::sleep_for(40ms);
  }
  (void)pty_.recv(1500ms, 1200ms);  // whatever the noise drew, and a quiet line after it
  EXPECT_TRUE(async::block_on(rt_->device_statuses()).devices[0].running);
  if (std::string_view(GetParam()) == "rtu") {
    pty_.send(rtu(1, hex("03 0000 0001")));
    EXPECT_EQ(to_hex(pty_.recv()), to_hex(rtu(1, hex("03 02 0000"))));
  } else {
    pty_.send(text(":010300000001FB\r\n"));
    EXPECT_EQ(pty_.recv(1500ms), text(":0103020000FA\r\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SerialGarbage, ::testing::Values("rtu", "ascii"));

TEST_F(SerialDevice, ALostLineIsNoLongerReportedAsRunning) {
  start("rtu");
  auto state = rt_->subscribe_state();
  EXPECT_TRUE(async::block_on(rt_->device_statuses()).devices[0].running);
  EXPECT_TRUE(rt_->is_serving());
  pty_.kill_socat();
  EXPECT_TRUE(eventually([&] { return !async::block_on(rt_->device_statuses()).devices[0].running; }));
  EXPECT_EQ(async::block_on(rt_->device_statuses()).active_devices, 0u);
  // Told as a fault of the device, with the error the server ended with.
  std::vector<modsim::ModbusStateEvent> records;
  EXPECT_TRUE(eventually([&] {
    for (auto& r : drain(state)) records.push_back(std::move(r));
    return !records.empty();
  }));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, modsim::StateKind::Faulted);
  EXPECT_EQ(records[0].device_id, "ser");
  EXPECT_FALSE(records[0].message.empty());
  // Started but no longer serving: what makes a start command start it afresh.
  EXPECT_TRUE(rt_->is_started());
  EXPECT_FALSE(rt_->is_serving());
}

// ---- independent masters on the line ----

TEST_F(SerialDevice, LibmodbusRtuMasterReadsWritesAndBroadcasts) {
  start("rtu");
  modbus_t* ctx = modbus_new_rtu(pty_.master_path().c_str(), 19200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  modbus_set_response_timeout(ctx, 5, 0);
  modbus_set_slave(ctx, 1);
  const std::uint16_t regs[3] = {0x0012, 8, 9};
  EXPECT_EQ(modbus_write_registers(ctx, 100, 3, regs), 3);
  std::uint16_t back[3] = {};
  EXPECT_EQ(modbus_read_registers(ctx, 100, 3, back), 3);
  EXPECT_EQ(back[2], 9);
  // An odd number of coils, packed least significant bit first.
  const std::uint8_t bits[9] = {1, 0, 1, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(modbus_write_bits(ctx, 0, 9, bits), 9);
  std::uint8_t read_bits[9] = {};
  EXPECT_EQ(modbus_read_bits(ctx, 0, 9, read_bits), 9);
  EXPECT_EQ(std::vector<std::uint8_t>(read_bits, read_bits + 9), std::vector<std::uint8_t>(bits, bits + 9));
  EXPECT_EQ(modbus_mask_write_register(ctx, 100, 0x00F2, 0x0025), 1);
  // The write of a read/write request comes first: the read shows it.
  std::uint16_t rw[2] = {};
  EXPECT_EQ(modbus_write_and_read_registers(ctx, 101, 1, regs, 100, 2, rw), 2);
  EXPECT_EQ(rw[0], 0x0017);
  EXPECT_EQ(rw[1], 0x0012);
  EXPECT_EQ(modbus_read_registers(ctx, 9999, 2, back), -1);
  EXPECT_EQ(errno, EMBXILADD);
  std::uint8_t id[64] = {};
  ASSERT_EQ(modbus_report_slave_id(ctx, sizeof id, id), 13);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id), 11), "Velk ModSim");
  // Broadcast: carried out and never answered. Whether this master waits for an answer anyway
  // depends on its version, so the write is judged by the register it changed.
  modbus_set_response_timeout(ctx, 0, 300'000);
  modbus_set_slave(ctx, 0);
  (void)modbus_write_register(ctx, 200, 0x4242);
  auto slot = rt_->find_unit("ser", 1);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(eventually(
      [&] { return (*slot)->handle.bank->read()->registers(modsim::DataArea::HoldingRegisters)[200] == 0x4242; }));
  modbus_close(ctx);
  modbus_free(ctx);
}

class PymodbusSerialMaster : public SerialDevice, public ::testing::WithParamInterface<const char*> {};

TEST_P(PymodbusSerialMaster, ReadsWritesAndIdentifiesTheDevice) {
  // Debian's own interpreter sees the python3-pymodbus package; scripts/bootstrap installs both.
  ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "no /usr/bin/python3: run scripts/bootstrap";
  start(GetParam());
  const auto out = run_command(fmt::format("timeout 30 /usr/bin/python3 masters/pymodbus_serial_master.py {} {} 2>&1",
                                           pty_.master_path(), GetParam()));
  ASSERT_EQ(out.find("No module named"), std::string::npos)
      << "pymodbus or a module it needs is missing: run scripts/bootstrap\n"
      << out;
  for (const char* line : {"w True", "r [11, 22, 33]", "c True [True, False, True]", "e True 2",
                           "i [(0, 'Velk'), (1, 'ModSim'), (2, '0.1.0')]", "o True"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PymodbusSerialMaster, ::testing::Values("rtu", "ascii"));

}  // namespace
}  // namespace velk::testing
