// Modbus TCP throughput on loopback, every server measured with the same masters in one run:
// - the limit: a plain socket ping-pong server (one thread per connection) that answers every
//   request with a fixed frame; nothing answers these masters faster; measured twice, in this
//   process (as libmodbus and the runtime are) and in a process of its own (as the program is);
// - libmodbus: a single-threaded reference server (select over its clients, modbus_receive/reply);
// - runtime: one simulated device of the Modbus runtime in this process, without the application;
// - program: brask-one-app as shipped, in browser mode, with one device and one events WebSocket
//   client that reads every event (the frame records of every request reach it).
// Each master is libmodbus on a thread and a connection of its own, reading 10 holding registers
// (function 3) one request at a time for a fixed time. The summary gives requests/s, the ratios to
// the limit and to libmodbus, and server CPU time per request; for the program the CPU is that of
// its whole process, for the runtime that of this process less the masters' threads, and the frame records the events
// client received against those it should have (two per request), less those the program reported lost as lagged.
//
// Also: the start time and memory of 1,000 simulated devices.
#include "allocation_counter.hpp"
#include "loopback.hpp"
#include "program.hpp"
#include "velk/async/runtime.hpp"
#include "velk/modsim/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = 1500ms;

using velk::bench::free_port;

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string project_json(std::uint16_t port) {
  return fmt::format(
      R"({{"format_version":2,"name":"bench","devices":[{{"id":"dev-1","name":"d","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}}]}})",
      port);
}

// ---- the limit: ping-pong, one thread per connection ----

class LimitServer {
 public:
  LimitServer() {
    listen_fd_ = velk::bench::listen_loopback(port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~LimitServer() {
    finish();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }
  // Server CPU since start; read after the masters closed their connections.
  std::optional<double> cpu_s() {
    finish();
    return cpu_s_;
  }

 private:
  void finish() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : connections_) t.join();
    connections_.clear();
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int fd) {
    // The answer to "read 10 holding registers" with the request's transaction id.
    std::uint8_t answer[29] = {0, 0, 0, 0, 0, 23, 1, 3, 20};
    std::uint8_t req[12];
    for (;;) {
      std::size_t got = 0;
      while (got < sizeof req) {
        const auto n = ::recv(fd, req + got, sizeof req - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got != sizeof req) break;
      answer[0] = req[0];
      answer[1] = req[1];
      if (::send(fd, answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer) break;
    }
    ::close(fd);
    const double used = thread_cpu_s();
    std::lock_guard lk(m_);
    cpu_s_ += used;
  }

  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
  std::mutex m_;
  double cpu_s_ = 0;
};

using velk::bench::process_cpu_s;

// The limit again in a process of its own (this program started with --limit-server), as the
// program is: a server in the masters' process switches between its threads and theirs without
// changing address space, which on some virtual machines costs far less than a switch between
// two processes. The program is compared with both.
class LimitProcessServer {
 public:
  bool ok() const { return server_.ok(); }
  std::uint16_t port() const { return server_.port(); }
  std::optional<double> cpu_s() { return process_cpu_s(server_.pid()); }
  static constexpr bool kOwnProcess = true;

 private:
  velk::bench::OwnProcessServer server_{{"--limit-server"}};
};

int run_limit_server() {
  LimitServer server;
  velk::bench::OwnProcessServer::announce_and_wait(server.port());
  return 0;
}

// ---- libmodbus: one thread, select over clients ----

class ReferenceServer {
 public:
  ReferenceServer() : port_(free_port()) {
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    mapping_ = modbus_mapping_new(0, 0, 10000, 0);
    listen_fd_ = modbus_tcp_listen(ctx_, 128);
    thread_ = std::thread([this] { run(); });
  }
  ~ReferenceServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd = 0; fd <= max_fd_; ++fd)
      if (FD_ISSET(fd, &all_) && fd != listen_fd_) ::close(fd);
    ::close(listen_fd_);
    modbus_mapping_free(mapping_);
    modbus_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  std::optional<double> cpu_s() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return cpu_s_;
  }

 private:
  void run() {
    FD_ZERO(&all_);
    FD_SET(listen_fd_, &all_);
    max_fd_ = listen_fd_;
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set ready = all_;
      timeval tv{0, 100000};
      if (::select(max_fd_ + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= max_fd_; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listen_fd_) {
          const int c = ::accept(listen_fd_, nullptr, nullptr);
          if (c >= 0) {
            FD_SET(c, &all_);
            max_fd_ = std::max(max_fd_, c);
          }
          continue;
        }
        modbus_set_socket(ctx_, fd);
        const int rc = modbus_receive(ctx_, query);
        if (rc > 0) {
          modbus_reply(ctx_, query, rc, mapping_);
        } else if (rc == -1) {
          ::close(fd);
          FD_CLR(fd, &all_);
        }
      }
    }
    cpu_s_ = thread_cpu_s();
  }

  std::uint16_t port_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  int listen_fd_ = -1;
  fd_set all_{};
  int max_fd_ = 0;
  std::atomic<bool> stop_{false};
  double cpu_s_ = 0;
  std::thread thread_;
};

// ---- the runtime alone: one simulated device in this process ----

class SimulatedServer {
 public:
  SimulatedServer() : port_(free_port()) {
    auto project = velk::modsim::ModsimProject::from_json(project_json(port_));
    rt_ = *velk::modsim::ModsimRuntime::create(std::move(*project));
    auto r = velk::async::block_on(rt_->start_device());
    if (!r) std::fprintf(stderr, "start failed: %s\n", r.error().message().c_str());
  }
  ~SimulatedServer() { velk::async::block_on(rt_->stop_device()); }
  std::uint16_t port() const { return port_; }
  // The whole process's CPU: the caller takes off what the masters' threads used.
  std::optional<double> cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  static constexpr bool kSharesProcess = true;

 private:
  std::uint16_t port_;
  std::shared_ptr<velk::modsim::ModsimRuntime> rt_;
};

// ---- the program: brask-one-app in browser mode, one device, one events client ----
#ifdef BRASK_APP_PATH

class ProgramServer {
 public:
  ProgramServer() : port_(free_port()) {
    ok_ = program_.ok() && program_.set_project("set_project", project_json(port_)) &&
          program_.call("start_device", R"({"deviceId":"dev-1"})") && program_.connect_events("brask:frame");
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Waits until the events have stopped coming, then reads the process's CPU time so far.
  std::optional<double> cpu_s() {
    program_.wait_events_quiet();
    return program_.cpu_s();
  }
  std::uint64_t frames() const { return program_.counted(); }
  // The frame records the program reported lost ("event receiver lagged", skipped=n).
  std::uint64_t lagged() const { return program_.lagged("brask:frame"); }
  void print_warnings() const { program_.print_warnings(); }

 private:
  std::uint16_t port_;
  velk::bench::Program program_;
  bool ok_ = false;
};
#endif

// ---- load: libmodbus masters, one thread and one connection each, one request in flight ----

struct LoadResult {
  double requests_per_s = 0;
  std::uint64_t requests = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::uint64_t failures = 0;
  double masters_cpu_s = 0;  // CPU time of the masters' threads
  std::optional<double> cpu_us_per_request;
  // The program only: frame records received by the events client, and reported lost.
  std::optional<std::uint64_t> frames;
  std::uint64_t lagged = 0;
};

LoadResult run_masters(std::uint16_t port, int masters) {
  std::vector<std::vector<float>> latencies(static_cast<std::size_t>(masters));
  std::atomic<std::uint64_t> failures{0};
  std::atomic<bool> go{false};
  std::mutex cpu_m;
  double masters_cpu = 0;
  std::vector<std::thread> threads;
  for (int m = 0; m < masters; ++m) {
    threads.emplace_back([&, m] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, 1);
      modbus_set_response_timeout(ctx, 2, 0);
      if (modbus_connect(ctx) != 0) {
        ++failures;
        modbus_free(ctx);
        return;
      }
      auto& lat = latencies[static_cast<std::size_t>(m)];
      lat.reserve(200000);
      while (!go) std::this_thread::yield();
      const auto end = Clock::now() + kRunTime;
      std::uint16_t regs[10];
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        if (modbus_read_registers(ctx, 0, 10, regs) != 10) {
          ++failures;
          break;
        }
        lat.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      modbus_close(ctx);
      modbus_free(ctx);
      const double used = thread_cpu_s();
      std::lock_guard lk(cpu_m);
      masters_cpu += used;
    });
  }
  std::this_thread::sleep_for(100ms);  // every master connected
  go = true;
  for (auto& t : threads) t.join();
  std::vector<float> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  LoadResult r;
  r.failures = failures;
  r.masters_cpu_s = masters_cpu;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.requests = all.size();
  r.requests_per_s = static_cast<double>(all.size()) / std::chrono::duration<double>(kRunTime).count();
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

std::map<std::pair<std::string, int>, LoadResult> g_results;

template <class Server>
void BM_Fc3Read10(benchmark::State& state, const char* name) {
  const int masters = static_cast<int>(state.range(0));
  Server server;
  if constexpr (requires { server.ok(); }) {
    if (!server.ok()) {
      state.SkipWithError("the program did not start");
      return;
    }
  }
  LoadResult r;
  std::optional<double> cpu_before;
  constexpr bool shares_process = requires { Server::kSharesProcess; };
  if constexpr (
      shares_process || requires { Server::kOwnProcess; } || requires { server.frames(); })
    cpu_before = server.cpu_s();
  const std::uint64_t allocations_before = velk::bench::allocations();
  for (auto _ : state) r = run_masters(server.port(), masters);
  // operator new calls in this process per request: the in-process servers' (the masters are C;
  // Asio's frame and handler blocks come from aligned_alloc and are not counted here).
  if constexpr (shares_process) {
    if (r.requests > 0)
      state.counters["allocs_per_req"] =
          static_cast<double>(velk::bench::allocations() - allocations_before) / static_cast<double>(r.requests);
  }
  if (auto cpu = server.cpu_s(); cpu && r.requests > 0) {
    if constexpr (shares_process) *cpu -= r.masters_cpu_s;
    r.cpu_us_per_request = (*cpu - cpu_before.value_or(0)) * 1e6 / static_cast<double>(r.requests);
  }
  if constexpr (requires { server.frames(); }) {
    // Records still on their way (a starved reader on a loaded machine can stall the socket
    // for longer than the quiet time above) are waited for before any is called missing.
    double missing = 0;
    for (int i = 0; i < 20; ++i) {
      r.frames = server.frames();
      r.lagged = server.lagged();
      missing = static_cast<double>(2 * r.requests) - static_cast<double>(*r.frames + r.lagged);
      if (missing <= 0) break;
      std::this_thread::sleep_for(100ms);
    }
    state.counters["frames_missing"] = missing;
    if (missing != 0) server.print_warnings();
  }
  state.counters["req_per_s"] = r.requests_per_s;
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.counters["failures"] = static_cast<double>(r.failures);
  if (r.cpu_us_per_request) state.counters["cpu_us_per_req"] = *r.cpu_us_per_request;
  g_results[{name, masters}] = r;
}

void BM_Limit(benchmark::State& s) { BM_Fc3Read10<LimitServer>(s, "limit"); }
void BM_LimitProcess(benchmark::State& s) { BM_Fc3Read10<LimitProcessServer>(s, "limit process"); }
void BM_Libmodbus(benchmark::State& s) { BM_Fc3Read10<ReferenceServer>(s, "libmodbus"); }
void BM_Runtime(benchmark::State& s) { BM_Fc3Read10<SimulatedServer>(s, "runtime"); }
BENCHMARK(BM_Limit)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitProcess)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libmodbus)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Runtime)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#ifdef BRASK_APP_PATH
void BM_Program(benchmark::State& s) { BM_Fc3Read10<ProgramServer>(s, "program"); }
BENCHMARK(BM_Program)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// ---- 1,000 devices on 1,000 ports ----

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_ThousandDevices(benchmark::State& state) {
  constexpr int kDevices = 1000;
  std::vector<std::uint16_t> ports;
  while (ports.size() < kDevices) {
    const auto p = free_port();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  // One runtime per device, as the program starts them.
  std::vector<std::shared_ptr<velk::modsim::ModsimRuntime>> runtimes;
  for (int i = 0; i < kDevices; ++i) {
    auto project = velk::modsim::ModsimProject::from_json(fmt::format(
        R"({{"format_version":2,"name":"many","devices":[{{"id":"dev-{}","name":"d","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full","simulations":[{{"area":"holding_registers","address":0,"sim":{{"kind":"sine","period_ms":1000,"amplitude":10,"offset":0}}}}]}}]}})",
        i, ports[static_cast<std::size_t>(i)]));
    runtimes.push_back(*velk::modsim::ModsimRuntime::create(std::move(*project)));
  }
  const double before = rss_mib();
  double start_ms = 0;
  double after = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (auto& rt : runtimes) {
      auto r = velk::async::block_on(rt->start_device());
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
    start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::this_thread::sleep_for(300ms);  // a few ticks
    after = rss_mib();
    for (auto& rt : runtimes) velk::async::block_on(rt->stop_device());
  }
  state.counters["start_ms"] = start_ms;
  state.counters["rss_mib"] = after;
  state.counters["rss_added_mib"] = after - before;
}
BENCHMARK(BM_ThousandDevices)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--limit-server") return run_limit_server();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto get = [](const char* name, int masters) -> const LoadResult* {
    auto it = g_results.find({name, masters});
    return it == g_results.end() ? nullptr : &it->second;
  };
  const auto cpu = [](const LoadResult* r) {
    return r && r->cpu_us_per_request ? fmt::format("{:.1f}", *r->cpu_us_per_request) : std::string("-");
  };
  std::printf(
      "\nmasters | limit req/s | limit own process | libmodbus req/s | runtime req/s | program req/s | "
      "program/limit | program/limit own process | program/libmodbus | runtime/limit | CPU us/req limit, limit "
      "own process, libmodbus, runtime, program | failed masters (same order) | frame records received + lagged / "
      "sent\n");
  for (int masters : {1, 16, 64}) {
    const auto* limit = get("limit", masters);
    const auto* limit_process = get("limit process", masters);
    const auto* ref = get("libmodbus", masters);
    const auto* rt = get("runtime", masters);
    const auto* prog = get("program", masters);
    const auto rate = [](const LoadResult* r) { return r ? r->requests_per_s : 0.0; };
    const auto ratio = [&](const LoadResult* a, const LoadResult* b) {
      return a && b && b->requests_per_s > 0 ? fmt::format("{:.2f}x", a->requests_per_s / b->requests_per_s)
                                             : std::string("-");
    };
    std::string failures;
    for (const auto* r : {limit, limit_process, ref, rt, prog})
      failures += fmt::format("{}{}", failures.empty() ? "" : ", ", r ? r->failures : 0);
    const std::string frames = prog && prog->frames
                                   ? fmt::format("{} + {} / {}", *prog->frames, prog->lagged, 2 * prog->requests)
                                   : std::string("-");
    std::printf(
        "%7d | %11.0f | %17.0f | %15.0f | %13.0f | %13.0f | %13s | %25s | %17s | %13s | %s, %s, %s, %s, %s | %s | %s\n",
        masters, rate(limit), rate(limit_process), rate(ref), rate(rt), rate(prog), ratio(prog, limit).c_str(),
        ratio(prog, limit_process).c_str(), ratio(prog, ref).c_str(), ratio(rt, limit).c_str(), cpu(limit).c_str(),
        cpu(limit_process).c_str(), cpu(ref).c_str(), cpu(rt).c_str(), cpu(prog).c_str(), failures.c_str(),
        frames.c_str());
  }
  return 0;
}
