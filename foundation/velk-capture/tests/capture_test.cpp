/*
 * Checks what two recording sinks on one hub receive under different configurations, during a list
 * edit and after closing. Each sink writes into a Seen that the fixture also holds, so the results
 * can still be read once the hub has destroyed the sinks. Coroutines are run to their end with
 * block_on, and publish is called directly.
 */
#include "velk/capture/capture.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <velk/async/runtime.hpp>

using namespace velk::capture;
using velk::async::block_on;
using velk::async::Task;

namespace {

// The mutex is taken by the sinks when they write; the tests read the fields without it, after the
// calls that fill them have returned.
struct Seen {
  std::mutex m;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<CaptureDirection> directions;
  int closes = 0;
};

class RecordingSink : public CaptureSink {
 public:
  explicit RecordingSink(std::shared_ptr<Seen> s) : seen_(std::move(s)) {}
  void record(const CaptureRecord& r) override {
    std::lock_guard lk(seen_->m);
    auto v = r.payload.view();
    // Copies the bytes, since the view is only valid as long as the payload's storage.
    seen_->payloads.emplace_back(v.begin(), v.end());
    seen_->directions.push_back(r.direction);
  }
  void close() override {
    std::lock_guard lk(seen_->m);
    ++seen_->closes;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

CaptureRecord record_of(std::vector<std::uint8_t> bytes, CaptureDirection dir) {
  CaptureRecord r;
  r.payload = SharedBytes::copy_of(bytes);
  r.kind = "tcp";
  r.direction = dir;
  r.timestamp = CaptureTimestamp::now();
  return r;
}

struct HubFixture : ::testing::Test {
  CaptureHub hub;
  std::shared_ptr<Seen> a = std::make_shared<Seen>();
  std::shared_ptr<Seen> b = std::make_shared<Seen>();
  void SetUp() override {
    // The values go in as parameters, which the coroutine frame copies, and not as captures, which
    // would live in the lambda object.
    block_on([](CaptureHub h, std::shared_ptr<Seen> a, std::shared_ptr<Seen> b) -> Task<void> {
      co_await h.add_sink("a", std::make_unique<RecordingSink>(a));
      co_await h.add_sink("b", std::make_unique<RecordingSink>(b));
    }(hub, a, b));
  }
};

}  // namespace

TEST_F(HubFixture, AbsentConfigDeliversBothDirectionsUncut) {
  publish(hub, record_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, CaptureDirection::Rx));
  publish(hub, record_of({1}, CaptureDirection::Tx));
  ASSERT_EQ(a->payloads.size(), 2u);
  EXPECT_EQ(a->payloads[0].size(), 10u);
  EXPECT_EQ(b->payloads.size(), 2u);
}

TEST_F(HubFixture, MaxPayloadTruncatesAndRxSwitch) {
  // The limit of 4 cuts the 10-byte record, while the one of exactly 4 bytes passes whole.
  block_on(hub.set_config(CaptureConfig{.max_payload = 4, .capture_tx = true, .capture_rx = true}));
  publish(hub, record_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, CaptureDirection::Rx));
  publish(hub, record_of({9, 8, 7, 6}, CaptureDirection::Rx));
  ASSERT_EQ(a->payloads.size(), 2u);
  EXPECT_EQ(a->payloads[0], (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(a->payloads[1], (std::vector<std::uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(b->payloads[0], (std::vector<std::uint8_t>{1, 2, 3, 4}));

  // Now only Tx passes, so the count rises from 2 to 3 and the last direction is Tx.
  block_on(hub.set_config(CaptureConfig{.max_payload = 0, .capture_tx = true, .capture_rx = false}));
  publish(hub, record_of({1}, CaptureDirection::Rx));
  publish(hub, record_of({2}, CaptureDirection::Tx));
  ASSERT_EQ(a->payloads.size(), 3u);
  EXPECT_EQ(a->directions.back(), CaptureDirection::Tx);
}

TEST_F(HubFixture, PublishWhileSinkListIsWriteLockedIsLost) {
  CaptureHub h = hub;
  block_on([](CaptureHub h) -> Task<void> {
    auto editor = co_await h.edit_sinks();
    // The editor holds the write lock in this same coroutine, so a publish that waited for the
    // list could never go on; it drops the record.
    publish(h, record_of({1, 2}, CaptureDirection::Rx));
    EXPECT_EQ(editor.size(), 2u);
  }(h));
  EXPECT_TRUE(a->payloads.empty());
  publish(hub, record_of({1, 2}, CaptureDirection::Rx));
  EXPECT_EQ(a->payloads.size(), 1u);
}

TEST_F(HubFixture, CloseAllClosesOnceAndEmptiesForEveryCopy) {
  // The copy shares its state with the fixture's hub, so closing through one empties the list for
  // both.
  CaptureHub copy = hub;
  block_on(close_all(copy));
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  publish(hub, record_of({1}, CaptureDirection::Rx));
  EXPECT_TRUE(a->payloads.empty());
  // The list is already empty, so the count of closes stays at 1.
  block_on(close_all(hub));
  EXPECT_EQ(a->closes, 1);
}
