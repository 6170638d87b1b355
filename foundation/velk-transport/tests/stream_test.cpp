#include "velk/transport/stream.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <velk/async/interrupt.hpp>
#include <velk/async/runtime.hpp>
#include <velk/async/select.hpp>
#include <velk/async/spawn.hpp>

#include "test_support.hpp"

using namespace std::chrono_literals;
using velk::async::block_on;
using velk::async::Task;
using velk::core::CoreError;
using velk::core::Endpoint;
using velk::transport::StreamConnection;
using velk::transport::StreamListener;
using velk::transport::TcpOptions;
using velk_test::Client;
using velk_test::wait_until;
namespace stream = velk::transport::stream;

namespace {

std::shared_ptr<StreamListener> listen_on(const std::string& text, const TcpOptions& options = {}) {
  auto l = block_on(stream::listen(Endpoint::parse(text).value(), options));
  if (!l) {
    ADD_FAILURE() << l.error().message();
    return nullptr;
  }
  return std::make_shared<StreamListener>(std::move(*l));
}

std::uint16_t port_of(const StreamListener& l) { return l.local_addr().value().port; }

struct Accepted {
  std::mutex m;
  std::vector<std::uint64_t> ids;
  std::size_t count() {
    std::lock_guard lk(m);
    return ids.size();
  }
};

// Echoes until the peer leaves; the connection (and its permit) goes with the task.
Task<void> echo(StreamConnection c) {
  std::uint8_t buf[256];
  while (true) {
    auto n = co_await c.read(buf);
    if (!n) co_return;
    if (!co_await c.write_all(std::span<const std::uint8_t>(buf, *n))) co_return;
  }
}

Task<void> accept_loop(std::shared_ptr<StreamListener> l, std::shared_ptr<Accepted> seen) {
  while (true) {
    auto c = co_await l->accept();
    if (!c) co_return;
    {
      std::lock_guard lk(seen->m);
      seen->ids.push_back(c->id());
    }
    velk::async::spawn(echo(std::move(*c)));
  }
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(StreamListen, Refusals) {
  struct Row {
    const char* endpoint;
    TcpOptions options;
    const char* expected;
  };
  TcpOptions zero_limit;
  zero_limit.max_connections = 0;
  const Row rows[] = {
      {"udp://127.0.0.1:0", {}, "unsupported protocol: udp does not support stream listen/accept"},
      {"tcp://localhost:0", {}, "invalid endpoint URI: cannot parse IP: localhost"},
      {"udp://127.0.0.1:0", zero_limit, "invalid configuration: TCP maximum connections must be non-zero"},
  };
  for (const auto& r : rows) {
    auto l = block_on(stream::listen(Endpoint::parse(r.endpoint).value(), r.options));
    ASSERT_FALSE(l.has_value()) << r.endpoint;
    EXPECT_EQ(l.error().message(), r.expected);
  }
}

TEST(StreamListen, SecondBindOnAPortFails) {
  auto first = listen_on("tcp://0.0.0.0:0");
  ASSERT_TRUE(first);
  const auto port = port_of(*first);
  auto second =
      block_on(stream::listen(Endpoint::parse("tcp://0.0.0.0:" + std::to_string(port)).value(), TcpOptions{}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(second.error().io_error().kind(), velk::core::IoError::Kind::AddrInUse);
  EXPECT_EQ(second.error().message(), "I/O error: failed to bind TCP listener 0.0.0.0:" + std::to_string(port) +
                                          ": Address already in use (os error 98)");
}

TEST(StreamAccept, ConnectionLimitQueuesTheThirdClient) {
  TcpOptions o;
  o.max_connections = 2;
  auto l = listen_on("tcp://127.0.0.1:0", o);
  ASSERT_TRUE(l);
  auto seen = std::make_shared<Accepted>();
  auto loop = velk::async::spawn(accept_loop(l, seen));

  Client c1(port_of(*l)), c2(port_of(*l));
  ASSERT_TRUE(c1.send("a"));
  EXPECT_EQ(c1.recv(5000ms), "a");
  ASSERT_TRUE(c2.send("b"));
  EXPECT_EQ(c2.recv(5000ms), "b");

  // The handshake completes in the backlog, but nobody serves the third client.
  Client c3(port_of(*l));
  ASSERT_TRUE(c3.connected());
  ASSERT_TRUE(c3.send("c"));
  EXPECT_EQ(c3.recv(300ms), "");
  EXPECT_EQ(seen->count(), 2u);

  c1.close();
  EXPECT_EQ(c3.recv(5000ms), "c");
  ASSERT_TRUE(wait_until([&] { return seen->count() == 3; }));
  {
    std::lock_guard lk(seen->m);
    EXPECT_EQ(seen->ids, (std::vector<std::uint64_t>{1, 2, 3}));
  }
  loop.abort();
}

TEST(StreamConnection, ReadTimeoutPeerCloseAndCounters) {
  TcpOptions o;
  o.read_timeout = 1s;
  auto l = listen_on("tcp://127.0.0.1:0", o);
  ASSERT_TRUE(l);
  Client client(port_of(*l));
  ASSERT_TRUE(client.connected());

  block_on([&]() -> Task<void> {
    auto c = co_await l->accept();
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    EXPECT_EQ(c->id(), 1u);
    EXPECT_EQ(c->peer_addr().port, client.local_port());
    EXPECT_EQ(c->read_timeout(), std::optional<std::chrono::nanoseconds>(1s));

    std::uint8_t buf[16];
    const auto start = std::chrono::steady_clock::now();
    auto idle = co_await c->read(buf);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(idle.has_value());
    if (!idle) {
      EXPECT_EQ(idle.error().message(), "operation timeout after 1s");
    }
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s);
    // A timeout touches no counter.
    EXPECT_EQ(c->stats()->snapshot(), velk::transport::LinkStats::Snapshot{});

    client.send("hi");
    auto n = co_await c->read(buf);
    EXPECT_EQ(n.value_or(0), 2u);

    // A zero-length write succeeds and counts one frame of no bytes.
    const std::span<const std::uint8_t> nothing;
    EXPECT_TRUE(co_await c->write_all(nothing));
    EXPECT_TRUE(co_await c->write_all(as_bytes("hello")));
    auto s = c->stats()->snapshot();
    EXPECT_EQ(s.bytes_received, 2u);
    EXPECT_EQ(s.frames_received, 1u);
    EXPECT_EQ(s.bytes_sent, 5u);
    EXPECT_EQ(s.frames_sent, 2u);
    EXPECT_EQ(s.errors, 0u);

    EXPECT_EQ(client.recv(5000ms), "hello");  // unread bytes would turn the close into a reset
    client.close();
    auto closed = co_await c->read(buf);
    EXPECT_FALSE(closed.has_value());
    if (!closed) {
      EXPECT_EQ(closed.error().message(),
                "connection closed: peer 127.0.0.1:" + std::to_string(c->peer_addr().port) + " closed connection");
    }
    EXPECT_EQ(c->stats()->snapshot().errors, 1u);
  }());
}

// A loopback listener, a client of it and the connection it accepted (none if that failed).
struct OneConnection {
  OneConnection() : listener(listen_on("tcp://127.0.0.1:0")), client(listener ? port_of(*listener) : 0) {
    if (!listener) return;
    auto c = block_on(listener->accept());
    if (c) conn.emplace(std::move(*c));
  }
  std::shared_ptr<StreamListener> listener;
  Client client;
  std::optional<StreamConnection> conn;
};

// try_read never waits: nothing when the socket holds nothing, what it holds otherwise, the end of
// the connection as an error; after a run of reads that found data it gives way once.
TEST(StreamConnection, TryReadTakesOnlyWhatIsThere) {
  OneConnection one;
  ASSERT_TRUE(one.conn);
  auto& conn = one.conn;
  auto& client = one.client;
  auto reader = conn->reader();
  std::uint8_t buf[64];
  EXPECT_FALSE(reader.try_read(buf));
  EXPECT_EQ(conn->stats()->snapshot().errors, 0u);

  client.send(std::string(40, 'x'));
  std::optional<std::expected<std::size_t, CoreError>> got;
  ASSERT_TRUE(wait_until([&] { return (got = reader.try_read(std::span(buf, 1))).has_value(); }));
  std::size_t taken = 1;
  std::size_t gave_way = 0;
  while (taken < 40) {
    auto r = reader.try_read(std::span(buf, 1));
    if (!r) {
      ++gave_way;
      continue;
    }
    ASSERT_TRUE(*r);
    taken += **r;
  }
  EXPECT_EQ(gave_way, 1u);
  EXPECT_EQ(conn->stats()->snapshot().bytes_received, 40u);

  client.close();
  ASSERT_TRUE(wait_until([&] { return (got = reader.try_read(buf)).has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().message().starts_with("connection closed"));
}

// After attempts that found nothing the next calls leave the socket alone even when data has come
// meanwhile: one call after a first miss, twice as many after each further miss in a row, up to
// the limit; a find starts again at one. So a peer that never answers at once costs one system call
// per run of writes, and one that mostly does is tried after nearly every write.
TEST(StreamConnection, TryReadAfterWriteRestsLongerAfterEachMissInARow) {
  OneConnection one;
  ASSERT_TRUE(one.conn);
  std::uint8_t buf[64];
  const auto reader = one.conn->reader();
  constexpr std::uint32_t kLimit = 4;
  // Calls made while the socket is empty (tries at calls 1, 3, 6 and 11), then the calls that
  // still rest once data is there. Each row ends with a find, so each starts afresh.
  struct Case {
    int empty_calls;
    int rests;
  };
  const Case cases[] = {{1, 1}, {2, 0}, {3, 2}, {5, 0}, {6, 4}, {11, 4}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.empty_calls);
    for (int i = 0; i < c.empty_calls; ++i) EXPECT_FALSE(reader.try_read_after_write(buf, kLimit));
    one.client.send("xy");
    // A plain try_read proves the bytes are there without touching the rest count.
    ASSERT_TRUE(wait_until([&] { return reader.try_read(std::span(buf, 1)).has_value(); }));
    int rests = 0;
    std::optional<std::expected<std::size_t, CoreError>> got;
    while (!(got = reader.try_read_after_write(buf, kLimit)) && rests <= static_cast<int>(kLimit)) ++rests;
    EXPECT_EQ(rests, c.rests);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 1u);
  }
}

// What the peer does after a try that found nothing, before the read that follows it.
enum class AfterMiss { SendsAtOnce, SendsOnceWaiting, Closes, Resets };

// On the connection's context, as a session does it: a try that finds nothing, then a read. The
// try tells the reactor the socket is drained; whatever comes after it, even before the read has
// started, must still end the read.
Task<void> read_after_a_miss(StreamConnection& conn, Client& client, AfterMiss then, bool interruptible) {
  const auto ex = co_await boost::asio::this_coro::executor;
  velk::async::Interrupt interrupt(ex);  // nothing but the peer ends the read
  const auto reader = conn.reader();
  std::uint8_t buf[64];
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(reader.try_read(buf));
    // The loopback has queued what the peer sends by the time its send() returns.
    switch (then) {
      case AfterMiss::SendsAtOnce:
        client.send("abc");
        break;
      case AfterMiss::SendsOnceWaiting:
        boost::asio::post(ex, [&client] { (void)client.send("abc"); });
        break;
      case AfterMiss::Closes:
        client.close();
        break;
      case AfterMiss::Resets:
        client.reset();
        break;
    }
    std::expected<std::size_t, CoreError> got;
    if (interruptible) {
      got = co_await reader.read(buf, interrupt);
    } else {
      got = co_await conn.read(buf);
    }
    if (then == AfterMiss::Closes || then == AfterMiss::Resets) {
      EXPECT_FALSE(got);
      co_return;
    }
    EXPECT_EQ(got.value_or(0), 3u);
  }
}

TEST(StreamConnection, AReadAfterATryThatFoundNothingSeesWhatCameSince) {
  for (const auto then : {AfterMiss::SendsAtOnce, AfterMiss::SendsOnceWaiting, AfterMiss::Closes, AfterMiss::Resets}) {
    for (const bool interruptible : {true, false}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(then) << (interruptible ? " interruptible" : " plain"));
      OneConnection one;
      ASSERT_TRUE(one.conn);
      auto task =
          velk::async::spawn(one.conn->executor(), read_after_a_miss(*one.conn, one.client, then, interruptible));
      // A read that missed the peer's bytes or end would wait for ever: bounded here.
      EXPECT_TRUE(wait_until([&] { return task.is_finished(); }, 10'000ms));
      task.abort();
      block_on(task.join());
    }
  }
}

// What the peer does around a session's exchange: relative to the read that takes its message, the
// whole answer, and the reactor told the socket is drained without a recv(). In the last, the
// message is there before a read that the reactor tries at once (the exchange before it was not
// told drained): the read's completion waits in the runtime's queue, where a pass of the reactor
// may take the event of bytes sent behind the message, so the socket must not be told drained.
enum class AroundAnswer {
  Quiet,
  SendsBeforeAnswer,
  SendsAfterAnswer,
  EndsBehindData,
  EndsAfterAnswer,
  ResetsBehindData,
  TakenByTheReactorsTry
};

// On the connection's context, as a session does it: the peer's message read (the reactor's read,
// which starts by waiting once the socket was told drained), the answer written whole, then the
// socket told drained. Whatever the peer sent or ended behind the message, before or after that,
// must still end the next read: a FIN or reset taken by the reactor with the message's data leaves
// the socket as it was.
// With `set_up_first`, the connection's first call is made before any read, as a session may: it
// tells nothing, but sets the socket's events up, so the first answer that goes at once tells.
// With `by_resting_try`, the exchange's socket is told through try_read_after_write() resting after
// a miss, which must tell (and refuse) as drained_after_answer() does.
Task<void> read_after_an_answer(StreamConnection& conn, Client& client, AroundAnswer around, bool set_up_first,
                                bool by_resting_try) {
  const auto ex = co_await boost::asio::this_coro::executor;
  velk::async::Interrupt interrupt(ex);
  // A read that waits for an event already taken would wait for ever: ended here, and failed.
  interrupt.set_deadline(std::chrono::steady_clock::now() + 10s);
  const auto reader = conn.reader();
  std::uint8_t buf[64];
  const std::uint8_t answer[] = {'o', 'k'};
  // The connection's first call makes the reactor's events show the peer's end, and tells nothing;
  // the next, with nothing behind the message, tells. The messages come once the reads wait, so
  // that the reactor takes an event for this socket after that call.
  if (set_up_first) EXPECT_FALSE(reader.drained_after_answer());
  // A miss: the next call rests.
  constexpr std::uint32_t kRest = 4;
  if (by_resting_try) EXPECT_FALSE(reader.try_read_after_write(buf, kRest, true));
  for (const bool first : {true, false}) {
    boost::asio::post(ex, [&client] { (void)client.send("m"); });
    auto got = co_await reader.read(buf, interrupt);
    EXPECT_EQ(got.value_or(0), 1u);
    EXPECT_EQ(conn.try_write(answer).value_or(0), 2u);
    EXPECT_EQ(reader.drained_after_answer(), !first || set_up_first);
  }
  if (around == AroundAnswer::TakenByTheReactorsTry) {
    boost::asio::post(ex, [&client] { (void)client.send("x"); });
    auto first = co_await reader.read(buf, interrupt);
    EXPECT_EQ(first.value_or(0), 1u);
    EXPECT_EQ(conn.try_write(answer).value_or(0), 2u);
  }
  // The message of the exchange, and what the peer does behind it before the read: queued on the
  // loopback by the time the peer's calls return, so the reactor takes them with the message.
  client.send("abc");
  if (around == AroundAnswer::EndsBehindData) client.shutdown_write();
  if (around == AroundAnswer::ResetsBehindData) client.reset();
  auto got = co_await reader.read(buf, interrupt);
  EXPECT_EQ(got.value_or(0), 3u);
  if (around == AroundAnswer::SendsBeforeAnswer) client.send("def");
  const auto written = conn.try_write(answer);
  // A reset behind the message fails the answer, and the session ends there.
  if (around == AroundAnswer::ResetsBehindData) {
    EXPECT_FALSE(written);
    co_return;
  }
  EXPECT_EQ(written.value_or(0), 2u);
  const bool told = around != AroundAnswer::EndsBehindData && around != AroundAnswer::TakenByTheReactorsTry;
  if (by_resting_try) {
    EXPECT_FALSE(reader.try_read_after_write(buf, kRest, true));
  } else {
    EXPECT_EQ(reader.drained_after_answer(), told);
  }
  if (around == AroundAnswer::SendsAfterAnswer || around == AroundAnswer::TakenByTheReactorsTry) client.send("def");
  if (around == AroundAnswer::EndsAfterAnswer) client.shutdown_write();
  if (around == AroundAnswer::Quiet) {
    boost::asio::post(ex, [&client] { (void)client.send("def"); });
  }
  got = co_await reader.read(buf, interrupt);
  EXPECT_FALSE(interrupt.deadline_passed());
  if (around == AroundAnswer::EndsBehindData || around == AroundAnswer::EndsAfterAnswer) {
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("connection closed"));
    }
  } else {
    EXPECT_EQ(got.value_or(0), 3u);
    // Whether the socket was told: bytes there before the read are then left to the reactor's
    // handling of their event, which runs the completion in place, so the next answer may tell;
    // untold, the reactor's own try takes them and its completion is queued.
    EXPECT_EQ(conn.try_write(answer).value_or(0), 2u);
    const bool there_before_read = around != AroundAnswer::Quiet;
    EXPECT_EQ(reader.drained_after_answer(), told || !there_before_read);
  }
}

TEST(StreamConnection, AReadAfterAnAnswerThatDrainedTheSocketSeesWhatCameBehindIt) {
  for (const auto around : {AroundAnswer::Quiet, AroundAnswer::SendsBeforeAnswer, AroundAnswer::SendsAfterAnswer,
                            AroundAnswer::EndsBehindData, AroundAnswer::EndsAfterAnswer,
                            AroundAnswer::ResetsBehindData, AroundAnswer::TakenByTheReactorsTry}) {
    for (const bool set_up_first : {false, true}) {
      for (const bool by_resting_try : {false, true}) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(around) << (set_up_first ? " set up first" : "")
                                          << (by_resting_try ? " by a resting try" : ""));
        OneConnection one;
        ASSERT_TRUE(one.conn);
        auto task = velk::async::spawn(
            one.conn->executor(), read_after_an_answer(*one.conn, one.client, around, set_up_first, by_resting_try));
        EXPECT_TRUE(wait_until([&] { return task.is_finished(); }, 20'000ms));
        task.abort();
        block_on(task.join());
      }
    }
  }
}

// The interrupt's token is cancelled from a handler that runs once the operation waits.
void cancel_once_waiting(const velk::async::CancellationToken& token, const boost::asio::any_io_executor& ex) {
  boost::asio::post(ex, [token] { token.cancel(); });
}

Task<void> interrupted_io(StreamConnection& conn, Client& client) {
  using velk::async::CancellationToken;
  const auto ex = co_await boost::asio::this_coro::executor;
  velk::async::Interrupt interrupt(ex);
  const auto reader = conn.reader();
  std::uint8_t buf[64];

  // The token ends a waiting read; nothing is taken from the socket, so what comes later is read.
  CancellationToken first;
  interrupt.watch(first);
  cancel_once_waiting(first, ex);
  auto read = co_await reader.read(buf, interrupt);
  EXPECT_FALSE(read);
  client.send("abc");
  CancellationToken second;
  interrupt.watch(second);
  read = co_await reader.read(buf, interrupt);
  EXPECT_EQ(read.value_or(0), 3u);

  // A token no longer watched ends nothing: here the deadline does. It stays passed until moved.
  CancellationToken third;
  interrupt.watch(third);
  interrupt.watch(second);
  cancel_once_waiting(third, ex);
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  interrupt.set_deadline(deadline);
  read = co_await reader.read(buf, interrupt);
  EXPECT_FALSE(read);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(interrupt.deadline_passed());
  interrupt.set_deadline(deadline);
  EXPECT_TRUE(interrupt.deadline_passed());
  interrupt.set_deadline(std::nullopt);
  EXPECT_FALSE(interrupt.deadline_passed());

  // A write against a peer that does not read: ended by the limit, or by the token, and the
  // deadline is left unset either way.
  client.small_receive_buffer();
  const std::vector<std::uint8_t> big(32 << 20, 0x55);
  const auto start = std::chrono::steady_clock::now();
  auto written = co_await conn.write_all(big, interrupt, 200ms);
  EXPECT_FALSE(written);
  if (!written) {
    EXPECT_EQ(written.error().message(), "operation timeout after 200ms");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(interrupt.deadline_passed());
  cancel_once_waiting(second, ex);
  written = co_await conn.write_all(big, interrupt, 60s);
  EXPECT_FALSE(written);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// fire(), from another handler of the task's thread, ends a waiting read; one made while nothing
// was bound is not remembered. wait() reads nothing and ends by fire(), the deadline or the token.
Task<void> fired_and_waited(StreamConnection& conn, Client& client) {
  const auto ex = co_await boost::asio::this_coro::executor;
  velk::async::Interrupt interrupt(ex);
  const velk::async::CancellationToken token;
  interrupt.watch(token);
  const auto reader = conn.reader();
  std::uint8_t buf[64];

  boost::asio::post(ex, [&interrupt] { interrupt.fire(); });
  auto read = co_await reader.read(buf, interrupt);
  EXPECT_FALSE(read);
  interrupt.fire();
  boost::asio::post(ex, [&client] { (void)client.send("abc"); });
  read = co_await reader.read(buf, interrupt);
  EXPECT_EQ(read.value_or(0), 3u);

  boost::asio::post(ex, [&interrupt] { interrupt.fire(); });
  co_await interrupt.wait();
  const auto deadline = std::chrono::steady_clock::now() + 50ms;
  interrupt.set_deadline(deadline);
  co_await interrupt.wait();
  EXPECT_TRUE(interrupt.deadline_passed());
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  interrupt.set_deadline(std::nullopt);
  (void)client.send("x");
  cancel_once_waiting(token, ex);
  co_await interrupt.wait();
  const auto left = reader.try_read(buf);
  EXPECT_TRUE(left && *left && **left == 1u);
}

// `waiting` is set just before the read (or the wait): an abort posted after it runs once it waits.
Task<void> read_until_aborted(StreamConnection& conn, std::atomic<bool>& waiting, bool wait) {
  const auto ex = co_await boost::asio::this_coro::executor;
  velk::async::Interrupt interrupt(ex);
  const velk::async::CancellationToken token;
  interrupt.watch(token);
  std::uint8_t buf[8];
  waiting = true;
  if (wait)
    co_await interrupt.wait();
  else
    (void)co_await conn.reader().read(buf, interrupt);
  ADD_FAILURE() << "the task went on past the abort";
}

// Sockets this process holds.
std::size_t open_sockets() {
  std::size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ++n;
  }
  return n;
}

// An interrupt ends a read or write waiting for the socket, on the connection's own context as a
// session uses it; an abort of the task ends a read or wait bound to one as it ends any wait.
TEST(StreamConnection, AnInterruptEndsAWaitingReadOrWrite) {
  OneConnection one;
  ASSERT_TRUE(one.conn);
  auto io = velk::async::spawn(one.conn->executor(), interrupted_io(*one.conn, one.client));
  block_on(io.join());

  OneConnection fired;
  ASSERT_TRUE(fired.conn);
  auto waits = velk::async::spawn(fired.conn->executor(), fired_and_waited(*fired.conn, fired.client));
  block_on(waits.join());

  for (const bool wait : {false, true}) {
    OneConnection other;
    ASSERT_TRUE(other.conn);
    std::atomic<bool> waiting{false};
    auto reading = velk::async::spawn(other.conn->executor(), read_until_aborted(*other.conn, waiting, wait));
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }));
    reading.abort();
    block_on(reading.join());
    EXPECT_TRUE(reading.is_aborted()) << (wait ? "wait" : "read");
  }
}

// The client's bytes (and its FIN, once sent) are all in our receive queue: the peer acknowledged
// every segment, so no readiness edge is still to come for them.
bool all_acknowledged(const Client& client) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(client.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_unacked == 0 && info.tcpi_state != TCP_FIN_WAIT1;
}

// A read that empties the socket must not leave the next one waiting for a readiness edge that
// already came (a read telling the reactor the socket is drained would risk it); these are the
// orders in which bytes, a FIN and a try_read meet such reads. Each read is bounded: a read left
// waiting for an edge that already came ends at its deadline and fails.
struct ReadOrder {
  const char* name;
  std::string queued;     // sent (and acknowledged) before the first read
  bool fin = false;       // the FIN sent and acknowledged with it
  std::size_t buffer;     // each read's size
  std::string then_sent;  // sent once the queued bytes are read, while a read waits
  std::string taken_at_once = {};  // before that, sent and taken by try_read
};

// Reads until `expected` has come (then the end of the stream when `fin`); `send` is posted once the
// first read waits.
Task<void> read_bounded(StreamConnection& conn, Client& client, const ReadOrder& c, std::string expected, bool fin,
                        bool send) {
  const auto ex = co_await boost::asio::this_coro::executor;
  velk::async::Interrupt interrupt(ex);
  const velk::async::CancellationToken token;
  interrupt.watch(token);
  const auto reader = conn.reader();
  std::vector<std::uint8_t> buf(c.buffer);
  if (send) boost::asio::post(ex, [&client, expected] { (void)client.send(expected); });
  std::string got;
  for (;;) {
    if (got.size() >= expected.size() && !fin) break;
    interrupt.set_deadline(std::chrono::steady_clock::now() + 10s);
    auto r = co_await reader.read(buf, interrupt);
    if (interrupt.deadline_passed()) {
      ADD_FAILURE() << c.name << ": a read waited for an edge that had already come";
      co_return;
    }
    if (!r) {
      EXPECT_TRUE(fin && r.error().kind() == CoreError::Kind::ConnectionClosed) << c.name << ": " << r.error().message();
      break;
    }
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_EQ(got, expected) << c.name;
}

TEST(StreamConnection, AReadThatEmptiedTheSocketNeverWaitsForAnEdgeThatCame) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  const ReadOrder cases[] = {
      {"a request and the FIN behind it", "request", true, 64, ""},
      {"more queued than one read takes", hundred, false, 10, "next"},
      {"more queued than one read takes, then the FIN", hundred, true, 10, ""},
      {"the next request after a read that took all", "request", false, 64, "next request"},
      {"bytes taken by try_read between reads", "request", false, 64, "next request", "taken at once"},
  };
  for (const auto& c : cases) {
    OneConnection one;
    ASSERT_TRUE(one.conn);
    ASSERT_TRUE(one.client.send(c.queued));
    if (c.fin) one.client.shutdown_write();
    ASSERT_TRUE(wait_until([&] { return all_acknowledged(one.client); })) << c.name;
    auto first = velk::async::spawn(one.conn->executor(), read_bounded(*one.conn, one.client, c, c.queued, c.fin, false));
    block_on(first.join());
    if (c.fin) continue;
    if (!c.taken_at_once.empty()) {
      ASSERT_TRUE(one.client.send(c.taken_at_once));
      const auto reader = one.conn->reader();
      std::uint8_t buf[64];
      std::string taken;
      EXPECT_TRUE(wait_until([&] {
        if (auto r = reader.try_read(buf); r && *r) taken.append(reinterpret_cast<const char*>(buf), **r);
        return taken.size() >= c.taken_at_once.size();
      })) << c.name;
      EXPECT_EQ(taken, c.taken_at_once) << c.name;
    }
    auto then = velk::async::spawn(one.conn->executor(), read_bounded(*one.conn, one.client, c, c.then_sent, false, true));
    block_on(then.join());
  }
}

// A write the socket takes in part at once, finished by write_rest() while the peer drains: the
// peer reads every byte once and in order, and the write is counted once, whole, when it ends.
Task<void> finish_write(StreamConnection& conn, std::span<const std::uint8_t> bytes, std::size_t done, bool& ok) {
  const auto ex = co_await boost::asio::this_coro::executor;
  velk::async::Interrupt interrupt(ex);
  const velk::async::CancellationToken token;
  interrupt.watch(token);
  auto written = co_await conn.write_rest(bytes, done, interrupt, 30s);
  ok = written.has_value();
}

TEST(StreamConnection, AWriteTakenInPartIsFinishedInOrderAndCountedOnce) {
  OneConnection one;
  ASSERT_TRUE(one.conn);
  auto& conn = *one.conn;
  EXPECT_EQ(conn.try_write({}).value_or(1), 0u);  // nothing to write is a whole write at once
  // More than the socket buffers of both ends hold before the peer reads.
  std::vector<std::uint8_t> big(16 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + i / 4096);
  const auto taken = conn.try_write(big);
  ASSERT_TRUE(taken);
  ASSERT_GT(*taken, 0u);
  ASSERT_LT(*taken, big.size());
  EXPECT_EQ(conn.stats()->snapshot().bytes_sent, 0u);

  std::string received;
  std::thread reader([&] {
    while (received.size() < big.size()) {
      auto chunk = one.client.recv(10s, 1 << 16);
      if (chunk.empty()) return;
      received += chunk;
    }
  });
  bool ok = false;
  auto finishing = velk::async::spawn(conn.executor(), finish_write(conn, big, *taken, ok));
  block_on(finishing.join());
  reader.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(received.size(), big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), reinterpret_cast<const std::uint8_t*>(received.data())));
  EXPECT_EQ(conn.stats()->snapshot().bytes_sent, big.size());
}

TEST(StreamConnection, HoldsOneDescriptorForBothHalves) {
  auto l = listen_on("tcp://127.0.0.1:0");
  ASSERT_TRUE(l);
  const auto before = open_sockets();
  Client client(port_of(*l));
  auto conn = block_on(l->accept());
  ASSERT_TRUE(conn.has_value());
  auto reader = conn->reader();
  auto writer = conn->writer();
  EXPECT_EQ(open_sockets(), before + 2);  // the client's and ours
}

TEST(StreamConnection, HalvesWorkFromTwoTasksAtOnce) {
  auto l = listen_on("tcp://127.0.0.1:0");
  ASSERT_TRUE(l);
  Client client(port_of(*l));
  auto conn = block_on(l->accept());
  ASSERT_TRUE(conn.has_value());

  // A read parked on the reader half must not hold up the writer half.
  auto reader = conn->reader();
  auto got = std::make_shared<std::string>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto read_task = velk::async::spawn([](velk::transport::StreamReadHalf r, std::shared_ptr<std::string> out,
                                         std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
    std::uint8_t buf[16];
    auto n = co_await r.read(buf);
    if (n) out->assign(reinterpret_cast<char*>(buf), *n);
    flag->store(true);
  }(reader, got, done));

  std::this_thread::sleep_for(50ms);
  auto w = block_on(conn->writer().write_all(as_bytes("out")));
  EXPECT_TRUE(w.has_value());
  EXPECT_EQ(client.recv(5000ms), "out");
  EXPECT_FALSE(done->load());
  client.send("in");
  ASSERT_TRUE(wait_until([&] { return done->load(); }));
  EXPECT_EQ(*got, "in");
}

namespace {

struct Recorded {
  std::mutex m;
  std::vector<velk::capture::CaptureRecord> records;
};

class KeepSink : public velk::capture::CaptureSink {
 public:
  explicit KeepSink(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void record(const velk::capture::CaptureRecord& rec) override {
    std::lock_guard lk(r_->m);
    r_->records.push_back(rec);
  }
  void close() override {}

 private:
  std::shared_ptr<Recorded> r_;
};

}  // namespace

TEST(StreamConnection, CapturesEveryChunkWhenAHubIsAttached) {
  auto l = listen_on("tcp://127.0.0.1:0");
  ASSERT_TRUE(l);
  velk::capture::CaptureHub hub;
  auto rec = std::make_shared<Recorded>();
  block_on(hub.add_sink("keep", std::make_unique<KeepSink>(rec)));
  l->set_capture(hub);
  Client client(port_of(*l));
  block_on([&]() -> Task<void> {
    auto c = co_await l->accept();
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    client.send("ab");
    std::uint8_t buf[8];
    co_await c->read(buf);
    const std::span<const std::uint8_t> nothing;
    co_await c->write_all(nothing);  // empty: never a record
    co_await c->write_all(as_bytes("xyz"));
    std::lock_guard lk(rec->m);
    EXPECT_EQ(rec->records.size(), 2u);
    if (rec->records.size() != 2) co_return;
    const auto local = c->local_addr().to_string();
    const auto& rx = rec->records[0];
    EXPECT_EQ(rx.direction, velk::capture::CaptureDirection::Rx);
    EXPECT_EQ(rx.source, local);
    EXPECT_EQ(rx.link, local + " <-> " + c->peer_addr().to_string());
    EXPECT_EQ(rx.kind, "tcp");
    EXPECT_EQ(rx.payload.size(), 2u);
    EXPECT_EQ(rec->records[1].direction, velk::capture::CaptureDirection::Tx);
    EXPECT_EQ(rec->records[1].payload.size(), 3u);
  }());
}

TEST(StreamAccept, AbandonedAcceptLosesNoPermitAndNoClient) {
  TcpOptions o;
  o.max_connections = 1;
  auto l = listen_on("tcp://127.0.0.1:0", o);
  ASSERT_TRUE(l);
  Client first(port_of(*l));
  auto held = block_on(l->accept());
  ASSERT_TRUE(held.has_value());

  // Parked on the permit, then abandoned.
  auto parked = velk::async::spawn([](std::shared_ptr<StreamListener> l) -> Task<void> {
    auto c = co_await l->accept();
    ADD_FAILURE() << "an abandoned accept must not complete";
  }(l));
  std::this_thread::sleep_for(50ms);
  parked.abort();
  block_on(parked.join());

  Client second(port_of(*l));
  ASSERT_TRUE(second.send("q"));
  { auto gone = std::move(*held); }
  // The permit came back and the queued client was not consumed by the abandoned accept.
  auto next = block_on(l->accept());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->id(), 2u);
  std::uint8_t buf[4];
  EXPECT_EQ(block_on(next->read(buf)).value_or(0), 1u);
}

namespace {

// On the context it runs on: the listener's waits moved here, then one client accepted and its
// first octet read ("none" when no client or octet came within the limit).
Task<void> accept_here(std::shared_ptr<StreamListener> l, std::atomic<bool>& moved, std::string& got) {
  const auto here = co_await boost::asio::this_coro::executor;
  l->wait_on(here);
  moved = true;
  got = "none";
  auto conn = co_await velk::async::timeout(5s, l->accept());
  if (!conn || !*conn) co_return;
  std::uint8_t b = 0;
  auto n = co_await velk::async::timeout(5s, (*conn)->read(std::span(&b, 1)));
  if (n && *n && **n == 1) got = std::string(1, static_cast<char>(b));
}

}  // namespace

TEST(StreamAccept, WaitsMovedToAnotherContextLoseNoClient) {
  auto l = listen_on("tcp://127.0.0.1:0");
  ASSERT_TRUE(l);
  const auto port = port_of(*l);
  // The first client sits in the backlog while the waits move; each later one connects once its
  // round's move is made. The runtime hands its contexts out in turn, so the waits go from one
  // context to the next, and back to the same one (nothing to move) when it has only one.
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(port));
  ASSERT_TRUE(clients.back()->send("a"));
  for (const std::string sent : {"a", "b", "c", "d", "e"}) {
    std::atomic<bool> moved{false};
    std::string got;
    auto round = velk::async::spawn(velk::async::executor(), accept_here(l, moved, got));
    // The address is read from this thread while the waits move on the round's.
    EXPECT_EQ(port_of(*l), port);
    ASSERT_TRUE(wait_until([&] { return moved.load(); }));
    if (sent != "a") {
      clients.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(clients.back()->send(sent));
    }
    block_on(round.join());
    EXPECT_EQ(got, sent);
  }
  EXPECT_EQ(port_of(*l), port);
}

// ---- misbehaving peers ----

namespace {

// Every socket descriptor of this process, with whether it is close-on-exec.
std::vector<std::pair<int, bool>> socket_descriptors() {
  std::vector<std::pair<int, bool>> out;
  for (int fd = 0; fd < 4096; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    char link[64] = {};
    const auto path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)).starts_with("socket:")) {
      out.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
    }
  }
  return out;
}

}  // namespace

TEST(StreamAccept, AcceptedDescriptorsAreCloseOnExec) {
  auto l = listen_on("tcp://127.0.0.1:0");
  ASSERT_TRUE(l);
  Client client(port_of(*l));
  auto conn = block_on(l->accept());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  for (const auto& [fd, cloexec] : socket_descriptors()) EXPECT_TRUE(cloexec) << "descriptor " << fd;
}

TEST(StreamAccept, AClientThatResetInTheBacklogIsSkipped) {
  TcpOptions o;
  o.max_connections = 1;
  auto l = listen_on("tcp://127.0.0.1:0", o);
  ASSERT_TRUE(l);
  Client first(port_of(*l));
  auto held = block_on(l->accept());
  ASSERT_TRUE(held.has_value());

  // Queued behind the limit: one client resets before it is accepted, the next one waits politely.
  Client rude(port_of(*l));
  ASSERT_TRUE(rude.connected());
  rude.reset();
  Client polite(port_of(*l));
  ASSERT_TRUE(polite.send("p"));
  std::this_thread::sleep_for(50ms);
  { auto gone = std::move(*held); }

  // A dead connection must not end the accept loop of a server: it is passed over.
  auto next = block_on(l->accept());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->peer_addr().port, polite.local_port());
  EXPECT_EQ(next->id(), 2u);
  std::uint8_t buf[4];
  EXPECT_EQ(block_on(next->read(buf)).value_or(0), 1u);
}

TEST(StreamConnection, WriteTimeoutAgainstAPeerThatNeverReadsThenThePermitReturns) {
  TcpOptions o;
  o.max_connections = 1;
  o.write_timeout = 300ms;
  o.send_buffer_size = 4096;
  auto l = listen_on("tcp://127.0.0.1:0", o);
  ASSERT_TRUE(l);
  auto sleeper = std::make_unique<Client>(port_of(*l));
  sleeper->small_receive_buffer();
  auto conn = block_on(l->accept());
  ASSERT_TRUE(conn.has_value());

  std::vector<std::uint8_t> big(8 << 20, 0x55);
  const auto start = std::chrono::steady_clock::now();
  auto w = block_on(conn->write_all(big));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "operation timeout after 300ms");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  // A time-out is not a failed operation: nothing is counted.
  EXPECT_EQ(conn->stats()->snapshot(), velk::transport::LinkStats::Snapshot{});

  // The server gives up on the client: its slot is free for the next one.
  { auto gone = std::move(*conn); }
  Client next(port_of(*l));
  ASSERT_TRUE(next.send("n"));
  auto c2 = block_on(l->accept());
  ASSERT_TRUE(c2.has_value()) << c2.error().message();
  std::uint8_t buf[4];
  EXPECT_EQ(block_on(c2->read(buf)).value_or(0), 1u);
}

TEST(StreamConnection, ResetMidReadAndHalfCloseByThePeer) {
  auto l = listen_on("tcp://127.0.0.1:0");
  ASSERT_TRUE(l);
  Client rude(port_of(*l));
  Client half(port_of(*l));
  auto c1 = block_on(l->accept());
  auto c2 = block_on(l->accept());
  ASSERT_TRUE(c1.has_value() && c2.has_value());
  auto& to_rude = c1->peer_addr().port == rude.local_port() ? *c1 : *c2;
  auto& to_half = c1->peer_addr().port == rude.local_port() ? *c2 : *c1;

  std::uint8_t buf[16];
  rude.reset();
  auto r = block_on(to_rude.read(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "I/O error: Connection reset by peer (os error 104)");
  EXPECT_EQ(to_rude.stats()->snapshot().errors, 1u);

  // A peer that only stopped sending still gets our answer.
  half.send("q");
  half.shutdown_write();
  EXPECT_EQ(block_on(to_half.read(buf)).value_or(0), 1u);
  auto eof = block_on(to_half.read(buf));
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().kind(), CoreError::Kind::ConnectionClosed);
  EXPECT_TRUE(block_on(to_half.write_all(as_bytes("answer"))).has_value());
  EXPECT_EQ(half.recv(5000ms), "answer");
  EXPECT_EQ(to_half.stats()->snapshot().errors, 1u);
}

namespace {

using velk::transport::LingerEnd;
using velk::transport::LingerLimits;

constexpr std::string_view kLastFrame = "ERR:the server closes this connection";

// How the connection ends once its last frame is out.
enum class Then : std::uint8_t { Drop, Linger, Stop, Abort };

struct LastWord {
  std::atomic<bool> said{false};
  std::optional<LingerEnd> end;  // written by the task, read once it has ended
};

// A server that takes one byte of the request the peer pipelined, answers with its last frame,
// and then lingers (or returns, and the test drops the connection).
Task<void> say_last_word(StreamConnection& conn, Then then, LingerLimits limits, velk::async::CancellationToken token,
                         LastWord& out) {
  std::uint8_t one[1];
  const auto took = co_await conn.read(one);
  EXPECT_TRUE(took);
  const auto wrote = co_await conn.write_all(as_bytes(kLastFrame));
  EXPECT_TRUE(wrote);
  const auto ex = co_await boost::asio::this_coro::executor;
  if (then == Then::Stop) cancel_once_waiting(token, ex);
  out.said = true;
  if (then == Then::Drop) co_return;
  const auto end = co_await conn.linger(token, limits);
  out.end = end;
}

// Everything the peer sent until its end; `clean`: the end was a FIN, not a reset.
std::string read_to_end(Client& client, bool& clean) {
  std::string out;
  timeval tv{20, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0) {
      clean = n == 0;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// A peer that pipelines requests behind one the server refuses: the server's last frame reaches it
// whole, followed by a FIN, and the peer's writes meanwhile succeed. Dropped at once with the
// peer's bytes unread, the socket resets instead: the peer's next write fails (a client takes that
// for a broken connection and never reads the frame) or its read ends in the reset.
TEST(StreamConnection, ALingeringCloseLetsThePeerReadTheLastFrame) {
  struct Row {
    const char* name;
    Then then;
    LingerLimits limits;
    std::size_t sent_after;  // bytes the peer sends once the frame is out
    bool peer_closes;        // the peer reads to the end and closes before the linger ends
    std::optional<LingerEnd> end;
  };
  const Row rows[] = {
      {"dropped at once", Then::Drop, {}, 300, true, std::nullopt},
      {"until the peer closes", Then::Linger, {30s, 64 * 1024}, 300, true, LingerEnd::PeerClosed},
      {"a peer that never closes", Then::Linger, {50ms, 64 * 1024}, 300, false, LingerEnd::TimeUp},
      {"a peer that keeps sending", Then::Linger, {30s, 4 * 1024}, 64 * 1024, false, LingerEnd::BytesUp},
      {"a stop", Then::Stop, {60s, 64 * 1024}, 0, false, LingerEnd::Cancelled},
      {"an abort", Then::Abort, {60s, 64 * 1024}, 0, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OneConnection one;
    ASSERT_TRUE(one.conn);
    // Sent before the server reads: it takes one byte and leaves the rest unread.
    ASSERT_TRUE(one.client.send(std::string(1000, 'r')));
    const velk::async::CancellationToken token;
    LastWord word;
    auto task = velk::async::spawn(one.conn->executor(), say_last_word(*one.conn, row.then, row.limits, token, word));
    ASSERT_TRUE(wait_until([&] { return word.said.load(); }));
    if (row.then == Then::Abort) task.abort();
    if (row.then == Then::Drop) {
      block_on(task.join());
      one.conn.reset();
    }
    const bool sent = row.sent_after == 0 || one.client.send(std::string(row.sent_after, 'p'));
    if (row.peer_closes) {
      bool clean = false;
      const std::string got = read_to_end(one.client, clean);
      if (row.then == Then::Drop) {
        EXPECT_FALSE(sent && clean && got == kLastFrame) << "the reset no longer shows: the control is void";
      } else {
        EXPECT_TRUE(sent);
        EXPECT_EQ(got, kLastFrame);
        EXPECT_TRUE(clean);
      }
      one.client.close();
    }
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }, 20'000ms));
    block_on(task.join());
    EXPECT_EQ(task.is_aborted(), row.then == Then::Abort);
    EXPECT_EQ(word.end, row.end);
    // A peer that stayed silent finds the frame and the FIN once the linger has ended.
    if (row.end == LingerEnd::TimeUp) {
      bool clean = false;
      EXPECT_EQ(read_to_end(one.client, clean), kLastFrame);
      EXPECT_TRUE(clean);
    }
  }
}

TEST(StreamAccept, OutOfDescriptorsFailsGivesThePermitBackAndKeepsTheClient) {
  TcpOptions o;
  o.max_connections = 1;
  auto l = listen_on("tcp://127.0.0.1:0", o);
  ASSERT_TRUE(l);
  {
    // One full accept first: the sanitizers' type checks need a free
    // descriptor the first time they meet a type, so meet them now.
    Client warm(port_of(*l));
    ASSERT_TRUE(block_on(l->accept()).has_value());
  }
  Client waiting(port_of(*l));
  ASSERT_TRUE(waiting.send("w"));
  std::this_thread::sleep_for(20ms);

  // No descriptor number is free below the limit: the next accept cannot take the client.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto failed = block_on(l->accept());
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "I/O error: Too many open files (os error 24)");
  EXPECT_EQ(failed.error().io_error().os_code(), EMFILE);
  // The permit came back and the client is still queued for the next accept.
  auto next = block_on(l->accept());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->peer_addr().port, waiting.local_port());
  EXPECT_EQ(next->id(), 2u);
}
