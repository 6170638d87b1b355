// A reading device for the tests: a blocking master on a loopback socket or on the far end of a
// pseudo-terminal pair made by socat, and a meter started from a small item list.
#pragma once

#include "bytes.hpp"
#include "velk/async/broadcast.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/async/watch.hpp"
#include "velk/dlt645/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace velk::dlt645::testing {

using namespace std::chrono_literals;

// Polls `pred` until it holds; the bound only ends a test whose state never comes, however slowly a
// loaded machine gets there.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 30'000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Waits for the watch to hold `want`, woken by each value sent; false when the sender is gone or
// `limit` passed first.
template <class T>
bool watch_until(async::WatchReceiver<T>& rx, const T& want, std::chrono::milliseconds limit = 30'000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (rx.borrow_and_update() != want) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto changed = async::block_on(async::timeout(left, rx.changed()));
    if (!changed || !*changed) return rx.borrow() == want;
  }
  return true;
}

inline const MeterAddress kMeter = *MeterAddress::parse("000000000001");

// Builds a request frame (DATA without the offset) in the 2007 form unless told otherwise.
inline Bytes request(std::uint8_t control, std::string_view data, const MeterAddress& to = kMeter, bool wide = true) {
  Dlt645Frame f;
  f.address = to;
  f.wide = wide;
  f.control = control;
  f.set_data(hex(data));
  return encode_frame(f);
}

// One master on a descriptor: writes requests, reads whole reply frames.
class ReadingDevice {
 public:
  ReadingDevice() = default;
  explicit ReadingDevice(int fd, bool wide = true)
      : fd_(fd), reader_(wide ? AddressWidth::V2007 : AddressWidth::V1997) {}
  ReadingDevice(ReadingDevice&& o) noexcept : fd_(std::exchange(o.fd_, -1)), reader_(std::move(o.reader_)) {}
  ReadingDevice& operator=(ReadingDevice&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(reader_, o.reader_);
    return *this;
  }
  ~ReadingDevice() {
    if (fd_ >= 0) ::close(fd_);
  }

  static ReadingDevice tcp(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ReadingDevice(fd);
  }

  void send(std::span<const std::uint8_t> b) {
    ASSERT_EQ(::write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  // The next reply frame, or none when nothing whole arrived within `limit`. The default bounds a
  // reply that never comes; one that must not come is given a short bound.
  std::optional<Dlt645Frame> reply(std::chrono::milliseconds limit = 30'000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto next = reader_.next_frame();
      if (next.kind == NextFrame::Kind::Frame) return next.frame;
      if (next.kind == NextFrame::Kind::Rejected) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::uint8_t buf[512];
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      reader_.append(std::span(buf, static_cast<std::size_t>(n)));
    }
  }
  // "CC | DATA" of the reply to `req`, or "none".
  std::string ask(std::span<const std::uint8_t> req, std::chrono::milliseconds limit = 30'000ms) {
    send(req);
    auto f = reply(limit);
    return f ? fmt::format("{:02X} | {}", f->control, to_hex(f->data())) : "none";
  }
  // Ends the sending direction (the meter reads the end of the stream); replies still come.
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  bool closed_by_peer(std::chrono::milliseconds limit = 30'000ms) {
    (void)reply(limit);
    return eof_;
  }

 private:
  int fd_ = -1;
  FrameReader reader_{AddressWidth::V2007};
  bool eof_ = false;
};

// Two linked pseudo-terminals: the meter opens one end, the reading device the other.
class PtyPair {
 public:
  PtyPair() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("velk-dlt645-pty-{}-{}", ::getpid(), ++serial());
    std::filesystem::create_directories(dir_);
    meter_ = (dir_ / "meter").string();
    master_ = (dir_ / "master").string();
    const std::string a = "pty,raw,echo=0,link=" + meter_;
    const std::string b = "pty,raw,echo=0,link=" + master_;
    char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
    ok_ = ::posix_spawnp(&pid_, "socat", nullptr, nullptr, argv, environ) == 0 &&
          eventually([&] { return std::filesystem::exists(meter_) && std::filesystem::exists(master_); });
  }
  ~PtyPair() {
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
  // The line's own read timeout is far below the stall limit of the tests: timeouts are routine
  // and must neither end the meter nor restart the stall clock.
  std::string meter_uri() const { return "serial://" + meter_ + "?baud=9600&read_timeout=30"; }
  ReadingDevice open_master(bool wide = true) const {
    const int fd = ::open(master_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return ReadingDevice(fd, wide);
  }

 private:
  static int& serial() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::string meter_;
  std::string master_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The meter of the tests: energy "00010000" as BCD 6.2 = 1234.56, voltage "02010100" read-only,
// a writable parameter "04000400"; password 12 34 56 78.
inline std::shared_ptr<MeterStore> make_store(bool answer_any = false) {
  const std::vector<ItemDef> items{{"00010000", BcdFormat{6, 2, false}, 1234.56, false},
                                   {"02010100", BcdFormat{3, 1, false}, 220.5, false},
                                   {"04000400", BinFormat{2, 0, false}, 7, true}};
  return std::make_shared<MeterStore>(*ItemTable::build(items), kMeter,
                                      std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78}, answer_any);
}

// Collects the published frame records.
struct FrameLog {
  std::optional<async::BroadcastReceiver<MeterFrameRecord>> rx;
  std::vector<MeterFrameRecord> seen;

  void attach(Dlt645ServerConfig& config) {
    auto [tx, r] = async::broadcast<MeterFrameRecord>(1024);
    config.frame_sink = std::move(tx);
    rx = std::move(r);
  }
  // Every record so far, as "R|S raw [error]".
  std::vector<std::string> lines() {
    while (auto r = rx->try_recv()) seen.push_back(std::move(*r));
    std::vector<std::string> out;
    for (const auto& r : seen)
      out.push_back(fmt::format("{} {}{}", r.direction == FrameDirection::Received ? 'R' : 'S', to_hex(r.raw),
                                r.error ? " [" + *r.error + "]" : ""));
    return out;
  }
};

}  // namespace velk::dlt645::testing
