// Starting 100 simulated OPC UA servers with 100 points each: wall time and memory (RSS growth of
// this process), set beside the limit measured in the same run: 100 bare servers (namespace 0 and a
// bound listener, no simulator parts) built the same way. Then the cost of the running devices'
// ticks over a few seconds (CPU time of the process) and the time to stop them all.
#include <velk/async/runtime.hpp>
#include <velk/opcua/runtime.hpp>
#include <velk/opcuasim/runtime.hpp>
#include <velk/opcuasim/security_setup.hpp>
#include <velk/transport/stream.hpp>

#include <fmt/format.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace velk;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 100;
constexpr int kPoints = 100;

std::uint64_t rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

opcuasim::OpcuaSimDevice device(int n) {
  opcuasim::OpcuaSimDevice d;
  d.id = fmt::format("dev-{}", n);
  d.name = d.id;
  d.bind = "127.0.0.1";
  d.port = 0;
  for (int k = 0; k < kPoints; ++k) {
    opcuasim::OpcuaSimPoint p;
    p.name = fmt::format("p{}", k);
    p.data_type = k % 2 ? opcuasim::OpcuaPointDataType::Double : opcuasim::OpcuaPointDataType::Int32;
    p.simulation.kind = k % 4 == 0 ? opcuasim::SimSource{opcuasim::source::Constant{3}}.kind
                                   : opcuasim::SimSource{opcuasim::source::Sine{0, 100, 10.0 + k}}.kind;
    p.writable = k % 3 == 0;
    d.points.push_back(std::move(p));
  }
  return d;
}

// The limit: what the server itself costs per device, with no points, tasks or channels.
struct Bare {
  std::shared_ptr<transport::StreamListener> listener;
  std::unique_ptr<opcua::ServerState> state;
};

}  // namespace

int main() {
  (void)async::block_on([]() -> async::Task<void> { co_return; }());  // runtime up before measuring

  const auto rss0 = rss_kib();
  auto t0 = Clock::now();
  std::vector<Bare> bare;
  for (int i = 0; i < kDevices; ++i) {
    core::Endpoint at;
    at.host = "127.0.0.1";
    auto l = async::block_on(transport::stream::listen(at, transport::TransportOptions{}));
    auto d = device(i);
    auto config = opcuasim::server_config(d, *opcuasim::security_setup(d.security, d.id, std::nullopt));
    bare.push_back({std::make_shared<transport::StreamListener>(std::move(*l)),
                    std::move(*opcua::ServerState::create(std::move(config), 10))});
  }
  const double bare_ms = ms_since(t0);
  const auto bare_kib = rss_kib() - rss0;
  bare.clear();

  const auto rss1 = rss_kib();
  t0 = Clock::now();
  std::vector<std::shared_ptr<opcuasim::OpcuaSimHandle>> running;
  for (int i = 0; i < kDevices; ++i) {
    auto h = opcuasim::OpcuaSimHandle::create(device(i), 500, std::nullopt);
    if (!h || !async::block_on((*h)->start_device())) {
      fmt::print("start of device {} failed\n", i);
      return 1;
    }
    running.push_back(std::move(*h));
  }
  const double start_ms = ms_since(t0);
  const auto start_kib = rss_kib() - rss1;

  // Ticking: 100 x 100 points every 500 ms (the project default), nobody listening.
  const double cpu0 = cpu_s();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double tick_cpu_pct = (cpu_s() - cpu0) / 5.0 * 100.0;
  const auto ticking_kib = rss_kib() - rss1;

  t0 = Clock::now();
  for (auto& h : running) async::block_on(h->stop_device());
  const double stop_ms = ms_since(t0);
  running.clear();

  fmt::print("start of {} devices x {} points: {:.1f} ms ({:.2f} ms/device), limit (bare server + listener) {:.1f} ms, "
             "ratio {:.2f}\n",
             kDevices, kPoints, start_ms, start_ms / kDevices, bare_ms, start_ms / bare_ms);
  fmt::print("memory after start: {} KiB ({:.0f} KiB/device), limit {} KiB ({:.0f} KiB/device), ratio {:.2f}\n", start_kib,
             static_cast<double>(start_kib) / kDevices, bare_kib, static_cast<double>(bare_kib) / kDevices,
             bare_kib ? static_cast<double>(start_kib) / static_cast<double>(bare_kib) : 0.0);
  fmt::print("after 5 s of ticking (500 ms, 10000 points): {} KiB, CPU {:.1f}% of one core\n", ticking_kib, tick_cpu_pct);
  fmt::print("stop of {} devices: {:.1f} ms\n", kDevices, stop_ms);
  return 0;
}
