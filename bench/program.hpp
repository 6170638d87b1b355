// The program as users run it, for the benchmarks that measure it: brask-one-app in browser mode
// (`--serve 127.0.0.1:<port>` with BRASK_TOKEN set), driven through the HTTP command API, with one
// events WebSocket client that reads every event as a page would; and the figures of a process
// (CPU time, resident memory). Also a helper process: this benchmark started again with a flag, as
// the reference servers that must run in a process of their own are.
#pragma once

#include "loopback.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velk::bench {

// utime + stime of a process, in seconds.
inline double process_cpu_s(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, in KiB.
inline std::uint64_t process_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// This benchmark again, with `args`, in a process of its own: it prints one line (a port) when it
// is ready and ends when its input closes.
class HelperProcess {
 public:
  explicit HelperProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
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
  ~HelperProcess() {
    if (stdin_ >= 0) ::close(stdin_);  // its end of input stops it
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  bool ok() const { return pid_ > 0 && port_ != 0; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // The helper's side: says its port (it then serves, and ends when its input closes).
  static void announce(std::uint16_t port) {
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  }
  // Says its port, then waits until the benchmark closes its input.
  static void serve_until_closed(std::uint16_t port) {
    announce(port);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

#ifdef BRASK_APP_PATH

inline constexpr const char* kToken = "bench";

// BRASK_BENCH_APP measures another build of the program (an earlier one, for comparison).
inline std::string program_path() {
  const char* other = std::getenv("BRASK_BENCH_APP");
  return other != nullptr && *other != '\0' ? other : BRASK_APP_PATH;
}

// A JSON string holding `s`.
inline std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// brask-one-app in browser mode with its state directories of its own, and one events client.
class Program {
 public:
  // `frame_event`: the frame event whose records the events client counts ("brask:frame").
  explicit Program(std::string frame_event) : http_port_(free_port()), frame_event_(std::move(frame_event)) {
    using namespace std::chrono_literals;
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
      if (post("get_project", "{}", true)) break;
      std::this_thread::sleep_for(25ms);
    }
  }
  ~Program() {
    close_events();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // One command on a fresh connection; true on 200 (a refusal is printed unless `quiet`).
  bool post(std::string_view command, const std::string& body, bool quiet = false) const {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), http_port_), ec);
    if (ec) return false;
    const std::string req = fmt::format(
        "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        command, http_port_, kToken, body.size(), body);
    asio::write(s, asio::buffer(req), ec);
    std::string answer;
    char buf[4096];
    for (;;) {
      const auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf, n);
    }
    if (!answer.starts_with("HTTP/1.1 200")) {
      if (!quiet)
        std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(command.size()), command.data(), answer.c_str());
      return false;
    }
    return true;
  }

  // The events WebSocket, read by a thread of its own as fast as the program writes.
  bool connect_events() {
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;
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
      const std::string frame_prefix = fmt::format(R"({{"event":"{}")", frame_event_);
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
          if ((p[0] & 0x0F) == 0x1) {
            events_.fetch_add(1, std::memory_order_relaxed);
            if (text.starts_with(frame_prefix)) frames_.fetch_add(1, std::memory_order_relaxed);
          }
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
    ws_->next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (reader_.joinable()) reader_.join();
    ws_.reset();
  }

  // Waits until the events have stopped coming, then reads the process's CPU time so far.
  double cpu_s_when_quiet() const {
    using namespace std::chrono_literals;
    std::uint64_t last = events_.load();
    for (int quiet = 0, i = 0; quiet < 4 && i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      const auto now = events_.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
    return process_cpu_s(pid_);
  }
  double cpu_s() const { return process_cpu_s(pid_); }
  std::uint64_t rss_kib() const { return process_rss_kib(pid_); }
  std::uint64_t frames() const { return frames_.load(); }
  std::uint64_t events() const { return events_.load(); }
  // The frame records the program reported lost ("event receiver lagged", skipped=n).
  std::uint64_t lagged() const {
    std::uint64_t n = 0;
    static const std::regex skipped("event receiver lagged.*skipped\\D{0,3}([0-9]+)");
    std::smatch m;
    for_each_log_line([&](const std::string& line) {
      if (line.find(frame_event_) != std::string::npos && std::regex_search(line, m, skipped)) n += std::stoull(m[1]);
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
  // Its output and its log files (the log goes to its state directory, under ours). Its log,
  // beside the executable when that directory is writable, is shared by every run: only what
  // this run appended counts.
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

  std::uint16_t http_port_;
  std::string frame_event_;
  std::filesystem::path dir_;
  std::string log_;
  std::filesystem::path shared_log_;
  std::uintmax_t shared_log_start_ = 0;
  pid_t pid_ = -1;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::thread reader_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> events_{0};
};

#endif

}  // namespace velk::bench
