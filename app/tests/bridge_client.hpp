// Driving the program as the page does: commands through the router or over browser mode's HTTP,
// events from its WebSocket. Blocking, for the test thread.
#pragma once

#include "router.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace velk::app::testing {

inline Answer invoke(Router& router, std::string_view command, std::string body = "{}") {
  std::promise<Answer> p;
  auto f = p.get_future();
  router.invoke(command, Payload::json(std::move(body)), [&p](Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

// Free on every interface, as the simulators bind "0.0.0.0".
inline std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});
  return a.local_endpoint().port();
}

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
inline std::pair<unsigned, std::string> post(std::uint16_t port, const std::string& command, const std::string& body,
                                             const std::string& token) {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::post, "/ipc/" + command, 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::authorization, "Bearer " + token);
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {res.result_int(), res.body()};
}

// Browser mode's events socket, open and registered: no event emitted after the constructor can
// be missed. A watchdog shuts the socket once one wait for events (the registration, a next() or a
// read_until()) has lasted `limit`, so a missing event fails the test instead of hanging it. The
// time between waits does not count: a test whose peers run slowly on a loaded machine is slowed,
// not failed.
class EventsSocket {
 public:
  EventsSocket(Router& router, std::uint16_t http_port, const std::string& token,
               std::chrono::seconds limit = std::chrono::seconds(30))
      : ws_(ioc_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), http_port});
    ws_.handshake(fmt::format("127.0.0.1:{}", http_port), "/ipc/events?token=" + token);
    Waiting registration(*this);
    const int fd = ws_.next_layer().native_handle();
    watchdog_ = std::thread([this, limit, fd] {
      std::unique_lock lock(m_);
      for (;;) {
        const auto since = waiting_since_.load();
        const auto deadline = (since != 0 ? Clock::time_point(Clock::duration(since)) : Clock::now()) + limit;
        if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
        const auto now_since = waiting_since_.load();
        if (now_since != 0 && Clock::now() - Clock::time_point(Clock::duration(now_since)) >= limit) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
      }
    });
    // The socket registers itself on the server's thread after the upgrade: probe until it is seen,
    // a probe each time the last one had a moment to arrive.
    std::thread prober([&] {
      std::unique_lock lock(m_);
      while (!seen_ && !done_) {
        lock.unlock();
        router.events().emit("probe", "{}");
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return seen_ || done_; });
      }
    });
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws_.read(buf, ec);
    if (!ec) ++read_;
    {
      std::lock_guard lock(m_);
      seen_ = true;
    }
    cv_.notify_all();
    prober.join();
    if (ec) {
      stop_watchdog();
      throw std::runtime_error("the events socket was never registered: " + ec.message());
    }
  }
  ~EventsSocket() { stop_watchdog(); }
  EventsSocket(const EventsSocket&) = delete;
  EventsSocket& operator=(const EventsSocket&) = delete;

  // The next event other than the probes as {"event", "payload"}; null once the socket has ended.
  nlohmann::json next() {
    Waiting wait(*this);
    const auto text = next_text();
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(text);
  }
  // The same as written on the wire (key order as the program wrote it); empty once the socket
  // has ended.
  std::string next_text() {
    Waiting wait(*this);
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return {};
      ++read_;
      auto text = boost::beast::buffers_to_string(buf.data());
      // Every message starts with its event's name: no parse to tell the probes.
      if (!text.starts_with(R"({"event":"probe")")) return text;
    }
  }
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
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }

 private:
  using Clock = std::chrono::steady_clock;
  // While it lives the test waits for events, and the watchdog times that wait; the outermost one
  // counts (read_until() reads through next_text()).
  class Waiting {
   public:
    explicit Waiting(EventsSocket& s) : s_(s), outer_(s.waiting_since_.load() == 0) {
      if (outer_) s_.waiting_since_.store(Clock::now().time_since_epoch().count());
    }
    ~Waiting() {
      if (outer_) s_.waiting_since_.store(0);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    EventsSocket& s_;
    bool outer_;
  };

  void stop_watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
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
