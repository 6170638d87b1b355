// Many pages at once against browser mode's server: the connection cap, the events sockets' share
// of it, and pages that send commands and read events together, every command answered by the
// protocol it names.
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "browser_server.hpp"
#include "router.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::app {
namespace {

using namespace std::chrono_literals;

TEST(AppBrowserCap, IdleConnectionsGiveWayToTheInterface) {
  Router router{{}};
  auto s = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "secret", .max_connections = 4}, router);
  ASSERT_TRUE(s) << s.error();
  auto& server = *s;
  std::vector<std::unique_ptr<velk_test::Client>> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<velk_test::Client>(server->port()));

  velk_test::Client page(server->port());
  ASSERT_TRUE(page.send("POST /ipc/update_platform HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                        "\r\nAuthorization: Bearer secret\r\nContent-Length: 2\r\n\r\n{}"));
  const auto answer = page.recv(30s, 4096);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_TRUE(answer.ends_with("\"linux\"")) << answer;
  // The idlest went first.
  bool closed = false;
  idle.front()->read_until_close(30s, &closed);
  EXPECT_TRUE(closed);
}

// As many open pages as the interface has places (64 events sockets): the oldest pages give way
// beyond the events sockets' share, and every command still gets its answer.
TEST(AppBrowserCap, EventsSocketsNeverLockCommandsOut) {
  Router router{{}};
  auto s = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "secret", .max_connections = 64}, router);
  ASSERT_TRUE(s) << s.error();
  auto& server = *s;
  std::vector<std::unique_ptr<testing::EventsSocket>> pages;
  for (int i = 0; i < 64; ++i)
    pages.push_back(std::make_unique<testing::EventsSocket>(router, server->port(), "secret", 60s));

  constexpr int kCommands = 20;
  int answered = 0;
  for (int i = 0; i < kCommands; ++i) {
    velk_test::Client page(server->port());
    if (!page.send("POST /ipc/update_platform HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                   "\r\nAuthorization: Bearer secret\r\nContent-Length: 2\r\n\r\n{}"))
      continue;
    if (page.recv(30s, 4096).starts_with("HTTP/1.1 200 OK")) ++answered;
  }
  EXPECT_EQ(answered, kCommands);
  RecordProperty("commands_answered", answered);

  // The page opened first gave way; the newest still gets its events.
  EXPECT_TRUE(pages.front()->next().is_null());
  router.events().emit("hello", "{}");
  EXPECT_EQ(pages.back()->next()["event"], "hello");
}

// Pages on threads of their own, each with its events socket open, send commands over HTTP that
// the router hands to every protocol's binding, while another thread emits numbered events: every
// command is answered, every page gets every event once and in order.
TEST(AppBrowserLoad, PagesSendCommandsAndReadEventsAtOnce) {
  constexpr int kPages = 16;
  constexpr int kCommandsPerPage = 24;
  constexpr int kEvents = 2000;
  static constexpr const char* kCommands[] = {"snapshot", "iec_snapshot", "dlt_snapshot", "opcua_snapshot",
                                              "get_project", "update_platform"};

  auto events = std::make_shared<Events>();
  Router router{{.events = events, .state = make_app_state(events, {})}};
  auto s = BrowserServer::start({.address = "127.0.0.1", .port = 0, .token = "t"}, router);
  ASSERT_TRUE(s) << s.error();
  const auto port = (*s)->port();
  std::vector<std::unique_ptr<testing::EventsSocket>> sockets;
  for (int i = 0; i < kPages; ++i) sockets.push_back(std::make_unique<testing::EventsSocket>(router, port, "t", 120s));

  std::mutex mu;
  std::vector<std::string> faults;
  auto fault = [&](std::string what) {
    std::lock_guard lock(mu);
    faults.push_back(std::move(what));
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> pages;
  for (int p = 0; p < kPages; ++p) {
    pages.emplace_back([&, p] {
      for (int k = 0; k < kCommandsPerPage; ++k) {
        const char* command = kCommands[(p + k) % std::size(kCommands)];
        try {
          const auto [status, body] = testing::post(port, command, "{}", "t");
          if (status != 200) fault(fmt::format("page {}: {} answered {} {}", p, command, status, body));
          else ++answered;
        } catch (const std::exception& e) {
          fault(fmt::format("page {}: {}: {}", p, command, e.what()));
        }
      }
      int next = 0;
      const bool all = sockets[p]->read_until("load", [&](const nlohmann::json& payload) {
        const int n = payload["n"].get<int>();
        if (n != next) fault(fmt::format("page {}: event {} where {} was due", p, n, next));
        next = n + 1;
        return n == kEvents - 1;
      });
      if (!all) fault(fmt::format("page {}: the events socket ended after {} events", p, next));
    });
  }
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) router.events().emit("load", fmt::format(R"({{"n":{}}})", i));
  });
  emitter.join();
  for (auto& t : pages) t.join();

  EXPECT_TRUE(faults.empty()) << fmt::format("{} faults, the first: {}", faults.size(),
                                             faults.empty() ? "" : faults.front());
  EXPECT_EQ(answered.load(), kPages * kCommandsPerPage);
}

}  // namespace
}  // namespace velk::app
