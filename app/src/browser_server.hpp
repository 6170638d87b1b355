// Browser mode: the interface and the command bridge over HTTP and WebSocket on a loopback
// address, for machines without a display and for browser tests.
//
//   POST /ipc/<command>     Authorization: Bearer <token>, body = JSON argument object
//                           200 + answer JSON | 400 + {"error": text} | 401 wrong token
//                           | 413 body over 64 MiB (host, origin and token are checked first)
//                           With "X-Brask-Refusals: answer" (the page): a refusal is
//                           200 + "X-Brask-Refused: 1" + {"error": text} instead of the 400.
//   GET  /ipc/events?token= WebSocket; one text message per event {"event":..,"payload":..}
//   GET  /<anything else>   the embedded interface files
#pragma once

#include "bridge.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velk::app {

class Router;

struct ServeOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 1432;  // 0 = any free port (tests)
  std::string token;          // empty: a random one
  // Open connections at most (the interface's own descriptors); 0: the browser's share of the
  // descriptor limit.
  std::size_t max_connections = 0;
  // The clock an events socket measures its page's reading pace on; empty: the steady clock.
  // Tests drive it rather than wait.
  std::function<std::chrono::steady_clock::time_point()> pace_clock;
  // Called on the blocking pool as a large payload's read (its parse) starts there; empty: nothing.
  // Tests hold a read in it to see the other requests answered meanwhile.
  std::function<void()> reading_aside;
};

// How many messages an events socket lets its page leave unread before the relays hold back, from
// the page's reports of what it has read ({"read":n}) and when: the full count for a page that
// keeps up, what it reads in a tenth of a second at its recent pace for one that reads slower,
// never below a floor. A pace is measured over at least 50 ms; reports closer together than that
// to the last measurement only count towards the next.
class ReadPace {
 public:
  using Clock = std::chrono::steady_clock;
  ReadPace();
  // The page says at `at` that it has read `n` messages; answers the limit from then on.
  std::uint64_t told(std::uint64_t n, Clock::time_point at);
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  // The report the pace is measured from (none before the first).
  std::uint64_t since_read_ = 0;
  std::optional<Clock::time_point> since_;
};

// "ADDR:PORT", "ADDR", ":PORT", "PORT" or "[v6]:PORT"; loopback addresses only ("localhost" is
// 127.0.0.1).
std::expected<ServeOptions, std::string> parse_serve_address(std::string_view text);

// A fresh random token (hex).
std::string random_token();

class BrowserServer {
 public:
  // Binds and starts serving on its own thread.
  static std::expected<std::unique_ptr<BrowserServer>, std::string> start(ServeOptions options, Router& router);
  ~BrowserServer();  // stops and joins

  std::uint16_t port() const;
  const std::string& token() const;
  std::string origin() const;    // "http://127.0.0.1:1432"
  std::string page_url() const;  // origin + "/?token=..."
  void stop();

  struct Impl;

 private:
  explicit BrowserServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velk::app
