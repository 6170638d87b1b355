// Driving the program as the page does: commands through the router or over browser mode's HTTP,
// events from its WebSocket. Blocking, for the test thread. The HTTP and WebSocket clients are
// defined in bridge_client.cpp, compiled once into the test kit: Beast's templates no longer
// compile again into every test file.
#pragma once

#include "router.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace velk::app::testing {

Answer invoke(Router& router, std::string_view command, std::string body = "{}");

// The body of a set_*_project command carrying `project` as its text.
std::string set_body(const std::string& project);

// Free on every interface, as the simulators bind "0.0.0.0".
std::uint16_t free_port();

// What the test thread waits on while relays work on the runtime's threads: whoever changes the
// awaited state calls notify() after the change, and wait() returns as soon as `done` holds. The
// bound only ends a test whose relay never gets there; a loaded machine slows it, never fails it.
class Progress {
 public:
  void notify() const {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  template <class Done>
  bool wait(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// One browser-mode command: the status and the body.
std::pair<unsigned, std::string> post(std::uint16_t port, const std::string& command, const std::string& body,
                                      const std::string& token);

// Browser mode's events socket, open and registered: no event emitted after the constructor can
// be missed. A watchdog shuts the socket once one wait for events (the registration, a next() or a
// read_until()) has lasted `limit`, so a missing event fails the test instead of hanging it. The
// time between waits does not count: a test whose peers run slowly on a loaded machine is slowed,
// not failed.
class EventsSocket {
 public:
  EventsSocket(Router& router, std::uint16_t http_port, const std::string& token,
               std::chrono::seconds limit = std::chrono::seconds(30));
  ~EventsSocket();
  EventsSocket(const EventsSocket&) = delete;
  EventsSocket& operator=(const EventsSocket&) = delete;

  // The next event other than the probes as {"event", "payload"}; null once the socket has ended.
  nlohmann::json next();
  // The same as written on the wire (key order as the program wrote it); empty once the socket
  // has ended.
  std::string next_text();
  // Reads events until `until(event, payload)` holds for one; false when the socket ends first.
  template <class Until>
  bool read_until(Until until) {
    Waiting wait(*this);
    for (;;) {
      const auto msg = next();
      if (msg.is_null()) return false;
      if (until(msg["event"].template get<std::string>(), msg["payload"])) return true;
    }
  }
  // The same over the events of one name only, the others skipped unparsed: a socket under load
  // carries thousands a second.
  template <class Until>
  bool read_until(std::string_view event, Until until) {
    Waiting wait(*this);
    const std::string prefix = fmt::format(R"({{"event":"{}")", event);
    for (;;) {
      const auto text = next_text();
      if (text.empty()) return false;
      if (!text.starts_with(prefix)) continue;
      if (until(nlohmann::json::parse(text)["payload"])) return true;
    }
  }

  // Every message read so far, the probes included.
  std::uint64_t messages_read() const { return read_; }
  // Sends a text message, as the page sends its read counts.
  void send_text(const std::string& text);

 private:
  using Clock = std::chrono::steady_clock;
  // While it lives the test waits for events, and the watchdog times that wait; the outermost one
  // counts (read_until() reads through next_text()).
  class Waiting {
   public:
    explicit Waiting(EventsSocket& s);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    EventsSocket& s_;
    bool outer_;
  };

  void stop_watchdog();

  // The connection and its I/O context, in the test kit.
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::uint64_t read_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool seen_ = false;  // the first probe arrived
  bool done_ = false;  // the socket's owner is done with it
  // When the current wait for events began (steady clock ticks); 0 between waits.
  std::atomic<Clock::rep> waiting_since_{0};
  std::thread watchdog_;
};

}  // namespace velk::app::testing
