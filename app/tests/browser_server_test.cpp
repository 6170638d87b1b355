#include "browser_server.hpp"
#include "router.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velk::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class AppBrowserMode : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "secret"}, router);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  http::response<http::string_body> request(http::verb verb, std::string target, std::string body,
                                            std::vector<std::pair<std::string, std::string>> headers) {
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host);
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  }

  http::response<http::string_body> ipc(std::string command, std::string body = "", std::string token = "secret") {
    return request(http::verb::post, "/ipc/" + command, std::move(body), {{"Authorization", "Bearer " + token}});
  }

  Router router{{}};
  std::unique_ptr<BrowserServer> server;
  std::string host;
  asio::io_context ioc;
};

TEST_F(AppBrowserMode, IpcCalls) {
  auto ok = ipc("update_platform");
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(ok.body(), "\"linux\"");

  auto missing = ipc("read_text_file", "{}");
  EXPECT_EQ(missing.result(), http::status::bad_request);
  EXPECT_EQ(missing.body(),
            R"({"error":"invalid args `path` for command `read_text_file`: command read_text_file missing required key path"})");

  // The command name is the whole decoded path segment.
  auto acl = ipc("plugin:window%7Cset_size");
  EXPECT_EQ(acl.result(), http::status::bad_request);
  EXPECT_EQ(acl.body(), R"({"error":"Command plugin:window|set_size not allowed by ACL"})");
  EXPECT_EQ(ipc("plugin:app%7Cversion").body(), "\"0.1.9\"");
  EXPECT_EQ(ipc("Start").body(), R"({"error":"Command Start not found"})");
}

TEST_F(AppBrowserMode, RefusesWrongTokenHostAndOrigin) {
  EXPECT_EQ(ipc("update_platform", "", "wrong").result(), http::status::unauthorized);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "", {}).result(), http::status::unauthorized);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "",
                    {{"Authorization", "Bearer secret"}, {"Host", "evil.example:80"}})
                .result(),
            http::status::forbidden);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "",
                    {{"Authorization", "Bearer secret"}, {"Origin", "http://evil.example"}})
                .result(),
            http::status::forbidden);
  EXPECT_EQ(request(http::verb::post, "/ipc/update_platform", "",
                    {{"Authorization", "Bearer secret"}, {"Origin", server->origin()}})
                .result(),
            http::status::ok);
}

TEST_F(AppBrowserMode, ServesTheInterface) {
  auto plain = request(http::verb::get, "/some/route?x=1", "", {});
  EXPECT_EQ(plain.result(), http::status::ok);
  EXPECT_EQ(plain[http::field::content_type], "text/html");
  EXPECT_NE(plain.body().find("<html"), std::string::npos);
  auto br = request(http::verb::get, "/index.html", "", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(br[http::field::content_encoding], "br");
  EXPECT_LT(br.body().size(), plain.body().size());
}

TEST_F(AppBrowserMode, EventsSocket) {
  {
    // Wrong token: no upgrade.
    tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    websocket::stream<tcp::socket> ws(std::move(sock));
    beast::error_code ec;
    ws.handshake(host, "/ipc/events?token=nope", ec);
    EXPECT_TRUE(ec);
  }
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.handshake(host, "/ipc/events?token=secret");
  // The socket registers itself once the upgrade is done on the server's thread: probe until seen.
  std::atomic<bool> seen{false};
  std::thread prober([&] {
    for (int i = 0; i < 500 && !seen; ++i) {
      router.events().emit("probe", "{}");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"probe","payload":{}})");
    seen = true;
  }
  prober.join();
  constexpr int kCount = 500;
  for (int i = 0; i < kCount; ++i) router.events().emit("brask:frame", "{\"n\":" + std::to_string(i) + "}");
  int next = 0;
  while (next < kCount) {
    beast::flat_buffer buf;
    ws.read(buf);
    const auto text = beast::buffers_to_string(buf.data());
    if (text.find("probe") != std::string::npos) continue;
    ASSERT_EQ(text, "{\"event\":\"brask:frame\",\"payload\":{\"n\":" + std::to_string(next) + "}}");
    ++next;
  }

  // A relay's batch leaves in one write as one message per record; the three sizes take the
  // three length forms of a frame header.
  auto batch = std::make_shared<EventBatch>();
  batch->event = "brask:frame";
  const std::string prefix = R"({"event":"brask:frame","payload":)";
  const std::vector<std::string> payloads = {"{}", "\"" + std::string(300, 'a') + "\"",
                                             "\"" + std::string(70000, 'b') + "\""};
  for (const auto& p : payloads) batch->add(prefix, p);
  router.events().emit_batch(batch);
  for (const auto& p : payloads) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), prefix + p + "}");
  }

  // The page's ping is answered; the events keep coming after it.
  std::string pong;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  ws.ping("p1");
  for (int i = 0; i < 100 && pong.empty(); ++i) {  // the pong may follow an event sent meanwhile
    router.events().emit("after-ping", "{}");
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"event":"after-ping","payload":{}})");
  }
  EXPECT_EQ(pong, "p1");
  ws.close(websocket::close_code::normal);  // waits for the server's close frame
}

TEST(AppServeAddress, Parsing) {
  EXPECT_EQ(parse_serve_address("127.0.0.1:1500")->port, 1500);
  EXPECT_EQ(parse_serve_address("127.0.0.2")->address, "127.0.0.2");
  EXPECT_EQ(parse_serve_address(":2000")->address, "127.0.0.1");
  EXPECT_EQ(parse_serve_address("[::1]:3000")->address, "::1");
  EXPECT_EQ(parse_serve_address("0.0.0.0:1432").error(), "refusing to serve on '0.0.0.0': loopback addresses only");
  EXPECT_FALSE(parse_serve_address("127.0.0.1:70000"));
  EXPECT_FALSE(parse_serve_address("nonsense"));
}

}  // namespace
}  // namespace velk::app
