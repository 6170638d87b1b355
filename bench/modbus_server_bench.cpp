// Modbus TCP server throughput and latency against a reference server written with libmodbus
// (one thread, select over its clients, modbus_receive/modbus_reply), on loopback, and the start
// time and memory of 1,000 simulated devices.
//
// Each case runs masters that send "read 10 holding registers" one request at a time for a fixed
// time and reports requests/s and the p50/p99 round trip; the summary prints our ratios.
#include "velk/async/runtime.hpp"
#include "velk/modsim/runtime.hpp"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRunTime = 1500ms;

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// ---- reference server: libmodbus, one thread, select over clients ----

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
        thread_.join();
        for (int fd = 0; fd <= max_fd_; ++fd)
            if (FD_ISSET(fd, &all_) && fd != listen_fd_) ::close(fd);
        ::close(listen_fd_);
        modbus_mapping_free(mapping_);
        modbus_free(ctx_);
    }
    std::uint16_t port() const { return port_; }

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
    }

    std::uint16_t port_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    int listen_fd_ = -1;
    fd_set all_{};
    int max_fd_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- our server: one simulated device ----

class SimulatedServer {
public:
    SimulatedServer() : port_(free_port()) {
        auto project = velk::modsim::ModsimProject::from_json(fmt::format(
            R"({{"format_version":2,"name":"bench","devices":[{{"id":"dev-1","name":"d","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full"}}]}})",
            port_));
        rt_ = *velk::modsim::ModsimRuntime::create(std::move(*project));
        auto r = velk::async::block_on(rt_->start_device());
        if (!r) std::fprintf(stderr, "start failed: %s\n", r.error().message().c_str());
    }
    ~SimulatedServer() { velk::async::block_on(rt_->stop_device()); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    std::shared_ptr<velk::modsim::ModsimRuntime> rt_;
};

// ---- load: blocking masters, one request in flight each ----

struct LoadResult {
    double requests_per_s = 0;
    double p50_us = 0;
    double p99_us = 0;
    std::uint64_t failures = 0;
};

LoadResult run_masters(std::uint16_t port, int masters) {
    std::vector<std::vector<float>> latencies(static_cast<std::size_t>(masters));
    std::atomic<std::uint64_t> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int m = 0; m < masters; ++m) {
        threads.emplace_back([&, m] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ++failures;
                ::close(fd);
                return;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto& lat = latencies[static_cast<std::size_t>(m)];
            lat.reserve(200000);
            while (!go) std::this_thread::yield();
            const auto end = Clock::now() + kRunTime;
            std::uint16_t tid = 0;
            std::uint8_t req[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
            std::uint8_t resp[64];
            while (Clock::now() < end) {
                ++tid;
                req[0] = static_cast<std::uint8_t>(tid >> 8);
                req[1] = static_cast<std::uint8_t>(tid);
                const auto t0 = Clock::now();
                if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) {
                    ++failures;
                    break;
                }
                std::size_t got = 0;
                while (got < 29) {  // 7 header + 2 + 20 data bytes
                    const auto n = ::recv(fd, resp + got, sizeof resp - got, 0);
                    if (n <= 0) break;
                    got += static_cast<std::size_t>(n);
                }
                if (got != 29 || resp[0] != req[0] || resp[1] != req[1]) {
                    ++failures;
                    break;
                }
                lat.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
            }
            ::close(fd);
        });
    }
    std::this_thread::sleep_for(100ms);  // every master connected
    go = true;
    for (auto& t : threads) t.join();
    std::vector<float> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    LoadResult r;
    r.failures = failures;
    if (all.empty()) return r;
    std::sort(all.begin(), all.end());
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
    LoadResult r;
    for (auto _ : state) r = run_masters(server.port(), masters);
    state.counters["req_per_s"] = r.requests_per_s;
    state.counters["p50_us"] = r.p50_us;
    state.counters["p99_us"] = r.p99_us;
    state.counters["failures"] = static_cast<double>(r.failures);
    g_results[{name, masters}] = r;
}

void BM_Reference(benchmark::State& s) { BM_Fc3Read10<ReferenceServer>(s, "libmodbus"); }
void BM_Simulated(benchmark::State& s) { BM_Fc3Read10<SimulatedServer>(s, "velk"); }
BENCHMARK(BM_Reference)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Simulated)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    std::string devices;
    for (int i = 0; i < kDevices; ++i) {
        devices += fmt::format(
            R"({}{{"id":"dev-{}","name":"d","connection":{{"type":"tcp","port":{}}},"unit":{{"mode":"fixed","unit_id":1}},"registers":"full","simulations":[{{"area":"holding_registers","address":0,"sim":{{"kind":"sine","period_ms":1000,"amplitude":10,"offset":0}}}}]}})",
            i ? "," : "", i, ports[static_cast<std::size_t>(i)]);
    }
    auto project =
        velk::modsim::ModsimProject::from_json(fmt::format(R"({{"format_version":2,"name":"many","devices":[{}]}})", devices));
    auto rt = *velk::modsim::ModsimRuntime::create(std::move(*project));
    const double before = rss_mib();
    double start_ms = 0;
    double after = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto r = velk::async::block_on(rt->start_device());
        start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r) state.SkipWithError(r.error().message().c_str());
        std::this_thread::sleep_for(300ms);  // a few ticks
        after = rss_mib();
        velk::async::block_on(rt->stop_device());
    }
    state.counters["start_ms"] = start_ms;
    state.counters["rss_mib"] = after;
    state.counters["rss_added_mib"] = after - before;
}
BENCHMARK(BM_ThousandDevices)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int masters : {1, 16, 64}) {
        auto ref = g_results.find({"libmodbus", masters});
        auto ours = g_results.find({"velk", masters});
        if (ref == g_results.end() || ours == g_results.end() || ref->second.requests_per_s == 0) continue;
        std::printf("masters %2d: %.2fx requests/s of the libmodbus reference (p50 %.0f vs %.0f us, p99 %.0f vs %.0f us)\n",
                    masters, ours->second.requests_per_s / ref->second.requests_per_s, ours->second.p50_us,
                    ref->second.p50_us, ours->second.p99_us, ref->second.p99_us);
    }
    return 0;
}
