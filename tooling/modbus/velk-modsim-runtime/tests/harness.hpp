// Test helpers: a runtime built from project JSON, blocking loopback clients and record collectors.
#pragma once

#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/modsim/runtime.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velk::sim {
// Reaches a runtime's lifecycle lock, as a start or stop under way holds it.
template <>
struct RuntimeTestAccess<void> {
  template <class Traits>
  static async::Mutex& lifecycle(DeviceRuntime<Traits>& rt) {
    return rt.lifecycle_;
  }
};
}  // namespace velk::sim

namespace velk::testing {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& b) {
  std::string s;
  for (auto x : b) s += fmt::format("{:02X}", x);
  return s;
}

// A port that was free a moment ago.
inline std::uint16_t free_port() {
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

// A blocking loopback client with a receive time limit.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  void send(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Up to n bytes, waiting at most `limit` in total. Fewer when the peer closed or time ran out.
  // The default bounds an answer that never comes; one that must not come is given a short bound.
  Bytes recv(std::size_t n, std::chrono::milliseconds limit = 30'000ms) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[512];
      const auto got = ::recv(fd_, buf, std::min(n - out.size(), sizeof buf), 0);
      if (got <= 0) {
        eof_ = got == 0;
        break;
      }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True when the peer closed the connection within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit = 30'000ms) {
    (void)recv(1 << 16, limit);
    return eof_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

// An MBAP request around a PDU.
inline Bytes mbap(std::uint16_t tid, std::uint8_t unit, const Bytes& pdu) {
  Bytes b{static_cast<std::uint8_t>(tid >> 8),
          static_cast<std::uint8_t>(tid),
          0,
          0,
          static_cast<std::uint8_t>((pdu.size() + 1) >> 8),
          static_cast<std::uint8_t>(pdu.size() + 1),
          unit};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

// Reads one MBAP answer; the PDU alone, or empty.
inline Bytes read_mbap_pdu(Client& c, std::uint16_t* tid = nullptr) {
  Bytes h = c.recv(7);
  if (h.size() < 7) return {};
  if (tid) *tid = static_cast<std::uint16_t>(h[0] << 8 | h[1]);
  const std::size_t len = static_cast<std::size_t>(h[4] << 8 | h[5]);
  return c.recv(len - 1);
}

// Runs a command line and answers its standard output (empty when it could not run).
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

inline std::shared_ptr<modsim::ModsimRuntime> make_runtime(
    const std::string& json, std::chrono::nanoseconds request_timeout = modbus::kDefaultRequestTimeout) {
  auto project = modsim::ModsimProject::from_json(json);
  EXPECT_TRUE(project) << (project ? "" : project.error().message());
  auto rt = modsim::ModsimRuntime::create(std::move(*project), request_timeout);
  EXPECT_TRUE(rt) << (rt ? "" : rt.error().message());
  return *rt;
}

inline std::string tcp_project(std::uint16_t port, std::string_view unit = R"({"mode":"fixed","unit_id":1})",
                               std::string_view extra = "", std::string_view connection_type = "tcp",
                               std::uint64_t tick_ms = 100) {
  return fmt::format(
      R"({{"format_version":2,"name":"t","tick_interval_ms":{},"devices":[{{"id":"dev-1","name":"d","connection":{{"type":"{}","port":{}}},"unit":{},"registers":"full"{}}}]}})",
      tick_ms, connection_type, port, unit, extra);
}

template <class T>
std::vector<T> drain(async::BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r) break;
    out.push_back(std::move(*r));
  }
  return out;
}

// The receiver's next record, waiting for it at most `limit` (a bound for a record that never
// comes, far above what a loaded machine needs): nullopt when none came or the channel failed.
template <class T>
std::optional<T> next_record(async::BroadcastReceiver<T>& rx, std::chrono::milliseconds limit = 30'000ms) {
  auto got = async::block_on(async::timeout(limit, rx.recv()));
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

// Takes the receiver's records into `out` (those `keep` accepts) until `enough(out)` holds, then
// those already waiting too, so that one too many is seen. Waits on the records themselves: a
// loaded machine slows the test, and the bound only ends one whose record never comes.
template <class T, class Keep, class Enough>
bool records_until(async::BroadcastReceiver<T>& rx, std::vector<T>& out, Keep keep, Enough enough,
                   std::chrono::milliseconds limit = 30'000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(out)) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto got = async::block_on(async::timeout(left, rx.recv()));
    if (!got) return false;
    if (!*got) {
      if (got->error().kind == async::RecvError::Closed) return false;
      continue;  // lagged: the records lost are not ours to count
    }
    if (keep(**got)) out.push_back(std::move(**got));
  }
  for (auto& r : drain(rx))
    if (keep(r)) out.push_back(std::move(r));
  return true;
}

template <class T, class Enough>
bool records_until(async::BroadcastReceiver<T>& rx, std::vector<T>& out, Enough enough,
                   std::chrono::milliseconds limit = 30'000ms) {
  return records_until(rx, out, [](const T&) { return true; }, enough, limit);
}

// Polls `pred` until it holds or `limit` passes: for a state that no record announces (a file
// another process makes, the descriptors this process holds, a server that ended by itself).
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 30'000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace velk::testing
