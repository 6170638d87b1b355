// The program in browser mode while one page sends a payload near the body limit: 60 MiB of JSON, a
// byte array (millions of values to parse and free) to a command answered at once. Measured: the
// round trips of another page's small command (get_project, a connection each) meanwhile, against
// the same loop with nothing large in flight. The large request may take its time; the others'
// should not notice it.
//
// Then the same for the simulated devices: Modbus masters poll a running device while the page
// stores a large IEC 104 project (tens of MiB) and reads it back. Measured: the longest silence a
// master sees, against the same polling with nothing large in flight.
#include "loopback.hpp"
#include "program.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr std::size_t kLargeBytes = 60u << 20;
constexpr auto kQuietSpan = std::chrono::seconds(2);

struct Figures {
  std::size_t n = 0;
  double median = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

// Round trips of the small command until `done()`.
template <class Done>
std::vector<double> small_calls(const velk::bench::Program& p, Done done) {
  std::vector<double> ms;
  while (!done()) {
    const auto start = Clock::now();
    if (!p.call("get_project", "{}")) break;
    ms.push_back(Ms(Clock::now() - start).count());
  }
  return ms;
}

constexpr std::size_t kProjectBytes = 40u << 20;
constexpr int kMasters = 16;                               // a connection each, spread over the program's threads
constexpr auto kPollPause = std::chrono::milliseconds(5);  // a master's pause between two polls

// An IEC 104 project of one station whose points fill about `bytes` of text.
std::string large_iec_project(std::uint16_t port, std::size_t bytes) {
  std::string text = fmt::format(
      R"({{"formatVersion":1,"name":"large","tickIntervalMs":500,"devices":[{{"id":"iec-1","name":"large","port":{},)"
      R"("commonAddr":1,"points":[)",
      port);
  for (std::uint32_t ioa = 1; text.size() < bytes; ++ioa) {
    text += fmt::format(R"({{"ioa":{},"kind":"float","value":60.0,"writable":false,)"
                        R"("simulation":{{"kind":"sine","periodMs":8000,"amplitude":25.0,"offset":60.0}}}},)",
                        ioa);
  }
  text.back() = ']';
  return text + "}]}";
}

// The floor of a read-back: `bytes` written at once by a plain loopback server and read by the
// benchmark's own client as it reads the program's answers, in milliseconds.
double transfer_floor_ms(std::size_t bytes) {
  std::uint16_t port = 0;
  const int listener = velk::bench::listen_loopback(port);
  std::thread server([listener, bytes] {
    const int fd = ::accept(listener, nullptr, nullptr);
    const std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(bytes, 'x');
    for (std::size_t sent = 0; fd >= 0 && sent < answer.size();) {
      const auto n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  });
  const auto start = Clock::now();
  const int fd = velk::bench::connect_loopback(port);
  const std::size_t got = fd >= 0 ? velk::bench::read_to_end(fd).size() : 0;
  const double ms = Ms(Clock::now() - start).count();
  if (fd >= 0) ::close(fd);
  server.join();
  ::close(listener);
  return got > bytes ? ms : -1;
}

// The phases of the device measurement; a master's silence counts in the phase it ends in.
enum Phase { kQuiet, kSetting, kReading, kDone, kPhases = kDone };

// One master polling a holding register until the phase is done: the longest silence in each phase
// (the pause between polls included).
struct Master {
  std::array<double, kPhases> longest{};
  std::size_t answers = 0;
  bool failed = false;

  void run(std::uint16_t port, const std::atomic<int>& phase) {
    const int fd = velk::bench::connect_loopback(port);
    if (fd < 0) {
      failed = true;
      return;
    }
    const std::uint8_t request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    auto last = Clock::now();
    while (phase.load() != kDone) {
      if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request) break;
      std::uint8_t answer[11];
      std::size_t got = 0;
      while (got < sizeof answer) {
        const auto n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got < sizeof answer) break;
      const auto now = Clock::now();
      const int at = phase.load();
      if (at < kPhases) longest[at] = std::max(longest[at], Ms(now - last).count());
      last = now;
      ++answers;
      std::this_thread::sleep_for(kPollPause);
    }
    failed = phase.load() != kDone;
    ::close(fd);
  }
};

// Masters poll a Modbus device while a large IEC 104 project is stored and read back: how long the
// device's threads are held up by the project's check and answer.
int device_silences(const velk::bench::Program& p) {
  const std::uint16_t modbus_port = velk::bench::free_port();
  const std::string modbus = fmt::format(
      R"({{"format_version":2,"name":"bench","devices":[{{"id":"dev-1","name":"d","connection":{{"type":"tcp",)"
      R"("port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}}]}})",
      modbus_port);
  if (!p.set_project("set_project", modbus) || !p.call("start_device", R"({"deviceId":"dev-1"})")) return 1;
  const std::string large = large_iec_project(velk::bench::free_port(), kProjectBytes);
  // The argument object is the page's to make: made here, not timed with the store.
  const std::string large_body = velk::bench::Program::set_project_body(large);

  std::atomic<int> phase{kQuiet};
  std::vector<Master> masters(kMasters);
  std::vector<std::thread> threads;
  for (auto& m : masters) threads.emplace_back([&m, &phase, modbus_port] { m.run(modbus_port, phase); });
  std::this_thread::sleep_for(kQuietSpan);

  phase = kSetting;
  auto start = Clock::now();
  const bool set_ok = p.call("set_iec_project", large_body).has_value();
  const double set_ms = Ms(Clock::now() - start).count();
  phase = kReading;
  start = Clock::now();
  const auto read = p.call("get_iec_project", "{}");
  const double read_ms = Ms(Clock::now() - start).count();
  phase = kDone;
  for (auto& t : threads) t.join();

  std::array<double, kPhases> longest{};
  std::size_t answers = 0, failed = 0;
  for (const auto& m : masters) {
    for (int i = 0; i < kPhases; ++i) longest[i] = std::max(longest[i], m.longest[i]);
    answers += m.answers;
    failed += m.failed ? 1 : 0;
  }
  std::printf("\n%d Modbus masters polling one device (%zu answers, %zu masters failed)\n", kMasters, answers, failed);
  std::printf("IEC 104 project of %zu MiB: stored %s in %.0f ms, read back %s (%zu MiB) in %.0f ms\n",
              large.size() >> 20, set_ok ? "ok" : "FAILED", set_ms, read ? "ok" : "FAILED",
              read ? read->size() >> 20 : 0, read_ms);
  if (read) {
    const double floor = transfer_floor_ms(read->size());
    std::printf("the same answer's bytes from a plain server: %.0f ms (read back / that: %.1f)\n", floor,
                read_ms / std::max(floor, 1.0));
  }
  std::printf("%-36s %10s\n", "longest silence a master saw", "ms");
  std::printf("%-36s %10.2f\n", "  nothing large in flight", longest[kQuiet]);
  std::printf("%-36s %10.2f\n", "  while the project is stored", longest[kSetting]);
  std::printf("%-36s %10.2f\n", "  while it is read back", longest[kReading]);
  return set_ok && read && failed == 0 ? 0 : 1;
}

}  // namespace

int main() {
  velk::bench::Program p;
  if (!p.ok()) {
    std::fprintf(stderr, "the program did not start (%s)\n", velk::bench::Program::path().c_str());
    return 1;
  }
  std::string large = R"({"bytes":[)";
  large.reserve(kLargeBytes + 16);
  while (large.size() < kLargeBytes) large += "255,";
  large.back() = ']';
  large += '}';

  const auto quiet_end = Clock::now() + kQuietSpan;
  const auto quiet = figures(small_calls(p, [&] { return Clock::now() >= quiet_end; }));

  std::atomic<bool> done{false};
  double large_ms = 0;
  bool large_ok = false;
  std::thread sender([&] {
    const auto start = Clock::now();
    large_ok = p.call("update_platform", large).has_value();
    large_ms = Ms(Clock::now() - start).count();
    done = true;
  });
  const auto during = figures(small_calls(p, [&] { return done.load(); }));
  sender.join();

  std::printf("large request (%zu MiB byte array): %s in %.0f ms\n", large.size() >> 20, large_ok ? "answered" : "FAILED",
              large_ms);
  std::printf("%-28s %6s %10s %10s %10s\n", "small command round trips", "n", "median ms", "p99 ms", "max ms");
  std::printf("%-28s %6zu %10.2f %10.2f %10.2f\n", "  nothing large in flight", quiet.n, quiet.median, quiet.p99,
              quiet.max);
  std::printf("%-28s %6zu %10.2f %10.2f %10.2f\n", "  while the large one runs", during.n, during.median, during.p99,
              during.max);
  std::printf("max while it runs / large request: %.3f\n", during.max / std::max(large_ms, 1.0));
  const int devices = device_silences(p);
  return large_ok && devices == 0 ? 0 : 1;
}
