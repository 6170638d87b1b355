// The program in browser mode while one page sends a payload near the body limit: 60 MiB of JSON, a
// byte array (millions of values to parse and free) to a command answered at once. Measured: the
// round trips of another page's small command (get_project, a connection each) meanwhile, against
// the same loop with nothing large in flight. The large request may take its time; the others'
// should not notice it.
#include "program.hpp"

#include <fmt/format.h>

#include <algorithm>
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
  return large_ok ? 0 : 1;
}
