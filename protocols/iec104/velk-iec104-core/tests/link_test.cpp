#include "velk/iec104/link.hpp"
#include "hex.hpp"
#include "velk/async/broadcast.hpp"
#include "velk/async/clock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace velk::iec104 {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::hex;
using testing::to_hex;

// Counts the ASDUs taken from it: single points at the addresses 0, 1, 2, ...
// Those at the addresses in `too_long` come out longer than an APDU can carry.
struct CountingStream : ReplyStream {
  std::size_t left;
  std::size_t* taken;
  std::vector<std::size_t> too_long;
  bool all_at_hand = false;
  CountingStream(std::size_t n, std::size_t* t, std::vector<std::size_t> l = {})
      : left(n), taken(t), too_long(std::move(l)) {}
  bool at_hand() const override { return all_at_hand; }
  bool next(std::vector<std::uint8_t>& out) override {
    if (left == 0) return false;
    --left;
    const std::size_t ioa = (*taken)++;
    auto a = Asdu::make(1, 1, cot::kInterrogated, 0,
                        {{static_cast<std::uint32_t>(ioa), element::Single{true, 0}, std::nullopt}});
    if (!a.encode_to(out)) return false;
    if (std::find(too_long.begin(), too_long.end(), ioa) != too_long.end()) out.resize(out.size() + kMaxAsduSize);
    return true;
  }
};

// Answers every request with an activation confirmation and remembers it; with `streamed` set,
// an interrogation is answered as a station does: confirmation, that many data ASDUs from a
// stream, termination.
struct EchoApp : LinkApplication {
  std::vector<Asdu> requests;
  std::size_t streamed = 0;
  std::vector<std::size_t> too_long;
  bool at_hand = false;
  std::size_t taken = 0;
  void handle_request(const Asdu& r, Replies& replies) override {
    requests.push_back(r);
    replies.asdus.push_back(Asdu::confirm(r, cot::kActivationCon));
    if (streamed > 0 && r.type_id == C_IC_NA_1) {
      auto stream = std::make_unique<CountingStream>(streamed, &taken, too_long);
      stream->all_at_hand = at_hand;
      replies.stream = std::move(stream);
      replies.stream_at = 1;
      replies.asdus.push_back(Asdu::confirm(r, cot::kActivationTerm));
    }
  }
};

Bytes i_frame(std::uint16_t ns, std::uint16_t nr, const Bytes& asdu = hex("64 01 06 00 01 00 00 00 00 14")) {
  Bytes out(6);
  write_i_header(out.data(), ns, nr, asdu.size());
  out.insert(out.end(), asdu.begin(), asdu.end());
  return out;
}
Bytes s_frame(std::uint16_t nr) {
  Bytes out;
  append_s_frame(out, nr);
  return out;
}

Asdu spontaneous(std::uint32_t ioa) {
  return Asdu::make(1, 1, cot::kSpontaneous, 0, {{ioa, element::Single{true, 0}, std::nullopt}});
}

// Drives the session as the server does: input, then deadlines, housekeeping and the write-out.
class Link : public ::testing::Test {
 protected:
  Link() { make({}); }
  void make(LinkParams p) { link_ = std::make_unique<LinkSession>(std::move(p), clock_); }

  std::expected<void, LinkError> feed(const Bytes& b) {
    auto r = link_->on_received(b, app_);
    if (r) link_->housekeeping();
    return r;
  }
  std::expected<void, LinkError> tick(Duration d) {
    clock_.advance(d);
    auto r = link_->on_deadline();
    if (r) link_->housekeeping();
    return r;
  }
  std::string out() {
    std::vector<std::uint8_t> b;
    link_->take_outgoing(b);
    link_->publish_sent(b);
    return to_hex(b);
  }
  // Frames written, split at APDU boundaries.
  std::vector<Bytes> frames() {
    std::vector<std::uint8_t> b;
    link_->take_outgoing(b);
    link_->publish_sent(b);
    std::vector<Bytes> v;
    for (std::size_t at = 0; at < b.size(); at += b[at + 1] + 2u)
      v.emplace_back(b.begin() + at, b.begin() + at + b[at + 1] + 2);
    return v;
  }
  void start() {
    ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
    ASSERT_EQ(out(), "68 04 0B 00 00 00");
  }

  async::ManualClock clock_;
  EchoApp app_;
  std::unique_ptr<LinkSession> link_;
};

TEST_F(Link, UFramesInEitherState) {
  const std::pair<const char*, const char*> steps[] = {
      {"68 04 43 00 00 00", "68 04 83 00 00 00"},  // TESTFR while stopped
      {"68 04 07 00 00 00", "68 04 0B 00 00 00"},
      {"68 04 07 00 00 00", "68 04 0B 00 00 00"},  // STARTDT again
      {"68 04 0B 00 00 00", ""},                   // STARTDT con ignored
      {"68 04 13 00 00 00", "68 04 23 00 00 00"},
      {"68 04 13 00 00 00", "68 04 23 00 00 00"},  // STOPDT again
  };
  for (const auto& [in, expect] : steps) {
    ASSERT_TRUE(feed(hex(in)));
    EXPECT_EQ(out(), expect) << in;
  }
  EXPECT_FALSE(link_->started());
}

TEST_F(Link, IFrameBeforeStartdt) {
  auto r = feed(i_frame(0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "链路违例:STARTDT 前收到 I 帧");
  // With a bad N(R) as well, the N(R) is what ends it.
  make({});
  r = feed(i_frame(0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "链路违例:N(R) 非法:N(R) 超出已发送范围或回退");
}

TEST_F(Link, UnexpectedSendSeq) {
  start();
  ASSERT_TRUE(feed(i_frame(0, 0)));
  auto r = feed(i_frame(2, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "链路违例:N(S)=2 非期望 1(丢帧/重复)");
}

TEST_F(Link, RequestAnsweredWithCurrentSequenceNumbers) {
  start();
  ASSERT_TRUE(feed(i_frame(0, 0)));
  ASSERT_EQ(app_.requests.size(), 1u);
  EXPECT_EQ(out(), "68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14");
  EXPECT_EQ(link_->send_seq(), 1);
  EXPECT_EQ(link_->recv_seq(), 1);
}

TEST_F(Link, EmptyIFrameAdvancesReceiveCount) {
  start();
  ASSERT_TRUE(feed(i_frame(0, 0, {})));
  EXPECT_TRUE(app_.requests.empty());
  EXPECT_EQ(link_->recv_seq(), 1);
  EXPECT_EQ(out(), "");
  ASSERT_TRUE(tick(10s));  // t2
  EXPECT_EQ(out(), "68 04 01 00 02 00");
}

TEST_F(Link, WthReceivedFrameGetsSFrameInTheSameWakeUp) {
  start();
  Bytes eight;
  for (std::uint16_t i = 0; i < 8; ++i) {
    auto f = i_frame(i, 0);
    eight.insert(eight.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(feed(eight));
  auto fs = frames();
  ASSERT_EQ(fs.size(), 9u);  // eight confirmations (I frames), then the S frame
  EXPECT_EQ(to_hex(fs.back()), "68 04 01 00 10 00");
  ASSERT_TRUE(tick(10s));
  EXPECT_EQ(out(), "");  // nothing left for t2
}

TEST_F(Link, T2SendsSFrame) {
  start();
  ASSERT_TRUE(feed(i_frame(0, 0)));
  (void)out();
  ASSERT_TRUE(tick(9999ms));
  EXPECT_EQ(out(), "");
  ASSERT_TRUE(tick(1ms));
  EXPECT_EQ(out(), "68 04 01 00 02 00");
}

TEST_F(Link, T3TestFrThenT1Close) {
  // Also while stopped: a master that connects and says nothing.
  ASSERT_TRUE(tick(19999ms));
  EXPECT_EQ(out(), "");
  ASSERT_TRUE(tick(1ms));
  EXPECT_EQ(out(), "68 04 43 00 00 00");
  ASSERT_TRUE(tick(14999ms));
  auto r = tick(1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "链路违例:N(R) 非法:t1 超时且 TESTFR 无确认,断开链路");
}

// t1 runs from the oldest unacknowledged I frame; a master that answers TESTFR but never
// acknowledges is cut off all the same.
TEST_F(Link, OldestUnacknowledgedIFrameEndsTheLinkAtT1) {
  start();
  for (std::uint32_t i = 0; i < 2; ++i) link_->send_asdu(spontaneous(i), true);
  ASSERT_TRUE(tick(10s));
  link_->send_asdu(spontaneous(2), true);
  EXPECT_EQ(frames().size(), 3u);
  ASSERT_TRUE(tick(2s));
  ASSERT_TRUE(feed(s_frame(2)));  // the third, sent at 10 s, is now the oldest
  EXPECT_EQ(link_->next_wakeup(60s), clock_.now() + 13s);
  ASSERT_TRUE(tick(10s));
  ASSERT_TRUE(feed(hex("68 04 43 00 00 00")));  // alive, yet not acknowledging
  EXPECT_EQ(out(), "68 04 83 00 00 00");
  ASSERT_TRUE(tick(2999ms));
  auto r = tick(1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "链路违例:N(R) 非法:t1 超时且 I 帧无确认,断开链路");

  // Acknowledged in time, nothing ends.
  make({});
  start();
  link_->send_asdu(spontaneous(0), true);
  (void)out();
  ASSERT_TRUE(tick(14s));
  ASSERT_TRUE(feed(s_frame(1)));
  ASSERT_TRUE(tick(5s));
  EXPECT_EQ(out(), "");
}

// What a session did with the reads of one test below. Received and written records apart: which
// comes first follows the reads.
struct ReadsSeen {
  std::string written;
  std::string received_records;
  std::string written_records;
  std::string error;
  std::uint16_t acked = 0;
  std::size_t requests = 0;
  bool operator==(const ReadsSeen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const ReadsSeen& s) {
    return os << fmt::format("written [{}] received [{}] written records [{}] error [{}] acked {} requests {}",
                             s.written, s.received_records, s.written_records, s.error, s.acked, s.requests);
  }
};

// Octets are handled where they lie when nothing is left from the read before, and an
// acknowledgement on its own takes a short way: however the reads split the same octets, the
// session answers, records and fails alike.
TEST(LinkReads, SameTrafficHoweverTheReadsSplitIt) {
  struct Row {
    const char* name;
    Bytes octets;
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Row rows[] = {
      {"acknowledgement", s_frame(2)},
      {"acknowledgement of everything", s_frame(3)},
      {"acknowledgement beyond V(S)", s_frame(4)},
      {"acknowledgement going back", cat({s_frame(2), s_frame(1)})},
      {"garbage before an acknowledgement", cat({hex("01 02"), s_frame(1)})},
      {"S frame one octet longer", hex("68 05 01 00 04 00 00")},
      {"acknowledgements around a request", cat({s_frame(1), i_frame(0, 1), s_frame(3)})},
      {"request out of order, then an acknowledgement", cat({i_frame(1, 3), s_frame(3)})},
      {"TESTFR, then half an acknowledgement", cat({hex("68 04 43 00 00 00"), hex("68 04 01")})},
  };
  // A started session with three frames unacknowledged, fed the parts one read each.
  const auto run = [](const std::vector<Bytes>& reads) {
    async::ManualClock clock;
    EchoApp app;
    auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
    LinkParams p;
    p.frame_sink = tx;
    LinkSession link(std::move(p), clock);
    std::vector<std::uint8_t> b;
    EXPECT_TRUE(link.on_received(hex("68 04 07 00 00 00"), app));
    for (std::uint32_t i = 0; i < 3; ++i) link.send_asdu(spontaneous(i), true);
    link.housekeeping();
    link.take_outgoing(b);
    link.publish_sent(b);
    while (rx.try_recv()) {
    }
    ReadsSeen seen;
    for (const auto& read : reads) {
      auto r = link.on_received(read, app);
      if (!r) {
        seen.error = r.error().message();
        break;
      }
      link.housekeeping();
      link.take_outgoing(b);
      link.hold_sent(b);
      seen.written += to_hex(b) + " ";
    }
    link.publish_held();
    for (auto r = rx.try_recv(); r; r = rx.try_recv())
      (r->received ? seen.received_records : seen.written_records) +=
          fmt::format("{} {}|", to_hex(r->raw), r->error.value_or(""));
    seen.acked = link.acked();
    seen.requests = app.requests.size();
    // Written octets as one string: how writes group them follows the reads.
    std::erase(seen.written, ' ');
    return seen;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ReadsSeen whole = run({row.octets});
    std::vector<Bytes> octet_by_octet;
    for (std::uint8_t o : row.octets) octet_by_octet.push_back({o});
    EXPECT_EQ(run(octet_by_octet), whole) << "octet by octet";
    for (std::size_t at = 1; at < row.octets.size(); ++at) {
      const Bytes first(row.octets.begin(), row.octets.begin() + static_cast<std::ptrdiff_t>(at));
      const Bytes rest(row.octets.begin() + static_cast<std::ptrdiff_t>(at), row.octets.end());
      EXPECT_EQ(run({first, rest}), whole) << "split at " << at;
    }
  }
}

// Masters number from 0 only on a new connection: STOPDT and STARTDT keep the numbers running.
TEST_F(Link, SequenceNumbersRunOnAcrossStopdtAndStartdt) {
  start();
  ASSERT_TRUE(feed(i_frame(0, 0)));
  EXPECT_EQ(Apci::decode(frames().at(0))->control, (decltype(Apci::control){IControl{0, 1}}));
  ASSERT_TRUE(feed(hex("68 04 13 00 00 00")));
  EXPECT_EQ(out(), "68 04 01 00 02 00 68 04 23 00 00 00");
  ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
  EXPECT_EQ(out(), "68 04 0B 00 00 00");
  EXPECT_EQ(link_->send_seq(), 1);
  EXPECT_EQ(link_->recv_seq(), 1);
  ASSERT_TRUE(feed(i_frame(1, 1)));
  EXPECT_EQ(Apci::decode(frames().at(0))->control, (decltype(Apci::control){IControl{1, 2}}));
  EXPECT_EQ(link_->outstanding(), 1);
}

// A request whose reply waits for the window is acknowledged by STOPDT's S frame: nothing
// acknowledges it while stopped, and the master's t1 would run out.
TEST_F(Link, StopdtAcknowledgesTheMastersIFrames) {
  make(LinkParams{.k = 1, .w = 8});
  start();
  link_->send_asdu(spontaneous(0), true);
  (void)out();
  ASSERT_TRUE(feed(i_frame(0, 0)));
  EXPECT_EQ(out(), "");  // the confirmation waits for the window
  ASSERT_TRUE(feed(hex("68 04 13 00 00 00")));
  EXPECT_EQ(out(), "68 04 01 00 02 00 68 04 23 00 00 00");
  ASSERT_TRUE(tick(10s));
  EXPECT_EQ(out(), "");
  ASSERT_TRUE(feed(s_frame(1)));
  ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
  auto fs = frames();
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(Apci::decode(fs[1])->control, (decltype(Apci::control){IControl{1, 1}}));
}

TEST_F(Link, RecvSeqChecks) {
  start();
  for (std::uint32_t i = 0; i < 3; ++i) link_->send_asdu(spontaneous(i), true);
  (void)out();
  ASSERT_TRUE(feed(s_frame(0)));  // = ack: nothing
  EXPECT_EQ(link_->acked(), 0);
  ASSERT_TRUE(feed(s_frame(2)));
  EXPECT_EQ(link_->outstanding(), 1);
  ASSERT_TRUE(feed(s_frame(3)));  // = V(S): all acknowledged
  EXPECT_EQ(link_->outstanding(), 0);
  EXPECT_FALSE(feed(s_frame(2)));  // going back
  make({});
  start();
  link_->send_asdu(spontaneous(1), true);
  EXPECT_FALSE(feed(s_frame(2)));  // beyond V(S)
}

TEST_F(Link, SequenceNumbersWrapAt32768) {
  make(LinkParams{.k = 32767, .w = 32767});
  start();
  for (std::uint32_t i = 0; i < kSeqModulo; ++i) {
    ASSERT_TRUE(link_->on_received(i_frame(static_cast<std::uint16_t>(i), link_->send_seq(), {}), app_));
    link_->send_asdu(spontaneous(1), true);
  }
  EXPECT_EQ(link_->recv_seq(), 0);
  EXPECT_EQ(link_->send_seq(), 0);
  auto fs = frames();
  EXPECT_EQ(Apci::decode(fs[32767])->control, (decltype(Apci::control){IControl{32767, 0}}));
  ASSERT_TRUE(feed(s_frame(0)));  // N(R) = V(S) = 0 after the wrap
  EXPECT_EQ(link_->outstanding(), 0);
}

TEST_F(Link, PipelinedApdusBeyondTheTrimAreAllServed) {
  start();
  Bytes many;
  for (int i = 0; i < 250; ++i) {  // 1500 octets in one read
    auto f = hex("68 04 43 00 00 00");
    many.insert(many.end(), f.begin(), f.end());
  }
  auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
  LinkParams p;
  p.frame_sink = tx;
  make(p);
  ASSERT_TRUE(feed(many));
  EXPECT_EQ(frames().size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_FALSE(rx.try_recv()->error);  // no skipped-octet report
  Bytes ten;
  for (std::uint16_t i = 0; i < 10; ++i) {
    auto f = i_frame(i, 0);
    ten.insert(ten.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
  (void)out();
  ASSERT_TRUE(feed(ten));
  EXPECT_EQ(app_.requests.size(), 10u);
}

TEST_F(Link, ResynchronisationReportsSkippedOctets) {
  auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
  LinkParams p;
  p.frame_sink = tx;
  make(p);
  // Garbage, a 0x68 with an impossible length, then a lone 0x68 waiting for the rest.
  ASSERT_TRUE(feed(hex("01 02 68 03 68")));
  EXPECT_EQ(out(), "");
  EXPECT_EQ(rx.try_recv().error().kind, async::RecvError::Empty);
  ASSERT_TRUE(feed(hex("04 43 00 00 00")));
  EXPECT_EQ(out(), "68 04 83 00 00 00");
  auto report = rx.try_recv();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->received);
  EXPECT_EQ(report->error, "跳过垃圾 4/4 字节");
  EXPECT_EQ(to_hex(report->raw), "01 02 68 03");
  auto frame = rx.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(to_hex(frame->raw), "68 04 43 00 00 00");
  EXPECT_FALSE(frame->error);
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->received);
  // A rejected APDU is published with its error and skipped (before the wait that follows: it
  // causes no write).
  ASSERT_TRUE(feed(hex("68 04 33 00 00 00")));
  link_->publish_held();
  auto bad = rx.try_recv();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, "未知 APCI 帧格式,控制octet 1 = 33");
}

// The records of received frames wait for the write they cause, so that a page's channel is not
// claimed between an acknowledgement and the frames it releases; on the page the frame still comes
// before its answer. A frame that ends the link is published on the way out.
TEST_F(Link, ReceivedRecordsFollowTheWriteTheyCause) {
  auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
  LinkParams p;
  p.frame_sink = tx;
  p.k = 2;
  p.w = 2;
  make(p);
  app_.streamed = 3;
  const auto next = [&rx] {
    auto r = rx.try_recv();
    return r ? fmt::format("{} {}", r->received ? "rx" : "tx", to_hex(r->raw)) : std::string("none");
  };
  ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
  EXPECT_EQ(next(), "none");
  (void)out();
  EXPECT_EQ(next(), "rx 68 04 07 00 00 00");
  EXPECT_EQ(next(), "tx 68 04 0B 00 00 00");
  // The interrogation fills the window (confirmation and one data ASDU); the acknowledgement
  // releases the next two.
  ASSERT_TRUE(feed(i_frame(0, 0)));
  ASSERT_EQ(frames().size(), 2u);
  while (next() != "none") {
  }
  ASSERT_TRUE(feed(s_frame(2)));
  EXPECT_EQ(next(), "none");
  ASSERT_EQ(frames().size(), 2u);
  EXPECT_EQ(next(), "rx 68 04 01 00 04 00");
  EXPECT_TRUE(next().starts_with("tx 68 0E 04 00 02 00"));
  EXPECT_TRUE(next().starts_with("tx 68 0E 06 00 02 00"));
  EXPECT_EQ(next(), "none");
  // N(S) out of order ends the link; the frame's record is still published.
  EXPECT_FALSE(feed(i_frame(5, 4)));
  link_->publish_held();
  EXPECT_EQ(next(), "rx " + to_hex(i_frame(5, 4)));
}

// Written frames are held like received ones until the session publishes before a wait: a request
// that is already there when a write returns is answered first. The page still gets the traffic in
// order, each written frame stamped with the time of its write, and a session kept busy publishes
// at the bound instead of holding records without limit.
TEST_F(Link, HeldRecordsKeepTrafficOrderAndTheirWriteTimes) {
  auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
  LinkParams p;
  p.frame_sink = tx;
  make(p);
  app_.streamed = 2;
  const auto written = [&] {
    std::vector<std::uint8_t> b;
    link_->take_outgoing(b);
    link_->hold_sent(b);
  };
  ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
  written();
  const WallTime con_time = clock_.wall_now();
  clock_.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(feed(i_frame(0, 0)));
  written();
  const WallTime reply_time = clock_.wall_now();
  EXPECT_EQ(rx.try_recv().error().kind, async::RecvError::Empty);

  link_->publish_held();
  const std::pair<bool, std::string> expected[] = {
      {true, "68 04 07 00 00 00"}, {false, "68 04 0B 00 00 00"}, {true, to_hex(i_frame(0, 0))},
      {false, "68 0E 00 00 02 00 64 01 07 00 01 00 00 00 00 14"}, {false, "68 0E 02 00 02 00"},
      {false, "68 0E 04 00 02 00"}, {false, "68 0E 06 00 02 00 64 01 0A 00 01 00 00 00 00 14"}};
  for (const auto& [received, raw] : expected) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->received, received);
    EXPECT_TRUE(to_hex(r->raw).starts_with(raw)) << to_hex(r->raw) << " / " << raw;
    if (!received) {
      EXPECT_EQ(r->time, raw == "68 04 0B 00 00 00" ? con_time : reply_time);
    }
  }
  EXPECT_EQ(rx.try_recv().error().kind, async::RecvError::Empty);

  // TESTFR act and con, never a wait between them: the bound publishes.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < kHeldRecordsMax; ++i) {
    ASSERT_TRUE(feed(hex("68 04 43 00 00 00")));
    written();
    while (rx.try_recv()) ++seen;
  }
  EXPECT_GE(seen, kHeldRecordsMax);
  EXPECT_LE(seen, 2 * kHeldRecordsMax);
}

// A session's held buffers go to the next session when it ends, but never what they held: records
// a session left unpublished (it was dropped, or held more than it published) must not reach the
// next session's page, nor shift where its records' octets are read from.
TEST_F(Link, NextSessionPublishesOnlyItsOwnRecords) {
  auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
  LinkParams p;
  p.frame_sink = tx;
  for (int session = 0; session < 3; ++session) {
    make(p);
    ASSERT_TRUE(feed(hex("68 04 43 00 00 00")));
    std::vector<std::uint8_t> b;
    link_->take_outgoing(b);
    link_->hold_sent(b);
    // Dropped with both records held: nothing published, its buffers left behind.
    link_.reset();
    EXPECT_EQ(rx.try_recv().error().kind, async::RecvError::Empty);
  }
  make(p);
  start();
  const std::pair<bool, std::string> expected[] = {{true, "68 04 07 00 00 00"}, {false, "68 04 0B 00 00 00"}};
  for (const auto& [received, raw] : expected) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->received, received);
    EXPECT_EQ(to_hex(r->raw), raw);
  }
  EXPECT_EQ(rx.try_recv().error().kind, async::RecvError::Empty);
}

// A session's working buffers come from sessions that ended before it, whatever state those were
// left in: half an APDU received, frames unacknowledged, a stream and its termination waiting for
// the window, octets not yet written. Its exchange is the same as the one before them.
TEST_F(Link, SessionAfterOnesDroppedMidExchangeIsUnaffected) {
  LinkParams p{.k = 12, .w = 8};
  const auto exchange = [&] {
    make(p);
    app_ = EchoApp{};
    app_.streamed = 30;
    std::vector<std::string> written;
    const Bytes steps[] = {hex("68 04 07 00 00 00"), i_frame(0, 0), s_frame(8), s_frame(16), s_frame(24), s_frame(31)};
    for (const auto& step : steps) {
      EXPECT_TRUE(feed(step));
      written.push_back(out());
      link_->encode_ahead();
    }
    written.push_back(fmt::format("outstanding {} pending {}", link_->outstanding(), link_->pending()));
    EXPECT_TRUE(tick(p.t2));
    written.push_back(out());
    link_.reset();
    return written;
  };
  const auto before = exchange();
  ASSERT_EQ(before.front(), "68 04 0B 00 00 00");
  for (int session = 0; session < 6; ++session) {
    make(LinkParams{.k = 12, .w = 8, .pending_limit = 8});
    app_.streamed = 200;
    ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
    ASSERT_TRUE(feed(i_frame(0, 0)));
    link_->encode_ahead();
    // The rest of a request and octets queued for writing are left behind.
    ASSERT_TRUE(feed(hex("68 0E 00 00 00 00 64 01")));
    ASSERT_TRUE(link_->has_outgoing());
    link_.reset();
  }
  EXPECT_EQ(exchange(), before);
}

// Before a wait the session publishes only records that are kHeldRecordsFor old: the waits between
// an interrogation's acknowledgements publish nothing, and what is held then goes as one group in
// traffic order (the server publishes an exchange that is over once its master is quiet).
TEST_F(Link, HeldRecordsAreDueAfterTheirTime) {
  auto [tx, rx] = async::broadcast<LinkFrameRecord>(kFrameSinkCapacity);
  LinkParams p;
  p.frame_sink = tx;
  make(p);
  app_.streamed = 20;
  const auto written = [&] {
    std::vector<std::uint8_t> b;
    link_->take_outgoing(b);
    link_->hold_sent(b);
    link_->encode_ahead();
    link_->publish_due();  // the session is about to wait
  };
  const auto taken = [&] {
    std::vector<std::string> v;
    while (auto r = rx.try_recv()) v.push_back(fmt::format("{}{:02X}", r->received ? "rx" : "tx", r->raw.at(2)));
    return v;
  };
  ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
  written();
  ASSERT_TRUE(feed(i_frame(0, 0)));
  written();  // the confirmation and 11 data ASDUs fill the window
  ASSERT_TRUE(feed(s_frame(8)));
  written();
  ASSERT_TRUE(feed(s_frame(16)));
  written();  // the last data ASDUs and the termination
  EXPECT_EQ(link_->pending(), 0u);
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(link_->holds_records());

  clock_.advance(kHeldRecordsFor - 1ms);
  link_->publish_due();
  EXPECT_TRUE(taken().empty());
  clock_.advance(1ms);
  link_->publish_due();
  EXPECT_FALSE(link_->holds_records());
  const auto group = taken();
  ASSERT_EQ(group.size(), 2u + 1 + 12 + 1 + 8 + 1 + 2);
  EXPECT_EQ(group[0], "rx07");
  EXPECT_EQ(group[1], "tx0B");
  EXPECT_EQ(group[2], "rx00");  // the activation, then the frames in the order they went
  for (std::size_t i = 3; i < 15; ++i) EXPECT_EQ(group[i], fmt::format("tx{:02X}", (i - 3) * 2 & 0xFF));
  EXPECT_EQ(group[15], "rx01");
  EXPECT_EQ(group[24], "rx01");
  EXPECT_EQ(group.back(), fmt::format("tx{:02X}", 21 * 2));
}

TEST_F(Link, UndecodableAsduGetsNegativeReply) {
  start();
  ASSERT_TRUE(feed(i_frame(0, 0, hex("01 02 03"))));
  EXPECT_EQ(out(), "68 0A 00 00 02 00 00 00 6C 00 00 00");
  ASSERT_TRUE(feed(i_frame(1, 0, hex("00 01 86 00 34 12 00 00 00 14"))));  // in test mode
  EXPECT_EQ(out(), "68 0A 02 00 04 00 00 00 EC 00 34 12");
  // With a full window both wait for their turn: every request is answered.
  make(LinkParams{.k = 1, .w = 1});
  start();
  link_->send_asdu(spontaneous(1), true);
  (void)out();
  ASSERT_TRUE(feed(i_frame(0, 0, hex("01 02 03"))));
  ASSERT_TRUE(feed(i_frame(1, 0, hex("64 05 06 00 01 00 00"))));  // known type, wrong length
  EXPECT_EQ(link_->pending(), 2u);
  ASSERT_TRUE(feed(s_frame(1)));
  EXPECT_EQ(to_hex(frames().back()), "68 0A 02 00 04 00 00 00 6C 00 00 00");
}

// A reply mirrors the objects that did not fit their type as they came, sent at once or after a
// wait; one the codec refuses still (an element of another type) goes out with the addresses.
TEST_F(Link, ReplyMirrorsObjectsThatDoNotFitTheirType) {
  start();
  ASSERT_TRUE(feed(i_frame(0, 0, hex("33 02 06 00 01 00 | 01 00 00 | 01 02 03 04 05 | 02 00 00 | 01 02 03 04 05"))));
  EXPECT_EQ(out(), "68 1A 00 00 02 00 33 02 07 00 01 00 01 00 00 01 02 03 04 05 02 00 00 01 02 03 04 05");
  link_->send_asdu(Asdu::make(1, 1, cot::kActivationCon, 0, {{7, element::Float{1.0f, 0}, std::nullopt}}), false);
  EXPECT_EQ(out(), "68 0D 02 00 02 00 01 01 07 00 01 00 07 00 00");
  make(LinkParams{.k = 1, .w = 1});
  start();
  link_->send_asdu(spontaneous(1), true);
  (void)out();
  ASSERT_TRUE(feed(i_frame(0, 0, hex("33 01 86 00 01 00 | 01 00 00 | 01 02 03 04 05"))));
  ASSERT_TRUE(feed(s_frame(1)));
  EXPECT_EQ(to_hex(frames().back()), "68 12 02 00 02 00 33 01 87 00 01 00 01 00 00 01 02 03 04 05");
}

TEST_F(Link, StopdtKeepsQueuedAsdusForTheNextStart) {
  start();
  ASSERT_TRUE(feed(hex("68 04 13 00 00 00")));
  (void)out();
  link_->send_asdu(spontaneous(7), true);
  link_->send_asdu(spontaneous(8), true);
  link_->housekeeping();
  EXPECT_EQ(out(), "");
  ASSERT_TRUE(feed(hex("68 04 07 00 00 00")));
  auto fs = frames();
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(to_hex(fs[0]), "68 04 0B 00 00 00");
  EXPECT_EQ(Apci::decode(fs[1])->control, (decltype(Apci::control){IControl{0, 0}}));
  EXPECT_EQ(Asdu::decode(Apci::decode(fs[2])->asdu)->objects[0].ioa, 8u);
}

TEST_F(Link, PendingQueueIsBoundedDroppingOldestSpontaneousOnly) {
  make(LinkParams{.k = 1, .w = 1, .pending_limit = 3});
  start();
  link_->send_asdu(spontaneous(0), true);  // in flight
  link_->send_asdu(spontaneous(1), true);  // pending
  for (int i = 0; i < 5; ++i) link_->send_asdu(Asdu::make(100, 1, cot::kActivationCon, 0, {}), false);
  link_->send_asdu(spontaneous(2), true);
  link_->send_asdu(spontaneous(3), true);
  link_->send_asdu(spontaneous(4), true);  // drops 1
  link_->send_asdu(spontaneous(5), true);  // drops 2
  EXPECT_EQ(link_->pending(), 8u);
  EXPECT_EQ(link_->dropped(), 2u);
  (void)out();
  std::vector<std::uint8_t> types;
  for (std::uint16_t nr = 1; nr <= 8; ++nr) {
    ASSERT_TRUE(feed(s_frame(nr)));
    auto a = Asdu::decode(Apci::decode(frames().at(0))->asdu);
    types.push_back(a->type_id == 100 ? 100 : static_cast<std::uint8_t>(a->objects[0].ioa));
  }
  EXPECT_EQ(types, (std::vector<std::uint8_t>{100, 100, 100, 100, 100, 3, 4, 5}));
}

// Replies that fill their budget hold the remaining requests in the receive buffer, whole: none
// is dropped, trimmed away or answered out of turn.
TEST_F(Link, ReplyBudgetHoldsRequestsBack) {
  make(LinkParams{.k = 1, .w = 1, .pending_reply_budget = 1});
  start();
  Bytes many;
  for (std::uint16_t i = 0; i < 300; ++i) {
    auto f = i_frame(i, 0);
    many.insert(many.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(feed(many));
  EXPECT_EQ(app_.requests.size(), 2u);  // one answer in flight, one waiting
  EXPECT_TRUE(link_->holding_requests());
  EXPECT_TRUE(link_->input_held());
  EXPECT_EQ(link_->recv_seq(), 2);
  ASSERT_TRUE(link_->on_received({}, app_));
  EXPECT_EQ(app_.requests.size(), 2u);
  EXPECT_EQ(link_->dropped(), 0u);

  // The master's acknowledgements queue behind what is held, so such a master is cut off at t1.
  ASSERT_TRUE(feed(s_frame(1)));
  EXPECT_EQ(app_.requests.size(), 2u);
  EXPECT_FALSE(tick(15s));
}

// An interrogation's data come from a stream that is read only as the window takes them, or, while
// the window is shut, as far as its next opening can take: nothing is built long before it is sent,
// the data keep their order, and the termination follows the last of them.
TEST_F(Link, ReplyStreamFollowsTheWindow) {
  app_.streamed = 30;
  start();
  ASSERT_TRUE(feed(i_frame(0, 0)));
  std::vector<Bytes> sent = frames();
  ASSERT_EQ(sent.size(), 12u);  // the confirmation and 11 data ASDUs fill k = 12
  EXPECT_EQ(app_.taken, 11u);
  link_->encode_ahead();
  EXPECT_EQ(app_.taken, 23u);  // one window ahead
  link_->encode_ahead();
  EXPECT_EQ(app_.taken, 23u);
  // The master acknowledges 8 at a time, as masters do with w = 8.
  for (std::uint16_t acked = 8; sent.size() < 32; acked = static_cast<std::uint16_t>(acked + 8)) {
    ASSERT_TRUE(feed(s_frame(std::min<std::uint16_t>(acked, static_cast<std::uint16_t>(sent.size())))));
    for (auto& f : frames()) sent.push_back(std::move(f));
    link_->encode_ahead();
    EXPECT_LE(app_.taken, sent.size() - 1 + 12) << "encoded more than one window ahead";
  }
  ASSERT_EQ(sent.size(), 32u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& f = sent[i];
    EXPECT_EQ((f[2] | f[3] << 8) >> 1, static_cast<int>(i));  // N(S) in order
    auto asdu = Asdu::decode(std::span(f).subspan(6));
    ASSERT_TRUE(asdu);
    if (i == 0) {
      EXPECT_EQ(asdu->cause, cot::kActivationCon);
    } else if (i == 31) {
      EXPECT_EQ(asdu->cause, cot::kActivationTerm);
    } else {
      EXPECT_EQ(asdu->objects.at(0).ioa, i - 1);
    }
  }
  EXPECT_EQ(link_->pending(), 0u);
}

// Over a long interrogation the frames encoded ahead are kept, sent ones with them, until the
// buffer runs out of room: every write is the one a session that encodes nothing ahead makes,
// whatever the master acknowledges at a time, and nothing is left pending at the end.
TEST_F(Link, LongStreamEncodedAheadWritesAsWithout) {
  struct Case {
    std::uint16_t k;
    std::uint16_t acked_at_once;
    std::size_t asdus;
    std::vector<std::size_t> too_long;
  };
  const Case cases[] = {
      {12, 8, 600, {}},
      {12, 1, 300, {}},
      {12, 12, 600, {40, 41, 300}},  // dropped frames shift what is left where it is erased
      {2, 1, 200, {}},
      {32, 24, 900, {7}},
  };
  for (const auto& c : cases) {
    const auto writes = [&](bool ahead) {
      make(LinkParams{.k = c.k, .w = 1});
      app_ = EchoApp{};
      app_.streamed = c.asdus;
      app_.too_long = c.too_long;
      std::vector<std::string> written;
      start();
      EXPECT_TRUE(feed(i_frame(0, 0)));
      std::size_t sent = 0;
      std::uint16_t acked = 0;
      for (int turn = 0; turn < 10000; ++turn) {
        const auto f = frames();
        std::string w;
        for (const auto& frame : f) {
          w += to_hex(frame) + "|";
          if ((frame[2] & 1) == 0) ++sent;
        }
        written.push_back(std::move(w));
        if (ahead) link_->encode_ahead();
        if (acked == sent && f.empty()) break;
        acked = static_cast<std::uint16_t>(std::min<std::size_t>(acked + c.acked_at_once, sent));
        EXPECT_TRUE(feed(s_frame(acked)));
      }
      EXPECT_EQ(sent, c.asdus - c.too_long.size() + 2) << "k " << c.k;
      EXPECT_EQ(link_->pending(), 0u);
      return written;
    };
    EXPECT_EQ(writes(true), writes(false)) << "k " << c.k << ", acknowledged " << c.acked_at_once << " at a time";
  }
}

// A stream's ASDU too long for an APDU is left out wherever it falls (the first window, a window
// encoded ahead, the edge of one), and the frames around it keep their order and numbers.
TEST(LinkStream, AsduTooLongIsLeftOut) {
  for (bool sliced : {false, true}) {
    SCOPED_TRACE(sliced ? "in slices" : "in one write");
    async::ManualClock clock;
    EchoApp app;
    app.streamed = 40;
    app.too_long = {0, 5, 11, 12, 23, 39};
    LinkSession link(LinkParams{.k = 12, .w = 8}, clock);
    link.write_in_slices(sliced);
    std::vector<Bytes> sent;
    const auto serve = [&](const Bytes& in) {
      ASSERT_TRUE(link.on_received(in, app));
      link.housekeeping();
      std::vector<std::uint8_t> b;
      link.take_outgoing(b);
      for (std::size_t at = 0; at < b.size(); at += b[at + 1] + 2u)
        sent.emplace_back(b.begin() + at, b.begin() + at + b[at + 1] + 2);
      link.encode_ahead();
    };
    serve(hex("68 04 07 00 00 00"));
    sent.clear();
    serve(i_frame(0, 0));
    for (int i = 0; i < 10 && (link.outstanding() > 0 || link.pending() > 0); ++i) serve(s_frame(link.send_seq()));
    std::vector<std::uint32_t> ioas;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ((sent[i][2] | sent[i][3] << 8) >> 1, static_cast<int>(i));  // N(S) in order
      auto asdu = Asdu::decode(std::span(sent[i]).subspan(6));
      ASSERT_TRUE(asdu);
      if (asdu->type_id == 1) ioas.push_back(asdu->objects.at(0).ioa);
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t a = 0; a < 40; ++a)
      if (std::find(app.too_long.begin(), app.too_long.end(), a) == app.too_long.end()) expected.push_back(a);
    EXPECT_EQ(ioas, expected);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()[8] & 0x3F, cot::kActivationTerm);
    EXPECT_EQ(link.pending(), 0u);
  }
}

// Written in slices, a reply stream gives the master every frame it would have had in one write,
// in the same order and with the same numbers, whatever comes with it or after it; only the first
// write is short. Each case runs as the server runs the link (write-out after every housekeeping,
// held input resumed once the slices are written), once in slices and once not.
TEST(LinkSlices, SameFramesAsOneWrite) {
  const Bytes gi = i_frame(0, 0);
  const Bytes testfr = hex("68 04 43 00 00 00");
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    std::uint16_t k;
    std::uint16_t w;
    std::size_t streamed;
    Bytes first;                // the read with the activation
    bool change_after_first;    // a spontaneous change queued after the first write
    std::size_t first_written;  // frames of the first write in slices
    bool at_hand = false;       // the stream's ASDUs are copies: no short first slice
  };
  // The confirmation and the first slice (12 frames) make the first write.
  const Case cases[] = {
      {"window shuts during the slices", 40, 8, 100, gi, false, 13},
      {"wide window", 32767, 32767, 100, gi, false, 13},
      {"TESTFR act in the same read", 32767, 32767, 100, cat({gi, testfr}), false, 13},
      {"two activations in one read", 32767, 32767, 100, cat({gi, i_frame(1, 0)}), false, 13},
      {"w reached in the read", 40, 2, 100, cat({gi, i_frame(1, 0)}), false, 13},
      {"change while the slices are written", 32767, 32767, 100, gi, true, 13},
      {"change and TESTFR act", 32767, 32767, 100, cat({gi, testfr}), true, 13},
      {"the window of most masters in one write", 12, 8, 100, gi, false, 12},
      {"at hand: all in the first write", 32767, 32767, 100, gi, false, 102, true},
      {"at hand: the window shuts in the first write", 40, 8, 100, gi, false, 40, true},
      {"at hand: more than a slice", 32767, 32767, 300, gi, true, 257, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> runs;
    for (bool sliced : {false, true}) {
      async::ManualClock clock;
      EchoApp app;
      app.streamed = c.streamed;
      app.at_hand = c.at_hand;
      LinkSession link(LinkParams{.k = c.k, .w = c.w}, clock);
      link.write_in_slices(sliced);
      std::string wire;
      std::size_t writes = 0;
      std::size_t first_frames = 0;
      // The server's loop: a write after every housekeeping that gives something to write.
      const auto serve = [&](const Bytes& in) {
        ASSERT_TRUE(link.on_received(in, app));
        for (;;) {
          link.housekeeping();
          std::vector<std::uint8_t> b;
          link.take_outgoing(b);
          if (!b.empty()) {
            if (++writes == 2) {
              for (std::size_t at = 0; at < b.size(); at += b[at + 1] + 2u) ++first_frames;
              if (c.change_after_first) link.send_asdu(spontaneous(7), true);
            }
            wire += to_hex(b) + " ";
            continue;
          }
          if (link.input_held() && !link.holding_requests()) {
            ASSERT_TRUE(link.on_received({}, app));
            continue;
          }
          link.encode_ahead();
          break;
        }
      };
      serve(hex("68 04 07 00 00 00"));
      serve(c.first);
      // The master acknowledges all it has, until the station has nothing more to send.
      for (int i = 0; i < 20 && (link.outstanding() > 0 || link.pending() > 0); ++i) serve(s_frame(link.send_seq()));
      EXPECT_EQ(link.pending(), 0u);
      EXPECT_FALSE(link.slicing());
      if (sliced) {
        EXPECT_EQ(first_frames, c.first_written);
      }
      std::erase(wire, ' ');
      runs.push_back(wire);
    }
    EXPECT_EQ(runs[0], runs[1]);
  }
}

TEST(LinkParams, Validate) {
  struct Case {
    LinkParams p;
    const char* error;  // empty: valid
  };
  const Case cases[] = {
      {LinkParams{}, ""},
      {LinkParams{.k = 0}, "序号越界(15-bit):0"},
      {LinkParams{.k = 32768}, "序号越界(15-bit):32768"},
      {LinkParams{.k = 4, .w = 5}, "序号越界(15-bit):5"},
      {LinkParams{.w = 0}, "序号越界(15-bit):0"},
      {LinkParams{.t1 = 10s}, "时间字段非法:时序要求 t2 < t1 < t3"},
      {LinkParams{.t1 = 20s}, "时间字段非法:时序要求 t2 < t1 < t3"},
      {LinkParams{.t1 = 50ms, .t2 = 10ms}, "时间字段非法:t1 过小(<100ms)"},
  };
  for (const auto& c : cases) {
    auto r = c.p.validate();
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace velk::iec104
