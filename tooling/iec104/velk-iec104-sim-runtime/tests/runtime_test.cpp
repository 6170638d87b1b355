// A running station against a master on a plain blocking loopback socket.
#include "velk/iec104sim/runtime.hpp"

#include "velk/async/runtime.hpp"
#include "velk/async/select.hpp"
#include "velk/iec104/apci.hpp"
#include "velk/iec104/asdu.hpp"
#include "velk/iec104/link.hpp"
#include "velk/iec104/station.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace velk::iec104sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A master on the transports' loopback client: sends raw APDUs, reads whole ones.
class Master {
 public:
  explicit Master(std::uint16_t port) : client_(port) {}
  bool connected() const { return client_.connected(); }
  // A failed ASSERT_TRUE leaves only this function: the test is marked failed, but its caller goes
  // on.
  void send(const Bytes& b) { ASSERT_TRUE(client_.send(std::string(b.begin(), b.end()))); }
  // The next I frame's ASDU; S and U frames are skipped.
  std::optional<iec104::Asdu> asdu() {
    for (int i = 0; i < 100; ++i) {
      // The second byte counts the bytes after it, so a whole APDU is two longer: STARTDT with
      // length 4 takes 6 bytes. The cast matters because char may be signed and a length above 127
      // would turn negative. Bytes of an incomplete APDU stay in pending_ for the next read.
      while (pending_.size() >= 2 && pending_.size() >= std::size_t{2} + static_cast<std::uint8_t>(pending_[1])) {
        const std::size_t n = 2 + static_cast<std::uint8_t>(pending_[1]);
        const Bytes apdu(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        // Removed before decoding, so a skipped frame is not met again on the next turn.
        pending_.erase(0, n);
        auto a = iec104::Apci::decode(apdu);
        if (!a || !a->is_i()) continue;
        auto d = iec104::Asdu::decode(a->asdu);
        if (!d) return std::nullopt;
        return *d;
      }
      auto got = client_.recv(3000ms, 4096);
      if (got.empty()) return std::nullopt;
      pending_ += got;
    }
    return std::nullopt;
  }

  // Reads until n I frames have arrived, acknowledging every 8; the APDUs read, of every format.
  std::size_t read_acking(std::size_t n, std::uint16_t& nr) {
    std::size_t apdus = 0;
    std::size_t i_frames = 0;
    while (i_frames < n) {
      while (pending_.size() >= 2 && pending_.size() >= std::size_t{2} + static_cast<std::uint8_t>(pending_[1])) {
        const std::size_t len = 2 + static_cast<std::uint8_t>(pending_[1]);
        const bool i_frame = (static_cast<std::uint8_t>(pending_[2]) & 1) == 0;
        pending_.erase(0, len);
        ++apdus;
        if (!i_frame) continue;
        ++i_frames;
        nr = static_cast<std::uint16_t>((nr + 1) % iec104::kSeqModulo);
        if (i_frames % 8 == 0) send_ack(nr);
      }
      // Checked before reading again, as recv would otherwise wait up to 5 s for data that need
      // not come.
      if (i_frames >= n) break;
      auto got = client_.recv(5000ms, 65536);
      if (got.empty()) break;
      pending_ += got;
    }
    return apdus;
  }
  void send_ack(std::uint16_t nr) {
    Bytes s;
    iec104::append_s_frame(s, nr);
    send(s);
    ++sent_;
  }
  std::size_t sent_ = 0;  // S frames sent by send_ack

 private:
  velk_test::Client client_;
  std::string pending_;
};

// The common address 7 is the one written into the raw ASDUs the tests send, so the two have to
// change together.
Iec104SimDevice device(std::uint16_t port, std::vector<Iec104SimPoint> points) {
  Iec104SimDevice d;
  d.id = "iec-t";
  d.port = port;
  d.common_addr = 7;
  d.points = std::move(points);
  return d;
}

template <class T>
std::optional<T> next(async::BroadcastReceiver<T>& rx) {
  // The outer optional is empty when 5 s pass, the inner result holds an error when the channel
  // lagged or closed. Both become an empty result, so a missing record fails a test instead of
  // hanging it.
  auto got = async::block_on(async::timeout(5s, rx.recv()));
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

TEST(Iec104SimRuntime, StartServesAndStopAnnouncesInOrder) {
  auto h = Iec104SimRuntime::create(
      device(0, {{1, PointKind::Double, 2, true, {}}, {16, PointKind::Float, 60, false, {}}}), 500);
  ASSERT_TRUE(h) << h.error().message();
  // A broadcast receiver sees only what is sent after it subscribes, so subscribing after the
  // start could miss the listening record.
  auto state = (*h)->subscribe_state();
  auto data = (*h)->subscribe_data();
  ASSERT_TRUE(async::block_on((*h)->start_device()));
  const auto port = (*h)->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(next(state), (ServerStatusEvent{"iec-t", true, port, "监听中"}));
  EXPECT_TRUE((*h)->is_serving());

  Master m(port);
  ASSERT_TRUE(m.connected());
  m.send({0x68, 4, 0x07, 0, 0, 0});  // STARTDT act
  // General interrogation, CA 7.
  m.send({0x68, 14, 0, 0, 0, 0, 100, 1, iec104::cot::kActivation, 0, 7, 0, 0, 0, 0, iec104::qoi::kStation});
  // The confirmation and the double point's value can arrive ahead of the float, so several ASDUs
  // are read until type 13, the short float, turns up.
  bool float_seen = false;
  for (int i = 0; i < 5 && !float_seen; ++i) {
    auto a = m.asdu();
    ASSERT_TRUE(a);
    float_seen = a->type_id == 13 && a->cause == iec104::cot::kInterrogated;
  }
  EXPECT_TRUE(float_seen);

  ASSERT_TRUE((*h)->set_value(1, 1));
  std::optional<iec104::Asdu> spont;
  // The end of the interrogation may still be queued ahead of the spontaneous change, so other
  // causes are passed over.
  for (int i = 0; i < 5 && !(spont && spont->cause == iec104::cot::kSpontaneous); ++i) spont = m.asdu();
  ASSERT_TRUE(spont && spont->cause == iec104::cot::kSpontaneous);
  EXPECT_EQ(spont->objects.at(0).ioa, 1u);
  // This is the first data record at all: neither loading the configured values nor answering the
  // interrogation published one.
  const auto ev = next(data);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ioa, 1u);
  EXPECT_EQ(ev->value, 1.0);
  const auto view = (*h)->device_view();
  EXPECT_EQ(view.port, port);
  EXPECT_EQ(view.points.at(0).value, 1.0);
  EXPECT_EQ(view.points.at(1).ti, 13);

  async::block_on((*h)->stop_device());
  EXPECT_EQ(next(state)->detail, "服务器正常退出");
  EXPECT_EQ(next(state), (ServerStatusEvent{"iec-t", false, port, "已停止"}));
  EXPECT_FALSE((*h)->is_serving());
  async::block_on((*h)->stop_device());  // a second stop sends nothing
  // Only an expired timeout gives an empty result. A stray record, or a closed channel, would
  // return at once and fail the check.
  EXPECT_FALSE(async::block_on(async::timeout(100ms, state.recv())));
}

// A burst of pipelined reads: every APDU on the wire reaches the page or is counted as lost by
// the page's own receiver, the one place a frame record can be lost.
TEST(Iec104SimRuntime, BurstFramesReachThePageOrAreCounted) {
  std::vector<Iec104SimPoint> points;
  for (std::uint32_t i = 0; i < 10; ++i) points.push_back({100 + i, PointKind::Single, 1, false, {}});
  auto h = Iec104SimRuntime::create(device(0, points), 500);
  ASSERT_TRUE(h);
  auto page = (*h)->subscribe_frames();
  ASSERT_TRUE(async::block_on((*h)->start_device()));
  Master m((*h)->port());
  ASSERT_TRUE(m.connected());
  constexpr std::uint16_t kReads = 5008;  // a multiple of w: no late S frame on t2
  Bytes all{0x68, 4, 0x07, 0, 0, 0};
  for (std::uint16_t i = 0; i < kReads; ++i) {
    // The send number i is 15 bits wide and sits above the format bit. For i = 300 the bytes are
    // 88 and 2, and (2 * 256 + 88) / 2 is 300 again. Length 13 is 4 control bytes plus a 9-byte
    // ASDU: type, count, two of cause, two of common address and three of object address.
    const Bytes f{0x68,
                  13,
                  static_cast<std::uint8_t>(i << 1),
                  static_cast<std::uint8_t>(i >> 7),
                  0,
                  0,
                  102,
                  1,
                  5,
                  0,
                  7,
                  0,
                  static_cast<std::uint8_t>(100 + i % 10),
                  0,
                  0};
    all.insert(all.end(), f.begin(), f.end());
  }
  m.send(all);
  std::uint16_t nr = 0;
  const std::size_t received = m.read_acking(kReads, nr);
  // This acknowledgement is counted in sent_ as well, so the total must be formed after it. When
  // all replies arrive, read_acking has sent 5008 / 8 = 626, which makes 627 here.
  m.send_ack(nr);
  // Sent: STARTDT, the reads and the acknowledgements; received: everything the station wrote.
  const std::uint64_t wire = 1 + kReads + m.sent_ + received;
  std::uint64_t seen = 0;
  std::uint64_t page_lagged = 0;
  ASSERT_TRUE(velk_test::wait_until(
      [&] {
        for (;;) {
          // A lag is not the end of the queue: the error tells how many records were overwritten,
          // and reading goes on behind the gap. Any other error leaves the loop, and wait_until
          // tries again.
          auto got = page.try_recv();
          if (got)
            ++seen;
          else if (got.error().kind == async::RecvError::Lagged)
            page_lagged += got.error().skipped;
          else
            break;
        }
        return seen + page_lagged >= wire;
      },
      20s))
      << seen << " + " << page_lagged << " of " << wire;
  // The wait ends at or above the total; the exact comparison also catches a frame reported twice.
  EXPECT_EQ(seen + page_lagged, wire);
  async::block_on((*h)->stop_device());
}

TEST(Iec104SimRuntime, RefusedStartsAndValues) {
  EXPECT_EQ(Iec104SimRuntime::create(device(0, {}), 500).error().message(), "配置无效:设备 iec-t 至少需要一个测量点");

  auto first = Iec104SimRuntime::create(device(0, {{1, PointKind::Single, 0, false, {}}}), 500);
  ASSERT_TRUE(first && async::block_on((*first)->start_device()));
  // The second device is given the port the first one still holds. Creating it succeeds, because
  // the port is first touched by the start.
  auto second = Iec104SimRuntime::create(device((*first)->port(), {{1, PointKind::Single, 0, false, {}}}), 500);
  ASSERT_TRUE(second);
  const auto taken = async::block_on((*second)->start_device());
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("传输错误:") &&
              taken.error().message().find("failed to bind TCP listener") != std::string::npos)
      << taken.error().message();

  auto h = Iec104SimRuntime::create(
      device(0, {{1, PointKind::Double, 2, true, {}}, {16, PointKind::Float, 60, false, {}}}), 500);
  ASSERT_TRUE(h);
  // These run before the start, so they also show that address and value are checked ahead of the
  // running station. 0x1p128 lies just past the largest finite float, about 3.4028235e38.
  const std::pair<std::pair<std::uint32_t, double>, const char*> cases[] = {
      {{9, 1}, "IOA 9 不在点表"},
      {{1, 3}, "配置无效:IOA 1 的值 3 不在 Double 类型合法域"},
      {{16, 0x1p128}, "配置无效:IOA 16 的值 340282366920938463463374607431768211456 不在 Float 类型合法域"},
  };
  for (const auto& [arg, text] : cases) EXPECT_EQ((*h)->set_value(arg.first, arg.second).error().message(), text);
  // A value that passes its checks needs a running station.
  EXPECT_EQ((*h)->set_value(1, 2).error().message(), "配置无效:station not started");
  ASSERT_TRUE(async::block_on((*h)->start_device()));
  EXPECT_TRUE((*h)->set_value(1, 2));
  async::block_on((*h)->stop_device());
  async::block_on((*first)->stop_device());
}

TEST(Iec104SimRuntime, TickStoresCurveValuesAndDropEndsEveryTask) {
  Iec104SimPoint ramp{64, PointKind::Counter, 0, false, Iec104Simulation{curve::Ramp{0, 10, 2, 10000}}};
  auto h = Iec104SimRuntime::create(device(0, {ramp}), 20);
  ASSERT_TRUE(h);
  auto data = (*h)->subscribe_data();
  auto state = (*h)->subscribe_state();
  ASSERT_TRUE(async::block_on((*h)->start_device()));
  const auto ev = next(data);  // the first tick comes right after the start
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ioa, 64u);
  EXPECT_EQ(ev->ti, 15);
  // The ramp stays at 0 until it has covered half a step, 1 of 10, after 1000 ms. The point
  // already held 0, so storing an equal value still publishes a record.
  EXPECT_EQ(ev->value, 0.0);

  h->reset();  // no stop: the cancelled token ends the tasks, which closes the channels
  bool closed = false;
  // The listening record and others may still be queued ahead of the close, so they are read off
  // first. A timeout would mean that something still holds the channel open.
  for (int i = 0; i < 20 && !closed; ++i) {
    auto got = async::block_on(async::timeout(5s, state.recv()));
    ASSERT_TRUE(got);
    closed = !*got && got->error().kind == async::RecvError::Closed;
  }
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace velk::iec104sim
