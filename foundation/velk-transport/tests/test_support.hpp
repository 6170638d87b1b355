// Blocking loopback clients for driving the async side from the test thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace velk_test {

// A blocking TCP client on 127.0.0.1 with a receive time limit.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // For socket options and non-blocking sends a test needs beyond these helpers.
  int fd() const { return fd_; }
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Every byte, however many sends it takes.
  bool send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Up to `max` bytes, or "" when nothing came within `limit`.
  std::string recv(std::chrono::milliseconds limit, std::size_t max = 256) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf(max, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Whatever arrives until the peer closes or `limit` passes without a byte; `closed` tells which.
  std::string read_until_close(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    if (closed != nullptr) *closed = false;
    for (;;) {
      std::string chunk = recv(limit, 1 << 16);
      if (chunk.empty()) {
        if (closed != nullptr) *closed = peer_closed();
        return out;
      }
      out += chunk;
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Shrinks the receive buffer (call before reading) so a writer stalls early.
  void small_receive_buffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Closes with a TCP reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  // The peer's end (a FIN or a reset) is waiting to be read.
  bool peer_closed() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Polls until `p` holds; false when `limit` passed first. The bound only ends a test whose state
// never comes: a loaded machine may take seconds to get there.
template <class Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velk_test
