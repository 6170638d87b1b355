// The program as users run it, for the benchmarks that measure it whole: brask-one-app in browser
// mode (`--serve`), driven through its HTTP command API, with one events WebSocket client that
// reads every event. Header-only; a program that includes it is built with BRASK_APP_PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.hpp"

extern "C" char** environ;

namespace velk::bench {

// Everything a blocking socket delivers until its peer closes, in large reads: an answer of tens of
// MiB read 4 KiB at a time costs the reader as much as the program its writing.
inline std::string read_to_end(int fd) {
  constexpr std::size_t kRead = 1u << 20;
  std::string text;
  for (;;) {
    const std::size_t at = text.size();
    text.resize(at + kRead);
    const auto n = ::recv(fd, text.data() + at, kRead, 0);
    text.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return text;
  }
}

// CPU time (user and system) of a process so far, in seconds.
inline double process_cpu_s(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, in MiB.
inline double process_rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Open descriptors of a process.
inline std::size_t process_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The allocator's settings of the caller, for a Program's environment: a preloaded library that
// turns malloc_trim or mallopt into no-ops shows what each part of the heap policy costs or saves;
// GLIBC_TUNABLES (glibc.malloc.tcache_count=0) tells the threads' caches from fragmentation.
inline std::vector<std::string> allocator_settings() {
  std::vector<std::string> env;
  for (const char* name : {"MALLOC_ARENA_MAX", "LD_PRELOAD", "GLIBC_TUNABLES"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// A JSON string of `s` (the benchmarks' texts need only quotes and backslashes escaped).
inline std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// This benchmark program started again with `args` as a server in a process of its own (a limit
// measured as the program runs, in its own process): the child prints its port on its first line
// and serves until its standard input closes, which the destructor does.
class OwnProcessServer {
 public:
  explicit OwnProcessServer(std::vector<std::string> args) {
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
  ~OwnProcessServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  OwnProcessServer(const OwnProcessServer&) = delete;
  OwnProcessServer& operator=(const OwnProcessServer&) = delete;

  bool ok() const { return pid_ > 0 && port_ != 0; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // The child's side: announces `port` and returns once the parent closes its input.
  static void announce_and_wait(std::uint16_t port) {
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

class Program {
 public:
  static constexpr const char* kToken = "bench";

  // BRASK_BENCH_APP measures another build of the program (an earlier one, for comparison).
  static std::string path() {
    const char* other = std::getenv("BRASK_BENCH_APP");
#ifdef BRASK_APP_PATH
    return other != nullptr && *other != '\0' ? other : BRASK_APP_PATH;
#else
    return other != nullptr ? other : "";
#endif
  }

  // Starts the program with a state of its own (a fresh temporary home) and waits until it
  // answers commands. `env` adds variables of the caller's.
  explicit Program(std::vector<std::string> env = {}) : http_port_(free_port()) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("brask-bench-{}-{}", ::getpid(), http_port_);
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "app.log").string();
    shared_log_ = std::filesystem::path(path()).parent_path() / "brask-one.log";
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
    for (auto& e : env) env_text.push_back(std::move(e));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = path();
    std::string flag = "--serve";
    std::vector<char*> argv = {exe.data(), flag.data(), const_cast<char*>(serve.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Up to a minute: a program run under a profiler (valgrind) takes seconds to answer.
    for (int i = 0; i < 2400 && pid_ > 0; ++i) {
      if (call("get_project", "{}", false)) {
        ok_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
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

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  double cpu_s() const { return process_cpu_s(pid_); }
  double rss_mib() const { return process_rss_mib(pid_); }
  std::size_t descriptors() const { return process_descriptors(pid_); }

  // One command on a fresh connection: the answer's body on 200, nothing otherwise (the answer
  // goes to standard error when `report`).
  std::optional<std::string> call(std::string_view command, const std::string& body, bool report = true) const {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    asio::io_context ioc;
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), http_port_), ec);
    if (ec) return std::nullopt;
    // The body goes out from where it is: a project of tens of MiB is not copied into the request.
    const std::string head = fmt::format(
        "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        command, http_port_, kToken, body.size());
    const std::array<asio::const_buffer, 2> req{asio::buffer(head), asio::buffer(body)};
    asio::write(s, req, ec);
    std::string answer = read_to_end(s.native_handle());
    if (!answer.starts_with("HTTP/1.1 200")) {
      if (report)
        std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(command.size()), command.data(),
                     answer.substr(0, 400).c_str());
      return std::nullopt;
    }
    const auto body_at = answer.find("\r\n\r\n");
    if (body_at == std::string::npos) return std::string();
    answer.erase(0, body_at + 4);
    return answer;
  }

  // Stores a project: `command` is the protocol's set command ("set_project", "set_iec_project").
  bool set_project(std::string_view command, const std::string& project_json) const {
    return call(command, set_project_body(project_json)).has_value();
  }
  // The argument object that carries a project: for a large one, made before a call that is timed.
  static std::string set_project_body(const std::string& project_json) {
    return fmt::format(R"({{"json":{}}})", json_text(project_json));
  }

  // Connects the events WebSocket; its reader counts the messages of `counted` ("brask:frame").
  // The reader takes the socket's bytes in large reads and only walks the frame headers, so that
  // it keeps up with the program; a beast read per message would not at the rates measured.
  bool connect_events(std::string counted) {
    namespace beast = boost::beast;
    using tcp = boost::asio::ip::tcp;
    ws_ = std::make_unique<beast::websocket::stream<tcp::socket>>(ioc_);
    boost::system::error_code ec;
    ws_->next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), http_port_), ec);
    if (ec) return false;
    ws_->handshake(fmt::format("127.0.0.1:{}", http_port_), fmt::format("/ipc/events?token={}", kToken), ec);
    if (ec) return false;
    counted_prefix_ = fmt::format(R"({{"event":"{}")", counted);
    reader_ = std::thread([this] {
      auto& sock = ws_->next_layer();
      std::vector<char> in(1 << 18);
      std::size_t have = 0;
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
            messages_.fetch_add(1, std::memory_order_relaxed);
            if (text.starts_with(counted_prefix_)) counted_.fetch_add(1, std::memory_order_relaxed);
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
  // Messages of the counted event received, and of any event.
  std::uint64_t counted() const { return counted_.load(); }
  std::uint64_t messages() const { return messages_.load(); }
  // Waits until no event has come for 200 ms (at most 5 s).
  void wait_events_quiet() const {
    std::uint64_t last = messages_.load();
    for (int quiet = 0, i = 0; quiet < 4 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto now = messages_.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }

  // The records of `event` the program reported lost ("event receiver lagged", skipped=n).
  std::uint64_t lagged(std::string_view event) const {
    std::uint64_t n = 0;
    static const std::regex skipped("event receiver lagged.*skipped\\D{0,3}([0-9]+)");
    std::smatch m;
    for_each_log_line([&](const std::string& line) {
      if (line.find(event) != std::string::npos && std::regex_search(line, m, skipped)) n += std::stoull(m[1]);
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
  std::filesystem::path dir_;
  std::string log_;
  std::filesystem::path shared_log_;
  std::uintmax_t shared_log_start_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  std::thread reader_;
  std::string counted_prefix_;
  std::atomic<std::uint64_t> counted_{0};
  std::atomic<std::uint64_t> messages_{0};
};

}  // namespace velk::bench
