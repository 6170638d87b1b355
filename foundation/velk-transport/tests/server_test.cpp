#include "velk/transport/server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>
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

// Echoes whole lines: a request is complete at its newline, so a peer that trickles bytes without
// one never completes a request. With `works`, a peer whose line was answered has worked.
Task<void> echo_lines(StreamConnection c, SessionWatch watch, CancellationToken token, bool works) {
  std::uint8_t buf[256];
  std::string line;
  for (;;) {
    watch.waiting();
    if (token.is_cancelled()) co_return;
    auto n = co_await c.read(buf);
    if (!n) co_return;
    line.append(reinterpret_cast<const char*>(buf), *n);
    if (!line.ends_with('\n')) continue;
    watch.serving();
    watch.writing();
    if (!co_await c.write_all(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) co_return;
    if (works) watch.worked();
    line.clear();
  }
}
Task<void> line_echo(StreamConnection c, SessionWatch watch, CancellationToken token) {
  return echo_lines(std::move(c), std::move(watch), std::move(token), false);
}
Task<void> line_echo_worked(StreamConnection c, SessionWatch watch, CancellationToken token) {
  return echo_lines(std::move(c), std::move(watch), std::move(token), true);
}

constexpr std::string_view kRefusal = "refused: the server closes this connection";

struct Lingered {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> closed_by_peer{0};
};

// Takes one byte of a request, answers with a refusal and ends the connection by lingering, as a
// protocol server does after its error frame. With `waits`, it says so to the accept loop first
// (then a stop may also abort it at once); without, only the token can end it before the grace.
Task<void> refuse_and_linger(StreamConnection c, SessionWatch watch, CancellationToken token,
                             std::shared_ptr<Lingered> seen, transport::LingerLimits limits, bool waits) {
  std::uint8_t one[1];
  watch.waiting();
  if (token.is_cancelled()) co_return;
  if (!co_await c.read(one)) co_return;
  watch.serving();
  watch.writing();
  const std::span refusal(reinterpret_cast<const std::uint8_t*>(kRefusal.data()), kRefusal.size());
  if (!co_await c.write_all(refusal)) co_return;
  if (waits) watch.waiting();
  seen->started.fetch_add(1);
  const auto end = co_await c.linger(token, limits);
  if (end == transport::LingerEnd::Cancelled) seen->cancelled.fetch_add(1);
  if (end == transport::LingerEnd::PeerClosed) seen->closed_by_peer.fetch_add(1);
}

struct Server {
  std::shared_ptr<StreamListener> listener;
  std::shared_ptr<std::atomic<std::uint32_t>> clients = std::make_shared<std::atomic<std::uint32_t>>(0);
  CancellationToken token;
  velk::async::JoinHandle task;
  std::uint16_t port = 0;

  Server(std::shared_ptr<ConnectionBudget> budget, transport::SessionFactory session,
         std::function<void(ServerConfig&)> tune = {}) {
    auto l = block_on(StreamListener::bind(Endpoint::parse("tcp://127.0.0.1:0").value(), {}));
    EXPECT_TRUE(l);
    listener = std::make_shared<StreamListener>(std::move(*l));
    port = listener->local_addr().value().port;
    ServerConfig config;
    config.listener = listener;
    config.clients = clients;
    config.budget = std::move(budget);
    if (tune) tune(config);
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
      {1024, {864, 32}},     // the usual soft limit: 128 kept apart
      {65536, {57280, 64}},  // 8192 kept apart, the browser cap stays small
      {256, {184, 8}},       // 64 kept apart at least
      {64, {16, 8}},         // never below a handful of served connections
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

// Connections whose peers have worked are never evicted: with every place of the process held by
// them, a newcomer on another server is refused at once and they all stay served.
TEST(ConnectionBudget, SessionsThatHaveWorkedAreNeverEvicted) {
  auto budget = std::make_shared<ConnectionBudget>(2);
  Server held(budget, line_echo_worked), other(budget, line_echo_worked);
  Client a(held.port), b(held.port);
  for (auto* c : {&a, &b}) ASSERT_TRUE(echoes(*c, "hello\n"));
  Client newcomer(other.port);
  bool closed = false;
  EXPECT_EQ(newcomer.read_until_close(5000ms, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(budget->refusals(), 1u);
  EXPECT_EQ(budget->evictions(), 0u);
  for (auto* c : {&a, &b}) EXPECT_TRUE(echoes(*c, "still\n"));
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

// A device's own limit, held by peers that trickle bytes and never complete a request: a newcomer
// takes the place of the one that has gone longest without a whole request, so a master is served
// at once and the masters that keep asking keep theirs.
TEST(Serve, AFullServerGivesTheSlowestPeersPlaceToANewcomer) {
  auto budget = std::make_shared<ConnectionBudget>(64);
  Server server(budget, line_echo, [](ServerConfig& c) { c.max_sessions = 4; });
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<Client>(server.port));
    ASSERT_TRUE(slow.back()->send("x"));
    ASSERT_TRUE(wait_until([&] { return server.clients->load() == slow.size(); }));
  }
  Client master(server.port);
  ASSERT_TRUE(echoes(master, "poll\n"));
  for (auto& c : slow) ASSERT_TRUE(c->send("y"));  // more bytes, still no whole request

  std::vector<std::unique_ptr<Client>> fresh;
  for (std::size_t i = 0; i < 2; ++i) {
    fresh.push_back(std::make_unique<Client>(server.port));
    EXPECT_TRUE(echoes(*fresh.back(), "hello\n")) << i;
    bool closed = false;
    EXPECT_EQ(slow[i]->read_until_close(5000ms, &closed), "") << i;
    EXPECT_TRUE(closed) << i;
    EXPECT_TRUE(echoes(master, "poll\n")) << i;
  }
  EXPECT_FALSE(slow[2]->peer_closed());
  EXPECT_EQ(budget->evictions(), 0u);
}

// A device's own limit: a silent peer gives way to a newcomer, a peer that has worked never does.
// With every place held by peers that have worked the newcomer is closed at once (well within the
// request limit it would otherwise wait), and a place a peer leaves goes to the next newcomer.
TEST(Serve, PeersThatHaveWorkedKeepTheirPlaces) {
  auto budget = std::make_shared<ConnectionBudget>(64);
  Server server(budget, line_echo_worked, [](ServerConfig& c) {
    c.max_sessions = 2;
    c.request_limit = 60s;
    c.unlimited_waits = true;
  });
  Client first(server.port), silent(server.port);
  ASSERT_TRUE(echoes(first, "hello\n"));
  ASSERT_TRUE(wait_until([&] { return server.clients->load() == 2u; }));
  Client second(server.port);
  ASSERT_TRUE(echoes(second, "hello\n"));
  bool closed = false;
  EXPECT_EQ(silent.read_until_close(5000ms, &closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(wait_until([&] { return server.clients->load() == 2u; }));

  Client refused(server.port);
  closed = false;
  EXPECT_EQ(refused.read_until_close(5000ms, &closed), "");
  EXPECT_TRUE(closed);
  for (auto* c : {&first, &second}) EXPECT_TRUE(echoes(*c, "still\n"));

  first.close();
  ASSERT_TRUE(wait_until([&] { return server.clients->load() == 1u; }));
  Client next(server.port);
  EXPECT_TRUE(echoes(next, "hello\n"));
  EXPECT_EQ(budget->evictions(), 0u);
}

// A peer that sends nothing is cut off once it has waited the request limit, never sooner, and
// so is one that comes after the loop found nobody left to watch.
TEST(Serve, SilentPeersAreCutOffAtTheRequestLimit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLimit = 300ms;
  auto budget = std::make_shared<ConnectionBudget>(8);
  Server server(budget, line_echo, [&](ServerConfig& c) { c.request_limit = kLimit; });
  for (int round = 0; round < 2; ++round) {
    const auto connected = Clock::now();
    Client silent(server.port);
    ASSERT_TRUE(silent.connected());
    bool closed = false;
    silent.read_until_close(10000ms, &closed);
    EXPECT_TRUE(closed) << round;
    EXPECT_GE(Clock::now() - connected, kLimit) << round;
    ASSERT_TRUE(wait_until([&] { return server.clients->load() == 0u; }));
  }
}

// Without a limit on waits, a quiet session keeps its place however long it waits; the limit still
// cuts off a peer that stops reading its answers.
TEST(Serve, UnlimitedWaitsStillCutOffAStuckWrite) {
  auto budget = std::make_shared<ConnectionBudget>(8);
  Server server(budget, line_echo, [](ServerConfig& c) {
    c.request_limit = 200ms;
    c.unlimited_waits = true;
  });
  Client quiet(server.port), stuck(server.port);
  stuck.small_receive_buffer();
  const timeval send_limit{10, 0};  // a send the server never drains fails rather than hangs
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  ASSERT_TRUE(wait_until([&] { return server.clients->load() == 2u; }));
  // Lines far beyond what the socket buffers hold, never read: the echo's write stalls.
  const std::string big(64 * 1024, 'z');
  for (int i = 0; i < 64 && stuck.send(big + "\n"); ++i) {
    if (server.clients->load() < 2u) break;
  }
  EXPECT_TRUE(wait_until([&] { return server.clients->load() == 1u; }, 10000ms));
  EXPECT_TRUE(echoes(quiet, "still here\n"));
}

namespace {

// The process's descriptor of the served end of the connection from `client_port` to `server_port`.
int served_descriptor(std::uint16_t server_port, std::uint16_t client_port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

// Whether any epoll instance of the process watches `fd`.
bool polled_anywhere(int fd) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(e.path());
    for (std::string line; std::getline(info, line);) {
      int watched = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == fd) return true;
    }
  }
  return false;
}

}  // namespace

// The accept loop leaves the socket to the session's context: until that context runs the session,
// no reactor knows the socket, so a peer that writes at once wakes nothing there before its session
// is queued; the session then serves it as usual.
TEST(Serve, TheSessionsContextTakesItsSocketWhenTheSessionStarts) {
  boost::asio::io_context idle(1);
  auto budget = std::make_shared<ConnectionBudget>(8);
  Server server(budget, watched_echo,
                [&](ServerConfig& c) { c.placement = [&](std::size_t) { return idle.get_executor(); }; });
  Client client(server.port);
  ASSERT_TRUE(client.send("x"));
  ASSERT_TRUE(wait_until([&] { return server.clients->load() == 1u; }));
  const int served = served_descriptor(server.port, client.local_port());
  ASSERT_GE(served, 0);
  EXPECT_FALSE(polled_anywhere(served));

  auto guard = boost::asio::make_work_guard(idle);
  std::thread runner([&] { idle.run(); });
  EXPECT_EQ(client.recv(5000ms), "x");
  EXPECT_TRUE(polled_anywhere(served));
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(wait_until([&] { return server.clients->load() == 0u; }));
  guard.reset();
  runner.join();
}

// Many peers at once over the runtime's contexts, each socket opened by its session's own thread
// while the accept loop takes the next: every one is served, and every place comes back.
TEST(Serve, ManyConcurrentClientsAreEachServedOnTheirOwnContext) {
  auto budget = std::make_shared<ConnectionBudget>(256);
  Server server(budget, watched_echo);
  constexpr int kClients = 48;
  std::vector<std::thread> peers;
  std::atomic<int> served{0};
  for (int i = 0; i < kClients; ++i) {
    peers.emplace_back([&, i] {
      Client c(server.port);
      const std::string text = "peer " + std::to_string(i);
      bool ok = c.connected();
      for (int round = 0; ok && round < 4; ++round) ok = echoes(c, text);
      if (ok) served.fetch_add(1);
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(served.load(), kClients);
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE(wait_until([&] { return server.clients->load() == 0u; }));
  EXPECT_TRUE(wait_until([&] { return budget->in_use() == 0u; }));
}

// Many peers at once pipeline requests behind one the server refuses: each reads the whole refusal
// and the server's FIN, its own writes meanwhile go through, and every place comes back once the
// peers close.
TEST(Serve, ManyPeersEachReadTheRefusalTheServerLingersAfter) {
  auto budget = std::make_shared<ConnectionBudget>(256);
  auto seen = std::make_shared<Lingered>();
  Server server(budget, [seen](StreamConnection c, SessionWatch w, CancellationToken t) {
    return refuse_and_linger(std::move(c), std::move(w), std::move(t), seen, {30s, 64 * 1024}, true);
  });
  constexpr int kClients = 48;
  std::vector<std::thread> peers;
  std::atomic<int> told{0};
  for (int i = 0; i < kClients; ++i) {
    peers.emplace_back([&] {
      Client c(server.port);
      bool ok = c.connected() && c.send(std::string(2000, 'a'));
      // Written behind the refusal as a pipelining client does, before it reads.
      ok = ok && wait_until([&] {
             int queued = 0;
             return ::ioctl(c.fd(), FIONREAD, &queued) == 0 && queued >= static_cast<int>(kRefusal.size());
           });
      ok = ok && c.send(std::string(2000, 'b'));
      bool closed = false;
      ok = ok && c.read_until_close(10'000ms, &closed) == kRefusal && closed;
      if (ok) told.fetch_add(1);
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(told.load(), kClients);
  EXPECT_TRUE(wait_until([&] { return seen->closed_by_peer.load() == kClients; }));
  EXPECT_TRUE(wait_until([&] { return server.clients->load() == 0u; }));
  EXPECT_TRUE(wait_until([&] { return budget->in_use() == 0u; }));
  EXPECT_TRUE(server.stop());
}

// A lingering connection holds its place until it ends, and a stop ends it at once: by its token,
// not by the grace's abort.
TEST(Serve, AStopEndsALingeringConnectionAtOnce) {
  auto budget = std::make_shared<ConnectionBudget>(8);
  auto seen = std::make_shared<Lingered>();
  Server server(budget, [seen](StreamConnection c, SessionWatch w, CancellationToken t) {
    return refuse_and_linger(std::move(c), std::move(w), std::move(t), seen, {1h, 64 * 1024}, false);
  });
  Client peer(server.port);
  ASSERT_TRUE(peer.send("request"));
  ASSERT_TRUE(wait_until([&] { return seen->started.load() == 1; }));
  EXPECT_EQ(server.clients->load(), 1u);
  EXPECT_EQ(budget->in_use(), 1u);
  EXPECT_TRUE(server.stop());
  EXPECT_EQ(seen->cancelled.load(), 1);
  EXPECT_TRUE(wait_until([&] { return budget->in_use() == 0u; }));
  bool closed = false;
  EXPECT_EQ(peer.read_until_close(10'000ms, &closed), kRefusal);
  EXPECT_TRUE(closed);
}
