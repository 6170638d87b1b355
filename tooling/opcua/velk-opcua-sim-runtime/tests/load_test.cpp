// Many OPC UA clients at once against one simulated server as the program runs it: the server on
// the runtime's threads, the simulator's tick, call, session-list and frame tasks, relays turning
// every record into its interface payload, and the application's own calls into the server. The
// clients are raw loopback peers, one thread each. Every case checks the answers and that the
// server still serves afterwards; the sanitizer builds report what the answers cannot show.
#include "velk/opcuasim/runtime.hpp"

#include "raw_client.hpp"
#include "sim_point.hpp"

#include <velk/async/runtime.hpp>
#include <velk/async/spawn.hpp>
#include <velk/opcuasim/data_event.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include "velk/opcua/node_ids.hpp"
#include "velk/opcua/type_ids.hpp"

// OpenSSL keeps one random generator per thread that drew from it and frees it when that thread
// ends; a runtime worker thread can outlive the leak check at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace velk::opcuasim {
namespace {

using namespace std::chrono_literals;
using namespace velk::opcua::raw;
namespace raw = velk::opcua::raw;
using opcua::NodeId;
using test_points::point;

constexpr double kLevel = 42.5;
constexpr std::int32_t kFirstCount = 7;

const NodeId kCurrentTime = NodeId::numeric(0, opcua::node_ids::Server_ServerStatus_CurrentTime);
const NodeId kLevelNode = NodeId::numeric(1, 2001);
const NodeId kSineNode = NodeId::numeric(1, 2002);
const NodeId kCountNode = NodeId::numeric(1, 2003);
const NodeId kHistoryNode = NodeId::numeric(1, 2004);
const std::vector<NodeId> kReadNodes = {kCurrentTime, kLevelNode, kSineNode, kCountNode};

OpcuaSimDevice load_device(std::uint16_t port) {
  OpcuaSimDevice d;
  d.id = "ua-load";
  d.name = "Load server";
  d.bind = "127.0.0.1";
  d.port = port;
  d.max_sessions = 200;
  // A historizing point makes the value tick take the server lock on every tick as well.
  d.points = {point("level", OpcuaPointDataType::Double, {source::Constant{kLevel}}, false, false),
              point("sine", OpcuaPointDataType::Double, {source::Sine{0, 100, 1}}, false, false),
              point("count", OpcuaPointDataType::Int32, {source::Constant{kFirstCount}}, true, false),
              point("trend", OpcuaPointDataType::Double, {source::Sine{-1, 1, 2}}, false, true)};
  return d;
}

// The first few faults the clients saw, and how many there were.
class Faults {
 public:
  void add(std::string what) {
    std::lock_guard lock(m_);
    if (seen_.size() < 12) seen_.push_back(std::move(what));
    ++count_;
  }
  std::size_t count() const {
    std::lock_guard lock(m_);
    return count_;
  }
  std::string text() const {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& s : seen_) out += s + "\n";
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> seen_;
  std::size_t count_ = 0;
};

// What the relays passed on, as the interface would receive it.
struct Received {
  std::atomic<std::uint64_t> states{0}, frames{0}, calls{0}, data{0}, clients{0}, lost{0}, malformed{0};
  std::mutex m;
  std::vector<std::string> state_details;

  void check(std::string_view payload) {
    if (payload.size() < 2 || payload.front() != '{' || payload.back() != '}') ++malformed;
  }

  // Every record a relay passes on is progress: the test thread looks again at what it waits for.
  void progressed() {
    {
      std::lock_guard lock(progress_m_);
      ++progress_;
    }
    progress_cv_.notify_all();
  }
  std::uint64_t progress() {
    std::lock_guard lock(progress_m_);
    return progress_;
  }
  // Until a record arrives after `seen`, or `until`: false at `until`.
  bool wait_past(std::uint64_t seen, std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(progress_m_);
    return progress_cv_.wait_until(lock, until, [&] { return progress_ != seen; });
  }

 private:
  std::mutex progress_m_;
  std::condition_variable progress_cv_;
  std::uint64_t progress_ = 0;
};

// Records a relay takes before it lets the other tasks of its context run. recv() answers at once
// while the channel holds records, and sixteen busy clients fill the frame channel faster than one
// relay writes their JSON in a sanitizer build: a relay that never waited would keep its thread for
// seconds, and the connections placed on that context would go unserved all that time.
constexpr int kRelayBurst = 64;

template <class R>
async::Task<void> relay(async::BroadcastReceiver<R> rx, std::shared_ptr<Received> got,
                        std::atomic<std::uint64_t> Received::*count) {
  for (int taken = 0;; ++taken) {
    if (taken == kRelayBurst) {
      taken = 0;
      co_await async::yield_now();
    }
    auto next = co_await rx.recv();
    if (!next) {
      if (next.error().kind == async::RecvError::Closed) co_return;
      got->lost += next.error().skipped;
      continue;
    }
    got->check(to_json(*next));
    ++((*got).*count);
    if constexpr (std::is_same_v<R, ServerStatusEvent>) {
      std::lock_guard lock(got->m);
      got->state_details.push_back(next->detail);
    }
    got->progressed();
  }
}

// One simulated server started as the program starts one: relays subscribed first, then the start.
class Device {
 public:
  Device(std::uint16_t port, std::shared_ptr<Received> got) : got_(std::move(got)) {
    auto made = OpcuaSimRuntime::create(load_device(port), 10, std::nullopt);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return;
    handle = *made;
    relays_.push_back(async::spawn(relay(handle->subscribe_frames(), got_, &Received::frames)));
    relays_.push_back(async::spawn(relay(handle->subscribe_state(), got_, &Received::states)));
    relays_.push_back(async::spawn(relay(handle->subscribe_calls(), got_, &Received::calls)));
    relays_.push_back(async::spawn(relay(handle->subscribe_data(), got_, &Received::data)));
    relays_.push_back(async::spawn(relay(handle->subscribe_clients(), got_, &Received::clients)));
    auto started = async::block_on(handle->start_device());
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    port_ = handle->port();
  }
  ~Device() { stop(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void stop() {
    if (!handle) return;
    async::block_on(handle->stop_device());
    handle.reset();  // the channels close: the relays end by themselves
    for (auto& r : relays_) EXPECT_TRUE(async::block_on(r.join_for(5s))) << "a relay did not end";
    relays_.clear();
  }
  std::uint16_t port() const { return port_; }

  std::shared_ptr<OpcuaSimRuntime> handle;

 private:
  std::shared_ptr<Received> got_;
  std::vector<async::JoinHandle> relays_;
  std::uint16_t port_ = 0;
};

// An answer's bound: only a server that stopped answering reaches it. Dozens of clients queue for
// one server in a sanitizer build on a few busy cores, so a wait of many seconds is no fault.
constexpr int kAnswerLimitS = 60;
// Publishing intervals of 10 ms in which a subscription waits for its first Publish: 30 s, however
// late the client's thread gets a core.
constexpr std::uint32_t kLongLifetime = 3000;

// What came back instead of the answer due, for a fault's text.
std::string what(const std::optional<Answer>& a) {
  if (!a) return fmt::format("no answer within {} s, or the connection ended", kAnswerLimitS);
  return fmt::format("type {} status {:#x}", a->type, a->header.service_result.value);
}

// One client's session over its own connection; requests numbered from 2 on.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : c_(port, kAnswerLimitS) {}

  // Hello, OpenSecureChannel, CreateSession, ActivateSession.
  bool open() {
    const auto channel = open_channel(c_);
    if (!channel) return false;
    channel_ = *channel;
    token_ = activate_session(c_, channel_, next_);
    next_ += 2;
    return token_.has_value();
  }
  // Sends one request made by `make(channel, request id, token)` and answers its response.
  template <class Make>
  std::optional<Answer> call(Make make) {
    if (!send(make)) return std::nullopt;
    return answer_of(c_.read_message());
  }
  // Request ids follow the sequence numbers, which count chunks.
  template <class Make>
  bool send(Make make) {
    const Frame f = make(channel_, next_, *token_);
    for (std::size_t at = 0; at + 8 <= f.size(); at += opcua::testing::le32(f, at + 4)) ++next_;
    return c_.send(f);
  }
  Frame read_message() { return c_.read_message(); }
  // CloseSecureChannel, then the answers still under way, then the server's close.
  bool close_channel_and_wait() {
    if (!c_.send(raw::close_channel(channel_, next_++))) return false;
    for (int k = 0; k < 16 && !c_.read_frame().empty(); ++k) {
    }
    return c_.closed_by_server();
  }
  std::uint32_t next_request() const { return next_; }

 private:
  RawClient c_;
  std::uint32_t channel_ = 0;
  std::optional<NodeId> token_;
  std::uint32_t next_ = 2;
};

// A ReadResponse to kReadNodes as the device must answer it: the server's clock, the constant, the
// sine within its range, and one of the values the application wrote (or the first).
std::optional<std::string> wrong_read(const std::optional<opcua::ReadResponse>& r, std::int32_t max_count) {
  if (!r) return "no ReadResponse";
  if (r->header.service_result != opcua::StatusCode::good())
    return fmt::format("read failed {:#x}", r->header.service_result.value);
  if (r->results.size() != kReadNodes.size()) return fmt::format("{} results", r->results.size());
  for (const auto& v : r->results)
    if (v.status != opcua::StatusCode::good() || !v.value.scalar()) return "a bad or empty value";
  const auto* now = std::get_if<opcua::DateTime>(r->results[0].value.scalar());
  const auto* level = std::get_if<double>(r->results[1].value.scalar());
  const auto* sine = std::get_if<double>(r->results[2].value.scalar());
  const auto* count = std::get_if<std::int32_t>(r->results[3].value.scalar());
  if (!now || !level || !sine || !count) return "a value of the wrong type";
  const auto skew = std::llabs(opcua::DateTime::now().ticks - now->ticks);
  if (skew > 30LL * 10'000'000) return fmt::format("CurrentTime {} ticks off", skew);
  if (*level != kLevel) return fmt::format("level {}", *level);
  if (*sine < 0 || *sine > 100) return fmt::format("sine {}", *sine);
  if (*count < kFirstCount || *count > max_count) return fmt::format("count {}", *count);
  return std::nullopt;
}

std::optional<opcua::ReadResponse> read_once(Peer& p) {
  if (!p.send([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::read(ch, seq, t, kReadNodes); }))
    return std::nullopt;
  return read_answer(p.read_message());
}

// Runs `body(i)` on `n` threads and waits for all of them.
template <class Body>
void on_threads(int n, Body body) {
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
  for (auto& t : threads) t.join();
}

// A fresh session still gets right answers, and the device still counts as serving.
void still_serves(Device& d) {
  ASSERT_TRUE(d.handle->is_serving());
  Peer p(d.port());
  ASSERT_TRUE(p.open());
  const auto wrong = wrong_read(read_once(p), kFirstCount + 64);
  EXPECT_FALSE(wrong) << *wrong;
}

// Whether `pred` comes to hold, looked at again whenever the relays pass on a record (the sine
// point's data, the call log and the session list bring them steadily). `pred` runs outside any
// lock the relays take: it may wait on the runtime itself.
template <class Pred>
bool eventually(Received& got, Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto seen = got.progress();
    if (pred()) return true;
    if (!got.wait_past(seen, until)) return pred();
  }
}

class OpcuaLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenSSL set up from the main thread, as the program does.
    (void)velk::security::crypto::random_nonce();
    device = std::make_unique<Device>(0, got);
    ASSERT_TRUE(device->handle);
  }
  void TearDown() override {
    if (device) device->stop();
    EXPECT_EQ(got->malformed.load(), 0u);
  }

  std::shared_ptr<Received> got = std::make_shared<Received>();
  std::unique_ptr<Device> device;
  Faults faults;
};

TEST_F(OpcuaLoad, SixteenClientsSetUpAndTearDownSessionsInALoop) {
  constexpr int kClients = 16;
  constexpr int kRounds = 16;
  const std::uint16_t port = device->port();
  on_threads(kClients, [&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      Peer p(port);
      if (!p.open()) return faults.add(fmt::format("client {} round {}: session not set up", i, round));
      auto closed = p.call(
          [](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::close_session(ch, seq, t, true); });
      if (!closed || closed->type != opcua::type_ids::CloseSessionResponse ||
          closed->header.service_result != opcua::StatusCode::good())
        return faults.add(fmt::format("client {} round {}: CloseSession not answered", i, round));
      if (!p.close_channel_and_wait())
        return faults.add(fmt::format("client {} round {}: channel not closed", i, round));
    }
  });
  ASSERT_EQ(faults.count(), 0u) << faults.text();
  // Every session was counted once and none is left behind.
  ASSERT_TRUE(eventually(*got, [&] {
    const auto list = async::block_on(device->handle->sessions());
    return list.sessions.empty() && list.total_created == kClients * kRounds;
  }));
  still_serves(*device);
  // The call log reached the call relay: four calls per round, read every 250 ms.
  EXPECT_TRUE(eventually(*got, [&] { return got->calls.load() >= kClients * kRounds * 2; }));
  EXPECT_GT(got->frames.load(), 0u);
}

TEST_F(OpcuaLoad, SixtyFourSessionsReadTheServerClockAndPointsAtOnce) {
  constexpr int kClients = 64;
  constexpr int kReads = 20;
  const std::uint16_t port = device->port();
  std::atomic<int> finished{0};
  // The application meanwhile writes the count point, asks for the device's status and raises
  // events, each through the server lock or the point state the clients read.
  std::thread app([&] {
    std::int32_t value = kFirstCount;
    while (finished.load() < kClients) {
      value = value == kFirstCount + 20 ? kFirstCount : value + 1;
      auto written = device->handle->write_point("count", json::Value(std::int64_t{value}));
      if (!written) faults.add("write_point failed");
      const auto status = async::block_on(device->handle->status());
      if (status.points.size() != 4 || !status.running) faults.add("status without its points");
      const auto event = async::block_on(device->handle->raise_event("load", "tick", 100));
      if (event.size() != 16) faults.add("event without an id");
    }
  });
  on_threads(kClients, [&](int i) {
    Peer p(port);
    if (!p.open()) {
      ++finished;
      return faults.add(fmt::format("client {}: session not set up", i));
    }
    for (int k = 0; k < kReads; ++k) {
      if (auto wrong = wrong_read(read_once(p), kFirstCount + 20)) {
        faults.add(fmt::format("client {} read {}: {}", i, k, *wrong));
        break;
      }
    }
    ++finished;
  });
  app.join();
  ASSERT_EQ(faults.count(), 0u) << faults.text();
  still_serves(*device);
  EXPECT_GT(got->data.load(), 0u);
}

TEST_F(OpcuaLoad, FiftySessionsCreateAndDeleteTwoHundredItemsTogether) {
  constexpr int kClients = 50;
  constexpr int kItems = 200;
  constexpr int kRounds = 2;
  const std::uint16_t port = device->port();
  std::vector<NodeId> nodes;
  for (int k = 0; k < kItems; ++k)
    nodes.push_back(k % 2 ? kReadNodes[static_cast<std::size_t>(k / 2) % 4] : kHistoryNode);
  std::barrier together(kClients);
  std::mutex ids_m;
  std::set<std::uint32_t> live_ids;
  std::atomic<std::size_t> duplicates{0};
  on_threads(kClients, [&](int i) {
    Peer p(port);
    const bool opened = p.open();
    if (!opened) faults.add(fmt::format("client {}: session not set up", i));
    for (int round = 0; round < kRounds; ++round) {
      std::uint32_t sub = 0;
      std::vector<std::uint32_t> ids;
      together.arrive_and_wait();  // create at the same moment
      if (opened) {
        // Its first Publish comes after the items: their creation waits its turn behind the other
        // clients', which a loaded machine stretches far beyond 30 publishing intervals.
        auto created = p.call([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
          return raw::create_subscription(ch, seq, t, 10, kLongLifetime);
        });
        if (created && created->type == opcua::type_ids::CreateSubscriptionResponse &&
            created->header.service_result == opcua::StatusCode::good())
          sub = created->rest.u32().value_or(0);
        if (sub == 0) faults.add(fmt::format("client {} round {}: no subscription ({})", i, round, what(created)));
      }
      if (sub != 0) {
        auto items = p.call([&](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
          return raw::create_items(ch, seq, t, sub, nodes, 0);
        });
        std::vector<std::pair<std::uint32_t, std::uint32_t>> results;
        if (items && items->type == opcua::type_ids::CreateMonitoredItemsResponse) results = created_items(*items);
        for (const auto& [status, id] : results) {
          if (status != 0) continue;
          ids.push_back(id);
          std::lock_guard lock(ids_m);
          if (!live_ids.insert(id).second) ++duplicates;
        }
        if (ids.size() != kItems)
          faults.add(fmt::format("client {} round {}: {} items created ({})", i, round, ids.size(), what(items)));
        // The first notification of the new items comes back through a Publish.
        auto published =
            p.call([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::publish(ch, seq, t); });
        if (!published || published->type != opcua::type_ids::PublishResponse ||
            published->header.service_result != opcua::StatusCode::good())
          faults.add(fmt::format("client {} round {}: Publish not answered ({})", i, round, what(published)));
      }
      together.arrive_and_wait();  // delete at the same moment
      if (sub != 0) {
        {
          std::lock_guard lock(ids_m);
          for (auto id : ids) live_ids.erase(id);
        }
        const std::span half(ids.data(), ids.size() / 2);
        auto removed = p.call([&](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
          return raw::delete_items(ch, seq, t, sub, half);
        });
        if (!removed || removed->type != opcua::type_ids::DeleteMonitoredItemsResponse ||
            removed->header.service_result != opcua::StatusCode::good())
          faults.add(fmt::format("client {} round {}: DeleteMonitoredItems not answered", i, round));
        const std::uint32_t subs[] = {sub};
        auto deleted = p.call([&](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
          return raw::delete_subscriptions(ch, seq, t, subs);
        });
        std::vector<std::uint32_t> statuses;
        if (deleted && deleted->type == opcua::type_ids::DeleteSubscriptionsResponse)
          statuses = opcua::binary::read_u32_array(deleted->rest, 10).value_or(statuses);
        if (statuses != std::vector<std::uint32_t>{0})
          faults.add(fmt::format("client {} round {}: subscription not deleted", i, round));
      }
    }
    together.arrive_and_drop();
    if (opened)
      (void)p.call(
          [](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::close_session(ch, seq, t, true); });
  });
  ASSERT_EQ(faults.count(), 0u) << faults.text();
  EXPECT_EQ(duplicates.load(), 0u) << "two live items shared an id";
  const bool none_left = async::block_on(device->handle->server()->run(
      [](const opcua::ServerState& s) { return s.subscriptions.subscriptions.table.empty(); }));
  EXPECT_TRUE(none_left);
  still_serves(*device);
}

TEST_F(OpcuaLoad, SessionsClosedAndChannelsDroppedInTheMiddleOfRequests) {
  constexpr int kClients = 32;
  constexpr int kRounds = 4;
  const std::uint16_t port = device->port();
  std::vector<NodeId> nodes;
  for (int k = 0; k < 50; ++k) nodes.push_back(kReadNodes[static_cast<std::size_t>(k) % 4]);
  on_threads(kClients, [&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      Peer p(port);
      if (!p.open()) return faults.add(fmt::format("client {} round {}: session not set up", i, round));
      // A subscription sampled on every tick, with two Publish requests parked on it.
      auto created = p.call([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
        return raw::create_subscription(ch, seq, t, 10);
      });
      const std::uint32_t sub =
          created && created->type == opcua::type_ids::CreateSubscriptionResponse ? created->rest.u32().value_or(0) : 0;
      if (sub == 0) return faults.add(fmt::format("client {} round {}: no subscription", i, round));
      auto items = p.call([&](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
        return raw::create_items(ch, seq, t, sub, nodes, 0);
      });
      if (!items || items->type != opcua::type_ids::CreateMonitoredItemsResponse)
        return faults.add(fmt::format("client {} round {}: no items", i, round));
      p.send([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::publish(ch, seq, t); });
      p.send([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::publish(ch, seq, t); });
      switch ((i + round) % 4) {
        case 0:  // a read sent, the connection dropped before its answer
          p.send(
              [](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::read(ch, seq, t, kReadNodes); });
          break;
        case 1: {  // the session closed with its subscription kept, then a read on the closed session
          p.send([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
            return raw::close_session(ch, seq, t, false);
          });
          const std::uint32_t late_read = p.next_request();
          p.send(
              [](std::uint32_t ch, std::uint32_t seq, const NodeId& t) { return raw::read(ch, seq, t, kReadNodes); });
          bool closed = false, refused = false;
          for (int k = 0; k < 6 && !refused; ++k) {
            const auto a = answer_of(p.read_message());
            if (!a) break;
            closed = closed || (a->type == opcua::type_ids::CloseSessionResponse &&
                                a->header.service_result == opcua::StatusCode::good());
            if (a->request_id != late_read) continue;
            refused = a->header.service_result != opcua::StatusCode::good();
            if (!refused) faults.add(fmt::format("client {} round {}: a read answered on a closed session", i, round));
            break;
          }
          if (!closed || !refused) faults.add(fmt::format("client {} round {}: closed session not refused", i, round));
          break;
        }
        case 2:  // more items asked for, the connection dropped at once
          p.send([&](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
            return raw::create_items(ch, seq, t, sub, nodes, 0);
          });
          break;
        case 3:  // CloseSecureChannel with Publish requests still parked
          if (!p.close_channel_and_wait()) faults.add(fmt::format("client {} round {}: channel not closed", i, round));
          break;
      }
    }
  });
  ASSERT_EQ(faults.count(), 0u) << faults.text();
  still_serves(*device);
}

TEST_F(OpcuaLoad, TheDeviceStopsAndStartsWhileClientsWork) {
  constexpr int kClients = 16;
  constexpr int kRestarts = 3;
  const std::uint16_t port = device->port();
  std::mutex m;
  std::condition_variable changed;
  int generation = 0;  // raised by every start
  bool done = false;
  std::vector<int> rounds_in(kClients, 0);  // rounds completed in the current generation
  std::atomic<int> reads{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (;;) {
        int seen = 0;
        {
          std::lock_guard lock(m);
          if (done) return;
          seen = generation;
        }
        Peer p(port);
        bool whole = p.open();
        for (int k = 0; whole && k < 5; ++k) {
          const auto r = read_once(p);
          if (!r)
            whole = false;  // the device stopped under it
          else if (auto wrong = wrong_read(r, kFirstCount))
            faults.add(fmt::format("client {}: {}", i, *wrong));
          else
            ++reads;
        }
        if (whole) {
          whole = p.call([](std::uint32_t ch, std::uint32_t seq, const NodeId& t) {
                     return raw::close_session(ch, seq, t, true);
                   }).has_value();
        }
        std::unique_lock lock(m);
        if (whole && seen == generation) {
          ++rounds_in[static_cast<std::size_t>(i)];
          changed.notify_all();
        } else if (!whole && seen == generation) {
          // Stopped: wait for the next start rather than knocking at a closed port.
          changed.wait_for(lock, 200ms, [&] { return done || generation != seen; });
        }
      }
    });
  }
  const auto every_client_served = [&] {
    std::unique_lock lock(m);
    return changed.wait_for(
        lock, 60s, [&] { return std::all_of(rounds_in.begin(), rounds_in.end(), [](int n) { return n >= 2; }); });
  };
  for (int restart = 0; restart < kRestarts; ++restart) {
    ASSERT_TRUE(every_client_served()) << "restart " << restart;
    const auto before = std::chrono::steady_clock::now();
    device->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    device = std::make_unique<Device>(port, got);
    ASSERT_TRUE(device->handle && device->handle->is_serving()) << "restart " << restart;
    std::lock_guard lock(m);
    ++generation;
    std::fill(rounds_in.begin(), rounds_in.end(), 0);
    changed.notify_all();
  }
  EXPECT_TRUE(every_client_served());
  {
    std::lock_guard lock(m);
    done = true;
    changed.notify_all();
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(faults.count(), 0u) << faults.text();
  EXPECT_GT(reads.load(), kClients * 2 * (kRestarts + 1));
  still_serves(*device);
  std::lock_guard lock(got->m);
  EXPECT_EQ(std::count(got->state_details.begin(), got->state_details.end(), std::string(kServerStopped)), kRestarts);
}

}  // namespace
}  // namespace velk::opcuasim
