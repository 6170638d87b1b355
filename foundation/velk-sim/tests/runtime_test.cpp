// The runtime every simulator shares, driven by a protocol of the test's own: its lifecycle, the
// server's frame records on their way to the frame channel (the only place they can be lost), the
// window, a server that ends by itself, the tick and the client count.
#include "velk/sim/runtime.hpp"

#include <velk/async/runtime.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velk::sim {
namespace {

using namespace std::chrono_literals;

struct TestRecord {
  std::string text;
  std::optional<std::string> error;
};
struct TestFrame {
  std::string device_id;
  std::string text;
  std::optional<std::string> error;
  std::vector<std::uint8_t> raw;  // what the frame ring's byte bound measures
};
struct TestState {
  std::string what;
};
struct TestData {
  std::string device_id;
  std::uint64_t mark = 0;
};

// A protocol whose server does nothing but publish what the test hands its sink, report the
// counts the test sends, and end by itself when the test says so.
template <WindowedRecords W>
struct TestTraits {
  struct Device {
    std::string id;
    bool refuse_open = false;
  };
  struct Live {
    core::FrameSink<TestRecord> frames;  // the server's sink, for the test to publish on
    async::CancellationToken end;        // cancelled: the server ends by itself
    std::optional<async::WatchSender<std::uint32_t>> counts;
    std::atomic<bool> has_points{true};
    std::atomic<std::uint64_t> mark{7};
  };
  struct Server {
    async::CancellationToken end;
    async::WatchReceiver<std::uint32_t> counts;
  };
  using FrameRecord = TestRecord;
  using FrameEvent = TestFrame;

  static constexpr std::string_view kLogTarget = "velk_sim_test";
  static constexpr ChannelCapacities kCapacities{16, 16, 16, 16};
  static constexpr WindowedRecords kWindowed = W;

  static std::string already_started() { return "already started"; }
  static std::expected<std::shared_ptr<Live>, std::string> prepare(const Device&) { return std::make_shared<Live>(); }
  static async::Task<std::expected<Server, std::string>> open(const Device& d, Live& live,
                                                              core::FrameSink<TestRecord> frames) {
    if (d.refuse_open) co_return std::unexpected(std::string("port taken"));
    live.frames = std::move(frames);
    auto [tx, rx] = async::watch<std::uint32_t>(0);
    live.counts = std::move(tx);
    co_return Server{live.end, std::move(rx)};
  }
  static std::optional<async::WatchReceiver<std::uint32_t>> client_counts(const Server& s) { return s.counts; }
  static async::Task<std::optional<std::string>> run(Server server, async::CancellationToken token) {
    auto ended = co_await async::race(server.end.cancelled(), &token, std::nullopt);
    if (ended.completed()) co_return std::string("line lost");
    co_return std::nullopt;
  }
  static void ended(const Device& d, const Live&, EndedBy by, const std::string* error,
                    const Outlets<TestTraits>& outlets) {
    if (by == EndedBy::Stop) return;
    auto state = outlets.state;
    state.send(TestState{d.id + " ended: " + (error ? *error : "")});
  }
  static void describe(const Device& d, TestRecord&& r, TestFrame& e) { e = {d.id, r.text, std::move(r.error), {}}; }
  static std::optional<std::uint64_t> tick(Live& live, std::uint64_t) {
    if (!live.has_points) return std::nullopt;
    return live.mark.load();
  }
  static TestData data_record(const Device& d, const Live& live) { return {d.id, live.mark.load()}; }
  static TestState started(const Device& d, const Live&) { return {d.id + " started"}; }
  static TestState stopped(const Device& d, const Live&) { return {d.id + " stopped"}; }
  static TestState clients_record(const Device& d, std::uint32_t n) { return {d.id + " " + std::to_string(n)}; }
};

using Errors = TestTraits<WindowedRecords::WithError>;
using Every = TestTraits<WindowedRecords::Every>;
using Unwindowed = TestTraits<WindowedRecords::None>;

template <class T>
std::optional<T> next_of(async::BroadcastReceiver<T>& rx) {
  auto got = async::block_on(async::timeout(2s, rx.recv()));
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

template <class T>
std::vector<T> drained(async::BroadcastReceiver<T>& rx) {
  std::vector<T> out;
  while (auto r = rx.try_recv()) out.push_back(std::move(*r));
  return out;
}

TEST(DeviceRuntime, StartStopAndTheirAnnouncements) {
  DeviceRuntime<Errors> rt({"dev-1"}, 10s);
  auto states = rt.subscribe_state();
  EXPECT_FALSE(rt.is_started());
  EXPECT_FALSE(rt.live());
  ASSERT_TRUE(async::block_on(rt.start_device()));
  EXPECT_EQ(next_of(states)->what, "dev-1 started");
  EXPECT_TRUE(rt.is_serving());
  EXPECT_TRUE(rt.live());
  EXPECT_EQ(async::block_on(rt.start_device()).error(), "already started");
  async::block_on(rt.stop_device());
  async::block_on(rt.stop_device());  // not started: nothing
  EXPECT_EQ(next_of(states)->what, "dev-1 stopped");
  EXPECT_TRUE(drained(states).empty());
  EXPECT_FALSE(rt.is_serving());
  EXPECT_FALSE(rt.live());
  // A new start builds everything anew.
  ASSERT_TRUE(async::block_on(rt.start_device()));
  async::block_on(rt.stop_device());
}

TEST(DeviceRuntime, AFailedOpenLeavesNothingStarted) {
  DeviceRuntime<Errors> rt({"dev-1", true}, 10s);
  auto states = rt.subscribe_state();
  EXPECT_EQ(async::block_on(rt.start_device()).error(), "port taken");
  EXPECT_FALSE(rt.is_started());
  EXPECT_FALSE(rt.live());
  EXPECT_TRUE(drained(states).empty());
  async::block_on(rt.stop_device());
  EXPECT_TRUE(drained(states).empty());
}

// The server's records are described straight into the frame channel: the relay's receiver is
// the only one that can fall behind, and it is told exactly how many records it lost.
TEST(DeviceRuntime, FramesGoIntoTheRelaysChannelWhereALossIsCounted) {
  DeviceRuntime<Errors> rt({"dev-1"}, 10s);
  ASSERT_TRUE(async::block_on(rt.start_device()));
  const auto& sink = rt.live()->frames;
  EXPECT_EQ(sink.receiver_count(), 0u);
  EXPECT_EQ(sink.send({"nobody listens", std::nullopt}), 0u);

  auto frames = rt.subscribe_frames();
  for (int i = 0; i < 20; ++i) sink.send({"f" + std::to_string(i), std::nullopt});
  auto lagged = async::block_on(frames.recv());
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error(), (async::RecvError{async::RecvError::Lagged, 4}));
  const auto kept = drained(frames);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().text, "f4");
  EXPECT_EQ(kept.front().device_id, "dev-1");
  async::block_on(rt.stop_device());
}

TEST(DeviceRuntime, TheWindowLimitsErrorRecordsAndJudgesAGroupByItsFirst) {
  {
    DeviceRuntime<Errors> rt({"dev-1"}, 10s);
    ASSERT_TRUE(async::block_on(rt.start_device()));
    auto frames = rt.subscribe_frames();
    const auto& sink = rt.live()->frames;
    // Records without an error pass whatever the window holds; a group goes with its first record.
    for (int i = 0; i < 3; ++i) sink.send({"ok", std::nullopt});
    for (int i = 0; i < 4; ++i) {
      sink.send_group_with(2, [](std::size_t k, TestRecord& r) {
        r = k == 0 ? TestRecord{"bad", "undecodable"} : TestRecord{"answer", std::nullopt};
      });
      drained(frames);
    }
    for (int i = 0; i < 6; ++i) sink.send({"bad", "undecodable"});
    for (int i = 0; i < 3; ++i) sink.send({"bad", "undecodable"});
    sink.send_group_with(2, [](std::size_t k, TestRecord& r) {
      r = k == 0 ? TestRecord{"bad", "undecodable"} : TestRecord{"answer", std::nullopt};
    });
    sink.send({"ok", std::nullopt});
    const auto seen = drained(frames);
    std::vector<std::string> texts;
    for (const auto& f : seen) texts.push_back(f.text);
    // 4 + 6 error records filled the window: the last three and the group after them are gone.
    EXPECT_EQ(texts, (std::vector<std::string>{"bad", "bad", "bad", "bad", "bad", "bad", "ok"}));
    async::block_on(rt.stop_device());
  }
  {
    // Where every record fills the window, ten records of any kind leave no room for an error.
    DeviceRuntime<Every> rt({"dev-1"}, 10s);
    ASSERT_TRUE(async::block_on(rt.start_device()));
    auto frames = rt.subscribe_frames();
    const auto& sink = rt.live()->frames;
    for (int i = 0; i < 10; ++i) sink.send({"ok", std::nullopt});
    drained(frames);
    sink.send({"bad", "stalled"});
    sink.send({"ok", std::nullopt});
    const auto seen = drained(frames);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "ok");
    async::block_on(rt.stop_device());
  }
  {
    // Without a window every record passes, however many carry an error.
    DeviceRuntime<Unwindowed> rt({"dev-1"}, 10s);
    ASSERT_TRUE(async::block_on(rt.start_device()));
    auto frames = rt.subscribe_frames();
    for (int i = 0; i < 15; ++i) rt.live()->frames.send({"bad", "undecodable"});
    const auto seen = drained(frames);
    ASSERT_EQ(seen.size(), 15u);
    EXPECT_EQ(seen.back().error, "undecodable");
    async::block_on(rt.stop_device());
  }
}

TEST(DeviceRuntime, AServerThatEndsByItselfNoLongerServes) {
  DeviceRuntime<Errors> rt({"dev-1"}, 10s);
  auto states = rt.subscribe_state();
  ASSERT_TRUE(async::block_on(rt.start_device()));
  EXPECT_EQ(next_of(states)->what, "dev-1 started");
  rt.live()->end.cancel();
  EXPECT_EQ(next_of(states)->what, "dev-1 ended: line lost");
  EXPECT_TRUE(rt.is_started());
  EXPECT_FALSE(rt.is_serving());
  async::block_on(rt.stop_device());
  EXPECT_EQ(next_of(states)->what, "dev-1 stopped");
}

TEST(DeviceRuntime, TickReportsTheDeviceWhenItsMarkMoves) {
  DeviceRuntime<Errors> rt({"dev-1"}, 5ms);
  auto data = rt.subscribe_data();
  ASSERT_TRUE(async::block_on(rt.start_device()));
  auto first = next_of(data);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mark, 7u);
  rt.live()->mark = 8;
  auto second = next_of(data);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mark, 8u);
  // A device with nothing to drive is not reported, whatever its mark.
  rt.live()->has_points = false;
  drained(data);
  rt.live()->mark = 9;
  auto none = async::block_on(async::timeout(50ms, data.recv()));
  EXPECT_FALSE(none);
  async::block_on(rt.stop_device());
}

// While nobody reads the records (no page) the tick sends none, and so wakes no relay; the first
// tick after someone does reports the device, although its mark has not moved since.
TEST(DeviceRuntime, TickSendsNothingUnwantedAndReportsTheDeviceOnceWanted) {
  DeviceRuntime<Errors> rt({"dev-1"}, 5ms);
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  rt.record_frames_while(wanted);
  auto data = rt.subscribe_data();
  ASSERT_TRUE(async::block_on(rt.start_device()));
  auto none = async::block_on(async::timeout(50ms, data.recv()));
  EXPECT_FALSE(none);
  wanted->store(true);
  auto first = next_of(data);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mark, 7u);
  async::block_on(rt.stop_device());
}

TEST(DeviceRuntime, ClientCountsAreKeptAndPublished) {
  DeviceRuntime<Errors> rt({"dev-1"}, 10s);
  auto clients = rt.subscribe_clients();
  ASSERT_TRUE(async::block_on(rt.start_device()));
  rt.live()->counts->send(3);
  EXPECT_EQ(next_of(clients)->what, "dev-1 3");
  EXPECT_EQ(rt.clients(), 3u);
  async::block_on(rt.stop_device());
  EXPECT_EQ(rt.clients(), 0u);
}

// A protocol whose server takes a moment to serve and has more beside it: a calls channel, a task
// of its own, a tick that waits and a bounded stop.
struct WaitingTraits {
  struct Device {
    std::string id;
    bool serves = true;  // false: the main loop never comes up
    bool stuck = false;  // true: the server ignores its stop until the test releases it
  };
  struct Live {
    Live(bool s, async::BroadcastSender<TestData> d) : serves(s), data(std::move(d)) {}
    bool serves = true;
    async::CancellationToken release;
    async::BroadcastSender<TestData> data;
    std::atomic<std::uint64_t> ticks{0};
  };
  struct Server {
    bool stuck = false;
    async::CancellationToken release;
  };
  using FrameRecord = TestRecord;
  using FrameEvent = TestFrame;
  using DataEvent = TestData;
  using ClientsEvent = TestState;
  using CallEvent = TestState;

  static constexpr std::string_view kLogTarget = "velk_sim_test";
  static constexpr ChannelCapacities kCapacities{16, 16, 16, 16, 16};
  static constexpr WindowedRecords kWindowed = WindowedRecords::None;
  static constexpr std::chrono::milliseconds kStopWait{50};

  static std::string already_started() { return "already started"; }
  static std::expected<std::shared_ptr<Live>, std::string> prepare(const Device& d,
                                                                   const Outlets<WaitingTraits>& outlets) {
    return std::make_shared<Live>(d.serves, outlets.data);
  }
  static async::Task<std::expected<Server, std::string>> open(const Device& d, Live& live,
                                                              core::FrameSink<TestRecord>) {
    co_return Server{d.stuck, live.release};
  }
  static std::optional<async::WatchReceiver<std::uint32_t>> client_counts(const Server&) { return std::nullopt; }
  static async::Task<std::optional<std::string>> run(Server server, async::CancellationToken token) {
    if (server.stuck) {
      co_await server.release.cancelled();
    } else {
      co_await token.cancelled();
    }
    co_return std::nullopt;
  }
  static async::Task<std::expected<void, std::string>> until_serving(Live& live) {
    if (!live.serves) co_return std::unexpected(std::string("did not serve"));
    co_return std::expected<void, std::string>{};
  }
  static std::vector<async::Task<void>> side_tasks(const Device& d, std::shared_ptr<Live>,
                                                   const Outlets<WaitingTraits>& outlets,
                                                   async::CancellationToken token) {
    std::vector<async::Task<void>> tasks;
    tasks.push_back([](std::string id, async::BroadcastSender<TestState> calls,
                       async::CancellationToken token) -> async::Task<void> {
      calls.send(TestState{id + " call"});
      co_await token.cancelled();
    }(d.id, outlets.calls, std::move(token)));
    return tasks;
  }
  static void ended(const Device&, const Live&, EndedBy, const std::string*, const Outlets<WaitingTraits>&) {}
  static void describe(const Device& d, TestRecord&& r, TestFrame& e) { e = {d.id, r.text, std::move(r.error), {}}; }
  static async::Task<std::optional<std::uint64_t>> tick(Live& live, std::uint64_t) {
    live.data.send(TestData{"tick", ++live.ticks});
    co_return std::nullopt;
  }
  static TestState started(const Device& d, const Live&) { return {d.id + " started"}; }
  static TestState stopped(const Device& d, const Live&) { return {d.id + " stopped"}; }
};

TEST(DeviceRuntime, AServerThatTakesAMomentServesItsOwnTasksAndChannels) {
  DeviceRuntime<WaitingTraits> rt({"dev-1"}, 10ms);
  auto states = rt.subscribe_state();
  auto calls = rt.subscribe_calls();
  auto data = rt.subscribe_data();
  ASSERT_TRUE(async::block_on(rt.start_device()));
  EXPECT_EQ(next_of(states)->what, "dev-1 started");
  EXPECT_EQ(next_of(calls)->what, "dev-1 call");  // the side task's record, on the fifth channel
  EXPECT_EQ(next_of(data)->mark, 1u);              // the tick that waits, on its schedule
  EXPECT_EQ(next_of(data)->mark, 2u);
  async::block_on(rt.stop_device());
  EXPECT_EQ(next_of(states)->what, "dev-1 stopped");
  EXPECT_FALSE(rt.is_serving());
}

TEST(DeviceRuntime, AServerThatNeverServesFailsTheStartAndLeavesNothing) {
  DeviceRuntime<WaitingTraits> rt({"dev-1", false}, 10ms);
  auto states = rt.subscribe_state();
  auto calls = rt.subscribe_calls();
  EXPECT_EQ(async::block_on(rt.start_device()).error(), "did not serve");
  EXPECT_FALSE(rt.is_started());
  EXPECT_FALSE(rt.is_serving());
  EXPECT_FALSE(rt.live());
  EXPECT_TRUE(drained(states).empty());
  EXPECT_TRUE(drained(calls).empty());  // no task beside the server was spawned
  // Nothing holds the device: it starts once it serves.
  async::block_on(rt.stop_device());
  EXPECT_TRUE(drained(states).empty());
}

// A server that does not end within the stop's wait is left to end by itself: the stop returns and
// announces, and the tasks beside it end at once rather than at the server's pace.
TEST(DeviceRuntime, TheStopWaitsForAStuckServerOnlySoLong) {
  DeviceRuntime<WaitingTraits> rt({"dev-1", true, true}, 10ms);
  auto states = rt.subscribe_state();
  ASSERT_TRUE(async::block_on(rt.start_device()));
  EXPECT_EQ(next_of(states)->what, "dev-1 started");
  async::CancellationToken release = rt.live()->release;
  async::block_on(rt.stop_device());
  EXPECT_EQ(next_of(states)->what, "dev-1 stopped");
  EXPECT_FALSE(rt.live());
  release.cancel();
}

}  // namespace
}  // namespace velk::sim
