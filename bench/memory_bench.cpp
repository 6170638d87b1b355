// Memory the program gives back. brask-one-app in browser mode, with an events client connected, is
// given 50 devices of each protocol (its demo device of each, copied on ports of their own); then, 20
// rounds over: every device starts, each is served one session (a Modbus read, an IEC 104
// STARTDT and general interrogation, a DL/T 645 read, an OPC UA Hello), and every device stops. The
// resident memory and the open descriptors after each round are set against their level before the
// first round (target: within 1.25x).
//
//   bench_memory [rounds]
#include "loopback.hpp"
#include "program.hpp"
#include "projects.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using velk::bench::Program;

constexpr int kDevicesPerProtocol = 50;
constexpr std::size_t kIecPoints = 2000;
// Beyond the program's debounce of its heap return (200 ms after the last stop, at most 2 s after
// the first), and what a return takes on a loaded machine.
constexpr auto kSettle = 3000ms;

using velk::bench::ProtocolCommands;
constexpr const auto& kProtocols = velk::bench::kProtocolCommands;

// The demo project of a protocol with its first device copied, each on a port of its own; the IEC
// 104 stations large enough that an interrogation fills the window many times over.
std::optional<Json> many_devices(Program& p, const ProtocolCommands& proto, std::vector<std::uint16_t>& ports,
                                 std::vector<std::uint16_t>& taken) {
  return velk::bench::many_devices(p, proto, kDevicesPerProtocol, ports, taken, [&](Json& device) {
    if (std::string_view(proto.id_prefix) != "ie") return;
    Json points = Json::array();
    for (std::size_t i = 0; i < kIecPoints; ++i)
      points.push_back({{"ioa", 1000 + i}, {"kind", "single"}, {"value", 0.0}, {"writable", false}});
    for (auto& pt : device["points"]) points.push_back(pt);
    device["points"] = std::move(points);
  });
}

void send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto s = ::send(fd, p, n, MSG_NOSIGNAL);
    if (s <= 0) return;
    p += s;
    n -= static_cast<std::size_t>(s);
  }
}

// Reads what comes until `done(buffer)` holds, the peer closes or 2 s pass without data.
template <class Done>
void read_until(int fd, Bytes& in, Done done) {
  std::uint8_t b[8192];
  while (!done(in)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    const auto n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return;
    in.insert(in.end(), b, b + n);
  }
}

void modbus_session(std::uint16_t port) {
  const int fd = velk::bench::connect_loopback(port);
  if (fd < 0) return;
  const std::uint8_t req[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
  send_all(fd, req, sizeof req);
  Bytes in;
  read_until(fd, in, [](const Bytes& b) { return b.size() >= 9; });
  ::close(fd);
}

// STARTDT, then a general interrogation read to its termination, every 8th I frame acknowledged.
void iec104_session(std::uint16_t port) {
  const int fd = velk::bench::connect_loopback(port);
  if (fd < 0) return;
  const std::uint8_t startdt[] = {0x68, 4, 0x07, 0, 0, 0};
  send_all(fd, startdt, sizeof startdt);
  const std::uint8_t gi[] = {0x68, 0x0E, 0, 0, 0, 0, 100, 1, 6, 0, 1, 0, 0, 0, 0, 20};
  send_all(fd, gi, sizeof gi);
  Bytes in;
  std::size_t at = 0;
  std::uint16_t received = 0;
  bool ended = false;
  read_until(fd, in, [&](const Bytes& b) {
    while (!ended && b.size() - at >= 2 && b.size() - at >= b[at + 1] + 2u) {
      const std::uint8_t* f = b.data() + at;
      if ((f[2] & 1) == 0) {
        ++received;
        if (received % 8 == 0) {
          const auto nr = static_cast<std::uint16_t>(received << 1);
          const std::uint8_t s[] = {
              0x68, 4, 0x01, 0, static_cast<std::uint8_t>(nr), static_cast<std::uint8_t>(nr >> 8)};
          send_all(fd, s, sizeof s);
        }
        ended = f[1] > 8 && f[6] == 100 && (f[8] & 0x3F) == 10;
      }
      at += f[1] + 2u;
    }
    return ended;
  });
  ::close(fd);
}

// A read of one data item by the broadcast address, answered or not.
void dlt645_session(std::uint16_t port) {
  const int fd = velk::bench::connect_loopback(port);
  if (fd < 0) return;
  Bytes f = {0xFE, 0xFE, 0x68, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x68, 0x11, 0x04, 0x33, 0x33, 0x33, 0x33};
  std::uint8_t cs = 0;
  for (std::size_t i = 2; i < f.size(); ++i) cs = static_cast<std::uint8_t>(cs + f[i]);
  f.push_back(cs);
  f.push_back(0x16);
  send_all(fd, f.data(), f.size());
  Bytes in;
  read_until(fd, in, [](const Bytes& b) { return !b.empty() && b.back() == 0x16; });
  ::close(fd);
}

// A Hello and its Acknowledge.
void opcua_session(std::uint16_t port) {
  const int fd = velk::bench::connect_loopback(port);
  if (fd < 0) return;
  const std::string url = fmt::format("opc.tcp://127.0.0.1:{}", port);
  Bytes h = {'H', 'E', 'L', 'F'};
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(32 + url.size()));
  for (std::uint32_t v : {0u, 65536u, 65536u, 0u, 0u}) put32(v);
  put32(static_cast<std::uint32_t>(url.size()));
  h.insert(h.end(), url.begin(), url.end());
  send_all(fd, h.data(), h.size());
  Bytes in;
  read_until(fd, in, [](const Bytes& b) { return b.size() >= 28; });
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  // The allocator's settings of the caller reach the program, to compare policies.
  Program p(velk::bench::allocator_settings());
  if (!p.ok() || !p.connect_events("brask:frame")) {
    fmt::print(stderr, "the program did not start\n");
    return 1;
  }
  std::vector<std::vector<std::uint16_t>> ports(std::size(kProtocols));
  std::vector<std::uint16_t> taken;  // ports handed out once may come again: each device gets its own
  for (std::size_t i = 0; i < std::size(kProtocols); ++i) {
    auto project = many_devices(p, kProtocols[i], ports[i], taken);
    if (!project || !p.set_project(kProtocols[i].set, project->dump())) {
      fmt::print(stderr, "{}: the project was refused\n", kProtocols[i].name);
      return 1;
    }
  }
  using Session = void (*)(std::uint16_t);
  constexpr Session kSessions[] = {modbus_session, dlt645_session, opcua_session, iec104_session};

  std::this_thread::sleep_for(kSettle);
  const double before = p.rss_mib();
  const std::size_t fds_before = p.descriptors();
  fmt::print("memory: {} devices of each of {} protocols and one session each, {} rounds of start and stop\n",
             kDevicesPerProtocol, std::size(kProtocols), rounds);
  fmt::print("  before: {:.1f} MiB resident, {} descriptors\n", before, fds_before);
  double peak = 0;
  double after = before;
  std::size_t fds_after = fds_before;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto& proto : kProtocols)
      if (!p.call(proto.start_all, "{}")) return 1;
    for (std::size_t i = 0; i < std::size(kProtocols); ++i)
      for (const auto port : ports[i]) kSessions[i](port);
    const double running = p.rss_mib();
    peak = std::max(peak, running);
    for (const auto& proto : kProtocols)
      if (!p.call(proto.stop_all, "{}")) return 1;
    std::this_thread::sleep_for(kSettle);
    after = p.rss_mib();
    fds_after = p.descriptors();
    fmt::print("  round {:2}: running {:6.1f} MiB, stopped {:6.1f} MiB ({:.2f}x before), {} descriptors\n", round,
               running, after, after / before, fds_after);
  }
  fmt::print(
      "memory after {} rounds: {:.2f}x the level before (target <= 1.25x), peak while running {:.1f} MiB, "
      "descriptors {} against {}\n",
      rounds, after / before, peak, fds_after, fds_before);
  return 0;
}
