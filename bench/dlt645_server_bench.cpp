// DL/T 645 meter throughput on loopback: 2007 reads of one item from 1 and 16 reading devices, one
// request in flight each, against a plain socket ping-pong server that answers every request with a
// fixed frame (one thread per connection, blocking reads and writes: the limit of this machine).
// The meter runs as the simulator runs it, with its frame records published and consumed.
// server_cpu_us is the CPU per request of everything but the reading devices' threads (the meter's
// runtime, or the ping-pong server's threads); with one device it is the cost of one meter's turn.
// The system calls per request come from perf on the process (see bench/README.md): the device
// makes one send and one recv per request, the rest are the server's.
#include "loopback.hpp"
#include "velk/async/broadcast.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/spawn.hpp"
#include "velk/dlt645/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace velk::dlt645;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kRunTime = 1500ms;
const MeterAddress kAddress = *MeterAddress::parse("000000000001");
const DataIdentifier kEnergy = *DataIdentifier::parse("00010000");

Bytes read_request() {
  Dlt645Frame f;
  f.address = kAddress;
  f.control = 0x11;
  std::array<std::uint8_t, 4> di;
  f.set_data(std::span(di.data(), kEnergy.to_wire(true, di)));
  return encode_frame(f);
}

Bytes read_reply() {
  const Bytes value{0x56, 0x34, 0x12, 0x00};
  return encode_frame(*encode_read_reply(true, kAddress, kEnergy, value));
}

// ---- the limit: reads one request's worth of octets, writes the fixed reply ----

class PingPongServer {
 public:
  PingPongServer() : request_size_(read_request().size()), reply_(read_reply()) {
    listen_fd_ = velk::bench::listen_loopback(port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sessions_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~PingPongServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int fd) {
    std::uint8_t buf[256];
    for (;;) {
      std::size_t got = 0;
      while (got < request_size_) {
        const auto n = ::recv(fd, buf + got, request_size_ - got, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        got += static_cast<std::size_t>(n);
      }
      if (::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply_.size())) {
        ::close(fd);
        return;
      }
    }
  }

  std::size_t request_size_;
  Bytes reply_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
};

// ---- the meter ----

velk::async::Task<void> drain(velk::async::BroadcastReceiver<MeterFrameRecord> rx) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r && r.error().kind == velk::async::RecvError::Closed) co_return;
  }
}

// with_records: a task consumes every frame record, as the simulator's relay does; without, the
// records find no receiver and are never built.
class Meter {
 public:
  explicit Meter(bool with_records) {
    const std::vector<ItemDef> items{{"00010000", BcdFormat{6, 2, false}, 1234.56, false}};
    auto store = std::make_shared<MeterStore>(*ItemTable::build(items), kAddress, std::nullopt, false);
    Dlt645ServerConfig config;
    config.address = kAddress;
    auto [tx, rx] = velk::async::broadcast<MeterFrameRecord>(1024);
    config.frame_sink = std::move(tx);
    if (with_records) drain_ = velk::async::spawn(drain(std::move(rx)));
    auto server = velk::async::block_on(
        Dlt645Server::bind_tcp(*velk::core::Endpoint::parse("tcp://127.0.0.1:0"), std::move(config), store));
    if (!server) std::fprintf(stderr, "bind failed: %s\n", server.error().message().c_str());
    port_ = *server->local_port();
    meter_ = MeterServer::start(*server, stop_);
  }
  ~Meter() {
    velk::async::block_on(meter_->stop());
    meter_.reset();
    if (drain_.valid()) drain_.abort();
  }
  std::uint16_t port() const { return port_; }

 private:
  velk::async::CancellationToken stop_;
  std::unique_ptr<MeterServer> meter_;
  velk::async::JoinHandle drain_;
  std::uint16_t port_ = 0;
};

// ---- load: blocking reading devices, one request in flight each ----

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct LoadResult {
  std::uint64_t requests = 0;
  double server_cpu_us = 0;
  double requests_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t failures = 0;
};

std::map<std::pair<std::string, int>, LoadResult> g_results;

LoadResult run_devices(std::uint16_t port, int devices) {
  const Bytes req = read_request();
  const std::size_t reply_size = read_reply().size();
  std::vector<std::vector<float>> latencies(static_cast<std::size_t>(devices));
  std::atomic<std::uint64_t> failures{0};
  std::atomic<bool> go{false};
  std::mutex cpu_m;
  double devices_cpu = 0;
  std::vector<std::thread> threads;
  for (int d = 0; d < devices; ++d) {
    threads.emplace_back([&, d] {
      const int fd = velk::bench::connect_loopback(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      auto& lat = latencies[static_cast<std::size_t>(d)];
      lat.reserve(400000);
      while (!go) std::this_thread::yield();
      const auto end = Clock::now() + kRunTime;
      std::uint8_t resp[256];
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          ++failures;
          break;
        }
        std::size_t got = 0;
        while (got < reply_size) {
          const auto n = ::recv(fd, resp + got, sizeof resp - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        if (got != reply_size || resp[8] != 0x91) {
          ++failures;
          break;
        }
        lat.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      const double used = thread_cpu_s();
      {
        std::lock_guard lk(cpu_m);
        devices_cpu += used;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(100ms);  // every device connected
  const double cpu_before = process_cpu_s();
  go = true;
  for (auto& t : threads) t.join();
  const double server_cpu = process_cpu_s() - cpu_before - devices_cpu;
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  LoadResult r;
  r.failures = failures;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.requests = all.size();
  r.server_cpu_us = server_cpu * 1e6 / static_cast<double>(all.size());
  r.requests_per_s = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunTime).count();
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[all.size() * 99 / 100];
  return r;
}

template <class Server, class... Args>
void BM_Read2007(benchmark::State& state, const char* name, Args... args) {
  Server server(args...);
  const int devices = static_cast<int>(state.range(0));
  LoadResult r;
  for (auto _ : state) r = run_devices(server.port(), devices);
  state.counters["req_per_s"] = r.requests_per_s;
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["failures"] = static_cast<double>(r.failures);
  state.counters["requests"] = static_cast<double>(r.requests);
  state.counters["server_cpu_us"] = r.server_cpu_us;
  g_results[{name, devices}] = r;
}

void BM_Limit(benchmark::State& s) { BM_Read2007<PingPongServer>(s, "limit"); }
void BM_Meter(benchmark::State& s) { BM_Read2007<Meter>(s, "meter", false); }
void BM_MeterWithRecords(benchmark::State& s) { BM_Read2007<Meter>(s, "meter+records", true); }
BENCHMARK(BM_Limit)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Meter)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeterWithRecords)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* name : {"meter", "meter+records"}) {
    for (int devices : {1, 16}) {
      auto limit = g_results.find({"limit", devices});
      auto meter = g_results.find({name, devices});
      if (limit == g_results.end() || meter == g_results.end() || limit->second.requests_per_s == 0) continue;
      std::printf(
          "%-13s devices %2d: %.0f req/s, limit %.0f req/s: %.2fx (p50 %.0f vs %.0f us, p99 %.0f vs %.0f us; "
          "server CPU %.1f vs %.1f us a request)\n",
          name, devices, meter->second.requests_per_s, limit->second.requests_per_s,
          meter->second.requests_per_s / limit->second.requests_per_s, meter->second.p50_us, limit->second.p50_us,
          meter->second.p99_us, limit->second.p99_us, meter->second.server_cpu_us, limit->second.server_cpu_us);
    }
  }
  return 0;
}
