// Loopback tests against a master written here on plain blocking sockets.
#include "velk/iec104/server.hpp"
#include "test_support.hpp"
#include "velk/async/broadcast.hpp"
#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/async/spawn.hpp"
#include "velk/iec104/apci.hpp"
#include "velk/transport/server.hpp"
#include "velk/transport/stream.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velk::iec104 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kStartDtAct{0x68, 4, 0x07, 0, 0, 0};
const Bytes kStartDtCon{0x68, 4, 0x0B, 0, 0, 0};
const Bytes kTestFrAct{0x68, 4, 0x43, 0, 0, 0};

// A master station on the shared blocking loopback client.
class Master {
 public:
  explicit Master(std::uint16_t port) : client_(port) {
    int one = 1;
    ::setsockopt(client_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  void close() { client_.close(); }
  bool connected() const { return client_.connected(); }
  int fd() const { return client_.fd(); }

  void send(const Bytes& b) {
    ASSERT_TRUE(client_.send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }
  // One I frame carrying `asdu`, numbered by this master.
  void send_asdu(const Asdu& asdu) { send(i_frame(asdu)); }
  Bytes i_frame(const Asdu& asdu) {
    auto body = asdu.encode();
    EXPECT_TRUE(body);
    return i_frame(body.value_or(Bytes{}));
  }
  // One I frame carrying these ASDU octets as they are.
  Bytes i_frame(const Bytes& body) {
    Bytes f(kApciSize);
    write_i_header(f.data(), ns_, nr_, body.size());
    ns_ = static_cast<std::uint16_t>((ns_ + 1) % kSeqModulo);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }

  // Exactly n octets, or fewer when the limit passes or the peer closes.
  Bytes recv(std::size_t n, std::chrono::milliseconds limit) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const std::string chunk = client_.recv(left, n - out.size());
      if (chunk.empty()) break;
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
  }
  // The next APDU; empty when none arrives within the limit.
  Bytes apdu(std::chrono::milliseconds limit = 3000ms) {
    Bytes h = recv(2, limit);
    if (h.size() < 2) return {};
    Bytes rest = recv(h[1], limit);
    h.insert(h.end(), rest.begin(), rest.end());
    return h;
  }
  // The next I frame's ASDU (acknowledging it with the next frame sent); S and U frames are skipped.
  std::optional<Asdu> asdu(std::chrono::milliseconds limit = 3000ms) {
    for (;;) {
      Bytes f = apdu(limit);
      if (f.empty()) return std::nullopt;
      auto a = Apci::decode(f);
      if (!a || !a->is_i()) continue;
      nr_ = static_cast<std::uint16_t>((std::get<IControl>(a->control).send_seq + 1) % kSeqModulo);
      auto d = Asdu::decode(a->asdu);
      if (!d) return std::nullopt;
      return *d;
    }
  }
  void ack() {
    Bytes s;
    append_s_frame(s, nr_);
    send(s);
  }
  // True when the peer closed the connection within the limit (what arrives first is read and dropped).
  bool closed_within(std::chrono::milliseconds limit) {
    bool closed = false;
    (void)client_.read_until_close(limit, &closed);
    return closed;
  }
  // True when the peer closed or reset the connection within the limit; reads nothing, so a
  // peer stuck writing to us stays stuck.
  bool gone_within(std::chrono::milliseconds limit) {
    pollfd p{client_.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  void start() {
    send(kStartDtAct);
    ASSERT_EQ(apdu(), kStartDtCon);
  }
  // STOPDT; an S frame before the confirmation must acknowledge every I frame this master sent.
  void stop() {
    send(Bytes{0x68, 4, 0x13, 0, 0, 0});
    Bytes f = apdu();
    if (f.size() == kApciSize && (f[2] & 0x03) == 0x01) {
      Bytes s;
      append_s_frame(s, ns_);
      ASSERT_EQ(f, s);
      f = apdu();
    }
    ASSERT_EQ(f, (Bytes{0x68, 4, 0x23, 0, 0, 0}));
  }
  // The next n ASDUs, acknowledged every w = 8 as a master does; fewer when the station stops.
  std::vector<Asdu> asdus(std::size_t n, std::chrono::milliseconds limit = 10000ms) {
    std::vector<Asdu> out;
    while (out.size() < n) {
      auto a = asdu(limit);
      if (!a) break;
      out.push_back(std::move(*a));
      if (out.size() % 8 == 0) ack();
    }
    ack();
    return out;
  }

 private:
  velk_test::Client client_;
  std::uint16_t ns_ = 0;
  std::uint16_t nr_ = 0;
};

Asdu make_request(std::uint8_t type, std::uint8_t cause, std::uint32_t ioa, InformationElement e) {
  return Asdu{type, false, cause, false, false, 0, 1, {{ioa, std::move(e), std::nullopt}}};
}

std::string brief(const Asdu& a) { return fmt::format("{}{}{}", a.type_id, a.negative ? '-' : '+', a.cause); }

class ServerTest : public ::testing::Test {
 protected:
  void start(std::size_t singles = 61, LinkParams params = {}) {
    StationConfig c;
    for (std::uint32_t i = 0; i < singles; ++i) c.points.push_back({100 + i, PointKind::Single, 1, true});
    station_ = *Station::create(c);
    auto server = async::block_on(Iec104Server::bind(0, params, "127.0.0.1"));
    ASSERT_TRUE(server) << server.error().message();
    server->clients_tx = std::make_shared<async::WatchSender<std::uint32_t>>(std::move(counts_.first));
    clients_ = server->clients;
    port_ = server->port();
    ASSERT_NE(port_, 0);
    result_ = std::make_shared<std::optional<std::expected<void, LinkError>>>();
    task_ = async::spawn([](Iec104Server s, std::shared_ptr<Station> st, async::CancellationToken t,
                            std::shared_ptr<std::optional<std::expected<void, LinkError>>> out) -> async::Task<void> {
      *out = co_await s.run(std::move(st), std::move(t));
    }(std::move(*server), station_, token_, result_));
  }
  // Cancels the server and waits for it; the time it took.
  std::chrono::milliseconds stop() {
    const auto t0 = std::chrono::steady_clock::now();
    token_.cancel();
    async::block_on(task_.join());
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  void TearDown() override {
    if (task_.valid() && !task_.is_finished()) stop();
  }
  std::shared_ptr<Station> station_;
  std::pair<async::WatchSender<std::uint32_t>, async::WatchReceiver<std::uint32_t>> counts_ =
      async::watch<std::uint32_t>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> clients_;
  std::uint16_t port_ = 0;
  async::CancellationToken token_;
  async::JoinHandle task_;
  std::shared_ptr<std::optional<std::expected<void, LinkError>>> result_;
};

TEST_F(ServerTest, StartDtAndGeneralInterrogation) {
  start(61);
  Master m(port_);
  ASSERT_TRUE(m.connected());
  m.start();
  m.send_asdu(make_request(100, cot::kActivation, 0, element::Interrogation{20}));
  std::vector<Asdu> got;
  for (int i = 0; i < 4; ++i) {
    auto a = m.asdu();
    ASSERT_TRUE(a) << i;
    got.push_back(*a);
  }
  EXPECT_EQ(brief(got[0]), "100+7");
  EXPECT_EQ(brief(got[1]), "1+20");
  EXPECT_TRUE(got[1].sq);
  EXPECT_EQ(got[1].objects.size(), 60u);
  EXPECT_EQ(got[1].objects.front().ioa, 100u);
  EXPECT_EQ(brief(got[2]), "1+20");
  EXPECT_EQ(got[2].objects.size(), 1u);
  EXPECT_EQ(got[2].objects.front().ioa, 160u);
  EXPECT_EQ(brief(got[3]), "100+10");
  EXPECT_EQ(result_->has_value(), false);
  EXPECT_EQ(stop() < 3000ms, true);
  ASSERT_TRUE(result_->has_value());
  EXPECT_TRUE(**result_);
  EXPECT_EQ(server_exit_detail(**result_), "服务器正常退出");
}

// An interrogation's frame records reach the page after its last frame, once the master has gone
// quiet, without any further traffic to carry them: every frame in the order it went.
TEST_F(ServerTest, FrameRecordsOfAnInterrogationFollowItsEnd) {
  auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
  LinkParams params;
  params.frame_sink = tx;
  start(600, params);  // 10 data ASDUs
  Master m(port_);
  ASSERT_TRUE(m.connected());
  m.start();
  m.send_asdu(make_request(100, cot::kActivation, 0, element::Interrogation{20}));
  ASSERT_EQ(m.asdus(12).size(), 12u);
  std::vector<std::string> seen;
  auto collect = [](async::BroadcastReceiver<LinkFrameRecord>& from,
                    std::vector<std::string>& into) -> async::Task<void> {
    for (;;) {
      auto r = co_await from.recv();
      if (!r) continue;
      const auto& raw = r->raw;
      const bool i = raw.size() > 8 && (raw[2] & 1) == 0;
      into.push_back(fmt::format("{}{}{}", r->received ? "rx" : "tx", i ? "I" : "-", i ? raw[8] & 0x3F : raw[2]));
      if (!r->received && i && (raw[8] & 0x3F) == cot::kActivationTerm) co_return;
    }
  };
  auto done = async::block_on(async::race(collect(rx, seen), nullptr, 10s));
  ASSERT_TRUE(done.completed()) << fmt::format("{}", fmt::join(seen, " "));
  std::string sent;
  for (const auto& r : seen)
    if (r.starts_with("txI")) sent += r.substr(3) + " ";
  EXPECT_EQ(sent, "7 20 20 20 20 20 20 20 20 20 20 10 ");
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "rx-7");   // STARTDT act
  EXPECT_EQ(seen[1], "tx-11");  // STARTDT con
  EXPECT_EQ(seen[2], "rxI6");   // the activation
}

// With a wide window an interrogation goes out in several writes; a request that came with the
// activation is answered after its termination, and every frame is numbered in order.
TEST_F(ServerTest, WideWindowInterrogationThenTheRequestBehindIt) {
  start(1200, LinkParams{.k = 32767, .w = 32767});  // 20 data ASDUs
  Master m(port_);
  m.start();
  Bytes both = m.i_frame(make_request(100, cot::kActivation, 0, element::Interrogation{20}));
  both.insert(both.end(), kTestFrAct.begin(), kTestFrAct.end());
  m.send(both);
  std::string got;
  std::uint32_t next_ioa = 100;
  for (int i = 0; i < 23; ++i) {
    const Bytes f = m.apdu();
    ASSERT_FALSE(f.empty()) << i << ": " << got;
    auto apci = Apci::decode(f);
    ASSERT_TRUE(apci);
    if (!apci->is_i()) {
      got += fmt::format("U{:02X} ", f[2]);
      continue;
    }
    EXPECT_EQ(std::get<IControl>(apci->control).send_seq, i);
    auto a = Asdu::decode(apci->asdu);
    ASSERT_TRUE(a);
    if (a->cause == cot::kInterrogated) {
      EXPECT_EQ(a->objects.front().ioa, next_ioa);
      next_ioa += static_cast<std::uint32_t>(a->objects.size());
    } else {
      got += brief(*a) + " ";
    }
  }
  EXPECT_EQ(got, "100+7 100+10 U83 ");
  EXPECT_EQ(next_ioa, 1300u);
}

// A master that stops and restarts data transfer keeps numbering where it was.
TEST_F(ServerTest, StopdtStartdtThenInterrogationOnOneConnection) {
  start(3);
  Master m(port_);
  m.start();
  for (int round = 0; round < 3; ++round) {
    m.send_asdu(make_request(100, cot::kActivation, 0, element::Interrogation{20}));
    auto got = m.asdus(3);
    ASSERT_EQ(got.size(), 3u) << round;
    EXPECT_EQ(brief(got[2]), "100+10");
    m.stop();
    m.start();
  }
  m.send(kTestFrAct);
  EXPECT_EQ(m.apdu(), (Bytes{0x68, 4, 0x83, 0, 0, 0}));  // still connected
}

// Standard element lengths, and an answer to every request.
TEST_F(ServerTest, EveryRequestIsAnswered) {
  start(2);
  Master m(port_);
  m.start();
  const struct {
    const char* name;
    Bytes asdu;
    std::vector<std::string> replies;
  } cases[] = {
      {"C_BO_NA_1, 4 octets", {0x33, 1, 6, 0, 1, 0, 101, 0, 0, 0x0F, 0, 0, 0}, {"51+10", "51+7", "7+3"}},
      {"C_CD_NA_1, 2 octets", {0x6A, 1, 6, 0, 1, 0, 0, 0, 0, 0x10, 0x27}, {"106-44"}},
      {"C_BO_NA_1 with a fifth octet", {0x33, 1, 6, 0, 1, 0, 101, 0, 0, 1, 2, 3, 4, 5}, {"51-44"}},
  };
  for (const auto& c : cases) {
    m.send(m.i_frame(c.asdu));
    std::vector<std::string> got;
    for (const auto& a : m.asdus(c.replies.size(), 3000ms)) got.push_back(brief(a));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.replies) << c.name;
  }
  EXPECT_EQ(station_->point(101), InformationElement(element::Bitstring{0x0F, 0}));
}

// A request whose element has the wrong length for its type, or a time tag that does not decode, is
// refused with its own octets: the same ASDU, cause 44 with P/N set, originator 0.
TEST_F(ServerTest, ElementOfTheWrongLengthIsMirroredWhole) {
  start(2);
  Master m(port_);
  m.start();
  const struct {
    const char* name;
    Bytes asdu;
  } cases[] = {
      {"C_CS_NA_1, 8 octets", {0x67, 1, 6, 9, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"C_RP_NA_1, 2 octets", {0x69, 1, 6, 9, 1, 0, 0, 0, 0, 1, 2}},
      {"C_SC_NA_1, 2 octets", {0x2D, 1, 6, 9, 1, 0, 100, 0, 0, 1, 0}},
      // Of the right length, but a time tag that does not decode leaves the object without one.
      {"M_SP_TB_1, month 13", {0x1E, 1, 6, 9, 1, 0, 100, 0, 0, 1, 0, 0, 0, 0, 1, 13, 26}},
  };
  for (const auto& c : cases) {
    m.send(m.i_frame(c.asdu));
    const Bytes got = m.apdu();
    Bytes want = c.asdu;
    want[2] = cot::kNegativeBit | cot::kUnknownType;
    want[3] = 0;
    ASSERT_GE(got.size(), kApciSize) << c.name;
    EXPECT_EQ(Bytes(got.begin() + kApciSize, got.end()), want) << c.name;
  }
}

// Station-wide requests to the global address, in test mode: confirmed for this station, T kept.
TEST_F(ServerTest, GlobalAddressAndTestModeOnTheWire) {
  start(2);
  Master m(port_);
  m.start();
  auto gi = make_request(100, cot::kActivation, 0, element::Interrogation{20});
  gi.common_addr = kGlobalCommonAddr;
  gi.test = true;
  m.send_asdu(gi);
  auto cs =
      make_request(103, cot::kActivation, 0, element::ClockSync{Cp56Time2a{1000, 2, false, 3, false, 4, 0, 5, 2026}});
  cs.common_addr = kGlobalCommonAddr;
  m.send_asdu(cs);
  auto got = m.asdus(4);
  ASSERT_EQ(got.size(), 4u);
  const char* expect[] = {"100+7", "1+20", "100+10", "103+7"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(brief(got[i]), expect[i]);
    EXPECT_EQ(got[i].common_addr, 1);
    EXPECT_EQ(got[i].test, i < 3);
  }
}

// A master that answers TESTFR but never acknowledges I frames loses its connection at t1.
TEST_F(ServerTest, MasterThatNeverAcknowledgesIsCutAtT1) {
  start(2, LinkParams{.t1 = 1s, .t2 = 500ms, .t3 = 60s});
  Master m(port_);
  m.start();
  m.send_asdu(make_request(100, cot::kActivation, 0, element::Interrogation{20}));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.closed_within(10000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

// Requests pipelined far beyond k in one write: every one is answered, in order.
TEST_F(ServerTest, FiveThousandPipelinedReadsAllAnswered) {
  start(10);
  Master m(port_);
  m.start();
  Bytes all;
  constexpr std::uint32_t kReads = 5000;
  for (std::uint32_t i = 0; i < kReads; ++i) {
    auto f = m.i_frame(make_request(102, cot::kRequest, 100 + i % 10, element::Read{}));
    all.insert(all.end(), f.begin(), f.end());
  }
  m.send(all);
  auto got = m.asdus(kReads);
  ASSERT_EQ(got.size(), kReads);
  for (std::uint32_t i = 0; i < kReads; ++i) {
    ASSERT_EQ(brief(got[i]), "1+5") << i;
    ASSERT_EQ(got[i].objects[0].ioa, 100 + i % 10) << i;
  }
}

TEST_F(ServerTest, ClockSyncAndSelectBeforeOperate) {
  start(2);
  Master m(port_);
  m.start();
  m.send_asdu(
      make_request(103, cot::kActivation, 0, element::ClockSync{Cp56Time2a{1000, 2, false, 3, false, 4, 0, 5, 2026}}));
  auto cs = m.asdu();
  ASSERT_TRUE(cs);
  EXPECT_EQ(brief(*cs), "103+7");
  EXPECT_EQ(std::get<element::ClockSync>(cs->objects[0].element).time.year, 2026);

  m.send_asdu(make_request(45, cot::kActivation, 101, element::SingleCommand{false, 0, true}));
  EXPECT_EQ(brief(*m.asdu()), "45+7");
  m.send_asdu(make_request(45, cot::kActivation, 101, element::SingleCommand{false, 0, false}));
  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i) {
    auto a = m.asdu();
    ASSERT_TRUE(a);
    rest.push_back(brief(*a));
  }
  // The confirmations come in order; the change reaches this master too, through the broadcast.
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"1+3", "45+10", "45+7"}));
  EXPECT_EQ(station_->point(101), InformationElement(element::Single{false, 0}));
  // A second master cannot execute the first one's selection.
  m.send_asdu(make_request(45, cot::kActivation, 101, element::SingleCommand{true, 0, true}));
  EXPECT_EQ(brief(*m.asdu()), "45+7");
  Master other(port_);
  other.start();
  other.send_asdu(make_request(45, cot::kActivation, 101, element::SingleCommand{true, 0, false}));
  EXPECT_EQ(brief(*other.asdu()), "45-10");
}

// A cause the request cannot have is refused as unknown (45) with the request mirrored; a select
// broken off by a deactivation is confirmed (9), and its execute is then refused.
TEST_F(ServerTest, WrongCausesAndDeactivationOnTheWire) {
  start(2);
  Master m(port_);
  m.start();
  const Asdu wrong[] = {
      make_request(100, cot::kSpontaneous, 0, element::Interrogation{20}),
      make_request(102, cot::kActivation, 101, element::Read{}),
      make_request(45, cot::kRequest, 101, element::SingleCommand{true, 0, false}),
  };
  for (const auto& r : wrong) {
    m.send_asdu(r);
    auto reply = m.asdu();
    ASSERT_TRUE(reply) << int(r.type_id);
    Asdu mirrored = r;
    mirrored.cause = cot::kUnknownCause;
    mirrored.negative = true;
    EXPECT_EQ(*reply, mirrored) << int(r.type_id);
  }

  const auto dc = [](bool select, std::uint8_t cause) {
    return make_request(46, cause, 100, element::DoubleCommand{1, 0, select});
  };
  const struct {
    Asdu request;
    const char* reply;
  } steps[] = {
      {dc(true, cot::kActivation), "46+7"},
      {dc(true, cot::kDeactivation), "46+9"},
      {dc(false, cot::kActivation), "46-10"},
  };
  for (const auto& step : steps) {
    m.send_asdu(step.request);
    auto reply = m.asdu();
    ASSERT_TRUE(reply) << step.reply;
    EXPECT_EQ(brief(*reply), step.reply);
    EXPECT_EQ(reply->objects, step.request.objects) << step.reply;
  }
  EXPECT_EQ(station_->point(100), InformationElement(element::Single{true, 0}));
}

TEST_F(ServerTest, TenPipelinedCommandsInOneSegmentGetTenAnswers) {
  start(10);
  Master m(port_);
  m.start();
  Bytes segment;
  for (std::uint32_t i = 0; i < 10; ++i) {
    auto f = m.i_frame(make_request(102, cot::kRequest, 100 + i, element::Read{}));
    segment.insert(segment.end(), f.begin(), f.end());
  }
  m.send(segment);
  for (std::uint32_t i = 0; i < 10; ++i) {
    auto a = m.asdu();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(brief(*a), "1+5");
    EXPECT_EQ(a->objects[0].ioa, 100 + i);
    if (i == 7) m.ack();
  }
}

TEST_F(ServerTest, SpontaneousChangesReachEveryStartedMaster) {
  start(3);
  Master a(port_), b(port_);
  a.start();
  b.start();
  ASSERT_TRUE(velk_test::wait_until([&] { return clients_->load() == 2; }));
  ASSERT_TRUE(station_->set_point(102, element::Single{false, 0x80}));
  for (Master* m : {&a, &b}) {
    auto change = m->asdu();
    ASSERT_TRUE(change);
    EXPECT_EQ(brief(*change), "1+3");
    EXPECT_EQ(change->objects[0], (InformationObject{102, element::Single{false, 0x80}, std::nullopt}));
  }
}

// A change reaches the master at once wherever it finds the session: answering the master,
// setting up its next read, or waiting in it. One that failed to wake it would wait for the
// session's next timer (up to kMaxSleep).
TEST_F(ServerTest, ChangesWakeTheSessionWhateverItIsDoing) {
  start(1);
  Master m(port_);
  m.start();
  constexpr int kRounds = 100;
  int late = 0;
  for (int i = 0; i < kRounds; ++i) {
    m.send(kTestFrAct);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(station_->set_point(100, element::Single{i % 2 == 1, 0}));
    auto change = m.asdu();  // the TESTFR confirmations are passed over
    ASSERT_TRUE(change) << "round " << i;
    EXPECT_EQ(brief(*change), "1+3");
    if (std::chrono::steady_clock::now() - t0 >= kMaxSleep / 2) ++late;
    if (i % 8 == 7) m.ack();
  }
  // A few slow rounds on a loaded machine; a lost wake-up makes about half of them slow.
  EXPECT_LT(late, kRounds / 10);
}

// The link's timers fire when due after traffic has moved them: t2, shorter than the session's
// longest sleep, acknowledges on time, and t3 counts from the last frame received.
TEST_F(ServerTest, TimersFireWhenDueAfterTrafficMovedThem) {
  const LinkParams params{.t1 = 150ms, .t2 = 40ms, .t3 = 300ms};
  start(1, params);
  // The session slept for up to kMaxSleep when the frame came: its wake-up must have moved. A
  // loaded machine may hold the session past the bound in one round; a wake-up that did not move
  // holds it there in every round.
  std::chrono::nanoseconds fastest = std::chrono::hours(1);
  std::chrono::nanoseconds fastest_test = std::chrono::hours(1);
  for (int round = 0; round < 3; ++round) {
    Master m(port_);
    m.start();
    for (int i = 0; i < 5; ++i) {
      m.send(kTestFrAct);
      ASSERT_EQ(m.apdu(), (Bytes{0x68, 4, 0x83, 0, 0, 0}));
    }
    const auto t0 = std::chrono::steady_clock::now();
    m.send(m.i_frame(Bytes{}));  // no ASDU: only acknowledged
    EXPECT_EQ(m.apdu(), (Bytes{0x68, 4, 0x01, 0, 2, 0}));
    const auto acked = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(acked, params.t2);
    fastest = std::min<std::chrono::nanoseconds>(fastest, acked);
    EXPECT_EQ(m.apdu(), kTestFrAct);
    const auto tested = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(tested, params.t3);
    fastest_test = std::min<std::chrono::nanoseconds>(fastest_test, tested);
  }
  EXPECT_LT(fastest, kMaxSleep * 3 / 4);
  EXPECT_LT(fastest_test, params.t3 + kMaxSleep);
}

TEST_F(ServerTest, ClientCountAndViolationsEndOnlyTheirConnection) {
  start(1);
  auto rx = counts_.second;
  {
    Master m(port_);
    m.start();
    ASSERT_TRUE(velk_test::wait_until([&] { return rx.borrow() == 1; }));
  }
  ASSERT_TRUE(velk_test::wait_until([&] { return rx.borrow() == 0; }));
  Master good(port_), bad(port_);
  good.start();
  bad.send(bad.i_frame(make_request(100, 6, 0, element::Interrogation{20})));  // before STARTDT
  EXPECT_TRUE(bad.closed_within(3000ms));
  good.send(kTestFrAct);
  EXPECT_EQ(good.apdu(), (Bytes{0x68, 4, 0x83, 0, 0, 0}));
  EXPECT_TRUE(velk_test::wait_until([&] { return clients_->load() == 1; }));
}

TEST_F(ServerTest, StopClosesEveryConnectionWithoutAFrame) {
  start(1);
  auto rx = counts_.second;
  std::vector<std::unique_ptr<Master>> masters;
  for (int i = 0; i < 3; ++i) {
    masters.push_back(std::make_unique<Master>(port_));
    masters.back()->start();
  }
  ASSERT_TRUE(velk_test::wait_until([&] { return rx.borrow() == 3; }));
  stop();
  for (auto& m : masters) {
    EXPECT_TRUE(m->recv(1, 3000ms).empty());  // nothing written on the way out
    EXPECT_TRUE(m->closed_within(500ms));
  }
  EXPECT_EQ(rx.borrow(), 0u);
  ASSERT_TRUE(result_->has_value());
  EXPECT_EQ(server_exit_detail(**result_), "服务器正常退出");
}

// Started masters keep their places, as on real equipment; only a peer that never started data
// transfer gives way. With 63 started masters and one such peer, a newcomer takes the peer's place;
// with 64 started masters a 65th connection is closed at once and every started master is still
// served. The place of a master that leaves goes to the next one.
TEST_F(ServerTest, SixtyFiveMasters) {
  start(1);
  constexpr std::size_t kIdle = 1;
  std::vector<std::unique_ptr<Master>> masters;
  for (std::size_t i = 0; i < 64; ++i) {
    masters.push_back(std::make_unique<Master>(port_));
    ASSERT_TRUE(masters.back()->connected());
    if (i != kIdle) masters.back()->start();
  }
  ASSERT_TRUE(velk_test::wait_until([&] { return clients_->load() == 64; })) << clients_->load();
  Master late(port_);
  ASSERT_TRUE(late.connected());
  late.start();
  EXPECT_TRUE(masters[kIdle]->closed_within(5000ms));
  // The evicted session's place is given back when its task ends, just after its socket closed.
  ASSERT_TRUE(velk_test::wait_until([&] { return clients_->load() == 64; })) << clients_->load();

  Master refused(port_);
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed_within(5000ms));
  masters[kIdle] = nullptr;
  for (auto* m : {masters[0].get(), masters[2].get(), masters[63].get(), &late}) {
    m->send(kTestFrAct);
    EXPECT_EQ(m->apdu(), (Bytes{0x68, 4, 0x83, 0, 0, 0}));
  }
  EXPECT_EQ(clients_->load(), 64u);

  masters[0] = nullptr;
  ASSERT_TRUE(velk_test::wait_until([&] { return clients_->load() == 63; })) << clients_->load();
  Master next(port_);
  next.start();
  EXPECT_TRUE(velk_test::wait_until([&] { return clients_->load() == 64; })) << clients_->load();
}

// More peers than the station's places, each with an APDU begun and never finished: a master
// that connects after all of them is served at once.
TEST_F(ServerTest, PeersThatNeverFinishAnApduCannotHoldTheStation) {
  start(1);
  constexpr std::size_t kSlow = 64 + 36;  // the unserved ones fit the listen queue
  std::vector<std::unique_ptr<Master>> slow;
  for (std::size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Master>(port_));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(Bytes{0x68});
  }
  ASSERT_TRUE(velk_test::wait_until([&] { return clients_->load() == 64; })) << clients_->load();
  const auto t0 = std::chrono::steady_clock::now();
  Master master(port_);
  master.send(kStartDtAct);
  EXPECT_EQ(master.apdu(5000ms), kStartDtCon);
  const auto served = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("served_ms", static_cast<int>(served.count()));
  EXPECT_TRUE(slow.front()->closed_within(5000ms));
  // A place given way is counted until its task ends, just after its socket closed.
  EXPECT_TRUE(velk_test::wait_until([&] { return clients_->load() <= 64; })) << clients_->load();
}

// Sends TESTFR act without reading until the station is stuck writing the confirmations.
void flood_testfr(Master& m) {
  ::fcntl(m.fd(), F_SETFL, ::fcntl(m.fd(), F_GETFL) | O_NONBLOCK);
  int small = 4096;
  ::setsockopt(m.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Bytes flood;
  for (int i = 0; i < 1000; ++i) flood.insert(flood.end(), kTestFrAct.begin(), kTestFrAct.end());
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    if (::send(m.fd(), flood.data(), flood.size(), MSG_NOSIGNAL) < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      std::this_thread::sleep_for(20ms);
      // Still full after a pause: the station is stuck writing to us.
      if (::send(m.fd(), flood.data(), 6, MSG_NOSIGNAL) < 0) break;
    }
  }
}

TEST_F(ServerTest, MasterThatStopsReadingLosesItsConnection) {
  start(1, LinkParams{.t1 = 1s, .t2 = 500ms, .t3 = 60s});
  Master m(port_), other(port_);
  m.start();
  other.start();
  flood_testfr(m);
  // A loaded machine may take a while to work through the flood before its writes block.
  EXPECT_TRUE(m.gone_within(20000ms));
  other.send(kTestFrAct);  // the other master is still served
  EXPECT_EQ(other.apdu(), (Bytes{0x68, 4, 0x83, 0, 0, 0}));
}

TEST_F(ServerTest, MasterFloodingTestFrWithoutReadingDoesNotHoldAStop) {
  start(1);
  Master m(port_);
  m.start();
  flood_testfr(m);
  // The session ends on the stop itself, its write cut short, before the server's grace runs out.
  const auto took = stop();
  EXPECT_LT(took, transport::kStopGrace);
  EXPECT_TRUE(m.closed_within(3000ms));
}

}  // namespace
}  // namespace velk::iec104
