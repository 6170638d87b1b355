// A device held by slow peers: 200 connections to one IEC 104 station, or one DL/T 645 meter, each
// with a frame begun and never finished, one more octet every 3 s, and every connection the
// device closes opened again at once. Measured: how long a real master that arrives meanwhile
// takes from its connect to the answer of its first request (STARTDT, a read of one item).
#include "loopback.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/spawn.hpp"
#include "velk/dlt645/server.hpp"
#include "velk/iec104/server.hpp"
#include "velk/iec104/station.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Held for the whole run: a connection the device drops is replaced, so it faces about this many
// at once.
constexpr std::size_t kSlowPeers = 200;
constexpr auto kTrickle = 3s;
constexpr int kMasters = 10;
// Counted from before the connect, so one try gets a single budget however many pieces the reply
// arrives in.
constexpr auto kMasterLimit = 30s;

// The slow peers, kept at kSlowPeers by a thread of their own.
class Attack {
 public:
  // All connections are opened before the thread starts; from then on only that thread touches
  // fds_, until the destructor has joined it. A failed open is stored as a negative descriptor,
  // which run() tries again.
  Attack(std::uint16_t port, std::uint8_t octet) : port_(port), octet_(octet) {
    for (std::size_t i = 0; i < kSlowPeers; ++i) fds_.push_back(open_one());
    thread_ = std::thread([this] { run(); });
  }
  // The join must come before the closes, since run() closes and replaces entries of fds_ while it
  // lives.
  ~Attack() {
    done_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::uint64_t reconnects() const { return reconnects_.load(); }

 private:
  int open_one() {
    const int fd = velk::bench::connect_loopback(port_);
    // MSG_NOSIGNAL keeps a send to a connection the device has already closed from killing the
    // process with SIGPIPE; MSG_DONTWAIT keeps one full socket from stalling the others.
    if (fd >= 0) ::send(fd, &octet_, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  }
  void run() {
    auto next_trickle = Clock::now() + kTrickle;
    while (!done_) {
      for (int& fd : fds_) {
        pollfd p{fd, POLLRDHUP, 0};
        // With a zero timeout, 0 means the device has not closed its side. Only POLLRDHUP is asked
        // for, so data from the device does not count as a close, though errors and hang-ups are
        // still reported. A negative descriptor skips the poll and goes straight to reopening.
        if (fd >= 0 && ::poll(&p, 1, 0) == 0) continue;
        if (fd >= 0) ::close(fd);
        fd = open_one();
        ++reconnects_;
      }
      if (Clock::now() >= next_trickle) {
        for (int fd : fds_) ::send(fd, &octet_, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Stepping from the planned time, not from now, keeps the 20 ms polling delay from adding
        // up.
        next_trickle += kTrickle;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  std::uint16_t port_;
  std::uint8_t octet_;
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> reconnects_{0};
  std::thread thread_;
};

// Connect, send the request, wait for `reply_size` octets: the time it took, or none.
std::optional<Clock::duration> master_round(std::uint16_t port, const Bytes& request, std::size_t reply_size) {
  // Taken before the connect, so time spent getting connected is part of the result.
  const auto t0 = Clock::now();
  const int fd = velk::bench::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t got = 0;
  const auto deadline = t0 + kMasterLimit;
  while (got < reply_size) {
    // Worked out anew on each pass, so a reply in pieces cannot extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[256];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Octets are only counted; the content of the reply is not checked.
    got += static_cast<std::size_t>(n);
  }
  const auto took = Clock::now() - t0;
  ::close(fd);
  if (got < reply_size) return std::nullopt;
  return took;
}

void measure(const char* name, std::uint16_t port, std::uint8_t octet, const Bytes& request, std::size_t reply_size) {
  // Lives until this function returns, so the slow peers are there for every try and gone before
  // the caller stops its server.
  Attack attack(port, octet);
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < kMasters; ++i) {
    std::this_thread::sleep_for(1s);
    auto took = master_round(port, request, reply_size);
    if (!took) {
      ++failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    std::printf("%-8s %zu slow peers: no master served within %llds (%d tries)\n", name, kSlowPeers,
                static_cast<long long>(kMasterLimit.count()), failed);
    return;
  }
  // With all 10 tries served, the median is element 5 of the sorted times, the upper of the middle
  // two. Failed tries are left out of it.
  std::printf(
      "%-8s %zu slow peers: master served in median %.2f ms, max %.2f ms; %d of %d not served; "
      "%llu slow peers reconnected\n",
      name, kSlowPeers, ms[ms.size() / 2], ms.back(), failed, kMasters,
      static_cast<unsigned long long>(attack.reconnects()));
}

void iec104() {
  using namespace velk::iec104;
  StationConfig c;
  c.points.push_back({1, PointKind::Single, 0, false});
  auto station = *Station::create(c);
  auto server = velk::async::block_on(Iec104Server::bind(0, LinkParams{}, "127.0.0.1"));
  if (!server) std::abort();
  // Bound to port 0, so the system picks the port; it is read here because the server is moved
  // into the task below.
  const auto port = server->port();
  velk::async::CancellationToken token;
  auto task = velk::async::spawn(
      [](Iec104Server s, std::shared_ptr<Station> st, velk::async::CancellationToken t) -> velk::async::Task<void> {
        (void)co_await s.run(std::move(st), std::move(t));
      }(std::move(*server), station, token));
  // The request is 6 octets: the start octet, the length 4 and four control octets. The
  // confirmation has the same size.
  measure("IEC 104", port, 0x68, Bytes{0x68, 4, 0x07, 0, 0, 0}, 6);
  // Cancel comes first, as the join waits for run() to return.
  token.cancel();
  velk::async::block_on(task.join());
}

void dlt645() {
  using namespace velk::dlt645;
  const auto address = *MeterAddress::parse("000000000001");
  const auto energy = *DataIdentifier::parse("00010000");
  const std::vector<ItemDef> items{{"00010000", BcdFormat{6, 2, false}, 1234.56, false}};
  auto store = std::make_shared<MeterStore>(*ItemTable::build(items), address, std::nullopt, false);
  Dlt645ServerConfig config;
  config.address = address;
  auto server = velk::async::block_on(
      Dlt645Server::bind_tcp(*velk::core::Endpoint::parse("tcp://127.0.0.1:0"), std::move(config), store));
  if (!server) std::abort();
  const auto port = *server->local_port();
  velk::async::CancellationToken stop;
  auto meter = MeterServer::start(*server, stop);
  Dlt645Frame f;
  f.address = address;
  f.control = 0x11;
  std::array<std::uint8_t, 4> di;
  f.set_data(std::span(di.data(), energy.to_wire(true, di)));
  // 1234.56 with six integer and two decimal digits is 00123456, sent as BCD with the lowest pair
  // first.
  const Bytes reply_value{0x56, 0x34, 0x12, 0x00};
  // Built here only for its length, which tells the master how many octets to wait for.
  const auto reply = encode_frame(*encode_read_reply(true, address, energy, reply_value));
  measure("DL/T 645", port, 0x68, encode_frame(f), reply.size());
  velk::async::block_on(meter->stop());
}

}  // namespace

int main() {
  iec104();
  dlt645();
  return 0;
}
