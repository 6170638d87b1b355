/*
 * Drives the byte-stream transport over real sockets: UDP against a plain socket, TCP against the
 * library's own listener, plus a table of openings that must be refused. Calls into the transport
 * are coroutines, run to completion either one by one with block_on or together inside a single
 * coroutine that plays both ends. The TCP listeners and the UDP peer bind to port 0 and read the
 * chosen port back, so parallel runs do not collide. Results are judged by exact error texts,
 * addresses, link counters and the records that reach a capture sink.
 */
#include "velk/transport/transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include <velk/async/runtime.hpp>
#include <velk/transport/stream.hpp>

#include "test_support.hpp"

using namespace std::chrono_literals;
using velk::async::block_on;
using velk::async::Task;
using velk::core::CoreError;
using velk::core::Endpoint;
using velk::transport::LinkKind;
using velk::transport::Transport;
using velk::transport::TransportOptions;

namespace {

// The span only borrows the text, so the characters must outlive the awaited send; the callers
// here pass literals, which do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Folds a parse failure and an open failure into one string, so a table row need not say which
// stage refuses it. An unexpected success comes back as "opened", which then shows up in the
// failed comparison.
std::string open_error(const std::string& text, const TransportOptions& o = {}) {
  auto ep = Endpoint::parse(text);
  if (!ep) return ep.error().message();
  auto t = block_on(Transport::open_with_options(*ep, o));
  return t ? "opened" : t.error().message();
}

// A plain UDP socket on 127.0.0.1 standing in for the peer.
struct UdpPeer {
  // Opened by the member initialiser, so the descriptor already exists when the constructor body
  // binds it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  UdpPeer() {
    // Zeroed, so the port stays 0 and bind picks a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname takes the buffer size in and writes the address size out, so this has to be set
    // beforehand.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd); }
  std::string recv(std::uint16_t* from_port = nullptr) {
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (from_port) *from_port = ntohs(from.sin_port);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
  }
  // Sends from the bound socket, so the source is the very address the link under test was opened
  // to. A connected UDP socket drops datagrams from any other source.
  void send_to(std::uint16_t to, std::string_view s) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

}  // namespace

TEST(TransportOpen, Refusals) {
  TransportOptions bad;
  // The one broken setting; the other groups keep their defaults, so the message can only come
  // from this check.
  bad.tcp.max_connections = 0;
  struct Row {
    std::string text;
    TransportOptions options;
    std::string expected;
  };
  // The rows stop at different stages: the scheme, the option check, the address parse, the
  // multicast join and the connect itself. The row for port 1 counts on nothing listening there.
  const Row rows[] = {
      {"can://can0",
       {},
       "unsupported protocol: can is frame-oriented; use the CanIo path instead of byte-stream Transport"},
      {"slcan:///dev/ttyACM0",
       {},
       "unsupported protocol: slcan is frame-oriented; use the CanIo path instead of byte-stream Transport"},
      // Options are checked before any socket or name look-up.
      {"tcp://no-such-host.invalid:502", bad, "invalid configuration: TCP maximum connections must be non-zero"},
      {"tcp://127.0.0.1:1", {}, "connection refused: connect to 127.0.0.1:1 failed: Connection refused (os error 111)"},
      {"udp://localhost:5000", {}, "invalid endpoint URI: cannot parse IP: localhost"},
      {"udp://[fe80::1]:5000?multicast=true", {}, "invalid endpoint URI: fe80::1 is not a multicast address"},
      {"udp://127.0.0.1:5000?multicast=true",
       {},
       "invalid configuration: failed to join multicast group: Invalid argument (os error 22)"},
      // 127.255.255.255 is the loopback broadcast address: refused without the flag.
      {"udp://127.255.255.255:9",
       {},
       "connection refused: UDP connect to 127.255.255.255:9 failed: Permission denied (os error 13)"},
  };
  for (const auto& r : rows) EXPECT_EQ(open_error(r.text, r.options), r.expected) << r.text;

  // The text overload has to pass on a parse failure as its own result. The error is read without
  // a check, so this line relies on the open failing.
  EXPECT_EQ(block_on(Transport::open("tcp://h")).error().message(), "invalid endpoint URI: missing port in URL: h");
}

TEST(TransportUdp, BroadcastFlagAllowsTheBroadcastAddress) {
  TransportOptions o;
  // The same address is refused with "Permission denied" in the table above; this flag is the only
  // difference.
  o.udp.broadcast = true;
  auto ep = Endpoint::parse("udp://127.255.255.255:9").value();
  auto t = block_on(Transport::open_with_options(ep, o));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  auto sent = block_on(t->send(bytes_of("hello")));
  // Nobody needs to listen on that port: a UDP send counts as done once the kernel takes the
  // datagram. A failed send reads as 0 here and so fails the comparison.
  EXPECT_EQ(sent.value_or(0), 5u);
}

TEST(TransportUdp, SendAndReceiveOnLoopback) {
  UdpPeer peer;
  auto t = block_on(Transport::open("udp://127.0.0.1:" + std::to_string(peer.port)));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->kind(), LinkKind::Udp);
  ASSERT_TRUE(t->local_addr().has_value());
  EXPECT_EQ(t->local_addr()->ip_text(), "0.0.0.0");
  // The address is the wildcard and tells the peer nothing, but the port identifies the link: it
  // must match the source the peer sees, and it is where the peer sends its answers.
  const auto link_port = t->local_addr()->port;

  EXPECT_EQ(block_on(t->send(bytes_of("ping"))).value_or(0), 4u);
  std::uint16_t from = 0;
  EXPECT_EQ(peer.recv(&from), "ping");
  EXPECT_EQ(from, link_port);

  peer.send_to(link_port, "pong");
  std::uint8_t buf[16];
  auto n = block_on(t->recv(buf));
  // Has to stop the test on a mismatch, because the next line reads four bytes of the buffer.
  ASSERT_EQ(n.value_or(0), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "pong");

  // An empty datagram is a frame of 0 bytes.
  peer.send_to(link_port, "");
  auto empty = block_on(t->recv(buf));
  // Checked apart from the count, as value_or(0) would make a failed receive look like an empty
  // frame.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  // "pong" and the empty datagram make two frames but only 4 bytes, so an empty frame counts as a
  // frame and adds no bytes.
  const auto s = t->stats()->snapshot();
  EXPECT_EQ(s.frames_received, 2u);
  EXPECT_EQ(s.bytes_received, 4u);
  EXPECT_EQ(s.frames_sent, 1u);
  EXPECT_EQ(s.bytes_sent, 4u);
  EXPECT_TRUE(block_on(t->close()).has_value());
}

TEST(TransportTcp, ClientAgainstListener) {
  auto l = block_on(
      velk::transport::stream::listen(Endpoint::parse("tcp://127.0.0.1:0").value(), velk::transport::TcpOptions{}));
  ASSERT_TRUE(l.has_value());
  const auto port = l->local_addr().value().port;
  // The query key means nothing to TCP; it is there to show that endpoint_text gives back the
  // whole text, query included.
  const std::string text = "tcp://127.0.0.1:" + std::to_string(port) + "?x=1";

  // One coroutine plays both ends in turn. The connect can finish before accept is called, because
  // the kernel completes the handshake and queues the connection on the listening socket.
  block_on([&]() -> Task<void> {
    auto t = co_await Transport::open(text);
    EXPECT_TRUE(t.has_value());
    // The ASSERT macros use a plain return, which a coroutine may not contain, so each check is an
    // EXPECT followed by co_return.
    if (!t) co_return;
    auto c = co_await l->accept();
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    EXPECT_EQ(t->endpoint_text(), text);
    EXPECT_EQ(t->peer_addr()->port, port);

    EXPECT_EQ((co_await t->send(bytes_of("req"))).value_or(0), 3u);
    std::uint8_t buf[16];
    EXPECT_EQ((co_await c->read(buf)).value_or(0), 3u);
    co_await c->write_all(bytes_of("resp!"));
    EXPECT_EQ((co_await t->recv(buf)).value_or(0), 5u);

    // Our close sends FIN: the server's read sees the peer leave.
    EXPECT_TRUE((co_await t->close()).has_value());
    auto gone = co_await c->read(buf);
    // The end of the stream arrives as an error of this kind, not as a successful read of 0 bytes.
    EXPECT_EQ(gone.error().kind(), CoreError::Kind::ConnectionClosed);

    // The server leaving ends the client's receive; closing again still succeeds.
    const auto local = t->local_addr().value().to_string();
    { auto dropped = std::move(*c); }
    // The moved stream was destroyed at the end of its block. The receive must name the peer in
    // its error even though this side has already been closed.
    auto r = co_await t->recv(buf);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "connection closed: peer 127.0.0.1:" + std::to_string(port) + " closed connection");
    }
    EXPECT_TRUE((co_await t->close()).has_value());
    // "req" is 3 bytes out and "resp!" 5 bytes in. The single error is the failed receive; neither
    // close adds one.
    const auto s = t->stats()->snapshot();
    EXPECT_EQ(s.bytes_sent, 3u);
    EXPECT_EQ(s.bytes_received, 5u);
    EXPECT_EQ(s.errors, 1u);
    (void)local;
  }());
}

namespace {

// Shared between the sink, which the hub owns, and the test, which reads the results after the
// link is closed. The mutex guards both the records and the close count.
struct Kept {
  std::mutex m;
  std::vector<velk::capture::CaptureRecord> records;
  int closes = 0;
};

class KeepAllSink : public velk::capture::CaptureSink {
 public:
  explicit KeepAllSink(std::shared_ptr<Kept> k) : k_(std::move(k)) {}
  void record(const velk::capture::CaptureRecord& r) override {
    std::lock_guard lk(k_->m);
    // Stores a copy, since the reference is only good for the duration of the call.
    k_->records.push_back(r);
  }
  void close() override {
    std::lock_guard lk(k_->m);
    // A count and not a flag, so that closing the sink twice would be noticed.
    ++k_->closes;
  }

 private:
  std::shared_ptr<Kept> k_;
};

}  // namespace

TEST(TransportTcp, NamesResolveAndCaptureFollowsTheLinkRules) {
  auto l = block_on(
      velk::transport::stream::listen(Endpoint::parse("tcp://127.0.0.1:0").value(), velk::transport::TcpOptions{}));
  ASSERT_TRUE(l.has_value());
  const auto port = l->local_addr().value().port;
  velk::capture::CaptureHub hub;
  auto kept = std::make_shared<Kept>();
  // The sink has to be in the hub before the link carries data, or the first record would be
  // missed.
  block_on(hub.add_sink("keep", std::make_unique<KeepAllSink>(kept)));

  block_on([&]() -> Task<void> {
    // A host name goes through the resolver (on the blocking pool).
    auto ep = Endpoint::parse("tcp://localhost:" + std::to_string(port)).value();
    const TransportOptions defaults;
    auto t = co_await Transport::open_with_options(ep, defaults, hub);
    EXPECT_TRUE(t.has_value());
    if (!t) co_return;
    EXPECT_EQ(t->peer_addr()->to_string(), "127.0.0.1:" + std::to_string(port));
    auto c = co_await l->accept();
    EXPECT_TRUE(c.has_value());
    if (!c) co_return;
    co_await t->send(bytes_of("ab"));
    co_await c->write_all(bytes_of("xyz"));
    std::uint8_t buf[8];
    co_await t->recv(buf);
    EXPECT_TRUE((co_await t->close()).has_value());
  }());

  std::lock_guard lk(kept->m);
  // Stops the test unless both records are there, as they are indexed next. The send is awaited
  // before the receive, which fixes their order.
  ASSERT_EQ(kept->records.size(), 2u);
  const auto& tx = kept->records[0];
  EXPECT_EQ(tx.direction, velk::capture::CaptureDirection::Tx);
  EXPECT_EQ(tx.source, "tcp://localhost:" + std::to_string(port));
  // A sent record carries no link text, while a received one does: the local address, an arrow and
  // the peer.
  EXPECT_FALSE(tx.link.has_value());
  const auto& rx = kept->records[1];
  EXPECT_EQ(rx.direction, velk::capture::CaptureDirection::Rx);
  EXPECT_EQ(rx.kind, "tcp");
  ASSERT_TRUE(rx.link.has_value());
  // Searches for the tail only, because the local port in front of the arrow differs from run to
  // run.
  EXPECT_NE(rx.link->find(" -> 127.0.0.1:" + std::to_string(port)), std::string::npos);
  // The hub is still alive here, so this close came with the closing of the link and not from the
  // hub's destruction.
  EXPECT_EQ(kept->closes, 1);
}

TEST(TransportUdp, BindFamilyFollowsThePeerAndMulticastJoins) {
  struct Row {
    const char* text;
    const char* local_ip;
  };
  const Row rows[] = {
      {"udp://[::1]:9", "::"},
      {"udp://127.0.0.1:9", "0.0.0.0"},
      {"udp://239.1.2.3:5000?multicast=true", "0.0.0.0"},
  };
  for (const auto& r : rows) {
    auto t = block_on(Transport::open(r.text));
    ASSERT_TRUE(t.has_value()) << r.text << ": " << t.error().message();
    ASSERT_TRUE(t->local_addr().has_value());
    EXPECT_EQ(t->local_addr()->ip_text(), r.local_ip) << r.text;
    EXPECT_NE(t->local_addr()->port, 0) << r.text;
  }
}
