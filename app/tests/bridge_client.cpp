#include "bridge_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

namespace velk::app::testing {

Answer invoke(Router& router, std::string_view command, std::string body) {
  std::promise<Answer> p;
  auto f = p.get_future();
  router.invoke(command, Payload::json(std::move(body)), [&p](Answer a) { p.set_value(std::move(a)); });
  return f.get();
}

std::string set_body(const std::string& project) { return nlohmann::json{{"json", project}}.dump(); }

std::uint16_t free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});
  return a.local_endpoint().port();
}

std::pair<unsigned, std::string> post(std::uint16_t port, const std::string& command, const std::string& body,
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

struct EventsSocket::Stream {
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
};

EventsSocket::EventsSocket(Router& router, std::uint16_t http_port, const std::string& token,
                           std::chrono::seconds limit)
    : stream_(std::make_unique<Stream>()) {
  auto& ws = stream_->ws;
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), http_port});
  ws.handshake(fmt::format("127.0.0.1:{}", http_port), "/ipc/events?token=" + token);
  Waiting registration(*this);
  const int fd = ws.next_layer().native_handle();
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
  ws.read(buf, ec);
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

EventsSocket::~EventsSocket() { stop_watchdog(); }

nlohmann::json EventsSocket::next() {
  Waiting wait(*this);
  const auto text = next_text();
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(text);
}

std::string EventsSocket::next_text() {
  Waiting wait(*this);
  for (;;) {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    stream_->ws.read(buf, ec);
    if (ec) return {};
    ++read_;
    auto text = boost::beast::buffers_to_string(buf.data());
    // Every message starts with its event's name: no parse to tell the probes.
    if (!text.starts_with(R"({"event":"probe")")) return text;
  }
}

void EventsSocket::send_text(const std::string& text) {
  stream_->ws.text(true);
  stream_->ws.write(boost::asio::buffer(text));
}

EventsSocket::Waiting::Waiting(EventsSocket& s) : s_(s), outer_(s.waiting_since_.load() == 0) {
  if (outer_) s_.waiting_since_.store(Clock::now().time_since_epoch().count());
}

EventsSocket::Waiting::~Waiting() {
  if (outer_) s_.waiting_since_.store(0);
}

void EventsSocket::stop_watchdog() {
  {
    std::lock_guard lock(m_);
    done_ = true;
  }
  cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

}  // namespace velk::app::testing
