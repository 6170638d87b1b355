#include "support.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::async {
namespace {

using namespace testing;

TEST(Broadcast, LaggedReceiverGetsCountThenNewestInOrder) {
  auto [tx, rx] = broadcast<int>(4096);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(tx.send(i), 1u);
  run([](BroadcastReceiver<int> rx) -> Task<void> {
    auto first = co_await rx.recv();
    CO_ASSERT_TRUE(!first.has_value());
    EXPECT_EQ(first.error(), (RecvError{RecvError::Lagged, 904}));
    for (int i = 904; i < 5000; ++i) {
      auto v = co_await rx.recv();
      CO_ASSERT_TRUE(v.has_value());
      CO_ASSERT_TRUE(*v == i);
    }
    EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
  }(std::move(rx)));
}

std::size_t string_bytes(const std::string& s) { return s.capacity(); }

TEST(Broadcast, ByteBoundDropsOldestAsLag) {
  struct Case {
    std::size_t record;  // bytes of each record
    int sent;
    std::uint64_t lagged;  // records dropped before the first one the receiver gets
  };
  // 10,000 bytes in a ring of 4096 slots: small records are bounded by count only, large ones by
  // bytes, and one record above the bound is still kept.
  for (const auto& c : {Case{100, 50, 0}, Case{1000, 100, 90}, Case{50'000, 3, 2}}) {
    auto [tx, rx] = broadcast<std::string>(4096, ByteBound<std::string>{10'000, &string_bytes});
    for (int i = 0; i < c.sent; ++i) tx.send(std::string(c.record, static_cast<char>('a' + i % 26)));
    std::uint64_t lagged = 0;
    auto first = rx.try_recv();
    if (!first) {
      ASSERT_EQ(first.error().kind, RecvError::Lagged) << c.record;
      lagged = first.error().skipped;
      first = rx.try_recv();
    }
    EXPECT_EQ(lagged, c.lagged) << c.record;
    ASSERT_TRUE(first.has_value()) << c.record;
    EXPECT_EQ(first->front(), static_cast<char>('a' + c.lagged % 26)) << c.record;
    int rest = 0;
    while (rx.try_recv()) ++rest;
    EXPECT_EQ(static_cast<std::uint64_t>(rest + 1), c.sent - c.lagged) << c.record;
  }
}

TEST(Broadcast, SendWithoutReceiverIsDroppedAndReported) {
  auto [tx, rx] = broadcast<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error().kind, RecvError::Empty);  // the dropped value is not held
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(late.try_recv().value(), 2);
}

TEST(Broadcast, SubscriberSeesOnlyLaterRecordsAndCopiesHaveOwnCursor) {
  auto [tx, rx] = broadcast<std::string>(8);
  tx.send("a");
  auto later = tx.subscribe();
  tx.send("b");
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(later.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().value(), "a");
  auto copy = rx;
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(copy.try_recv().value(), "b");
  EXPECT_EQ(copy.try_recv().error().kind, RecvError::Empty);
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  auto [tx, rx] = broadcast<int>(4);
  auto tx2 = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);  // tx2 still alive
  tx2.send(2);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Closed);
}

// The last sender leaves right after its last records: a receiver looking at that moment sees
// them before it sees the end.
TEST(Broadcast, EndIsNeverSeenBeforeTheLastRecords) {
  for (int round = 0; round < 2000; ++round) {
    auto [tx, rx] = broadcast<int>(4);
    std::thread sender([tx = std::move(tx)]() mutable {
      tx.send(1);
      tx.send(2);
      auto gone = std::move(tx);
    });
    int sum = 0;
    for (;;) {
      auto v = rx.try_recv();
      if (v) {
        sum += *v;
      } else if (v.error().kind == RecvError::Closed) {
        break;
      }
    }
    sender.join();
    ASSERT_EQ(sum, 3) << "round " << round;
  }
}

TEST(Broadcast, ParkedReceiversWakeOnSendAndOnClose) {
  run([]() -> Task<void> {
    auto [tx, rx] = broadcast<int>(16);
    std::vector<JoinHandle> receivers;
    auto got = std::make_shared<std::atomic<int>>(0);
    for (int r = 0; r < 4; ++r) {
      receivers.push_back(spawn([](BroadcastReceiver<int> rx, std::shared_ptr<std::atomic<int>> got) -> Task<void> {
        for (;;) {
          auto v = co_await rx.recv();
          if (!v) {
            EXPECT_EQ(v.error().kind, RecvError::Closed);
            co_return;
          }
          got->fetch_add(*v);
        }
      }(r == 0 ? std::move(rx) : tx.subscribe(), got)));
    }
    co_await sleep(5ms);  // let them park
    tx.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    for (auto& h : receivers) co_await h.join();
    EXPECT_EQ(got->load(), 4 * 3);
  }());
}

// An abort reaches a receiver in ready_unless_aborted as a false return, whether it comes while the
// receiver is parked or before its wait is armed (the task then still at a yield: it must not park
// for good). Without the abort a record ends the wait with true.
TEST(Broadcast, ReadyUnlessAbortedReturnsOnAbort) {
  run([]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int yields = 0; yields <= 2; ++yields) {
      auto [tx, rx] = broadcast<int>(4);
      auto outcome = std::make_shared<std::optional<bool>>();
      auto h = spawn(ex, [](BroadcastReceiver<int> rx, int yields, std::shared_ptr<std::optional<bool>> out) -> Task<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        for (int i = 0; i < yields; ++i) co_await yield_now();
        const bool ready = co_await rx.ready_unless_aborted();
        *out = ready;
      }(std::move(rx), yields, outcome));
      h.abort();
      co_await h.join();
      EXPECT_TRUE(h.is_aborted());
      EXPECT_EQ(*outcome, std::optional<bool>(false)) << "yields before the wait: " << yields;
    }
    auto [tx, rx] = broadcast<int>(4);
    auto outcome = std::make_shared<std::optional<bool>>();
    auto h = spawn(ex, [](BroadcastReceiver<int> rx, std::shared_ptr<std::optional<bool>> out) -> Task<void> {
      const bool ready = co_await rx.ready_unless_aborted();
      *out = ready;
    }(std::move(rx), outcome));
    tx.send(7);
    co_await h.join();
    EXPECT_EQ(*outcome, std::optional<bool>(true));
  }());
}

TEST(Broadcast, ConcurrentSendersLoseNothingWithinCapacity) {
  run([]() -> Task<void> {
    constexpr int kPerSender = 2000;
    auto [tx, rx] = broadcast<int>(4 * kPerSender);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([tx = tx]() mutable {
        for (int i = 0; i < kPerSender; ++i) tx.send(1);
      });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) t.join();
    int sum = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        EXPECT_EQ(v.error().kind, RecvError::Closed);
        break;
      }
      sum += *v;
    }
    EXPECT_EQ(sum, 4 * kPerSender);
  }());
}

// A group's records take consecutive places whatever other senders do at the same moment, and a
// receiver that fell behind counts the records lost one by one, also where a group straddles the
// oldest record still held.
TEST(Broadcast, GroupsStayTogetherAndLagCountsRecords) {
  constexpr int kSenders = 4;
  constexpr int kGroups = 3000;
  auto [tx, rx] = broadcast<std::pair<int, int>>(kSenders * kGroups * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([tx = tx, t]() mutable {
      for (int g = 0; g < kGroups; ++g) {
        tx.send_group_with(2, [&](std::size_t i, std::pair<int, int>& slot) {
          slot = {t, 2 * g + static_cast<int>(i)};
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> last(kSenders, -1);
  std::optional<std::pair<int, int>> before;
  for (;;) {
    auto v = rx.try_recv();
    if (!v) break;
    ASSERT_EQ(v->second, last[v->first] + 1) << "sender " << v->first;
    if (v->second % 2 == 1) {
      ASSERT_EQ(before, std::make_pair(v->first, v->second - 1));
    }
    last[v->first] = v->second;
    before = *v;
  }
  for (int t = 0; t < kSenders; ++t) EXPECT_EQ(last[t], 2 * kGroups - 1);

  auto [tx3, rx3] = broadcast<int>(5);
  for (int g = 0; g < 4; ++g)
    tx3.send_group_with(2, [g](std::size_t i, int& slot) { slot = 2 * g + static_cast<int>(i); });
  EXPECT_EQ(rx3.try_recv().error(), (RecvError{RecvError::Lagged, 3}));
  for (int i = 3; i < 8; ++i) EXPECT_EQ(rx3.try_recv().value(), i);
  EXPECT_EQ(tx3.send_group_with(0, [](std::size_t, int&) {}), 0u);
}

// The batch ends: records filled in place and taken in place, by a receiver that lets them gather
// between batches. Every record is received or counted as lagged, in order, whatever the timing.
// Receivers on their own tasks read the slots in place while senders on other threads lap the
// ring over them: every record is seen whole, in each sender's order, or counted as lost, whatever
// the number of receivers at the same slots.
TEST(Broadcast, BatchReceiversGetEveryRecordOrCountItWhileSendersRace) {
  struct Tally {
    std::uint64_t received = 0;
    std::uint64_t lagged = 0;
    bool ordered = true;
  };
  constexpr int kSenders = 4;
  constexpr int kPerSender = 50000;
  for (const int receiver_count : {1, 2}) {
    SCOPED_TRACE(receiver_count);
    run([receiver_count]() -> Task<void> {
      auto [tx, rx] = broadcast<std::vector<int>>(256);
      std::vector<std::shared_ptr<Tally>> tallies;
      std::vector<JoinHandle> receivers;
      for (int r = 0; r < receiver_count; ++r) {
        tallies.push_back(std::make_shared<Tally>());
        receivers.push_back(spawn([](BroadcastReceiver<std::vector<int>> rx, std::shared_ptr<Tally> tally) -> Task<void> {
          std::vector<int> last(kSenders, -1);
          for (bool closed = false; !closed;) {
            co_await rx.ready();
            for (;;) {
              auto n = rx.drain(
                  [&](const std::vector<int>& r) {
                    tally->ordered = tally->ordered && r.size() == 2 && r[1] > last[r[0]];
                    last[r[0]] = r[1];
                  },
                  100);
              if (n) {
                tally->received += *n;
                continue;
              }
              if (n.error().kind == RecvError::Lagged) {
                tally->lagged += n.error().skipped;
                continue;
              }
              closed = n.error().kind == RecvError::Closed;
              break;
            }
            if (!closed) co_await sleep(1ms);
          }
        }(r == 0 ? std::move(rx) : tx.subscribe(), tallies.back())));
      }
      std::vector<std::thread> threads;
      for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([tx = tx, t]() mutable {
          for (int i = 0; i < kPerSender; ++i) tx.send_with([&](std::vector<int>& slot) { slot.assign({t, i}); });
        });
      }
      { auto gone = std::move(tx); }
      for (auto& h : receivers) co_await h.join();
      for (auto& t : threads) t.join();
      for (const auto& tally : tallies) {
        EXPECT_TRUE(tally->ordered);
        EXPECT_EQ(tally->received + tally->lagged, std::uint64_t{kSenders} * kPerSender);
        EXPECT_GT(tally->lagged, 0u);  // the pauses are long enough for the ring to go round
      }
    }());
  }
}

// The ring's storage comes in chunks on first use: a channel nobody sent into holds none, and a
// record reaching a new chunk adds that one only.
TEST(Broadcast, RingStorageGrowsWithTheRecordsSent) {
  using State = detail::BroadcastState<std::string>;
  constexpr std::size_t kChunk = State::kChunk;
  State s(10 * kChunk + 3);
  auto chunks_held = [&s] {
    return std::count_if(s.chunks.begin(), s.chunks.end(), [](const auto& c) { return c.load() != nullptr; });
  };
  EXPECT_EQ(chunks_held(), 0);
  std::uint64_t next = 0;
  EXPECT_FALSE(s.poll(next).has_value());  // nothing there: Empty, not lagged
  auto fill = [](std::string& r) { r = "x"; };
  s.send(fill);
  EXPECT_EQ(chunks_held(), 1);
  for (std::size_t i = 1; i <= kChunk; ++i) s.send(fill);
  EXPECT_EQ(chunks_held(), 2);
  for (std::size_t i = kChunk + 1; i < 10 * kChunk + 3; ++i) s.send(fill);
  EXPECT_EQ(chunks_held(), 11);  // the last one partial
  for (int lap = 0; lap < 3 * static_cast<int>(kChunk); ++lap) s.send(fill);
  EXPECT_EQ(chunks_held(), 11);
}

// A quiet ring lets go of what its records hold once its one receiver has read them all, and only
// then; the receiver goes on with the next record as if nothing happened.
TEST(Broadcast, ReleaseReadFreesTheRecordsOnlyWhenEveryoneReadThem) {
  const auto held = std::make_shared<int>(0);  // each record holds a reference: use_count - 1 records
  auto [tx, rx] = broadcast<std::shared_ptr<int>>(64);
  const auto read_all = [](BroadcastReceiver<std::shared_ptr<int>>& r) {
    for (auto got = r.try_recv(); got || got.error().kind != RecvError::Empty; got = r.try_recv()) {
    }
  };
  for (int i = 0; i < 100; ++i) tx.send(held);
  EXPECT_EQ(held.use_count(), 1 + 64);
  EXPECT_FALSE(rx.release_read());  // records left to read
  read_all(rx);
  {
    auto other = tx.subscribe();
    EXPECT_FALSE(rx.release_read());  // another receiver might still read them
  }
  EXPECT_TRUE(rx.release_read());
  EXPECT_EQ(held.use_count(), 1);
  for (int i = 0; i < 3; ++i) tx.send(std::make_shared<int>(i));
  for (int i = 0; i < 3; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << "no loss is reported for the records let go";
    EXPECT_EQ(**got, i);
  }
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
}

// A receiver that lets go of what it read whenever it has caught up, while two threads keep
// sending: every record arrives whole and in each sender's order or is counted as lost, and none
// is counted twice. Records are long strings, so a value freed while still read shows up under the
// sanitizers. Halfway the senders wait until the receiver has caught up and let go once: on a loaded
// machine (or under ThreadSanitizer) it may otherwise never catch up before they end.
TEST(Broadcast, ReleaseReadWhileSendersRun) {
  constexpr std::uint64_t kPerSender = 20000;
  auto [tx, rx] = broadcast<std::string>(64);
  const auto record = [](int sender, std::uint64_t i) {
    return std::to_string(sender) + ":" + std::to_string(i) + ":" + std::string(40, 'x');
  };
  std::atomic<bool> caught_up{false};
  std::vector<std::thread> senders;
  for (int k = 0; k < 2; ++k) {
    senders.emplace_back([tx = tx, k, &record, &caught_up]() mutable {
      for (std::uint64_t i = 0; i < kPerSender; ++i) {
        if (i == kPerSender / 2) caught_up.wait(false);
        tx.send(record(k, i));
      }
    });
  }
  { auto gone = std::move(tx); }
  std::uint64_t received = 0, lost = 0, releases = 0;
  std::int64_t last[2] = {-1, -1};
  for (;;) {
    auto got = rx.try_recv();
    if (got) {
      const int k = (*got)[0] - '0';
      ASSERT_TRUE(k == 0 || k == 1) << *got;
      const auto i = static_cast<std::int64_t>(std::stoull(got->substr(2, got->find(':', 2) - 2)));
      ASSERT_EQ(*got, record(k, static_cast<std::uint64_t>(i)));
      ASSERT_GT(i, last[k]);
      last[k] = i;
      ++received;
    } else if (got.error().kind == RecvError::Lagged) {
      lost += got.error().skipped;
    } else if (got.error().kind == RecvError::Closed) {
      break;
    } else if (rx.release_read()) {
      ++releases;
      if (!caught_up.exchange(true)) caught_up.notify_all();
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received + lost, 2 * kPerSender);
  EXPECT_GT(received, 0u);
  EXPECT_GT(releases, 0u);
}

// Capacities around the chunk size and sends around the capacity: the receiver loses exactly the
// records beyond the capacity (counted), then gets the rest in order.
TEST(Broadcast, LagCountAndOrderAtCapacityEdges) {
  constexpr std::size_t kChunk = detail::BroadcastState<std::string>::kChunk;
  for (const std::size_t cap : {std::size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk - 1}) {
    for (const std::size_t sent : {cap - 1, cap, cap + 1, 2 * cap + 3}) {
      SCOPED_TRACE(::testing::Message() << "capacity " << cap << ", sent " << sent);
      auto [tx, rx] = broadcast<std::string>(cap);
      for (std::size_t i = 0; i < sent; ++i) tx.send(std::to_string(i));
      std::size_t first = 0;
      if (sent > cap) {
        auto lag = rx.try_recv();
        ASSERT_FALSE(lag.has_value());
        EXPECT_EQ(lag.error(), (RecvError{RecvError::Lagged, sent - cap}));
        first = sent - cap;
      }
      for (std::size_t i = first; i < sent; ++i) ASSERT_EQ(rx.try_recv().value(), std::to_string(i));
      EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
    }
  }
}

// Senders on several threads reach new chunks at once while a receiver takes records: whether the
// ring has room for all (nothing lost) or goes round (losses counted), every record arrives in
// its sender's order or is counted, and the end comes after the last one.
TEST(Broadcast, ConcurrentSendersGrowTheRingWhileAReceiverDrains) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20000;
  constexpr std::size_t kChunk = detail::BroadcastState<std::pair<int, int>>::kChunk;
  for (const std::size_t cap : {std::size_t{kSenders * kPerSender}, 2 * kChunk + 5}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << cap);
    auto [tx, rx] = broadcast<std::pair<int, int>>(cap);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
      threads.emplace_back([tx = tx, t]() mutable {
        for (int i = 0; i < kPerSender; ++i) tx.send({t, i});
      });
    }
    { auto gone = std::move(tx); }
    std::uint64_t received = 0;
    std::uint64_t lagged = 0;
    std::vector<int> last(kSenders, -1);
    bool ordered = true;
    for (;;) {
      auto n = rx.drain(
          [&](const std::pair<int, int>& r) {
            ordered = ordered && r.second > last[r.first];
            last[r.first] = r.second;
          },
          64);
      if (n) {
        received += *n;
      } else if (n.error().kind == RecvError::Lagged) {
        lagged += n.error().skipped;
      } else if (n.error().kind == RecvError::Closed) {
        break;
      }
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received + lagged, std::uint64_t{kSenders} * kPerSender);
    if (cap >= std::size_t{kSenders} * kPerSender) {
      EXPECT_EQ(lagged, 0u);
    }
  }
}

// A receiver parks while a sender on another thread stamps records one by one: each record is
// seen by the receiver's last look before it sleeps, or wakes it. A lost wake-up stalls it for good.
TEST(Broadcast, ParkingReceiverMissesNoWakeUpFromAnotherThread) {
  run([]() -> Task<void> {
    constexpr int kRecords = 20000;
    auto [tx, rx] = broadcast<int>(2 * kRecords);
    std::thread sender([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kRecords; ++i) {
        tx.send(i);
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
    int next = 0;
    bool stalled = false;
    while (next < kRecords && !stalled) {
      auto r = co_await race(rx.ready(), nullptr, 10s);
      stalled = r.timed_out();
      auto n = rx.drain([&](const int& v) { EXPECT_EQ(v, next++); }, 1000);
      (void)n;
    }
    sender.join();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(next, kRecords);
    auto end = co_await rx.recv();
    EXPECT_EQ(end.error().kind, RecvError::Closed);
  }());
}

TEST(Watch, ChangedWakesOncePerBurstAndFalseWhenSenderGone) {
  run([]() -> Task<void> {
    auto [tx, rx] = watch<int>(0);
    // The value present at subscribe counts as seen.
    auto r = co_await race(rx.changed(), nullptr, 20ms);
    EXPECT_TRUE(r.timed_out());
    tx.send(1);
    tx.send(2);
    auto c = co_await rx.changed();
    EXPECT_TRUE(c);
    EXPECT_EQ(rx.borrow(), 2);
    r = co_await race(rx.changed(), nullptr, 20ms);
    EXPECT_TRUE(r.timed_out());

    auto waiter = spawn([](WatchReceiver<int> rx) -> Task<void> {
      EXPECT_TRUE(co_await rx.changed());
      EXPECT_EQ(rx.borrow(), 3);
      EXPECT_FALSE(co_await rx.changed());
    }(rx));
    co_await sleep(5ms);
    tx.send(3);
    co_await sleep(5ms);
    { auto gone = std::move(tx); }
    co_await waiter.join();
  }());
}

TEST(Watch, UnseenChangeIsReportedEvenAfterSenderLeft) {
  run([]() -> Task<void> {
    auto [tx, rx] = watch<std::string>("a");
    auto sub = tx.subscribe();
    tx.send("b");
    EXPECT_TRUE(sub.has_changed());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(co_await sub.changed());
    EXPECT_EQ(sub.borrow(), "b");
    EXPECT_FALSE(co_await sub.changed());
  }());
}

TEST(Oneshot, DeliversValueOrReportsDroppedSender) {
  run([]() -> Task<void> {
    {
      auto [tx, rx] = oneshot<std::string>();
      auto h = spawn([](OneshotSender<std::string> tx) -> Task<void> {
        co_await sleep(2ms);
        EXPECT_TRUE(tx.send("v"));
      }(std::move(tx)));
      auto v = co_await rx.recv();
      EXPECT_EQ(v, std::optional<std::string>("v"));
      co_await h.join();
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  }());
}

}  // namespace
}  // namespace velk::async
