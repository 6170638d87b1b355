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
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

extern char** environ;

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

double process_cpu_s(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The limit again in a process of its own (this program started with --limit-server), as the
// program is: a server in the masters' process switches between its threads and theirs without
// changing address space, which on some virtual machines costs far less than a switch between
// two processes. The program is compared with both.
class LimitProcessServer {
 public:
  LimitProcessServer() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string flag = "--limit-server";
    std::vector<char*> argv = {exe.data(), flag.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char line[16] = {};
    std::size_t got = 0;
    while (pid_ > 0 && got < sizeof line - 1) {
      const auto n = ::read(out[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line));
  }
  ~LimitProcessServer() {
    if (stdin_ >= 0) ::close(stdin_);  // its end of input stops it
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ok() const { return pid_ > 0 && port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::optional<double> cpu_s() { return process_cpu_s(pid_); }
  static constexpr bool kOwnProcess = true;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

int run_limit_server() {
  LimitServer server;
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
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

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

constexpr const char* kToken = "bench";

// One request on a fresh connection; true on 200.
bool post(std::uint16_t port, std::string_view command, const std::string& body) {
  boost::asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  const std::string req = fmt::format(
      "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      command, port, kToken, body.size(), body);
  boost::asio::write(s, boost::asio::buffer(req), ec);
  std::string answer;
  char buf[4096];
  for (;;) {
    const auto n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf, n);
  }
  if (!answer.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(command.size()), command.data(), answer.c_str());
    return false;
  }
  return true;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// BRASK_BENCH_APP measures another build of the program (an earlier one, for comparison).
std::string program_path() {
  const char* other = std::getenv("BRASK_BENCH_APP");
  return other != nullptr && *other != '\0' ? other : BRASK_APP_PATH;
}

class ProgramServer {
 public:
  ProgramServer() : port_(free_port()), http_port_(free_port()) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("brask-bench-{}-{}", ::getpid(), http_port_);
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "app.log").string();
    shared_log_ = std::filesystem::path(program_path()).parent_path() / "brask-one.log";
    std::error_code size_ec;
    shared_log_start_ = std::filesystem::file_size(shared_log_, size_ec);
    if (size_ec) shared_log_start_ = 0;
    const std::string serve = fmt::format("127.0.0.1:{}", http_port_);
    std::vector<std::string> env_text = {"HOME=" + dir_.string(),
                                         "XDG_DATA_HOME=" + dir_.string(),
                                         "XDG_STATE_HOME=" + dir_.string(),
                                         "XDG_CONFIG_HOME=" + dir_.string(),
                                         std::string("BRASK_TOKEN=") + kToken,
                                         "VELK_LOG=warn",
                                         "NO_COLOR=1"};
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string exe = program_path();
    std::string flag = "--serve";
    std::vector<char*> argv = {exe.data(), flag.data(), const_cast<char*>(serve.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (post(http_port_, "get_project", "{}")) break;
      std::this_thread::sleep_for(25ms);
    }
    ok_ = pid_ > 0 &&
          post(http_port_, "set_project", fmt::format(R"({{"json":{}}})", json_text(project_json(port_)))) &&
          post(http_port_, "start_device", R"({"deviceId":"dev-1"})") && connect_events();
  }
  ~ProgramServer() {
    close_events();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Waits until the events have stopped coming, then reads the process's CPU time so far.
  std::optional<double> cpu_s() {
    std::uint64_t last = frames_.load();
    for (int quiet = 0, i = 0; quiet < 4 && i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      const auto now = frames_.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return process_cpu_s(pid_);
  }
  std::uint64_t frames() const { return frames_.load(); }
  // The frame records the program reported lost ("event receiver lagged", skipped=n).
  std::uint64_t lagged() const {
    std::uint64_t n = 0;
    static const std::regex skipped("event receiver lagged.*skipped\\D{0,3}([0-9]+)");
    std::smatch m;
    for_each_log_line([&](const std::string& line) {
      if (line.find("brask:frame") != std::string::npos && std::regex_search(line, m, skipped)) n += std::stoull(m[1]);
    });
    return n;
  }

  // The program's warnings, to explain records missing.
  void print_warnings() const {
    int shown = 0;
    for_each_log_line([&](const std::string& line) {
      if (shown < 10 && (line.find("WARN") != std::string::npos || line.find("warn") != std::string::npos)) {
        std::fprintf(stderr, "program: %s\n", line.c_str());
        ++shown;
      }
    });
  }

 private:
  // Its output and its log files (the log goes to its state directory, under ours).
  // Its log, beside the executable when that directory is writable, is shared by every run:
  // only what this run appended counts.
  template <class F>
  void for_each_log_line(F&& f) const {
    std::ifstream log(shared_log_);
    log.seekg(static_cast<std::streamoff>(shared_log_start_));
    std::string line;
    while (std::getline(log, line)) f(line);
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream own(entry.path());
      while (std::getline(own, line)) f(line);
    }
  }

  bool connect_events() {
    ws_ = std::make_unique<beast::websocket::stream<tcp::socket>>(ioc_);
    boost::system::error_code ec;
    ws_->next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), http_port_), ec);
    if (ec) return false;
    ws_->handshake(fmt::format("127.0.0.1:{}", http_port_), fmt::format("/ipc/events?token={}", kToken), ec);
    if (ec) return false;
    // The reader takes the socket's bytes in large reads and only walks the frame headers, so
    // that it keeps up with the program; a beast read per message would not at these rates.
    reader_ = std::thread([this] {
      auto& sock = ws_->next_layer();
      std::vector<char> in(1 << 18);
      std::size_t have = 0;
      constexpr std::string_view kFrame = R"({"event":"brask:frame")";
      for (;;) {
        boost::system::error_code rec;
        const auto n = sock.read_some(boost::asio::buffer(in.data() + have, in.size() - have), rec);
        if (rec) break;
        have += n;
        std::size_t at = 0;
        for (;;) {
          if (have - at < 2) break;
          const auto* p = reinterpret_cast<const std::uint8_t*>(in.data() + at);
          std::uint64_t len = p[1] & 0x7F;
          std::size_t header = 2;
          if (len == 126) {
            header = 4;
            if (have - at < header) break;
            len = std::uint64_t{p[2]} << 8 | p[3];
          } else if (len == 127) {
            header = 10;
            if (have - at < header) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
          }
          if (have - at < header + len) {
            if (header + len > in.size()) in.resize(header + len);
            break;
          }
          const std::string_view text(in.data() + at + header, static_cast<std::size_t>(len));
          if ((p[0] & 0x0F) == 0x1 && text.starts_with(kFrame)) frames_.fetch_add(1, std::memory_order_relaxed);
          at += header + static_cast<std::size_t>(len);
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
      }
    });
    return true;
  }
  void close_events() {
    if (!ws_) return;
    boost::system::error_code ec;
    ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
    ws_.reset();
  }

  std::uint16_t port_;
  std::uint16_t http_port_;
  std::filesystem::path dir_;
  std::string log_;
  std::filesystem::path shared_log_;
  std::uintmax_t shared_log_start_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
  boost::asio::io_context ioc_;
  std::unique_ptr<beast::websocket::stream<tcp::socket>> ws_;
  std::thread reader_;
  std::atomic<std::uint64_t> frames_{0};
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
