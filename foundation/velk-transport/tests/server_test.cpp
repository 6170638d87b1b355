#include "velk/transport/server.hpp"

#include <gtest/gtest.h>

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/async/select.hpp>
#include <velk/transport/stream.hpp>

#include "test_support.hpp"

using namespace std::chrono_literals;
using velk::async::block_on;
using velk::async::CancellationToken;
using velk::async::Task;
using velk::core::CoreError;
using velk::core::Endpoint;
using velk::core::IoError;
using velk::transport::ConnectionBudget;
using velk::transport::ServerConfig;
using velk::transport::SessionWatch;
using velk::transport::StreamConnection;
using velk::transport::StreamListener;
using velk_test::Client;
using velk_test::wait_until;
namespace transport = velk::transport;

namespace {

// Echoes one chunk per request, announcing each phase as a protocol session does.
Task<void> watched_echo(StreamConnection c, SessionWatch watch, CancellationToken token) {
  std::uint8_t buf[256];
  for (;;) {
    watch.waiting();
    if (token.is_cancelled()) co_return;
    auto n = co_await c.read(buf);
    if (!n) co_return;
    watch.serving();
    watch.writing();
    if (!co_await c.write_all(std::span<const std::uint8_t>(buf, *n))) co_return;
  }
}

// Takes a request, says so, and then never finishes serving it, whatever the token says.
Task<void> stuck_serving(StreamConnection c, SessionWatch watch, CancellationToken) {
  std::uint8_t buf[16];
  watch.waiting();
  if (!co_await c.read(buf)) co_return;
  watch.serving();
  static constexpr std::uint8_t kBusy[] = {'b', 'u', 's', 'y'};
  if (!co_await c.write_all(kBusy)) co_return;
  co_await velk::async::sleep(1h);
}

struct Server {
  std::shared_ptr<StreamListener> listener;
  std::shared_ptr<std::atomic<std::uint32_t>> clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  CancellationToken token;
  velk::async::JoinHandle task;
  std::uint16_t port = 0;

  Server(std::shared_ptr<ConnectionBudget> budget, transport::SessionFactory session) {
    auto l = block_on(StreamListener::bind(Endpoint::parse("tcp://127.0.0.1:0").value(), {}));
    EXPECT_TRUE(l);
    listener = std::make_shared<StreamListener>(std::move(*l));
    port = listener->local_addr().value().port;
    ServerConfig config;
    config.listener = listener;
    config.clients = clients;
    config.budget = std::move(budget);
    task = velk::async::spawn(run(std::move(config), token, std::move(session)));
  }
  ~Server() { stop(); }
  // True when the server ended within the limit.
  bool stop(std::chrono::milliseconds limit = 10s) {
    token.cancel();
    return block_on(task.join_for(limit));
  }
  static Task<void> run(ServerConfig config, CancellationToken token, transport::SessionFactory session) {
    auto r = co_await transport::serve(std::move(config), std::move(token), std::move(session));
    EXPECT_TRUE(r) << r.error().message();
  }
};

bool echoes(Client& c, const std::string& text) { return c.send(text) && c.recv(5000ms) == text; }

}  // namespace

TEST(AcceptErrors, OnlyShortagesAreRetried) {
  for (int e : {EMFILE, ENFILE, ECONNABORTED, ENOBUFS, ENOMEM})
    EXPECT_TRUE(transport::is_transient_accept_error(CoreError::io(IoError::from_os(e)))) << e;
  for (int e : {EBADF, EINVAL, ENOTSOCK, EPERM})
    EXPECT_FALSE(transport::is_transient_accept_error(CoreError::io(IoError::from_os(e)))) << e;
  EXPECT_FALSE(transport::is_transient_accept_error(CoreError::connection_closed("TCP listener capacity was closed")));
}

TEST(AcceptErrors, ErrorsOfOneConnectionEndOnlyThatConnection) {
  for (int e : {ECONNRESET, ENOTCONN, EPROTO, EHOSTUNREACH, ENETUNREACH})
    EXPECT_TRUE(transport::is_connection_accept_error(CoreError::io(IoError::from_os(e)))) << e;
  EXPECT_TRUE(transport::is_connection_accept_error(CoreError::invalid_config("failed to set nodelay: x")));
  for (int e : {EBADF, EINVAL, ENOTSOCK, EMFILE})
    EXPECT_FALSE(transport::is_connection_accept_error(CoreError::io(IoError::from_os(e)))) << e;
}

TEST(DescriptorShares, KeepDescriptorsApartFromBothBudgets) {
  struct Row {
    std::uint64_t limit;
    transport::DescriptorShares expected;
  };
  const Row rows[] = {
      {1024, {864, 32}},   // the usual soft limit: 128 kept apart
      {65536, {57280, 64}},  // 8192 kept apart, the browser cap stays small
      {256, {184, 8}},     // 64 kept apart at least
      {64, {16, 8}},       // never below a handful of served connections
  };
  for (const auto& r : rows) EXPECT_EQ(transport::descriptor_shares(r.limit), r.expected) << r.limit;
}

TEST(ConnectionBudget, AFullBudgetMakesRoomOnTheServerHoldingTheMost) {
  auto budget = std::make_shared<ConnectionBudget>(3);
  Server hoarded(budget, watched_echo), other(budget, watched_echo);
  Client a1(hoarded.port), a2(hoarded.port), a3(hoarded.port);
  // a1 never asks anything, so it has waited longest however late the others' sessions get back to
  // waiting after their answers (a session still writing cannot be evicted).
  for (auto* c : {&a2, &a3}) ASSERT_TRUE(echoes(*c, "a"));
  EXPECT_EQ(budget->in_use(), 3u);

  // The fresh peer on the other server is served; the hoarder's longest waiting connection goes.
  Client b(other.port);
  EXPECT_TRUE(echoes(b, "b"));
  bool closed = false;
  EXPECT_EQ(a1.read_until_close(5000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(echoes(a3, "still"));
  EXPECT_EQ(budget->evictions(), 1u);
  EXPECT_TRUE(wait_until([&] { return budget->in_use() == 3u && hoarded.clients->load() == 2u; }));

  // A connection for which nothing can give way is closed at once.
  budget->set_capacity(0);
  for (auto* c : {&a2, &a3, &b}) c->close();
  ASSERT_TRUE(wait_until([&] { return budget->in_use() == 0u; }, 20000ms));  // sessions end late on a loaded machine
  Client refused(other.port);
  refused.send("x");
  EXPECT_EQ(refused.recv(5000ms), "");
  EXPECT_EQ(budget->refusals(), 1u);
  EXPECT_EQ(other.clients->load(), 0u);
}

// Far more silent peers than places (and fewer than the listen queue holds): when the accept loop
// evicts faster than the evicted sessions end, it runs out of eviction slack and waits for their
// ends, each of which wakes it, rather than turning anyone away. A client behind all of them is
// served, and nobody is refused.
TEST(ConnectionBudget, SilentPeersAheadOfAClientWaitForEvictedSessionsToEnd) {
  constexpr int kSilent = 120;
  constexpr std::size_t kPlaces = 4;
  auto budget = std::make_shared<ConnectionBudget>(kPlaces);
  Server server(budget, watched_echo);
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(silent.back()->connected());
  }
  Client good(server.port);
  ASSERT_TRUE(good.send("hello"));
  EXPECT_EQ(good.recv(20000ms), "hello");  // a loaded machine takes a while to reach it
  EXPECT_EQ(budget->refusals(), 0u);
  EXPECT_GE(budget->evictions(), kSilent - kPlaces);
}

TEST(Serve, StopCutsOffASessionStuckServingAfterTheGrace) {
  auto budget = std::make_shared<ConnectionBudget>(8);
  Server server(budget, stuck_serving);
  Client idle(server.port), stuck(server.port);
  ASSERT_TRUE(stuck.send("x"));
  ASSERT_EQ(stuck.recv(5000ms), "busy");
  ASSERT_TRUE(wait_until([&] { return server.clients->load() == 2u; }));
  EXPECT_TRUE(server.stop());
  // The aborted session leaves its count and its place as its frame is torn down, which may come a
  // moment after the join on a loaded machine.
  EXPECT_TRUE(wait_until([&] { return server.clients->load() == 0u; }));
  EXPECT_TRUE(wait_until([&] { return budget->in_use() == 0u; }));
}
