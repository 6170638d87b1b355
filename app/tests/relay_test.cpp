// The relay every protocol's records go through: batching, a congested front end holding it back,
// no text while no front end listens, lag counted and told; and the map of the relays of running
// devices.
#include "relay.hpp"
#include "app_state.hpp"
#include "bridge_client.hpp"
#include "protocols/modbus.hpp"
#include "router.hpp"

#include <velk/async/broadcast.hpp>
#include <velk/async/runtime.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <velk/diag/diagnostics.hpp>
#include <velk/log/setup.hpp>
#include <velk/modsim/events.hpp>
#include <velk/opcuasim/events.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

namespace velk::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::Progress;

// The relay map: taking an id aborts exactly that device's relays; finishing all ends every one of
// them, at the latest after the grace.
TEST(AppRelayMap, TakeAbortsOneFinishEndsAll) {
  static Progress progress;
  struct Ended {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() {
      *flag = true;
      progress.notify();
    }
  };
  // Static like `progress`, which a task's last notify may still touch as the test ends; a
  // repeated run counts its own three tasks from zero.
  static std::atomic<int> started;
  started = 0;
  auto waiting = [](async::BroadcastReceiver<int> rx, std::shared_ptr<std::atomic<bool>> flag) -> async::Task<void> {
    Ended ended{flag};
    ++started;
    progress.notify();
    for (;;) (void)co_await rx.recv();
  };
  auto [tx, rx] = async::broadcast<int>(4);
  RelayMap map;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> ended;
  for (const std::string id : {"a", "b", "c"}) {
    ended[id] = std::make_shared<std::atomic<bool>>(false);
    map.tasks[id].push_back(async::spawn(waiting(tx.subscribe(), ended[id])));
  }
  auto settled = [&](std::initializer_list<bool> expected) {
    return progress.wait(
        [&] { return std::vector<bool>{*ended["a"], *ended["b"], *ended["c"]} == std::vector<bool>(expected); });
  };
  // A task aborted before it first ran never builds its frame's locals: wait until all wait.
  ASSERT_TRUE(progress.wait([] { return started == 3; })) << started;
  async::block_on(take_running_device(map, "nope"));
  EXPECT_EQ(map.tasks.size(), 3u);
  async::block_on(take_running_device(map, "b"));
  EXPECT_FALSE(map.tasks.contains("b"));
  EXPECT_TRUE(settled({false, true, false}));
  async::block_on(finish_running_devices(map));
  EXPECT_TRUE(map.tasks.empty());
  EXPECT_TRUE(settled({true, true, true}));
  async::block_on(finish_running_devices(map));  // empty: nothing to do
}

// Collects what a relay emits; congested while `full`.
struct RelaySink : EventSink {
  std::atomic<bool> full{false};
  // Congested too once it holds this many.
  std::atomic<std::size_t> full_at{SIZE_MAX};
  std::atomic<std::size_t> held{0};
  // Times a relay asked and was told to hold back.
  mutable std::atomic<std::size_t> held_back{0};
  Progress progress;
  std::mutex mu;
  std::vector<std::string> payloads;
  bool congested() const override {
    const bool full_now = full || held >= full_at;
    if (full_now) {
      ++held_back;
      progress.notify();
    }
    return full_now;
  }
  void emit(std::string_view, const std::string& payload) override {
    {
      std::lock_guard lock(mu);
      payloads.push_back(payload);
      ++held;
    }
    progress.notify();
  }
  // Of 5000 frame records numbered by transaction id, a 4096-record channel keeps 904..4999.
  void expect_newest_4096_of_5000() {
    EXPECT_TRUE(progress.wait([this] { return held >= 4096; })) << held;
    std::lock_guard lock(mu);
    ASSERT_EQ(payloads.size(), 4096u);
    EXPECT_EQ(json::parse(payloads.front())["transaction_id"], 904);
    EXPECT_EQ(json::parse(payloads.back())["transaction_id"], 4999);
    // The first record after the gap tells the page how many it will never get; no other does.
    EXPECT_EQ(json::parse(payloads.front())["lost"], 904);
    for (std::size_t i = 1; i < payloads.size(); ++i) ASSERT_FALSE(json::parse(payloads[i]).contains("lost")) << i;
  }
};

// A broadcast receiver as the relay reads it, counting the records the relay took and the times it
// released them.
template <class R>
struct CountingChannel final : RecordChannel {
  explicit CountingChannel(async::BroadcastReceiver<R> rx) : inner(std::move(rx)) {}
  async::Task<void> ready() override { return inner.ready(); }
  bool has_news() const override { return inner.has_news(); }
  std::expected<std::size_t, async::RecvError> drain(RecordVisitor& visitor, std::size_t max) override {
    auto taken = inner.drain(visitor, max);
    if (taken) {
      records += *taken;
      progress.notify();
    }
    return taken;
  }
  void release_taken() override {
    inner.release_taken();
    ++releases;
    progress.notify();
  }
  ReceiverChannel<R> inner;
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> releases{0};
  Progress progress;
};

// The messages a WebSocket carrying `frames` delivers (unmasked text frames, as a server sends
// them); a frame that is not one, or is cut short, ends the list with "?".
std::vector<std::string> websocket_messages(std::string_view frames) {
  std::vector<std::string> out;
  const auto cut = [&out] {
    out.emplace_back("?");
    return out;
  };
  std::size_t at = 0;
  while (at < frames.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frames[at + i]); };
    if (frames.size() - at < 2 || byte(0) != 0x81 || (byte(1) & 0x80) != 0) return cut();
    std::uint64_t n = byte(1);
    std::size_t header = 2;
    const std::size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (extra != 0) {
      if (frames.size() - at < 2 + extra) return cut();
      n = 0;
      for (std::size_t i = 0; i < extra; ++i) n = n << 8 | byte(2 + i);
      // The shortest form only, as the protocol requires.
      if ((extra == 2 && n < 126) || (extra == 8 && n <= 0xFFFF)) return cut();
      header += extra;
    }
    if (frames.size() - at - header < n) return cut();
    out.emplace_back(frames.substr(at + header, n));
    at += header + n;
  }
  return out;
}

// A batch's text carries its messages framed for the events socket, each header in the shortest form
// for its message: at the edges of the three forms, and after the last message grew past one (a
// record marked with its loss).
TEST(AppEventBatch, ItsFramesCarryItsMessages) {
  const std::string prefix = R"({"event":"e","payload":)";
  // Message sizes: the prefix, the payload and the closing brace.
  const auto payload_of = [&](std::size_t message) { return "\"" + std::string(message - prefix.size() - 3, 'x') + "\""; };
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t grow_last = 0;  // characters inserted into the last payload after it was added
  } cases[] = {
      {{125, 126, 65535, 65536, 40}},
      {{300, 124}, 1},   // 2-byte header to 4
      {{200, 125}, 1},   // 2 to 4, by one character
      {{65535}, 1},      // 4 to 10
      {{65530}, 3},      // stays 4
  };
  for (const auto& c : cases) {
    EventBatch batch;
    std::vector<std::string> expected;
    for (const std::size_t size : c.sizes) {
      batch.add(prefix, payload_of(size));
      expected.push_back(prefix + payload_of(size) + "}");
    }
    if (c.grow_last != 0) {
      auto& last = batch.items.back();
      const std::string more(c.grow_last, 'y');
      batch.text.insert(last.payload_end - 1, more);
      last.payload_end += static_cast<std::uint32_t>(more.size());
      last.end += static_cast<std::uint32_t>(more.size());
      batch.frame_last();
      expected.back().insert(expected.back().size() - 2, more);
    }
    EXPECT_EQ(websocket_messages(batch.frames()), expected) << c.sizes.front() << " +" << c.grow_last;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(batch.message(batch.items[i]), expected[i]);
  }
}

// A relay that fell behind reports the loss once and goes on with the newest records.
TEST(AppRelay, LagIsLoggedAndCounted) {
  // Leaked, as the logger is: its summary thread may still call back while statics are destroyed
  // at the program's exit.
  static auto& mu = *new std::mutex;
  static auto& warnings = *new std::vector<std::pair<std::string, std::vector<velk::log::Field>>>;
  {
    // The logger's callback outlives the test: a repeated run starts from no warning.
    std::lock_guard lock(mu);
    warnings.clear();
  }
  // A process installs its logger once. When another test of the program got there first (start-up
  // installs it), the capture joins that logger and its filter lets the relay's warnings through:
  // which test runs first must not decide whether this one sees its warning.
  static const bool installed_here = [] {
    const auto capture = [](const velk::log::Record& r) {
      std::lock_guard lock(mu);
      warnings.emplace_back(std::string(r.message), std::vector(r.fields.begin(), r.fields.end()));
    };
    if (velk::log::set_global_default(*velk::log::Filter::parse("brask_one_app=warn"),
                                      {{velk::log::Level::Warn, capture}}))
      return true;
    velk::log::set_filter(*velk::log::Filter::parse(fmt::format("{},brask_one_app=warn", velk::log::kDefaultFilter)));
    velk::log::add_sink(velk::log::Level::Warn, capture);
    return false;
  }();
  (void)installed_here;
  auto events = std::make_shared<Events>();
  auto sink = std::make_shared<RelaySink>();
  events->add(sink);
  diag::DiagConfig config;
  config.dir = std::filesystem::temp_directory_path() / fmt::format("brask-relay-test-{}", ::getpid());
  const auto diagnostics = diag::Diagnostics::init(config);
  std::atomic<std::uint64_t> counted{0};
  auto [tx, rx] = async::broadcast<modsim::ModbusFrameEvent>(4096);
  for (int i = 0; i < 5000; ++i) {
    modsim::ModbusFrameEvent e;
    e.device_id = "dev-1";
    e.transaction_id = static_cast<std::uint16_t>(i);
    tx.send(e);
  }
  auto relay =
      forward_events(events, rx, std::string(ModbusBinding::kFrameEvent), [&](std::string_view name, std::uint64_t n) {
        EXPECT_EQ(name, "brask:frame");
        counted += n;
        diagnostics.count_event(name, n);
      });
  sink->expect_newest_4096_of_5000();
  relay.abort();
  EXPECT_EQ(counted.load(), 904u);
  EXPECT_EQ(diagnostics.event_counts().at("brask:frame").total, 904u);
  std::filesystem::remove_all(*config.dir);
  std::lock_guard wl(mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, "event receiver lagged");
  EXPECT_EQ(warnings[0].second,
            (std::vector<velk::log::Field>{{"skipped", std::uint64_t{904}}, {"event", "brask:frame"}}));
}

// A sink that cannot keep up holds the relay back: the records it could not take are lost in the
// channel and counted as lag, never dropped unseen after the relay took them. Held back until its
// channel overwrote records, the relay goes on from the newest batch's worth: the page is that far
// behind, and the rest would reach it only after it asked for the newest.
TEST(AppRelay, CongestedSinkTurnsIntoCountedLagAndTheRelayGoesOnFromTheNewest) {
  auto events = std::make_shared<Events>();
  auto sink = std::make_shared<RelaySink>();
  sink->full = true;
  events->add(sink);
  std::atomic<std::uint64_t> counted{0};
  auto [tx, rx] = async::broadcast<modsim::ModbusFrameEvent>(4096);
  auto relay = forward_events(events, std::move(rx), std::string(ModbusBinding::kFrameEvent),
                              [&](std::string_view, std::uint64_t n) { counted += n; });
  for (int i = 0; i < 5000; ++i) {
    tx.send_with([i](modsim::ModbusFrameEvent& e) {
      e.device_id = "dev-1";
      e.transaction_id = static_cast<std::uint16_t>(i);
    });
  }
  // Woken by the records, it asked and was told to wait.
  ASSERT_TRUE(sink->progress.wait([&] { return sink->held_back >= 1; }));
  sink->full = false;
  EXPECT_TRUE(sink->progress.wait([&] { return sink->held >= 1024; })) << sink->held;
  relay.abort();
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->payloads.size(), 1024u);
  EXPECT_EQ(json::parse(sink->payloads.front())["transaction_id"], 5000 - 1024);
  EXPECT_EQ(json::parse(sink->payloads.back())["transaction_id"], 4999);
  // Every record is accounted for: those not sent are counted, and the page is told of them once.
  EXPECT_EQ(json::parse(sink->payloads.front())["lost"], 5000 - 1024);
  for (std::size_t i = 1; i < sink->payloads.size(); ++i) ASSERT_FALSE(json::parse(sink->payloads[i]).contains("lost")) << i;
  EXPECT_EQ(counted.load(), 5000u - 1024u);
}

// With no front end the relay still takes the records (losses are counted as ever) but writes none
// out; a front end that connects afterwards gets the records sent from then on, none of before.
TEST(AppRelay, WithoutSinkRecordsAreTakenNotWritten) {
  auto events = std::make_shared<Events>();
  std::atomic<std::uint64_t> counted{0};
  auto [tx, rx] = async::broadcast<modsim::ModbusFrameEvent>(4096);
  const auto send = [&tx](int i) {
    tx.send_with([i](modsim::ModbusFrameEvent& e) {
      e.device_id = "dev-1";
      e.transaction_id = static_cast<std::uint16_t>(i);
    });
  };
  for (int i = 0; i < 5000; ++i) send(i);
  // The relay's channel, counting what the relay took: the test waits for it to catch up rather
  // than guessing how long that takes.
  auto channel = std::make_unique<CountingChannel<modsim::ModbusFrameEvent>>(std::move(rx));
  const CountingChannel<modsim::ModbusFrameEvent>& taken = *channel;
  auto relay = forward_events(events, std::move(channel), std::string(ModbusBinding::kFrameEvent),
                              [&](std::string_view, std::uint64_t n) { counted += n; });
  EXPECT_TRUE(taken.progress.wait([&] { return taken.records >= 4096; })) << taken.records;
  EXPECT_EQ(counted.load(), 904u);
  auto sink = std::make_shared<RelaySink>();
  events->add(sink);
  // The relay may still be in the pass that found no front end: one record at a time goes on, each
  // once the relay took the one before, until the sink has some. Paced so, the channel never
  // overwrites one.
  int next = 5000;
  while (sink->held < 5) {
    send(next++);
    const std::uint64_t sent = 4096 + static_cast<std::uint64_t>(next - 5000);
    ASSERT_TRUE(taken.progress.wait([&] { return taken.records >= sent; })) << taken.records;
  }
  relay.abort();
  std::lock_guard lock(sink->mu);
  ASSERT_GE(sink->payloads.size(), 5u);
  const int first = json::parse(sink->payloads.front())["transaction_id"].get<int>();
  EXPECT_GE(first, 5000);
  for (std::size_t k = 0; k < sink->payloads.size(); ++k) {
    EXPECT_EQ(json::parse(sink->payloads[k])["transaction_id"], first + static_cast<int>(k));
    // Lost while nobody listened: nobody to tell.
    EXPECT_FALSE(json::parse(sink->payloads[k]).contains("lost"));
  }
  EXPECT_EQ(counted.load(), 904u);
}

// The pace of a relay's batches, at the instants a relay asks it: records that keep coming are
// taken a pause (10 ms) apart; bursts with quiet between are taken as soon as they come, with no
// pause after them, unless one comes sooner than a pause after the last batch.
TEST(AppRelay, BatchPaceTakesBurstsAtOnceAndKeepsSteadyRecordsAPauseApart) {
  enum Op { Woken, Batch, Paused };
  // Woken: `expect` is the wait before taking, in ms; Batch: 1 when a pause follows; Paused: `news`.
  struct Step {
    Op op;
    int at_ms;
    long expect = 0;
    bool news = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady records: a pause after every batch",
       {{Woken, 0, 0}, {Batch, 1, 1}, {Paused, 11, 0, true}, {Woken, 11, 0}, {Batch, 12, 1}, {Paused, 22, 0, true}}},
      {"bursts a second apart: each taken at once, no pause after it",
       {{Woken, 0, 0}, {Batch, 1, 1}, {Paused, 11, 0, false}, {Woken, 1000, 0}, {Batch, 1001, 0}, {Woken, 2000, 0},
        {Batch, 2001, 0}}},
      {"a record sooner than a pause after a batch waits out the rest, and the pauses come back",
       {{Woken, 0, 0}, {Batch, 1, 1}, {Paused, 11, 0, false}, {Woken, 1000, 0}, {Batch, 1001, 0}, {Woken, 1004, 7},
        {Batch, 1012, 1}, {Paused, 1022, 0, true}, {Woken, 1022, 0}, {Batch, 1023, 1}}},
      {"a record a whole pause after a quiet batch is taken at once",
       {{Woken, 0, 0}, {Batch, 1, 1}, {Paused, 11, 0, false}, {Woken, 500, 0}, {Batch, 501, 0}, {Woken, 511, 0},
        {Batch, 512, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchPace pace(10ms);
    for (const auto& step : c.steps) {
      const auto at = BatchPace::Clock::time_point{} + std::chrono::milliseconds(step.at_ms);
      switch (step.op) {
        case Woken:
          EXPECT_EQ(pace.before_taking(at), std::chrono::milliseconds(step.expect)) << "woken at " << step.at_ms;
          break;
        case Batch:
          EXPECT_EQ(pace.pause_after_batch(at), step.expect == 1) << "batch at " << step.at_ms;
          break;
        case Paused:
          pace.paused(step.news);
          break;
      }
    }
  }
}

// Once traffic stops, the relay has its channel let go of the records it took, once per busy spell.
TEST(AppRelay, AQuietChannelReleasesWhatTheTrafficLeftOnce) {
  auto events = std::make_shared<Events>();
  auto sink = std::make_shared<RelaySink>();
  events->add(sink);
  auto [tx, rx] = async::broadcast<modsim::ModbusFrameEvent>(4096);
  auto channel = std::make_unique<CountingChannel<modsim::ModbusFrameEvent>>(std::move(rx));
  const CountingChannel<modsim::ModbusFrameEvent>& seen = *channel;
  auto relay = forward_events(events, std::move(channel), std::string(ModbusBinding::kFrameEvent),
                              [](std::string_view, std::uint64_t) {});
  for (int spell = 1; spell <= 2; ++spell) {
    for (int i = 0; i < 100; ++i) tx.send(modsim::ModbusFrameEvent{});
    EXPECT_TRUE(seen.progress.wait([&] { return seen.releases >= static_cast<std::uint64_t>(spell); }));
    EXPECT_EQ(seen.records.load(), 100u * static_cast<std::uint64_t>(spell));
    EXPECT_EQ(seen.releases.load(), static_cast<std::uint64_t>(spell));
  }
  EXPECT_EQ(sink->held.load(), 200u);
  relay.abort();
}

// A sink that fills up while the relay works through a long run of records holds the relay back
// at the next batch, not only when the relay next wakes.
TEST(AppRelay, SinkThatFillsMidRunHoldsTheRelayBackAtTheNextBatch) {
  auto events = std::make_shared<Events>();
  auto sink = std::make_shared<RelaySink>();
  sink->full_at = 1;
  events->add(sink);
  auto [tx, rx] = async::broadcast<modsim::ModbusFrameEvent>(4096);
  for (int i = 0; i < 4096; ++i) {
    tx.send_with([i](modsim::ModbusFrameEvent& e) {
      e.device_id = "dev-1";
      e.transaction_id = static_cast<std::uint16_t>(i);
    });
  }
  auto relay = forward_events(events, std::move(rx), std::string(ModbusBinding::kFrameEvent),
                              [](std::string_view, std::uint64_t) {});
  // Held back: the relay asked twice (after the batch, then again after its pause) and was told
  // to wait. A relay that went on past the batch would have written more first, and one that never
  // asks again stops once the channel is empty: either ends the wait at once.
  EXPECT_TRUE(sink->progress.wait([&] { return sink->held_back >= 2 || sink->held > 1024; }));
  EXPECT_EQ(sink->held.load(), 1024u);  // one batch
  sink->full_at = SIZE_MAX;
  EXPECT_TRUE(sink->progress.wait([&] { return sink->held >= 4096; }));
  EXPECT_EQ(sink->held.load(), 4096u);
  relay.abort();
}

// A channel that holds records again as soon as it is drained (sessions keeping it full), until
// `endless` is cleared; after that it stays empty.
struct EndlessChannel final : RecordChannel {
  async::Task<void> ready() override { return quiet.ready(); }
  bool has_news() const override { return endless; }
  std::expected<std::size_t, async::RecvError> drain(RecordVisitor& visitor, std::size_t max) override {
    if (!endless) return std::unexpected(async::RecvError{async::RecvError::Empty, 0});
    const modsim::ModbusFrameEvent record;
    for (std::size_t i = 0; i < max; ++i) visitor.take(RecordView(record));
    ++drains;
    progress.notify();
    return max;
  }
  std::atomic<bool> endless{true};
  std::atomic<std::uint64_t> drains{0};
  Progress progress;
  async::BroadcastReceiver<int> quiet = async::broadcast<int>(1).second;
};

// A relay whose channel never runs dry still lets the other tasks of its context run: the device
// sessions placed there must not wait for the traffic to pause. Work is posted to every context
// while the relay is busy, the relay's own among them; each must run.
TEST(AppRelay, AChannelThatNeverEmptiesLeavesTheRelaysContextToItsOtherTasks) {
  for (const bool listened : {false, true}) {
    SCOPED_TRACE(listened ? "a front end listens" : "no front end");
    auto events = std::make_shared<Events>();
    // Batches are dropped as they come: the relay may write many before the posted work runs.
    struct DroppingSink : EventSink {
      void emit(std::string_view, const std::string&) override {}
      void emit_batch(const std::shared_ptr<const EventBatch>&) override {}
    };
    if (listened) events->add(std::make_shared<DroppingSink>());
    auto channel = std::make_unique<EndlessChannel>();
    EndlessChannel& endless = *channel;
    auto relay = forward_events(events, std::move(channel), std::string(ModbusBinding::kFrameEvent),
                                [](std::string_view, std::uint64_t) {});
    ASSERT_TRUE(endless.progress.wait([&] { return endless.drains > 0; }));
    auto& runtime = async::Runtime::global();
    struct Ran {
      std::atomic<unsigned> count{0};
      Progress progress;
    };
    const auto ran = std::make_shared<Ran>();
    for (unsigned c = 0; c < runtime.threads(); ++c) {
      boost::asio::post(runtime.context(c), [ran] {
        ++ran->count;
        ran->progress.notify();
      });
    }
    EXPECT_TRUE(ran->progress.wait([&] { return ran->count == runtime.threads(); }, 20s))
        << ran->count << " of " << runtime.threads() << " contexts ran their task";
    // The channel runs dry: the relay waits again, where the abort ends it.
    endless.endless = false;
    relay.abort();
    async::block_on(relay.join());
  }
}

// Collects the state events of every protocol, by name.
struct StateSink : EventSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> events;
  void emit(std::string_view event, const std::string& payload) override {
    if (!event.ends_with(":state")) return;
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), json::parse(payload));
    cv.notify_all();
  }
  // Waits (bounded) for an event of that name whose payload satisfies `match`, then forgets all.
  bool take(const std::string& event, const std::function<bool(const json&)>& match) {
    std::unique_lock lock(mu);
    const bool seen = cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const auto& e) { return e.first == event && match(e.second); });
    });
    events.clear();
    return seen;
  }
};

// The page follows each device's state from the state events, whoever starts or stops it (a
// script in browser mode, the start-all button, a stored project): every start and every stop path
// of every protocol emits one.
TEST(AppStateEvents, EveryStartAndStopPathIsTold) {
  struct Protocol {
    std::string prefix;  // of the commands: "" for Modbus, "dlt_", "iec_", "opcua_"
    std::string state_event;
    std::function<void(json& device, std::uint16_t port)> move_to;
    std::function<bool(const json& payload, const std::string& id, bool running)> says;
  };
  const auto kind_says = [](const json& p, const std::string& id, bool running) {
    return p.value("kind", "") == (running ? "started" : "stopped") && p["device_ids"] == json::array({id});
  };
  const auto status_says = [](const json& p, const std::string& id, bool running) {
    return p.value("deviceId", "") == id && p["running"] == running;
  };
  const Protocol protocols[] = {
      {"", "brask:state", [](json& d, std::uint16_t port) { d["connection"]["port"] = port; }, kind_says},
      {"dlt_", "brask:dlt:state", [](json& d, std::uint16_t port) { d["connection"]["port"] = port; }, kind_says},
      {"iec_", "brask:iec:state", [](json& d, std::uint16_t port) { d["port"] = port; }, status_says},
      {"opcua_", "brask:opcua:state",
       [](json& d, std::uint16_t port) {
         d["port"] = port;
         d["bind"] = "127.0.0.1";
       },
       status_says},
  };
  auto events = std::make_shared<Events>();
  auto sink = std::make_shared<StateSink>();
  events->add(sink);
  Router router{{.events = events, .state = make_app_state(events, {})}};
  for (const auto& p : protocols) {
    SCOPED_TRACE(p.state_event);
    const auto command = [&](const std::string& word, const std::string& body = "{}") {
      return testing::invoke(router, p.prefix + word, body);
    };
    // The project commands put the protocol's word in the middle: get_dlt_project.
    const std::string word = p.prefix.empty() ? "_" : "_" + p.prefix;
    const auto project_command = [&](const std::string& verb, const std::string& body = "{}") {
      return testing::invoke(router, verb + word + "project", body);
    };
    auto project = json::parse(json::parse(project_command("get").text).get<std::string>());
    project["devices"] = json::array({project["devices"][0]});
    p.move_to(project["devices"][0], testing::free_port());
    const std::string id = project["devices"][0]["id"];
    const std::string stored = json{{"json", project.dump()}}.dump();
    ASSERT_TRUE(project_command("set", stored).ok);
    const std::string one = json{{"deviceId", id}}.dump();
    const auto told = [&](bool running) {
      return sink->take(p.state_event, [&](const json& e) { return p.says(e, id, running); });
    };

    ASSERT_TRUE(command("start_device", one).ok);
    EXPECT_TRUE(told(true)) << "start_device";
    ASSERT_TRUE(command("stop_device", one).ok);
    EXPECT_TRUE(told(false)) << "stop_device";
    ASSERT_TRUE(command("start").ok);
    EXPECT_TRUE(told(true)) << "start all";
    ASSERT_TRUE(command("stop").ok);
    EXPECT_TRUE(told(false)) << "stop all";
    ASSERT_TRUE(command("start_device", one).ok);
    EXPECT_TRUE(told(true)) << "start_device again";
    ASSERT_TRUE(project_command("set", stored).ok);
    EXPECT_TRUE(told(false)) << "a stored project stops it";
  }
}

}  // namespace
}  // namespace velk::app
